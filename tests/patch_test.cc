// The patch job: every command form, every failure with its message and
// result, truncated and damaged deltas, the basis callback's chunking, and
// the statistics.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include <string.h>

#include <string>
#include <vector>

#include "deltatest.h"
#include "job.h"
#include "logcapture.h"

namespace {

// Ten bytes, so offsets 0 to 9 are valid and the command bytes 45 08 02 (offset 8, length 2) give
// IJ.
const char kBasis[] = "ABCDEFGHIJ";

// Chunk sizes (input, output) every case is run with.
const std::pair<size_t, size_t> kChunks[] = {
    {4096, 4096}, {1, 4096}, {4096, 1}, {1, 1}, {3, 2}, {2, 7},
};

class Patch : public LogCapture {
  protected:
    // True when some captured line is exactly `line`.
    static bool Logged(const std::string &line) {
        // Exact match on any captured line, in any position: a failing patch can log its own line
        // as well as the job's completion line, and debug runs log more.
        for (const std::string &t : Texts()) {
            if (t == line)
                return true;
        }
        return false;
    }
};

struct PatchCase {
    const char *what;
    std::string delta;  // hex
    std::string out;    // the new file, or what was delivered before a failure
    vx_result result;
    const char *error;  // the error line the job logs, or null
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Each valid delta is the magic 76780236 followed by commands. Bytes 01 to 40 are literals
// carrying their own length, 41 to 44 are literals with a length field of 1, 2, 4 or 8 bytes, and
// 45 to 54 are copies whose length width changes fastest: 4e is nine past 45, so it has a 4-byte
// offset and a 2-byte length. The byte 00 is END. Where a case fails part way, out holds what the
// earlier commands had already delivered, so a failure does not take back output.
std::vector<PatchCase> Cases() {
    std::string lit64 = "76780236 40";
    for (int i = 0; i < 64; i++)
        lit64 += " 61";
    lit64 += " 00";
    return {
        // Valid deltas, also forms the emitter never writes.
        {"magic and END: empty file", "76780236 00", "", VX_DONE, nullptr},
        {"bytes after END are not read", "76780236 00 ff 55 12", "", VX_DONE, nullptr},
        {"immediate literal 1", "76780236 01 61 00", "a", VX_DONE, nullptr},
        {"immediate literal 64", lit64, Repeat('a', 64), VX_DONE, nullptr},
        {"LITERAL_N1", "76780236 41 03 61 62 63 00", "abc", VX_DONE, nullptr},
        {"LITERAL_N2 wider than needed", "76780236 42 00 02 61 62 00", "ab", VX_DONE, nullptr},
        {"LITERAL_N4 wider than needed", "76780236 43 00 00 00 01 61 00", "a", VX_DONE, nullptr},
        {"LITERAL_N8", "76780236 44 00 00 00 00 00 00 00 02 61 62 00", "ab", VX_DONE, nullptr},
        {"zero-length LITERAL writes nothing", "76780236 41 00 41 01 7a 00", "z", VX_DONE,
         nullptr},
        {"COPY the whole basis", "76780236 45 00 0a 00", kBasis, VX_DONE, nullptr},
        {"COPY_N8_N8", "76780236 54 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00", "CDE",
         VX_DONE, nullptr},
        {"COPY_N4_N2", "76780236 4e 00 00 00 08 00 02 00", "IJ", VX_DONE, nullptr},
        {"zero-length COPY completes at once", "76780236 45 05 00 41 01 7a 00", "z", VX_DONE,
         nullptr},
        {"copies in any order, the same range twice, between literals",
         "76780236 45 08 02 41 01 2d 45 00 03 45 00 03 00", "IJ-ABCABC", VX_DONE, nullptr},

        // Failures.
        {"empty input", "", "", VX_INPUT_ENDED, nullptr},
        {"ends inside the magic", "76 78 02", "", VX_INPUT_ENDED, nullptr},
        {"wrong magic", "12 34 56 78 00", "", VX_BAD_MAGIC,
         "libvexa: ERROR: (vx_patch_s_header) got magic number 0x12345678 rather than expected "
         "value 0x76780236\n"},
        {"a signature is not a delta", "76 78 01 36 00 00 00 04 00 00 00 08", "", VX_BAD_MAGIC,
         "libvexa: ERROR: (vx_patch_s_header) got magic number 0x76780136 rather than expected "
         "value 0x76780236\n"},
        {"no END: output delivered, then the end of input", "76780236 41 01 61 45 00 02", "aAB",
         VX_INPUT_ENDED, nullptr},
        {"ends one byte into a COPY's parameters", "76780236 41 01 61 46 00", "a",
         VX_INPUT_ENDED, nullptr},
        {"ends between a COPY's parameters", "76780236 4a 00 00", "", VX_INPUT_ENDED, nullptr},
        {"ends inside a LITERAL's length", "76780236 43 00 00", "", VX_INPUT_ENDED, nullptr},
        {"ends inside literal data", "76780236 41 05 61 62", "ab", VX_INPUT_ENDED,
         "libvexa: ERROR: (vx_tube_catchup) reached end of file while copying literal data "
         "through buffers\n"},
        {"first reserved byte", "76780236 41 01 61 55 00", "a", VX_CORRUPT,
         "libvexa: ERROR: (vx_patch_s_run) bogus command 0x55\n"},
        {"negative LITERAL length", "76780236 44 80 00 00 00 00 00 00 00 61", "", VX_CORRUPT,
         "libvexa: ERROR: (vx_patch_s_literal) invalid length=9223372036854775808 on LITERAL "
         "command\n"},
        {"LITERAL length -1", "76780236 44 ff ff ff ff ff ff ff ff 61", "", VX_CORRUPT,
         "libvexa: ERROR: (vx_patch_s_literal) invalid length=18446744073709551615 on LITERAL "
         "command\n"},
        {"negative COPY length", "76780236 48 00 80 00 00 00 00 00 00 01 00", "", VX_CORRUPT,
         "libvexa: ERROR: (vx_patch_s_copy) invalid length=9223372036854775809 on COPY "
         "command\n"},
        {"negative COPY offset", "76780236 51 ff ff ff ff ff ff ff fe 01 00", "", VX_CORRUPT,
         "libvexa: ERROR: (vx_patch_s_copy) invalid where=18446744073709551614 on COPY "
         "command\n"},
        {"both negative: the length is reported",
         "76780236 54 80 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00 00", "", VX_CORRUPT,
         "libvexa: ERROR: (vx_patch_s_copy) invalid length=9223372036854775808 on COPY "
         "command\n"},
        {"negative offset of a zero-length COPY", "76780236 51 80 00 00 00 00 00 00 00 00 00",
         "", VX_CORRUPT,
         "libvexa: ERROR: (vx_patch_s_copy) invalid where=9223372036854775808 on COPY "
         "command\n"},
        {"COPY past the end of the basis: bytes up to the end, then the callback's result",
         "76780236 41 01 2d 45 07 05 00", "-HIJ", VX_INPUT_ENDED, nullptr},
        {"COPY starting past the end of the basis", "76780236 45 0a 01 00", "", VX_INPUT_ENDED,
         nullptr},
        {"COPY far past the end, 8-byte offset",
         "76780236 51 7f ff ff ff ff ff ff ff 01 00", "", VX_INPUT_ENDED, nullptr},
    };
}

// Chunking must change neither result, output nor message, so each case runs with all six size
// pairs. One-byte input forces the job to stop and resume inside the magic, lengths and literal
// data.
TEST_F(Patch, Cases) {
    for (const PatchCase &c : Cases()) {
        for (auto chunk : kChunks) {
            SCOPED_TRACE(testing::Message() << c.what << ", chunks " << chunk.first << "/"
                                            << chunk.second);
            Clear();
            // A new basis for each run, because largest_ask is compared with that run's output
            // chunk.
            vx_mem_basis basis;
            basis.data = kBasis;
            vx_run_result r = vx_test_patch(&basis, vx_hex_bytes(c.delta.c_str()), chunk.first, chunk.second);
            EXPECT_EQ(r.result, c.result);
            EXPECT_EQ(r.out, c.out);
            // A chunk never asks for more than the output space.
            EXPECT_LE(basis.largest_ask, chunk.second);
            if (c.error) {
                EXPECT_TRUE(Logged(c.error)) << c.error;
            }
            if (c.result != VX_DONE) {
                EXPECT_TRUE(Logged(std::string("libvexa: ERROR: (vx_job_complete) patch job "
                                               "failed: ") +
                                   vx_strerror(c.result) + "\n"));
            }
        }
    }
}

TEST_F(Patch, EveryReservedByteIsRefused) {
    for (int op = 0x55; op <= 0xff; op++) {
        SCOPED_TRACE(op);
        Clear();
        vx_mem_basis basis;
        basis.data = kBasis;
        std::string delta = vx_hex_bytes("76780236 41 01 61");
        delta.push_back(static_cast<char>(op));
        // Bytes after the command rule out the end of the input as the cause of the failure.
        delta += vx_hex_bytes("00 00 00 00");
        vx_run_result r = vx_test_patch(&basis, delta, 4096, 4096);
        EXPECT_EQ(r.result, VX_CORRUPT);
        EXPECT_EQ(r.out, "a");
        char line[80];
        snprintf(line, sizeof line, "libvexa: ERROR: (vx_patch_s_run) bogus command 0x%02x\n", op);
        EXPECT_TRUE(Logged(line));
    }
}

TEST_F(Patch, ReservedByteTraceNamesItsKind) {
    // The lines checked below are debug output, so the level has to be set before the job runs.
    // len_1 is the width of the first parameter in bytes: 1 for command 0x41, 0 for a reserved
    // byte.
    vx_trace_set_level(VX_LOG_DEBUG);
    vx_mem_basis basis;
    vx_run_result r = vx_test_patch(&basis, vx_hex_bytes("76780236 41 00 ab"), 16, 16);
    EXPECT_EQ(r.result, VX_CORRUPT);
    EXPECT_TRUE(Logged("libvexa: (vx_patch_s_cmdbyte) got command byte 0x41 (LITERAL), len_1=1\n"));
    EXPECT_TRUE(Logged("libvexa: (vx_patch_s_cmdbyte) got command byte 0xab (RESERVED), len_1=0\n"));
    EXPECT_TRUE(Logged("libvexa: (vx_patch_s_run) running command 0xab, kind 1005\n"));
}

// Every short prefix of a valid delta fails with VX_INPUT_ENDED, without
// waiting for more input, after delivering a prefix of the new file.
TEST_F(Patch, EveryTruncationEndsTheInput) {
    // The first delta mixes widths and kinds: abc, then CDEFG from offset 2, xy, the whole basis,
    // z and a zero-length copy, 21 bytes of output in all. Its cuts therefore fall inside lengths,
    // offsets and data as well as between commands.
    const char *deltas[] = {
        "76780236 41 03 61 62 63 4e 00 00 00 02 00 05 44 00 00 00 00 00 00 00 02 78 79 "
        "54 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0a 01 7a 45 00 00 00",
        "76780236 45 00 0a 00",
    };
    for (const char *hex : deltas) {
        std::string delta = vx_hex_bytes(hex);
        vx_mem_basis basis;
        basis.data = kBasis;
        vx_run_result full = vx_test_patch(&basis, delta, 4096, 4096);
        ASSERT_EQ(full.result, VX_DONE);
        // k stops one short of the full size, so at least END is missing. The longest prefix can
        // deliver the whole file and still must not count as complete.
        for (size_t k = 0; k < delta.size(); k++) {
            for (auto chunk : {std::make_pair(4096, 4096), std::make_pair(1, 1), std::make_pair(3, 2)}) {
                SCOPED_TRACE(testing::Message() << hex << ", cut at " << k << ", chunks "
                                                << chunk.first << "/" << chunk.second);
                vx_run_result r = vx_test_patch(&basis, delta.substr(0, k), chunk.first, chunk.second);
                EXPECT_EQ(r.result, VX_INPUT_ENDED);
                // Compares the first r.out.size() characters of the full output with r.out; an
                // empty r.out passes, one longer than the full output does not.
                EXPECT_EQ(full.out.compare(0, r.out.size(), r.out), 0) << r.out;
            }
        }
    }
}

TEST_F(Patch, ShortReadsAndCallbackMemory) {
    // The basis's own delta of a 5000-byte COPY between literals.
    std::string data;
    // The i / 256 term shifts each run of 256 bytes by one, so the data does not repeat every 256
    // bytes and a copy from a wrong offset would show.
    for (int i = 0; i < 6000; i++)
        data.push_back(static_cast<char>(i * 7 + i / 256));
    // 4a has two-byte fields: 00 07 is offset 7 and 13 88 is length 5000. The literals on each
    // side are a single 2d, the dash.
    std::string delta = vx_hex_bytes("76780236 41 01 2d 4a 00 07 13 88 41 01 2d 00");
    std::string want = "-" + data.substr(7, 5000) + "-";
    struct Case {
        size_t max_chunk;
        bool own_memory;
        size_t out_chunk;
    } cases[] = {
        {0, false, 16000}, {1, false, 16000}, {3, false, 16000}, {0, true, 16000},
        {7, true, 100},    {0, false, 1},     {0, false, 999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max_chunk << ", own " << c.own_memory
                                        << ", out " << c.out_chunk);
        vx_mem_basis basis;
        basis.data = data;
        basis.max_chunk = c.max_chunk;
        basis.own_memory = c.own_memory;
        vx_run_result r = vx_test_patch(&basis, delta, 5, c.out_chunk);
        EXPECT_EQ(r.result, VX_DONE);
        EXPECT_TRUE(r.out == want);
        EXPECT_LE(basis.largest_ask, c.out_chunk);
        size_t per_call = c.max_chunk ? c.max_chunk : 5000;
        per_call = std::min(per_call, c.out_chunk);
        // Rounds up to the least number of calls: with 7 bytes a call and 100 of output, 5006 / 7
        // gives 715. It is only a lower bound, because a call may get less space than a full
        // output chunk.
        EXPECT_GE(static_cast<size_t>(basis.calls), (5000 + per_call - 1) / per_call);
    }
}

TEST_F(Patch, Statistics) {
    std::string data(5000, 'q');
    // One 10-byte immediate LITERAL, one COPY with 2-byte offset and length.
    std::string delta = vx_hex_bytes("76780236 0a 30 31 32 33 34 35 36 37 38 39 4a 00 00 10 00 00");
    vx_mem_basis basis;
    basis.data = data;
    vx_stats_t s;
    // Input of 7 and output of 300 bytes split both commands over several iterations; the counts
    // must still be one per command, not one per piece.
    vx_run_result r = vx_test_patch(&basis, delta, 7, 300, &s);
    EXPECT_EQ(r.result, VX_DONE);
    EXPECT_EQ(r.out, "0123456789" + std::string(4096, 'q'));
    EXPECT_STREQ(s.op, "patch");
    EXPECT_EQ(s.lit_cmds, 1);
    EXPECT_EQ(s.lit_bytes, 10);
    // The command bytes count the encoding without the literal data: 1 for 0a, and 1 + 2 + 2 = 5
    // for a copy with two-byte offset and length.
    EXPECT_EQ(s.lit_cmdbytes, 1);
    EXPECT_EQ(s.copy_cmds, 1);
    EXPECT_EQ(s.copy_bytes, 4096);
    EXPECT_EQ(s.copy_cmdbytes, 5);

    // Zero-length commands still count, with their encoding.
    r = vx_test_patch(&basis, vx_hex_bytes("76780236 42 00 00 45 03 00 00"), 16, 16, &s);
    EXPECT_EQ(r.result, VX_DONE);
    EXPECT_EQ(r.out, "");
    // Back at 1 rather than 2: the second run's statistics do not add to those of the first. The
    // three command bytes of each kind are 42 00 00 and 45 03 00.
    EXPECT_EQ(s.lit_cmds, 1);
    EXPECT_EQ(s.lit_bytes, 0);
    EXPECT_EQ(s.lit_cmdbytes, 3);
    EXPECT_EQ(s.copy_cmds, 1);
    EXPECT_EQ(s.copy_bytes, 0);
    EXPECT_EQ(s.copy_cmdbytes, 3);
}

// lit_cmds is 32-bit; a delta of more than INT_MAX literal commands must not
// wrap it negative.
TEST_F(Patch, LiteralCountSaturates) {
    vx_mem_basis basis;
    vx_job_t *job = vx_patch_begin(vx_mem_copy_cb, &basis);
    // Starts the counter at its limit instead of running 2147483647 commands; the one literal in
    // the delta is then the step that would overflow.
    job->stats.lit_cmds = INT_MAX;
    vx_run_result r = vx_test_run(job, vx_hex_bytes("76780236 01 61 00"), 16, 16);
    EXPECT_EQ(r.result, VX_DONE);
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(vx_job_statistics(job)->lit_cmds, INT_MAX);
    vx_job_free(job);
}

// Counts its calls through arg and leaves the length and buffer as they were, so the job has to
// act on the result alone.
vx_result FailingCopy(void *arg, vx_long_t, size_t *, void **) {
    ++*static_cast<int *>(arg);
    return VX_IO_ERROR;
}

TEST_F(Patch, CallbackFailureIsTheJobsResult) {
    int calls = 0;
    vx_job_t *job = vx_patch_begin(FailingCopy, &calls);
    vx_run_result r = vx_test_run(job, vx_hex_bytes("76780236 41 01 61 45 00 01 00"), 64, 64);
    vx_job_free(job);
    EXPECT_EQ(r.result, VX_IO_ERROR);
    EXPECT_EQ(r.out, "a");
    // One call only: the job stops at the first failure, and the literal written before it stays
    // in the output.
    EXPECT_EQ(calls, 1);
}

// More than asked, or nothing with VX_DONE, breaks the callback's contract.
vx_result OverDeliveringCopy(void *arg, vx_long_t, size_t *len, void **buf) {
    // arg selects the breach: 0 reports no bytes at all, another value reports that many more than
    // were asked for.
    size_t extra = *static_cast<size_t *>(arg);
    // Static, so the pointer stays good after the return. 64 bytes cover the worst case here, a
    // copy of 8 plus 40 extra.
    static char big[64];
    *buf = big;
    *len = extra == 0 ? 0 : *len + extra;
    return VX_DONE;
}

TEST_F(Patch, CallbackBreakingItsContractIsRefused) {
    for (size_t extra : {size_t(0), size_t(1), size_t(40)}) {
        SCOPED_TRACE(extra);
        Clear();
        vx_job_t *job = vx_patch_begin(OverDeliveringCopy, &extra);
        vx_run_result r = vx_test_run(job, vx_hex_bytes("76780236 45 00 08 00"), 64, 4);
        vx_job_free(job);
        EXPECT_EQ(r.result, VX_PARAM_ERROR);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Patch, NoCallbackRefusesCopyOnly) {
    // A copy of length 0 finishes without needing basis data, so a null callback does no harm
    // here.
    vx_job_t *job = vx_patch_begin(nullptr, nullptr);
    vx_run_result r = vx_test_run(job, vx_hex_bytes("76780236 41 01 61 45 00 00 00"), 64, 64);
    vx_job_free(job);
    EXPECT_EQ(r.result, VX_DONE);
    EXPECT_EQ(r.out, "a");

    job = vx_patch_begin(nullptr, nullptr);
    r = vx_test_run(job, vx_hex_bytes("76780236 41 01 61 45 00 01 00"), 64, 64);
    vx_job_free(job);
    // With one byte to copy the callback is needed; the refusal comes only when the copy runs,
    // after the literal has gone out.
    EXPECT_EQ(r.result, VX_PARAM_ERROR);
    EXPECT_EQ(r.out, "a");
}

// A literal longer than one pass-through of the tube can carry arrives whole.
TEST_F(Patch, LiteralAboveTwoGigabytes) {
    // 2147483658, or 80 00 00 0a in hex: ten more than 2^31, so a length held in a signed 32-bit
    // int would not fit. The head below must state the same number.
    const unsigned long long n = (1ULL << 31) + 10;
    std::string head = vx_hex_bytes("76780236 44 00 00 00 00 80 00 00 0a");
    const size_t kChunk = 1 << 20;
    // The 256 extra bytes keep the comparison in bounds: it starts at up to 255 and spans up to
    // kChunk bytes.
    std::vector<char> pattern(kChunk + 256);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = static_cast<char>(i);
    std::vector<char> out(kChunk);
    std::string end = vx_hex_bytes("00");

    vx_mem_basis basis;
    vx_job_t *job = vx_patch_begin(vx_mem_copy_cb, &basis);
    vx_buffers_t b{};
    unsigned long long fed = 0, got = 0;  // data bytes
    bool head_fed = false, end_fed = false;
    vx_result r = VX_BLOCKED;
    while (r == VX_BLOCKED) {
        // Refills only once the last piece is used up, because replacing next_in earlier would
        // lose bytes. The order is the head, the data, then END with eof_in set.
        if (b.avail_in == 0) {
            if (!head_fed) {
                b.next_in = &head[0];
                b.avail_in = head.size();
                head_fed = true;
            } else if (fed < n) {
                // Data chunks start at multiples of 256: always the same bytes.
                size_t len = static_cast<size_t>(std::min<unsigned long long>(kChunk, n - fed));
                b.next_in = pattern.data();
                b.avail_in = len;
                fed += len;
            } else if (!end_fed) {
                b.next_in = &end[0];
                b.avail_in = 1;
                b.eof_in = 1;
                end_fed = true;
            }
        }
        b.next_out = out.data();
        b.avail_out = out.size();
        r = vx_job_iter(job, &b);
        size_t produced = out.size() - b.avail_out;
        // Byte number i of the data has value i mod 256, so output starting at position got must
        // equal the pattern from got % 256 on. The check holds for any split of the output and
        // needs no 2 GiB buffer.
        if (produced && memcmp(out.data(), pattern.data() + got % 256, produced) != 0) {
            ADD_FAILURE() << "wrong data near " << got;
            break;
        }
        got += produced;
    }
    EXPECT_EQ(r, VX_DONE);
    EXPECT_EQ(got, n);
    EXPECT_EQ(vx_job_statistics(job)->lit_bytes, static_cast<vx_long_t>(n));
    vx_job_free(job);
}


// A patch job run over `stream`, offered in pieces whose lengths cycle
// through `pieces` (each in a heap block of its own, freed at the next
// refill), to its first result other than VX_BLOCKED.
struct Stopped {
    vx_result result;
    std::string out;
    int checked;         // vx_patch_was_checked
    size_t unused;       // what vx_scoop_unused gave
    std::string rest;    // those bytes, then next_in's, then those never offered
};

// Runs the job by hand instead of through vx_test_run, because the test needs the job and its
// buffers as they stand when it completes. The result can be VX_BLOCKED only if the loop gave up.
Stopped PatchStream(bool checking, const std::string &basis, const std::string &stream,
                    const std::vector<size_t> &pieces) {
    vx_mem_basis b;
    b.data = basis;
    vx_job_t *job = checking ? vx_patch_begin_checked(vx_mem_copy_cb, &b)
                             : vx_patch_begin(vx_mem_copy_cb, &b);
    Stopped st{VX_BLOCKED, "", 0, 0, ""};
    std::unique_ptr<char[]> block;
    size_t fed = 0, piece = 0, calls = 0;
    char out[7];
    vx_buffers_t buf{};
    for (;;) {
        if (buf.avail_in == 0 && fed < stream.size()) {
            // min caps the piece at what is left, so SIZE_MAX in a plan means the whole remainder.
            // pieces must not be empty, since its size is the divisor.
            size_t n = std::min(pieces[piece++ % pieces.size()], stream.size() - fed);
            // reset frees the previous block, so bytes the job still wants must be in its own
            // scoop by now; a pointer kept into old input would be left dangling.
            block.reset(new char[n]);
            memcpy(block.get(), stream.data() + fed, n);
            buf.next_in = block.get();
            buf.avail_in = n;
            fed += n;
        }
        // Set together with the last piece, not one call later, so the job can tell a missing
        // record from one still to come.
        buf.eof_in = fed == stream.size();
        buf.next_out = out;
        buf.avail_out = sizeof out;
        st.result = vx_job_iter(job, &buf);
        st.out.append(out, sizeof out - buf.avail_out);
        if (st.result != VX_BLOCKED)
            break;
        if (++calls > 4 * (stream.size() + basis.size()) + 100) {
            ADD_FAILURE() << "the patch job never ends";
            break;
        }
    }
    if (st.result == VX_DONE) {
        const void *data = nullptr;
        st.unused = vx_scoop_unused(job, &data);
        if (st.unused > 0)
            st.rest.assign(static_cast<const char *>(data), st.unused);
        // Stream order: the scoop holds the oldest bytes, next_in the ones after them, and fed
        // marks where the unoffered part begins. If the job loses or repeats a byte, the joined
        // string differs from the expected tail.
        st.rest.append(buf.next_in, buf.avail_in);
        st.rest += stream.substr(fed);
    }
    st.checked = vx_patch_was_checked(job);
    vx_job_free(job);
    return st;
}

// After a delta, whatever follows it: what the completed patch job took
// and did not use (vx_scoop_unused), followed by what it left in next_in
// and what was never offered, is exactly those bytes, however the stream
// was cut.  A checking patch that looks past END for a record takes bytes
// that may not be one; a job that stopped where its delta did holds none.
TEST(PatchUnused, BytesAfterTheDelta) {
    const std::string basis = vx_test_bytes(10 * 512, 8);
    std::string next = basis.substr(700, 3000) + "new bytes" + basis.substr(100, 1500);
    vx_sumset_ptr set = vx_test_sumset(basis, 512, 8);
    const std::string plain = vx_test_delta(set.get(), next, 4096, 4096).out;
    std::string checked;
    {
        vx_job_t *job = vx_delta_begin_checked(set.get());
        checked = vx_test_run(job, next, 4096, 4096).out;
        vx_job_free(job);
    }
    // ASSERT, because record is cut from the tail below; the checking delta must be longer than
    // the plain one by exactly one record.
    ASSERT_EQ(checked.size(), plain.size() + VX_CHECKSUM_RECORD_LEN);
    const std::string record = checked.substr(plain.size());
    // Three bytes of the record's magic, then another.
    const std::string near_magic = vx_hex_bytes("76 78 03 00") + "tail";
    struct Case {
        const char *what;
        bool checking;        // the patch job reads past END for a record
        bool checked_delta;   // the delta carries one
        std::string after;    // the bytes after the delta
        bool takes_none;      // the job holds nothing it did not use
    };
    const Case cases[] = {
        {"plain patch, plain delta, nothing after", false, false, "", true},
        {"plain patch, plain delta, bytes after", false, false, "xyz and more", true},
        {"plain patch, plain delta, another delta", false, false, plain, true},
        {"plain patch, checked delta: the record is left", false, true, "", true},
        {"plain patch, checked delta, bytes after", false, true, near_magic, true},
        {"checking, plain delta, nothing after", true, false, "", true},
        {"checking, plain delta, a byte after", true, false, "x", false},
        {"checking, plain delta, bytes after", true, false, "xyz and more", false},
        {"checking, plain delta, most of a magic", true, false, near_magic, false},
        {"checking, plain delta, another delta", true, false, plain, false},
        {"checking, checked delta, nothing after", true, true, "", true},
        {"checking, checked delta, bytes after", true, true, "xyz and more", true},
        {"checking, checked delta, a second record", true, true, record, true},
        {"checking, checked delta, another checked delta", true, true, checked, true},
    };
    for (const Case &c : cases) {
        const std::string delta = c.checked_delta ? checked : plain;
        const std::string stream = delta + c.after;
        // What follows the bytes the job uses.
        const std::string left = c.checked_delta && !c.checking ? record + c.after : c.after;
        std::vector<std::vector<size_t>> plans = {
            {SIZE_MAX}, {1}, {2}, {3}, {5}, {7, 1, 3}, {VX_CHECKSUM_RECORD_LEN},
            {VX_CHECKSUM_RECORD_LEN + 1}};
        // Two pieces, cut at every byte from just before END to the end.
        for (size_t cut = plain.size() - 3; cut < stream.size(); cut++)
            plans.push_back({cut, SIZE_MAX});
        for (const std::vector<size_t> &plan : plans) {
            std::string name;
            for (size_t n : plan)
                name += (name.empty() ? "" : ",") +
                        (n == SIZE_MAX ? std::string("all") : std::to_string(n));
            SCOPED_TRACE(std::string(c.what) + ", pieces " + name);
            Stopped st = PatchStream(c.checking, basis, stream, plan);
            // st.rest is filled only on VX_DONE, so the later comparisons mean nothing without it.
            ASSERT_EQ(st.result, VX_DONE);
            EXPECT_TRUE(st.out == next);
            EXPECT_EQ(st.checked, c.checking && c.checked_delta ? 1 : 0);
            EXPECT_EQ(vx_bytes_hex(st.rest), vx_bytes_hex(left));
            // Where this is false the job may have read up to four bytes beyond END in search of a
            // record's magic, so only an upper bound on the unused count is checked.
            if (c.takes_none) {
                EXPECT_EQ(st.unused, 0u);
            }
            // At most the look for a record's magic is held.
            EXPECT_LE(st.unused, std::min<size_t>(4, left.size()));
        }
    }
}

TEST(PatchUnused, NoJobHasNone) {
    // Points data at itself to start from a non-null value, so the last check shows that the call
    // cleared it.
    const void *data = &data;
    EXPECT_EQ(vx_scoop_unused(nullptr, &data), 0u);
    EXPECT_EQ(data, nullptr);
}

}  // namespace
