// Signature, loadsig, index, delta and patch as a property: for seeded
// generated pairs of basis and new file, with varied block and strong sum
// lengths, buffer sizes and literal thresholds, the patched basis is the new
// file byte for byte, and the delta is the one made with large buffers.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "deltatest.h"

namespace {

typedef std::mt19937 Rng;

size_t Below(Rng &rng, size_t n) { return n ? rng() % n : 0; }

std::string RandomBytes(Rng &rng, size_t n, int alphabet) {
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(alphabet == 256 ? rng() : 'a' + rng() % alphabet);
    return s;
}

// A basis length that often sits on or next to a block boundary.
size_t BasisSize(Rng &rng, size_t block_len) {
    size_t k = 1 + Below(rng, 12);
    switch (Below(rng, 8)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return block_len - 1;
    case 3: return block_len;
    case 4: return block_len + 1;
    case 5: return k * block_len;
    case 6: return k * block_len + 1 + Below(rng, block_len);
    default: return Below(rng, 30000);
    }
}

// The new file, from the basis by one kind of change.
std::string NewFile(Rng &rng, const std::string &basis, size_t block_len, int alphabet,
                    std::string *kind) {
    const size_t n = basis.size();
    std::string out;
    switch (Below(rng, 9)) {
    case 0:
        *kind = "empty";
        return out;
    case 1:
        *kind = "same";
        return basis;
    case 2:
        *kind = "unrelated";
        return RandomBytes(rng, Below(rng, 20000), alphabet);
    case 3: {
        *kind = "tail: the short last block, after other bytes";
        size_t last = n % block_len ? n % block_len : std::min(n, block_len);
        return RandomBytes(rng, Below(rng, 3 * block_len), alphabet) + basis.substr(n - last);
    }
    case 4: {
        *kind = "moves: basis pieces in another order";
        std::vector<std::string> pieces;
        for (size_t p = 0; p < n;) {
            size_t len = 1 + Below(rng, 3 * block_len);
            pieces.push_back(basis.substr(p, len));
            p += len;
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        for (const std::string &s : pieces)
            out += s;
        return out;
    }
    case 5: {
        *kind = "repeats: one range many times";
        std::string range = basis.substr(Below(rng, n), 1 + Below(rng, 2 * block_len));
        for (size_t i = 1 + Below(rng, 30); i > 0; i--)
            out += range;
        return out;
    }
    case 6:
        *kind = "cut short inside a block";
        return basis.substr(0, Below(rng, n + 1));
    default: {
        *kind = "scattered edits";
        for (size_t p = 0; p < n;) {
            size_t run = 1 + Below(rng, 4 * block_len + 100);
            out += basis.substr(p, run);
            p += run;
            switch (Below(rng, 5)) {
            case 0: out += RandomBytes(rng, 1 + Below(rng, 50), alphabet); break;
            case 1: p += 1 + Below(rng, 50); break;
            case 2: out += basis.substr(Below(rng, n), 1 + Below(rng, 3 * block_len)); break;
            case 3: out += RandomBytes(rng, 1, alphabet); p += 1; break;
            default: break;
            }
        }
        return out;
    }
    }
}

// Sizes for a caller's buffers: tiny ones often, never huge (the test
// driver touches every byte of its output buffer per call).
size_t ChunkSize(Rng &rng) {
    const size_t small[] = {1, 2, 3, 7};
    return Below(rng, 3) == 0 ? small[Below(rng, 4)] : 1 + Below(rng, 5000);
}

class RoundTrip : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        saved_outbuflen_ = vx_outbuflen;
        saved_paranoia_ = vx_roll_paranoia;
    }
    void TearDown() override {
        vx_outbuflen = saved_outbuflen_;
        vx_roll_paranoia = saved_paranoia_;
    }

  private:
    int saved_outbuflen_ = 16000;
    int saved_paranoia_ = 0;
};

