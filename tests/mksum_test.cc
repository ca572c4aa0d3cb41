// The signature job: its bytes pinned against an independent reference
// (the weak sum recomputed byte by byte here, MD4 digests from the
// one-buffer checksum code), for the block-boundary edge cases, every way
// of splitting input and output and every checksum code path; and separate
// block ranges signed in parallel against the whole signature.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "jobdriver.h"
#include "libvexa.h"
#include "logcapture.h"
#include "mdfour.h"
#include "sumpath.h"

namespace {

// The weak sum by its definition: every byte counts as its value + 31.
uint32_t ref_weak(const std::string &b) {
    uint32_t s1 = 0, s2 = 0;
    for (unsigned char c : b) {
        s1 += c + 31u;
        s2 += s1;
    }
    return (s2 << 16) | (s1 & 0xffff);
}

std::string ref_signature(const std::string &basis, size_t block_len, size_t strong_len) {
    std::string out = vx_test_be32(0x76780136) + vx_test_be32(static_cast<uint32_t>(block_len)) +
                      vx_test_be32(static_cast<uint32_t>(strong_len));
    for (size_t off = 0; off < basis.size(); off += block_len) {
        std::string block = basis.substr(off, block_len);
        vx_strong_sum_t d;
        vx_calc_strong_sum(block.data(), block.size(), &d);
        out += vx_test_be32(ref_weak(block));
        out.append(reinterpret_cast<const char *>(d), strong_len);
    }
    return out;
}

TEST(SigJob, AbcPinnedBytes) {
    vx_job_t *job = vx_sig_begin(2048, 8);
    vx_run_result rr = vx_test_run(job, "abc", 1, 1);
    EXPECT_EQ(rr.result, VX_DONE);
    const unsigned char want[] = {0x76, 0x78, 0x01, 0x36, 0x00, 0x00, 0x08, 0x00,
                                  0x00, 0x00, 0x00, 0x08, 0x03, 0x04, 0x01, 0x83,
                                  0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52};
    EXPECT_EQ(rr.out, std::string(reinterpret_cast<const char *>(want), sizeof want));
    vx_job_free(job);
}

struct SigCase {
    const char *name;
    size_t basis_len;
    size_t block_len;
    size_t strong_len;
    size_t sig_len;  // expected, from the layout: 12 + blocks * (4 + S)
};

const SigCase kSigCases[] = {
    {"empty basis: header only", 0, 2048, 8, 12},
    {"exact multiple of B", 3 * 64, 64, 8, 12 + 3 * 12},
    {"short last block (2048, 2048, 904)", 5000, 2048, 8, 48},
    {"basis shorter than B", 100, 2048, 8, 24},
    {"one byte short of a multiple", 3 * 64 - 1, 64, 8, 12 + 3 * 12},
    {"one byte past a multiple", 3 * 64 + 1, 64, 8, 12 + 4 * 12},
    {"B larger than the input chunks", 10000, 4096, 8, 12 + 3 * 12},
    {"S = 1", 300, 128, 1, 12 + 3 * 5},
    {"S = 16: the whole digest", 300, 128, 16, 12 + 3 * 20},
    {"B = 1", 5, 1, 4, 12 + 5 * 8},
    // Many whole blocks per input buffer: full batches, a partial one, and
    // blocks gathered across buffers at the head of a batch.
    {"batches of small blocks", 64 * 100 + 17, 64, 8, 12 + 101 * 12},
    {"2048-byte blocks", 20 * 2048 + 5, 2048, 16, 12 + 21 * 20},
    // More than two full batches of 64 in one input buffer, their records
    // written in place, into output space that ends inside a record too.
    {"two batches and more of 2048-byte blocks", 130 * 2048 + 5, 2048, 8, 12 + 131 * 12},
};

struct Split {
    size_t in_chunk, out_chunk;
};

const Split kSplits[] = {{1, 1},    {2, 3},         {3, 7},       {7, 2},       {1000, 1},
                         {1, 16000}, {16000, 16000}, {1 << 20, 13}, {1 << 20, 16000}};

// Once per checksum path, forced; a path this CPU lacks is skipped.
using SigJobPath = VxSumPathTest;

TEST_P(SigJobPath, EdgeCasesUnderEverySplit) {
    for (const SigCase &c : kSigCases) {
        std::string basis = vx_test_bytes(c.basis_len, static_cast<uint32_t>(c.basis_len));
        std::string want = ref_signature(basis, c.block_len, c.strong_len);
        ASSERT_EQ(want.size(), c.sig_len) << c.name;
        for (const Split &s : kSplits) {
            SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(s.in_chunk) + ", out " +
                         std::to_string(s.out_chunk));
            vx_job_t *job = vx_sig_begin(c.block_len, c.strong_len);
            vx_run_result rr = vx_test_run(job, basis, s.in_chunk, s.out_chunk);
            EXPECT_EQ(rr.result, VX_DONE);
            EXPECT_EQ(rr.out, want);
            const vx_stats_t *st = vx_job_statistics(job);
            EXPECT_STREQ(st->op, "signature");
            EXPECT_EQ(st->sig_blocks,
                      static_cast<vx_long_t>((c.basis_len + c.block_len - 1) / c.block_len));
            EXPECT_EQ(st->block_len, c.block_len);
            EXPECT_EQ(st->lit_cmds, 0);
            EXPECT_EQ(st->copy_cmds, 0);
            vx_job_free(job);
        }
    }
}

VX_FOR_EVERY_SUM_PATH(SigJobPath);

