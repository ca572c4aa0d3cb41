// The delta job: exact deltas for small signatures, the literal threshold,
// slack mode, refused signatures, and a delta that does not depend on how
// input and output space arrive or on the rolling check.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "deltatest.h"
#include "job.h"
#include "logcapture.h"

namespace {

// Four bytes open a delta. LiteralLengths steps over them by a fixed 4, and the size checks in the
// tests count them as 4, so the length matters as well as the value.
const std::string kMagic = vx_hex_bytes("76 78 02 36");

// Chunk sizes (input, output) every exact case is run with.
const std::pair<size_t, size_t> kChunks[] = {
    {1 << 16, 1 << 16}, {1, 4096}, {1 << 16, 1}, {1, 1}, {2, 3}, {3, 2}, {7, 5},
};

// Puts back the process-wide settings a test changes.
class Delta : public LogCapture {
  protected:
    // The base class sets up first and is torn down last, so log capture is active while the two
    // globals are saved and restored.
    void SetUp() override {
        LogCapture::SetUp();
        saved_outbuflen_ = vx_outbuflen;
        saved_paranoia_ = vx_roll_paranoia;
    }
    // gtest runs this even when an ASSERT leaves the test body early, so a changed threshold or
    // paranoia setting can't leak into the next test.
    void TearDown() override {
        vx_outbuflen = saved_outbuflen_;
        vx_roll_paranoia = saved_paranoia_;
        LogCapture::TearDown();
    }

