// The shared job driver against jobs that break the buffer contract: each
// must be reported, or every test and fuzz target that relies on the driver
// would pass such a job.  Also that the unit tests' plan really moves
// unconsumed input between calls.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "caller.h"
#include "job.h"
#include "jobdriver.h"

namespace {

// Each consumes one input byte when there is one and reports one output
// byte, so that the engine's own no-progress check stays quiet, and breaks
// one rule on the side.
void Step(vx_buffers_t *b) {
    if (b->avail_in > 0) {
        b->next_in++;
        b->avail_in--;
    }
    b->next_out[0] = 'o';
    b->next_out++;
    b->avail_out--;
}

vx_result WritesPastReportedOutput(vx_job_t *job) {
    job->stream->next_out[1] = 'x';
    Step(job->stream);
    return VX_BLOCKED;
}

vx_result WritesPastOutputSpace(vx_job_t *job) {
    job->stream->next_out[job->stream->avail_out] = 'x';
    Step(job->stream);
    return VX_BLOCKED;
}

vx_result ChangesEof(vx_job_t *job) {
    job->stream->eof_in = !job->stream->eof_in;
    Step(job->stream);
    return VX_BLOCKED;
}

vx_result SkipsInputUncounted(vx_job_t *job) {
    Step(job->stream);
    job->stream->next_in++;
    return VX_BLOCKED;
}

vx_result NeverEnds(vx_job_t *job) {
    Step(job->stream);
    return VX_BLOCKED;
}

vx_result WaitsForEver(vx_job_t *) { return VX_BLOCKED; }

TEST(Caller, ReportsBrokenRules) {
    struct Case {
        const char *what;
        vx_statefn_t statefn;
        const char *in;
        const char *fault;
    } cases[] = {
        {"a write past the reported output", WritesPastReportedOutput, "abc",
         "job wrote past its reported output"},
        {"a write past the output space", WritesPastOutputSpace, "abc",
         "job wrote past its output space"},
        {"eof_in changed", ChangesEof, "abc", "job changed eof_in"},
        {"next_in moved without avail_in", SkipsInputUncounted, "abcdef",
         "next_in and avail_in disagree"},
        {"output without end", NeverEnds, "", "output unbounded"},
        {"blocked at the end of input", WaitsForEver, "", "job blocked for ever at end of input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vx_job_t *job = vx_job_new("rulebreaker", c.statefn);
        vx_caller_plan plan;
        plan.in_size = [] { return size_t{2}; };
        plan.out_size = [] { return size_t{4}; };
        plan.out_max = 4;
        plan.move_input = [](size_t, size_t) { return false; };
        plan.check_past = SIZE_MAX;
        plan.out_limit = 100;
        vx_caller_run run = vx_caller_drive(job, c.in, strlen(c.in), plan);
        ASSERT_NE(run.fault, nullptr);
        EXPECT_STREQ(run.fault, c.fault);
        vx_job_free(job);
    }
}

// One byte in, the same byte out, per call; notes whether the input it was
// offered ever moved from where the previous call left it.
bool g_input_moved = false;
const char *g_last_next_in = nullptr;

vx_result EchoOne(vx_job_t *job) {
    vx_buffers_t *b = job->stream;
    if (b->avail_in == 0)
        return b->eof_in ? VX_DONE : VX_BLOCKED;
    if (g_last_next_in != nullptr && b->next_in != g_last_next_in)
        g_input_moved = true;
    *b->next_out++ = *b->next_in++;
    b->avail_out--;
    b->avail_in--;
    g_last_next_in = b->next_in;
    return VX_BLOCKED;
}

TEST(Caller, UnitPlanMovesUnconsumedInput) {
    g_input_moved = false;
    g_last_next_in = nullptr;
    const std::string in = vx_test_bytes(64, 7);
    vx_job_t *job = vx_job_new("echo", EchoOne);
    vx_run_result rr = vx_test_run(job, in, in.size(), 1);  // one chunk, consumed a byte a call
    EXPECT_EQ(rr.result, VX_DONE);
    EXPECT_EQ(rr.out, in);
    EXPECT_TRUE(g_input_moved);
    vx_job_free(job);
}

}  // namespace