// What a caller can do to use several cores: sign block-aligned ranges of
// the basis at once, one job per thread, and join the records behind one
// header.  The result is the signature of the whole basis.
TEST(SigJob, RangesSignedInParallelJoinToTheWholeSignature) {
    const size_t block_len = 2048, strong_len = 8;
    const std::string basis = vx_test_bytes(37 * block_len + 999, 17);
    const std::string whole = ref_signature(basis, block_len, strong_len);

    // Range starts in blocks; the last range ends with the short block.
    const size_t starts[] = {0, 1, 10, 11, 30};
    const size_t nranges = sizeof starts / sizeof starts[0];
    std::vector<std::string> parts(nranges);
    std::vector<std::thread> threads;
    for (size_t r = 0; r < nranges; r++) {
        threads.emplace_back([&, r] {
            size_t from = starts[r] * block_len;
            size_t to = r + 1 < nranges ? starts[r + 1] * block_len : basis.size();
            vx_job_t *job = vx_sig_begin(block_len, strong_len);
            vx_run_result rr = vx_test_run(job, basis.substr(from, to - from), 16000, 16000);
            vx_job_free(job);
            parts[r] = rr.result == VX_DONE ? rr.out : std::string();
        });
    }
    for (std::thread &t : threads)
        t.join();

    std::string joined = parts[0];
    for (size_t r = 1; r < nranges; r++) {
        ASSERT_GE(parts[r].size(), 12u) << "range " << r;
        EXPECT_EQ(parts[r].substr(0, 12), whole.substr(0, 12)) << "range " << r;
        joined += parts[r].substr(12);
    }
    EXPECT_EQ(joined, whole);
}

// A caller that offers whole blocks, takes back one record and then ends
// the input short of what it offered gets the records of the bytes it
// delivered: digests taken ahead of the cut are not handed to the short
// last block.
TEST(SigJob, InputCutShortOfWhatWasOfferedGetsItsOwnRecords) {
    const size_t block_len = 64;
    const std::string basis = vx_test_bytes(4 * block_len, 9);
    vx_job_t *job = vx_sig_begin(block_len, 16);

    // Header and the first record only: one record per state call, so a
    // 32-byte output stops after it with the later digests taken.
    std::vector<char> out(32);
    vx_buffers_t b{};
    b.next_in = const_cast<char *>(basis.data());
    b.avail_in = basis.size();
    b.next_out = out.data();
    b.avail_out = out.size();
    ASSERT_EQ(vx_job_iter(job, &b), VX_BLOCKED);
    ASSERT_EQ(b.avail_in, basis.size() - 2 * block_len) << "the tube holds the second record";
    std::string got(out.data(), out.size() - b.avail_out);

    // Then only the rest of the second block and 10 bytes more, and the end.
    const std::string delivered = basis.substr(0, 2 * block_len + 10);
    std::vector<char> out2(1000);
    b.avail_in = 10;
    b.eof_in = 1;
    b.next_out = out2.data();
    b.avail_out = out2.size();
    ASSERT_EQ(vx_job_iter(job, &b), VX_DONE);
    got.append(out2.data(), out2.size() - b.avail_out);
    vx_job_free(job);

    EXPECT_EQ(got, ref_signature(delivered, block_len, 16));
}

using SigTrace = LogCapture;

TEST_F(SigTrace, DebugLinesNameTheirSteps) {
    vx_trace_set_level(VX_LOG_DEBUG);
    vx_job_t *job = vx_sig_begin(2, 2);
    vx_run_result rr = vx_test_run(job, "abc", 16, 64);
    ASSERT_EQ(rr.result, VX_DONE);
    vx_job_free(job);

    vx_strong_sum_t ab, c;
    vx_calc_strong_sum("ab", 2, &ab);
    vx_calc_strong_sum("c", 1, &c);
    char ab_hex[5], c_hex[5], line[200];
    vx_hexify(ab_hex, ab, 2);
    vx_hexify(c_hex, c, 2);

    std::vector<std::string> want;
    want.push_back("libvexa: (vx_sig_s_header) sent header (magic 0x76780136, block len = 2, "
                   "strong sum len = 2)\n");
    want.push_back("libvexa: (vx_sig_s_generate) got 2 byte block\n");
    snprintf(line, sizeof line, "libvexa: (vx_sig_do_block) sent weak sum 0x%08x and strong sum %s\n",
             ref_weak("ab"), ab_hex);
    want.push_back(line);
    want.push_back("libvexa: (vx_sig_s_generate) got 1 byte block\n");
    snprintf(line, sizeof line, "libvexa: (vx_sig_do_block) sent weak sum 0x%08x and strong sum %s\n",
             ref_weak("c"), c_hex);
    want.push_back(line);

    std::vector<std::string> got;
    for (const std::string &t : Texts())
        if (t.find("(vx_sig_") != std::string::npos)
            got.push_back(t);
    EXPECT_EQ(got, want);
}

TEST_F(SigTrace, NothingBelowDebug) {
    vx_job_t *job = vx_sig_begin(2, 2);
    ASSERT_EQ(vx_test_run(job, "abc", 16, 64).result, VX_DONE);
    vx_job_free(job);
    EXPECT_TRUE(Texts().empty());
}

struct BadParams {
    size_t block_len, strong_len;
    const char *assertion;
};

TEST(SigJobDeathTest, OutOfRangeParametersBreakTheInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BadParams cases[] = {
        {2048, 0, "strong_sum_len > 0 && strong_sum_len <= VX_MD4_LENGTH"},
        {2048, 17, "strong_sum_len > 0 && strong_sum_len <= VX_MD4_LENGTH"},
        {0, 8, "new_block_len >= 1"},
        {static_cast<size_t>(1) << 31, 8, "new_block_len <= INT_MAX"},
    };
    for (const BadParams &c : cases) {
        SCOPED_TRACE(c.assertion);
        EXPECT_DEATH(vx_sig_begin(c.block_len, c.strong_len), c.assertion);
    }
}

}  // namespace
