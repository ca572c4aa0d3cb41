// The command emitter: the exact bytes each call queues in the tube, the
// statistics it counts, its trace lines, and the kind names.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "command.h"
#include "deltatest.h"
#include "job.h"
#include "logcapture.h"

namespace {

// A state function for jobs that only lend their tube and statistics to the emitters. These tests
// call the emitters directly and never iterate the job, so it should not be entered, and it
// returns an error in case it is.
vx_result NeverRun(vx_job_t *) { return VX_INTERNAL_ERROR; }

// One emitter call on a fresh job and what it must leave behind. The rows fill the fields by
// position: three literal counters, then three copy counters. The cmdbytes fields count the opcode
// and its parameters but not the data, so a literal of 300 gives lit_bytes 300 and lit_cmdbytes 3.
struct EmitCase {
    const char *what;
    std::function<void(vx_job_t *)> emit;
    const char *bytes;  // queued in the tube, hex
    int lit_cmds;
    vx_long_t lit_bytes, lit_cmdbytes;
    vx_long_t copy_cmds, copy_bytes, copy_cmdbytes;
};

// The smallest value that no longer fits in four bytes, so as an offset or a length it forces the
// 8-byte form.
const vx_long_t k2p32 = 1LL << 32;

class Emit : public LogCapture {};

// The rows sit on both sides of each width limit: literal 255 takes one length byte, 256 two and
// 65536 four. In the copy rows the opcode is 0x45 + 4 * offset step + length step, where steps 0
// to 3 stand for widths of 1, 2, 4 and 8 bytes. Offset 65536 is step 2 and length 2048 is step 1,
// which gives 0x45 + 8 + 1 = 0x4e.
TEST_F(Emit, BytesAndStatistics) {
    const EmitCase cases[] = {
        {"header", [](vx_job_t *j) { vx_emit_delta_header(j); }, "76 78 02 36", 0, 0, 0, 0, 0, 0},
        {"end", [](vx_job_t *j) { vx_emit_end_cmd(j); }, "00", 0, 0, 0, 0, 0, 0},
        {"literal 1: never the immediate form", [](vx_job_t *j) { vx_emit_literal_cmd(j, 1); },
         "41 01", 1, 1, 2, 0, 0, 0},
        {"literal 2", [](vx_job_t *j) { vx_emit_literal_cmd(j, 2); }, "41 02", 1, 2, 2, 0, 0, 0},
        {"literal 64: never the immediate form", [](vx_job_t *j) { vx_emit_literal_cmd(j, 64); },
         "41 40", 1, 64, 2, 0, 0, 0},
        {"literal 255", [](vx_job_t *j) { vx_emit_literal_cmd(j, 255); }, "41 ff", 1, 255, 2, 0,
         0, 0},
        {"literal 256", [](vx_job_t *j) { vx_emit_literal_cmd(j, 256); }, "42 01 00", 1, 256, 3,
         0, 0, 0},
        {"literal 300", [](vx_job_t *j) { vx_emit_literal_cmd(j, 300); }, "42 01 2c", 1, 300, 3,
         0, 0, 0},
        {"literal 16000", [](vx_job_t *j) { vx_emit_literal_cmd(j, 16000); }, "42 3e 80", 1,
         16000, 3, 0, 0, 0},
        {"literal 65535", [](vx_job_t *j) { vx_emit_literal_cmd(j, 65535); }, "42 ff ff", 1,
         65535, 3, 0, 0, 0},
        {"literal 65536", [](vx_job_t *j) { vx_emit_literal_cmd(j, 65536); }, "43 00 01 00 00",
         1, 65536, 5, 0, 0, 0},
        {"literal INT_MAX: still 4 bytes, never 0x44",
         [](vx_job_t *j) { vx_emit_literal_cmd(j, 2147483647); }, "43 7f ff ff ff", 1,
         2147483647, 5, 0, 0, 0},
        {"copy 0, 8", [](vx_job_t *j) { vx_emit_copy_cmd(j, 0, 8); }, "45 00 08", 0, 0, 0, 1, 8,
         3},
        {"copy 8, 2", [](vx_job_t *j) { vx_emit_copy_cmd(j, 8, 2); }, "45 08 02", 0, 0, 0, 1, 2,
         3},
        {"copy 255, 256", [](vx_job_t *j) { vx_emit_copy_cmd(j, 255, 256); }, "46 ff 01 00", 0, 0,
         0, 1, 256, 4},
        {"copy 256, 255", [](vx_job_t *j) { vx_emit_copy_cmd(j, 256, 255); }, "49 01 00 ff", 0, 0,
         0, 1, 255, 4},
        {"copy 65536, 2048", [](vx_job_t *j) { vx_emit_copy_cmd(j, 65536, 2048); },
         "4e 00 01 00 00 08 00", 0, 0, 0, 1, 2048, 7},
        {"copy 2^32, 1", [](vx_job_t *j) { vx_emit_copy_cmd(j, k2p32, 1); },
         "51 00 00 00 01 00 00 00 00 01", 0, 0, 0, 1, 1, 10},
        {"copy 1, 2^32: length width alone picks the low bits",
         [](vx_job_t *j) { vx_emit_copy_cmd(j, 1, k2p32); }, "48 01 00 00 00 01 00 00 00 00", 0,
         0, 0, 1, k2p32, 10},
        {"copy 0xffffffff, 0xffff", [](vx_job_t *j) { vx_emit_copy_cmd(j, 0xffffffffLL, 0xffff); },
         "4e ff ff ff ff ff ff", 0, 0, 0, 1, 0xffff, 7},
        {"copy 8-byte offset and length: 17 bytes, the longest command",
         [](vx_job_t *j) { vx_emit_copy_cmd(j, 0x0102030405060708LL, 0x7fffffffffffffffLL); },
         "54 01 02 03 04 05 06 07 08 7f ff ff ff ff ff ff ff", 0, 0, 0, 1, 0x7fffffffffffffffLL,
         17},
    };
    for (const EmitCase &c : cases) {
        SCOPED_TRACE(c.what);
        vx_job_t *job = vx_job_new("delta", NeverRun);
        c.emit(job);
        // The explicit length matters because commands contain zero bytes. Passing both sides
        // through the same formatter makes the spacing in the table irrelevant and shows a
        // mismatch as hex.
        EXPECT_EQ(vx_bytes_hex(std::string(job->write_buf, job->write_len)),
                  vx_bytes_hex(vx_hex_bytes(c.bytes)));
        EXPECT_EQ(job->copy_len, 0);  // the data is the caller's to schedule
        const vx_stats_t &s = job->stats;
        EXPECT_EQ(s.lit_cmds, c.lit_cmds);
        EXPECT_EQ(s.lit_bytes, c.lit_bytes);
        EXPECT_EQ(s.lit_cmdbytes, c.lit_cmdbytes);
        EXPECT_EQ(s.copy_cmds, c.copy_cmds);
        EXPECT_EQ(s.copy_bytes, c.copy_bytes);
        EXPECT_EQ(s.copy_cmdbytes, c.copy_cmdbytes);
        vx_job_free(job);
    }
}

// Two literals and two copies of different widths on one job must add up: 300 + 2 bytes with 3 + 2
// command bytes, then 2048 + 8 bytes with 7 + 3 command bytes.
TEST_F(Emit, StatisticsAccumulate) {
    vx_job_t *job = vx_job_new("delta", NeverRun);
    vx_emit_literal_cmd(job, 300);
    // Empties the tube by hand, as no output buffer is attached that could drain it. The
    // statistics are kept apart from the tube and are not reset by this.
    job->write_len = 0;
    vx_emit_literal_cmd(job, 2);
    job->write_len = 0;
    vx_emit_copy_cmd(job, 65536, 2048);
    job->write_len = 0;
    vx_emit_copy_cmd(job, 0, 8);
    EXPECT_EQ(job->stats.lit_cmds, 2);
    EXPECT_EQ(job->stats.lit_bytes, 302);
    EXPECT_EQ(job->stats.lit_cmdbytes, 5);
    EXPECT_EQ(job->stats.copy_cmds, 2);
    EXPECT_EQ(job->stats.copy_bytes, 2056);
    EXPECT_EQ(job->stats.copy_cmdbytes, 10);
    vx_job_free(job);
}

// lit_cmds is 32-bit; a delta of more than INT_MAX literals (a 2 GB file of
// misses with a 1-byte output size) must not wrap it negative.
TEST_F(Emit, LiteralCountSaturates) {
    vx_job_t *job = vx_job_new("delta", NeverRun);
    // Starts at the limit instead of emitting that many commands. Only the command count must
    // stick there; the byte count still grows, from 0 to 1.
    job->stats.lit_cmds = INT_MAX;
    vx_emit_literal_cmd(job, 1);
    EXPECT_EQ(job->stats.lit_cmds, INT_MAX);
    EXPECT_EQ(job->stats.lit_bytes, 1);
    vx_job_free(job);
}

TEST_F(Emit, TraceLines) {
    vx_trace_set_level(VX_LOG_DEBUG);
    vx_job_t *job = vx_job_new("delta", NeverRun);
    // Drops what was logged while the job was being created.
    Clear();
    vx_emit_delta_header(job);
    vx_emit_literal_cmd(job, 300);
    vx_emit_copy_cmd(job, 65536, 2048);
    vx_emit_end_cmd(job);
    std::vector<std::string> want = {
        "libvexa: (vx_emit_delta_header) emit DELTA magic\n",
        "libvexa: (vx_emit_literal_cmd) emit LITERAL_N2(len=300), cmd_byte=0x42\n",
        "libvexa: (vx_emit_copy_cmd) emit COPY_N4_N2(where=65536, len=2048), cmd_byte=0x4e\n",
        "libvexa: (vx_emit_end_cmd) emit END, cmd_byte=0\n",
    };
    std::vector<std::string> got;
    // Keeps only the lines logged by the emitters themselves, so trace output from other functions
    // they call cannot upset the comparison.
    for (const std::string &t : Texts()) {
        if (t.find("(vx_emit_") != std::string::npos)
            got.push_back(t);
    }
    EXPECT_EQ(got, want);
    vx_job_free(job);
}

TEST(EmitDeath, NegativeLiteralLengthEndsTheProcess) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a plain fork. The job is created inside the death statement, so it exists only in the
    // child and the parent has nothing to free.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vx_job_t *job = vx_job_new("delta", NeverRun);
            vx_emit_literal_cmd(job, -1);
        },
        "What\\?");
}

TEST(OpKindName, EveryKind) {
    struct Case {
        int kind;
        const char *name;  // null: no name
    } cases[] = {
        {VX_KIND_END, "END"},
        {VX_KIND_LITERAL, "LITERAL"},
        {VX_KIND_SIGNATURE, "SIGNATURE"},
        {VX_KIND_COPY, "COPY"},
        {VX_KIND_CHECKSUM, "CHECKSUM"},
        {VX_KIND_RESERVED, nullptr},
        {VX_KIND_INVALID, "INVALID"},
        {0, nullptr},  // the terminating row's kind must not find its null name by accident
        {999, nullptr},
        {1007, nullptr},
        {-1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // The cast lets the table pass numbers that are not enumerators, such as 999 and -1.
        const char *got = vx_op_kind_name(static_cast<vx_op_kind>(c.kind));
        // No name means a null pointer, while a real name is compared by its text, as equal string
        // literals need not share an address.
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.name);
    }
}

}  // namespace