  private:
    // These initial values are only placeholders, because SetUp overwrites both fields with the
    // live settings before a test body runs.
    int saved_outbuflen_ = 16000;
    int saved_paranoia_ = 0;
};

// Inputs are C strings, so a case can't contain a zero byte. The commands field does include the
// closing 00.
struct ExactCase {
    const char *what;
    const char *basis;
    const char *newfile;
    const char *commands;  // hex, after the magic
};

// The signature uses blocks of 4, so the basis splits into ABCD, EFGH and the short block IJ. The
// worked example reads: 41 02 is a literal of two bytes (xy), 45 00 08 copies 8 bytes from offset
// 0, 41 01 is a literal of one byte (z), 45 08 02 copies 2 bytes from offset 8, and 00 ends the
// delta. Two adjacent matched blocks come out as one COPY of 8.
TEST_F(Delta, ExactDeltas) {
    const ExactCase cases[] = {
        {"worked example", "ABCDEFGHIJ", "xyABCDEFGHzIJ",
         "41 02 78 79 45 00 08 41 01 7a 45 08 02 00"},
        {"empty new file", "ABCDEFGHIJ", "", "00"},
        {"shorter than a block, no match: window shrinks to nothing", "ABCDEFGHIJ", "abc",
         "41 03 61 62 63 00"},
        {"equal to the basis: the short last block continues the copy", "ABCDEFGHIJ",
         "ABCDEFGHIJ", "45 00 0a 00"},
        {"exactly one block: matched by the flush", "ABCDEFGHIJ", "EFGH", "45 04 04 00"},
        {"one miss, then a block", "ABCDEFGHIJ", "xEFGH", "41 01 78 45 04 04 00"},
        {"the short last block alone", "ABCDEFGHIJ", "IJ", "45 08 02 00"},
        {"the same range twice does not continue", "ABCDEFGH", "ABCDABCD",
         "45 00 04 45 00 04 00"},
        {"blocks out of order", "ABCDEFGH", "EFGHABCD", "45 04 04 45 00 04 00"},
        {"a miss between blocks ends the copy", "ABCDEFGH", "ABCDzEFGH",
         "45 00 04 41 01 7a 45 04 04 00"},
        {"empty basis: all literal", "", "ABCDEFGHIJ",
         "41 0a 41 42 43 44 45 46 47 48 49 4a 00"},
    };
    for (const ExactCase &c : cases) {
        // The strong sum may be cut as short as one byte. The expected commands stay the same, so
        // the length kept must not show in the delta of these inputs.
        for (int strong : {1, 8, 16}) {
            // One signature serves all 14 runs below it, which also requires that a delta job
            // leaves the signature usable for the next one.
            vx_sumset_ptr sig = vx_test_sumset(c.basis, 4, strong);
            for (int paranoia : {0, 1}) {
                vx_roll_paranoia = paranoia;
                for (auto chunk : kChunks) {
                    SCOPED_TRACE(testing::Message() << c.what << ", strong " << strong << ", paranoia "
                                                    << paranoia << ", chunks " << chunk.first
                                                    << "/" << chunk.second);
                    vx_run_result r = vx_test_delta(sig.get(), c.newfile, chunk.first, chunk.second);
                    EXPECT_EQ(r.result, VX_DONE);
                    // Comparing hex text rather than raw bytes makes a mismatch readable in the
                    // failure message.
                    EXPECT_EQ(vx_bytes_hex(r.out), vx_bytes_hex(kMagic + vx_hex_bytes(c.commands)));
                }
            }
        }
    }
}

TEST_F(Delta, WorkedExampleStatistics) {
    vx_sumset_ptr sig = vx_test_sumset("ABCDEFGHIJ", 4, 8);
    vx_stats_t s;
    vx_run_result r = vx_test_delta(sig.get(), "xyABCDEFGHzIJ", 1, 1, &s);
    ASSERT_EQ(r.result, VX_DONE);
    // The 18 bytes are 4 of magic, 4 of literal command headers, 3 of literal data, 6 of COPY
    // commands and 1 for END. Magic and END appear in none of the counters below.
    EXPECT_EQ(r.out.size(), 18u);
    EXPECT_STREQ(s.op, "delta");
    EXPECT_EQ(s.lit_cmds, 2);
    EXPECT_EQ(s.lit_bytes, 3);
    EXPECT_EQ(s.lit_cmdbytes, 4);
    EXPECT_EQ(s.copy_cmds, 2);
    // Two COPY commands cover 8 + 2 basis bytes, and each takes 3 bytes in the delta, which gives
    // the 6 command bytes.
    EXPECT_EQ(s.copy_bytes, 10);
    EXPECT_EQ(s.copy_cmdbytes, 6);
    EXPECT_EQ(s.false_matches, 0);
    EXPECT_EQ(s.sig_blocks, 0);
}

TEST_F(Delta, WorkedExampleTrace) {
    vx_sumset_ptr sig = vx_test_sumset("ABCDEFGHIJ", 4, 8);
    vx_trace_set_level(VX_LOG_DEBUG);
    // Clearing after the signature is built and the level is raised leaves only messages from the
    // delta run itself.
    Clear();
    vx_run_result r = vx_test_delta(sig.get(), "xyABCDEFGHzIJ", 1 << 20, 1 << 20);
    ASSERT_EQ(r.result, VX_DONE);
    // The order shows that a match is held back until something ends it. The 8-byte match is
    // reported only after the window has moved past z, since the next block might have extended
    // it. The sum of length 3 covers the remaining zIJ, which is shorter than a block; once z is
    // missed the window shrinks to the 2 bytes of IJ, which match the short last block.
    std::vector<std::string> want = {
        "libvexa: (vx_findmatch) calculate weak sum from scratch length 4\n",
        "libvexa: (vx_appendflush) got 2 bytes of literal data\n",
        "libvexa: (vx_findmatch) calculate weak sum from scratch length 4\n",
        "libvexa: (vx_findmatch) calculate weak sum from scratch length 3\n",
        "libvexa: (vx_delta_s_flush) block reduced to 2\n",
        "libvexa: (vx_appendflush) matched 8 bytes at 0!\n",
        "libvexa: (vx_appendflush) got 1 bytes of literal data\n",
        "libvexa: (vx_appendflush) matched 2 bytes at 8!\n",
    };
    // Messages from other functions are dropped, so the expected list pins only the matching,
    // flushing and delta state functions.
    std::vector<std::string> got;
    for (const std::string &t : Texts()) {
        if (t.find("(vx_findmatch)") != std::string::npos ||
            t.find("(vx_appendflush)") != std::string::npos ||
            t.find("(vx_delta_") != std::string::npos)
            got.push_back(t);
    }
    EXPECT_EQ(got, want);
}

// Literal commands of a delta, as their lengths, with everything else
// checked: magic first, END last, nothing but literals between.
std::vector<int> LiteralLengths(const std::string &delta, const std::string &newfile) {
    std::vector<int> lens;
    // This helper uses EXPECT, not ASSERT, because an ASSERT can't be used in a function that
    // returns a value.
    EXPECT_EQ(delta.substr(0, 4), kMagic);
    size_t p = 4;
    std::string data;
    while (p < delta.size() && delta[p] != 0) {
        unsigned char op = delta[p];
        // The opcode fixes the width of the length that follows: 1, 2 or 4 bytes. A COPY or any
        // other opcode gives 0, and the walk stops there because the size of the command is
        // unknown.
        size_t w = op == 0x41 ? 1 : op == 0x42 ? 2 : op == 0x43 ? 4 : 0;
        EXPECT_NE(w, 0u) << "not an emitted literal: " << int(op);
        if (w == 0)
            return lens;
        int n = 0;
        // The length is big-endian. For a literal of 1000 the bytes are 03 e8, so n becomes 3 and
        // then 3 * 256 + 232 = 1000.
        for (size_t i = 0; i < w; i++)
            n = n * 256 + static_cast<unsigned char>(delta[p + 1 + i]);
        lens.push_back(n);
        data += delta.substr(p + 1 + w, n);
        p += 1 + w + n;
    }
    // The loop stops on the END byte without stepping over it. If END is missing, p equals the
    // size and this check fails; if bytes follow END, it fails too.
    EXPECT_EQ(p + 1, delta.size()) << "END is the last byte";
    EXPECT_EQ(data, newfile);
    return lens;
}

// A run of missed bytes is cut each time it reaches the threshold, and the rest goes out at the
// end. An exact multiple such as 2000 at threshold 1000 gives two literals and no empty third one.
TEST_F(Delta, LiteralRunsAreCutAtOutbuflen) {
    struct Case {
        const char *what;
        int outbuflen;
        size_t size;
        const char *basis;
        int block_len;
        std::vector<int> lens;
    } cases[] = {
        {"2500 missed bytes, threshold 1000", 1000, 2500, "ABCDEFGHIJ", 4, {1000, 1000, 500}},
        {"40000 missed bytes, default threshold", 16000, 40000, "ABCDEFGHIJ", 4,
         {16000, 16000, 8000}},
        {"exactly twice the threshold", 1000, 2000, "ABCDEFGHIJ", 4, {1000, 1000}},
        {"one more than the threshold", 1000, 1001, "ABCDEFGHIJ", 4, {1000, 1}},
        {"threshold 1", 1, 5, "ABCDEFGHIJ", 4, {1, 1, 1, 1, 1}},
        {"empty basis, block length 2048", 16000, 40000, "", 2048, {16000, 16000, 8000}},
        {"empty basis, input shorter than a block", 1000, 2047, "", 2048, {1000, 1000, 47}},
    };
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        // The threshold is a process-wide setting, so it is set before the jobs of this case
        // start.
        vx_outbuflen = c.outbuflen;
        // Lower-case bytes never match the upper-case basis.
        std::string newfile(c.size, 'a');
        for (char &ch : newfile)
            ch = static_cast<char>('a' + rng() % 26);
        vx_sumset_ptr sig = vx_test_sumset(c.basis, c.block_len, 8);
        // Neither 7 nor 999 divides the threshold of 1000, so buffer edges fall inside literals. A
        // cut made at a buffer edge instead of at the threshold would change the lengths.
        for (auto chunk : {std::make_pair(size_t(1) << 20, size_t(1) << 20),
                           std::make_pair(size_t(1), size_t(7)), std::make_pair(size_t(999), size_t(1))}) {
            SCOPED_TRACE(testing::Message() << c.what << ", chunks " << chunk.first << "/"
                                            << chunk.second);
            vx_stats_t s;
            vx_run_result r = vx_test_delta(sig.get(), newfile, chunk.first, chunk.second, &s);
            ASSERT_EQ(r.result, VX_DONE);
            EXPECT_EQ(LiteralLengths(r.out, newfile), c.lens);
            EXPECT_EQ(s.lit_cmds, static_cast<int>(c.lens.size()));
            EXPECT_EQ(s.lit_bytes, static_cast<vx_long_t>(c.size));
        }
    }
}