TEST_P(RoundTrip, PatchRebuildsTheNewFile) {
    const int seed = GetParam();
    Rng rng(seed);
    const size_t lens[] = {1, 2, 3, 7, 64, 2048};
    size_t block_len = Below(rng, 4) == 0 ? 1 + Below(rng, 300) : lens[Below(rng, 6)];
    int alphabet = Below(rng, 3) == 0 ? 1 + static_cast<int>(Below(rng, 4)) : 256;
    int strong_len = 1 + static_cast<int>(Below(rng, 16));
    // A strong sum shorter than 4 bytes confirms a false weak match now and
    // then.  Weak sums of 1 and 2 bytes determine the bytes; long random
    // blocks collide too rarely to matter; everything else keeps 4 or more.
    if (strong_len < 4 && block_len > 2 && (block_len < 64 || alphabet != 256))
        strong_len += 4;
    std::string basis = RandomBytes(rng, BasisSize(rng, block_len), alphabet);
    std::string kind;
    std::string newfile = NewFile(rng, basis, block_len, alphabet, &kind);
    const int outbuflens[] = {16000, 1, 100, 1 + static_cast<int>(Below(rng, 5000))};
    vx_outbuflen = outbuflens[Below(rng, 4)];
    vx_roll_paranoia = Below(rng, 4) == 0;

    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << kind << ", basis "
                                    << basis.size() << ", new " << newfile.size() << ", block "
                                    << block_len << ", strong " << strong_len << ", alphabet "
                                    << alphabet << ", outbuflen " << vx_outbuflen
                                    << ", paranoia " << vx_roll_paranoia);

    // Signature and loadsig, each in buffers of their own sizes.
    vx_job_t *job = vx_sig_begin(block_len, strong_len);
    vx_run_result sig = vx_test_run(job, basis, ChunkSize(rng), ChunkSize(rng));
    vx_job_free(job);
    ASSERT_EQ(sig.result, VX_DONE);
    vx_signature_t *raw = nullptr;
    job = vx_loadsig_begin(&raw);
    vx_run_result loaded = vx_test_run(job, sig.out, ChunkSize(rng), ChunkSize(rng));
    vx_job_free(job);
    vx_sumset_ptr set(raw);
    ASSERT_EQ(loaded.result, VX_DONE);
    ASSERT_EQ(vx_build_hash_table(set.get()), VX_DONE);

    size_t in = ChunkSize(rng), out = ChunkSize(rng);
    SCOPED_TRACE(testing::Message() << "delta chunks " << in << "/" << out);
    vx_stats_t stats;
    vx_run_result delta = vx_test_delta(set.get(), newfile, in, out, &stats);
    ASSERT_EQ(delta.result, VX_DONE);
    EXPECT_EQ(stats.lit_bytes + stats.copy_bytes, static_cast<vx_long_t>(newfile.size()));
    EXPECT_EQ(static_cast<vx_long_t>(delta.out.size()),
              4 + stats.lit_cmdbytes + stats.lit_bytes + stats.copy_cmdbytes + 1);
    vx_run_result reference = vx_test_delta(set.get(), newfile, 1 << 20, 1 << 16);
    EXPECT_TRUE(delta.out == reference.out) << "the delta depends on the buffers";

    vx_mem_basis mem;
    mem.data = basis;
    mem.max_chunk = Below(rng, 3) == 0 ? 1 + Below(rng, 100) : 0;
    mem.own_memory = Below(rng, 2);
    in = ChunkSize(rng);
    out = ChunkSize(rng);
    SCOPED_TRACE(testing::Message() << "patch chunks " << in << "/" << out << ", callback max "
                                    << mem.max_chunk);
    vx_stats_t pstats;
    vx_run_result patched = vx_test_patch(&mem, delta.out, in, out, &pstats);
    ASSERT_EQ(patched.result, VX_DONE);
    EXPECT_TRUE(patched.out == newfile) << "patched " << patched.out.size() << " bytes";
    EXPECT_LE(mem.largest_ask, out);
    EXPECT_EQ(pstats.lit_cmds, stats.lit_cmds);
    EXPECT_EQ(pstats.lit_bytes, stats.lit_bytes);
    EXPECT_EQ(pstats.copy_cmds, stats.copy_cmds);
    EXPECT_EQ(pstats.copy_bytes, stats.copy_bytes);
    EXPECT_EQ(pstats.copy_cmdbytes, stats.copy_cmdbytes);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, testing::Range(0, 400));

}  // namespace
