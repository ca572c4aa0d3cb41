// The one job driver of the unit tests and the fuzz targets: runs a job
// through vx_job_iter as a hostile but lawful caller would, and reports the
// first rule of the buffer contract the job breaks.
//
// Lawful: input is offered in chunks, eof_in is set with the last one, and
// a chunk is refilled only once the job has consumed it.  Hostile: every
// chunk lives in a heap block of its own, freed at the next refill, and now
// and then the unconsumed input is moved to a fresh block between calls, so
// a job that kept a pointer into input it was offered before reads freed
// memory (which the sanitizer build reports); each call gets output space of
// its own size, prefilled with 0xa5, past whose reported end the job may
// not write.
//
// Uses neither GoogleTest nor abort(): tests/jobdriver.h turns a fault into
// a test failure, fuzz/fuzz_helpers.h into an abort.
#ifndef VX_TESTS_CALLER_H
#define VX_TESTS_CALLER_H

#include "libvexa.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

// The output space of the vx_job_iter call in progress, for callbacks that
// check what a job asks of them against it.
inline size_t vx_caller_out_space_now = 0;

// How a run splits its buffers.
struct vx_caller_plan {
    std::function<size_t()> in_size;   // the next input chunk, at least 1
    std::function<size_t()> out_size;  // the next output space, 1 to out_max
    size_t out_max;
    // Asked before a call that finds `avail_in` bytes unconsumed, after the
    // job has moved `moved` bytes (input consumed plus output produced):
    // move them to a fresh block first?
    std::function<bool(size_t avail_in, size_t moved)> move_input;
    // Bytes past the reported output checked for writes (SIZE_MAX: the rest
    // of the space); the 16 bytes past the space are always checked.
    size_t check_past;
    size_t out_limit;  // more output than this is a fault: it would never end
};

struct vx_caller_run {
    vx_result result;   // the first other than VX_BLOCKED, or VX_BLOCKED on a fault
    std::string out;    // everything the job reported as output
    size_t calls;       // vx_job_iter calls made
    const char *fault;  // the first broken rule, or null
};

// Runs `job` over in[0..in_len) to its first result other than VX_BLOCKED,
// or to its first fault.  Besides writes outside the output reported, a
// fault is: buffer pointers and counts that disagree or grow, a changed
// eof_in, blocking twice in a row without moving a byte while nothing more
// can be offered, more calls than about one per byte moved, and output past
// plan.out_limit.  The job is not freed.
inline vx_caller_run vx_caller_drive(vx_job_t *job, const void *in_data, size_t in_len,
                                     const vx_caller_plan &plan) {
    vx_caller_run run{VX_BLOCKED, std::string(), 0, nullptr};
    const unsigned char *in = static_cast<const unsigned char *>(in_data);
    const size_t guard = 16;
    const char fill = static_cast<char>(0xa5);
    // Room for the largest output space and its guard; kept filled with
    // 0xa5 wherever a call may look.
    std::vector<char> outbuf(plan.out_max + guard, fill);
    char *inbuf = nullptr;  // owns the bytes that next_in points into
    size_t fed = 0;
    size_t moved = 0;  // input consumed plus output produced
    int idle = 0;
    vx_buffers_t b;
    memset(&b, 0, sizeof b);
    for (;;) {
        if (b.avail_in == 0 && fed < in_len) {
            size_t n = plan.in_size();
            if (n > in_len - fed)
                n = in_len - fed;
            free(inbuf);
            inbuf = static_cast<char *>(malloc(n));
            if (inbuf == nullptr) {
                run.fault = "out of memory in the driver";
                break;
            }
            memcpy(inbuf, in + fed, n);
            b.next_in = inbuf;
            b.avail_in = n;
            fed += n;
        } else if (b.avail_in > 0 && plan.move_input(b.avail_in, moved)) {
            char *fresh = static_cast<char *>(malloc(b.avail_in));
            if (fresh == nullptr) {
                run.fault = "out of memory in the driver";
                break;
            }
            memcpy(fresh, b.next_in, b.avail_in);
            free(inbuf);
            inbuf = fresh;
            b.next_in = inbuf;
        }
        b.eof_in = fed == in_len;

        size_t out_chunk = plan.out_size();
        b.next_out = outbuf.data();
        b.avail_out = out_chunk;
        char *in_start = b.next_in;
        size_t in_before = b.avail_in;
        int eof_before = b.eof_in;

        vx_caller_out_space_now = out_chunk;
        vx_result r = vx_job_iter(job, &b);
        run.calls++;

        if (b.avail_in > in_before) {
            run.fault = "job grew its input";
            break;
        }
        if (b.next_in != in_start + (in_before - b.avail_in)) {
            run.fault = "next_in and avail_in disagree";
            break;
        }
        if (b.eof_in != eof_before) {
            run.fault = "job changed eof_in";
            break;
        }
        if (b.avail_out > out_chunk) {
            run.fault = "job grew its output space";
            break;
        }
        size_t produced = out_chunk - b.avail_out;
        if (b.next_out != outbuf.data() + produced) {
            run.fault = "next_out and avail_out disagree";
            break;
        }
        size_t past_end = out_chunk - produced < plan.check_past ? out_chunk
                                                                  : produced + plan.check_past;
        for (size_t i = produced; i < past_end && !run.fault; i++) {
            if (outbuf[i] != fill)
                run.fault = "job wrote past its reported output";
        }
        for (size_t i = out_chunk; i < out_chunk + guard && !run.fault; i++) {
            if (outbuf[i] != fill)
                run.fault = "job wrote past its output space";
        }
        if (run.fault)
            break;
        run.out.append(outbuf.data(), produced);
        memset(outbuf.data(), fill, produced);
        if (run.out.size() > plan.out_limit) {
            run.fault = "output unbounded";
            break;
        }

        size_t step = (in_before - b.avail_in) + produced;
        moved += step;
        if (r != VX_BLOCKED) {
            run.result = r;
            break;
        }
        if (step == 0 && b.eof_in) {
            if (++idle >= 2) {
                run.fault = "job blocked for ever at end of input";
                break;
            }
        } else {
            idle = 0;
        }
        // Every call but an idle one moves a byte; refills and fresh output
        // buffers add one call each at most.
        if (run.calls > 2 * moved + 8) {
            run.fault = "job needs too many calls";
            break;
        }
    }
    free(inbuf);
    return run;
}

#endif