// With a block length of zero nothing can match, and the literals follow the input buffers: 8
// bytes fed in threes become literals of 3, 3 and 2. The output size must not affect the cuts.
TEST_F(Delta, SlackModeOneLiteralPerInputBuffer) {
    struct Case {
        const char *what;
        std::string input;
        size_t in_chunk, out_chunk;
        const char *commands;
    } cases[] = {
        {"no input", "", 16, 16, "00"},
        {"one buffer", "abcdefgh", 16, 16, "41 08 61 62 63 64 65 66 67 68 00"},
        {"buffers of 3", "abcdefgh", 3, 16, "41 03 61 62 63 41 03 64 65 66 41 02 67 68 00"},
        {"buffers of 3, output of 1", "abcdefgh", 3, 1,
         "41 03 61 62 63 41 03 64 65 66 41 02 67 68 00"},
        {"output of 1 splits nothing", "abcdefgh", 16, 1, "41 08 61 62 63 64 65 66 67 68 00"},
    };
    vx_sumset_ptr sig = vx_test_bare_sumset(0, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vx_trace_set_level(VX_LOG_DEBUG);
        // Without this, the header message of an earlier case could satisfy the check at the end
        // of the loop.
        Clear();
        vx_stats_t s;
        vx_run_result r = vx_test_delta(sig.get(), c.input, c.in_chunk, c.out_chunk, &s);
        EXPECT_EQ(r.result, VX_DONE);
        EXPECT_EQ(vx_bytes_hex(r.out), vx_bytes_hex(kMagic + vx_hex_bytes(c.commands)));
        EXPECT_EQ(s.lit_bytes, static_cast<vx_long_t>(c.input.size()));
        bool header_trace = false;
        for (const std::string &t : Texts()) {
            header_trace |= t == "libvexa: (vx_delta_s_header) block length is zero for this "
                                 "delta; therefore using slack deltas\n";
        }
        EXPECT_TRUE(header_trace);
    }
}

