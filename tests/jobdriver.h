// Drives a job as a caller would, for unit tests: the shared driver of
// tests/caller.h with input in chunks of at most `in_chunk` bytes and output
// into buffers of `out_chunk` bytes, both down to 1, whose faults fail the
// test.  Every byte past what the job reports as output is checked.
#ifndef VX_TESTS_JOBDRIVER_H
#define VX_TESTS_JOBDRIVER_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "caller.h"
#include "libvexa.h"
#include "testbytes.h"

struct vx_run_result {
    vx_result result;
    std::string out;
};

// Runs `job` over `in` to completion or error (the job is not freed).  The
// unconsumed input moves to a fresh block before every call while the bytes
// moved that way stay within a few times the bytes the job has moved, so
// the moves cost no more than the run; a job that hangs fails the test
// instead of looping.
inline vx_run_result vx_test_run(vx_job_t *job, const std::string &in, size_t in_chunk,
                                 size_t out_chunk) {
    size_t copied = 0;  // bytes moved between input blocks so far
    vx_caller_plan plan;
    plan.in_size = [&] { return in_chunk; };
    plan.out_size = [&] { return out_chunk; };
    plan.out_max = out_chunk;
    plan.move_input = [&](size_t avail_in, size_t moved) {
        if (copied + avail_in > 4 * moved + 65536)
            return false;
        copied += avail_in;
        return true;
    };
    plan.check_past = SIZE_MAX;
    plan.out_limit = SIZE_MAX;
    vx_caller_run run = vx_caller_drive(job, in.data(), in.size(), plan);
    if (run.fault)
        ADD_FAILURE() << run.fault << " after " << run.calls << " calls";
    return vx_run_result{run.result, run.out};
}

#endif