// The accepted cases sit on the edges: strong lengths 0 and 16 pass while -1 and 17 fail, and
// block lengths 0 and the largest 32-bit int pass while -1 fails. A refusal returns null and logs
// exactly one message.
TEST_F(Delta, BeginRefusesUnreasonableParameters) {
    struct Case {
        int block_len, strong_len;
        const char *message;  // null: accepted
    } cases[] = {
        {-1, 8, "libvexa: ERROR: (vx_delta_begin) unreasonable block_len -1 in signature\n"},
        {4, 17, "libvexa: ERROR: (vx_delta_begin) unreasonable strong_sum_len 17 in signature\n"},
        {4, -1, "libvexa: ERROR: (vx_delta_begin) unreasonable strong_sum_len -1 in signature\n"},
        {0, 0, nullptr},
        {4, 16, nullptr},
        {2147483647, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.block_len << "/" << c.strong_len);
        Clear();
        vx_sumset_ptr sig = vx_test_bare_sumset(c.block_len, c.strong_len);
        vx_job_t *job = vx_delta_begin(sig.get());
        if (c.message) {
            EXPECT_EQ(job, nullptr);
            EXPECT_EQ(Texts(), std::vector<std::string>{c.message});
        } else {
            EXPECT_NE(job, nullptr);
            EXPECT_TRUE(Texts().empty());
        }
        // Refused cases have no job, so only an accepted one is freed.
        if (job)
            vx_job_free(job);
    }
}

// A null signature is not refused by vx_delta_begin. It returns a job, and the error appears when
// the job runs its header state.
TEST_F(Delta, NoSignatureFailsWithParamError) {
    vx_job_t *job = vx_delta_begin(nullptr);
    ASSERT_NE(job, nullptr);
    vx_run_result r = vx_test_run(job, "abc", 16, 16);
    // The job is freed before the checks, so a failed ASSERT below can't leak it.
    vx_job_free(job);
    EXPECT_EQ(r.result, VX_PARAM_ERROR);
    std::vector<std::string> t = Texts();
    // Indexing t[0] needs at least one message. Only the first is compared, since later messages
    // may follow it.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], "libvexa: ERROR: (vx_delta_s_header) no signature is loaded into the job\n");
}

// A new file made from the basis by scattered edits: inserted, replaced and
// deleted runs, with some blocks repeated.
std::string EditedCopy(const std::string &basis, std::mt19937 &rng) {
    std::string out;
    size_t p = 0;
    while (p < basis.size()) {
        // Runs are 1 to 700 bytes long. substr clamps at the end of the basis, and p may pass the
        // end, which simply ends the loop.
        size_t run = 1 + rng() % 700;
        out += basis.substr(p, run);
        p += run;
        switch (rng() % 4) {
        case 0:
            for (size_t i = rng() % 40; i > 0; i--)
                out.push_back(static_cast<char>(rng()));
            break;
        case 1:
            p += rng() % 30;
            break;
        case 2:
            // Repeats up to 200 bytes from a random place, so the new file can refer to the same
            // blocks more than once and out of order. The modulus can't be zero, because the loop
            // body runs only for a nonempty basis.
            out += basis.substr(rng() % basis.size(), 200);
            break;
        default:
            break;
        }
    }
    return out;
}

TEST_F(Delta, SameDeltaWhateverTheBuffersAndParanoia) {
    std::mt19937 rng(42);
    std::string basis(8000, '\0');
    for (char &c : basis)
        c = static_cast<char>(rng());
    std::string newfile = EditedCopy(basis, rng);
    // The driver fills each output buffer per call: "large" stays moderate.
    const size_t sizes[] = {1, 2, 3, 7, 4096};
    // The reference is rebuilt for each threshold and block length, since both change the delta.
    // Only buffer sizes and paranoia must leave it alone.
    for (int outbuflen : {16000, 100}) {
        vx_outbuflen = outbuflen;
        // 8000 is 125 blocks of 64 exactly, while blocks of 7 leave a short last block of 6 bytes,
        // so both endings are covered.
        for (int block_len : {64, 7}) {
            vx_sumset_ptr sig = vx_test_sumset(basis, block_len, 8);
            vx_roll_paranoia = 0;
            vx_stats_t ref_stats;
            vx_run_result ref = vx_test_delta(sig.get(), newfile, 1 << 20, 1 << 16, &ref_stats);
            ASSERT_EQ(ref.result, VX_DONE);
            // Guard against a degenerate reference: both kinds of command.
            ASSERT_GT(ref_stats.lit_cmds, 0);
            ASSERT_GT(ref_stats.copy_cmds, 0);
            for (int paranoia : {0, 1}) {
                vx_roll_paranoia = paranoia;
                for (size_t in : sizes) {
                    for (size_t out : sizes) {
                        SCOPED_TRACE(testing::Message()
                                     << "outbuflen " << outbuflen << ", block " << block_len
                                     << ", paranoia " << paranoia << ", chunks " << in << "/"
                                     << out);
                        vx_run_result r = vx_test_delta(sig.get(), newfile, in, out);
                        EXPECT_EQ(r.result, VX_DONE);
                        // EXPECT_TRUE keeps a failure from printing two long binary strings.
                        EXPECT_TRUE(r.out == ref.out);
                    }
                }
            }
        }
    }
}

// Matched runs read the blocks in the scoop, then those of the input buffer
// in place, 32 at a time, and gather the block an input buffer's end cuts.
// A long unchanged stretch with one edit placed around the batch's edges,
// fed in chunks that cut blocks everywhere, must give the delta (and, for
// a checked one, the record) of a run that sees the whole file in the
// scoop.  The edits: a byte changed (the weak sum differs), the same block
// with its weak sum kept and its strong sum changed (the run's MD4 stops
// it), and a byte inserted (the blocks after it no longer continue the
// COPY).
TEST_F(Delta, MatchedRunsInPlaceGiveTheSameDelta) {
    const int kBlock = 16;
    std::mt19937 rng(7);
    std::string basis(200 * kBlock, '\0');
    for (char &c : basis)
        c = static_cast<char>(10 + rng() % 200);  // no byte wraps when the edits below add
    vx_sumset_ptr sig = vx_test_sumset(basis, kBlock, 8);
    enum Edit { kNone, kByte, kSameWeak, kInsert };
    auto edited = [&](Edit e, int block) {
        std::string f = basis;
        // Edits land at offsets 3 to 9 inside the chosen block, so the block before it stays
        // whole.
        const size_t at = static_cast<size_t>(block) * kBlock;
        switch (e) {
        case kNone:
            break;
        case kByte:
            f[at + 5] ^= 1;
            break;
        // The plain sum changes by 1 - 2 + 1 = 0. A sum weighted by distance from the block's end
        // also stays put: the weights 13, 12 and 11 give 13 - 24 + 11 = 0.
        case kSameWeak:  // +1, -2, +1 leaves both halves of the rolling sum as they were
            f[at + 3] = static_cast<char>(f[at + 3] + 1);
            f[at + 4] = static_cast<char>(f[at + 4] - 2);
            f[at + 5] = static_cast<char>(f[at + 5] + 1);
            break;
        case kInsert:
            f.insert(at + 9, 1, 'x');
            break;
        }
        return f;
    };
    // Confirms the premise of kSameWeak. If the weak sums differed, that edit would only repeat
    // what kByte tests, and the strong sum would never be what stops the run.
    ASSERT_EQ(vx_calc_weak_sum(edited(kSameWeak, 3).data() + 3 * kBlock, kBlock),
              vx_calc_weak_sum(basis.data() + 3 * kBlock, kBlock));
    // With blocks of 16, a batch is 512 bytes. The sizes sit just below, on and above one block
    // and one batch, and 1000 is a multiple of neither.
    const size_t chunks[] = {1, 15, 16, 17, 31, 32 * kBlock, 32 * kBlock + 1, 33 * kBlock - 1,
                             1000};
    for (Edit e : {kNone, kByte, kSameWeak, kInsert}) {
        // Covers the first two blocks, both sides of the batch edges near 32 and 64, and 199, the
        // last block of the basis.
        for (int block : {0, 1, 31, 32, 33, 34, 64, 65, 199}) {
            const std::string newfile = edited(e, block);
            for (bool checked : {false, true}) {
                // Each run takes a new job on the shared signature. The reference comes from the
                // same kind of job, so a checked delta is compared only with a checked one.
                auto run = [&](size_t in_chunk) {
                    vx_job_t *job = checked ? vx_delta_begin_checked(sig.get())
                                            : vx_delta_begin(sig.get());
                    vx_run_result r = vx_test_run(job, newfile, in_chunk, 4096);
                    vx_job_free(job);
                    return r;
                };
                // One megabyte is far more than the 3200 or 3201 bytes of the new file, so a
                // single input buffer holds all of it.
                const vx_run_result ref = run(1 << 20);
                ASSERT_EQ(ref.result, VX_DONE);
                for (size_t in : chunks) {
                    SCOPED_TRACE(testing::Message() << "edit " << e << " at block " << block
                                                    << ", checked " << checked << ", chunks "
                                                    << in);
                    const vx_run_result r = run(in);
                    EXPECT_EQ(r.result, VX_DONE);
                    EXPECT_TRUE(r.out == ref.out);
                }
            }
        }
    }
}

TEST_F(Delta, ScoopStaysBoundedWhenOutputLags) {
    // Every byte becomes a 3-byte COPY: the delta is three times the input,
    // so the output drains slower than input arrives.  The scoop must not
    // hoard the input meanwhile.
    vx_sumset_ptr sig = vx_test_sumset("ab", 1, 8);
    std::string newfile(300000, 'a');
    vx_job_t *job = vx_delta_begin(sig.get());
    vx_run_result r = vx_test_run(job, newfile, 16000, 16000);
    EXPECT_EQ(r.result, VX_DONE);
    // Magic, 300000 commands of 3 bytes and END make 900005 bytes.
    EXPECT_EQ(r.out.size(), 4 + 3 * newfile.size() + 1);
    // Four input buffers are 64000 bytes, well under the 300000 of the whole input, so a scoop
    // that kept everything would fail. The field is read before the job is freed.
    EXPECT_LE(job->scoop_alloc, 4u * 16000u);
    vx_job_free(job);
}

}  // namespace
