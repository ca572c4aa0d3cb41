// The job engine: creating, stepping, driving and freeing a job.  A job's
// life:
//   vx_job_new -> state functions (chained while they return VX_RUNNING)
//     -> vx_job_complete -> vx_job_s_complete (sentinel, stays there) -> vx_job_free
// Before every state function the tube is caught up into the caller's
// output; a state therefore always starts with an idle tube.  A job
// completed with VX_DONE reports VX_BLOCKED until its tube has drained.
#include "libvexa.h"

#include <stdlib.h>
#include <string.h>

#include "job.h"
#include "verify.h"

static_assert(sizeof(vx_long_t) == 8, "offsets and lengths are 64-bit");
static_assert(VX_JOB_TAG == 20010225, "the live-job tag");

vx_job_t *vx_job_new(const char *job_name, vx_statefn_t statefn) {
    vx_job_t *job = static_cast<vx_job_t *>(vx_alloc_struct0(sizeof(vx_job_t), "vx_job_t"));
    job->job_name = job_name;
    job->dogtag = vx_job_tag;
    job->statefn = statefn;
    job->stats.op = job_name;
    vx_log0(VX_LOG_DEBUG, __func__, "start %s job", job_name);
    return job;
}

void vx_job_check(const vx_job_t *job) { vx_assert(job->dogtag == vx_job_tag); }

// Left in statefn by vx_job_complete.  The engine tests for it and never
// calls it.
vx_result vx_job_s_complete(vx_job_t *job) {
    (void)job;
    vx_log0(VX_LOG_CRIT, __func__, "should not be reached");
    abort();
}

vx_result vx_job_complete(vx_job_t *job, vx_result result) {
    vx_job_check(job);
    job->statefn = vx_job_s_complete;
    job->final_result = result;
    if (result != VX_DONE) {
        vx_log0(VX_LOG_ERR, __func__, "%s job failed: %s", job->job_name, vx_strerror(result));
        return result;
    }
    vx_log0(VX_LOG_DEBUG, __func__, "%s job complete", job->job_name);
    return vx_tube_is_idle(job) ? VX_DONE : VX_BLOCKED;
}

static inline bool vx_result_is_error(vx_result r) {
    return static_cast<unsigned>(r) > static_cast<unsigned>(VX_BLOCKED);
}

vx_result vx_job_iter(vx_job_t *job, vx_buffers_t *buffers) {
    vx_job_check(job);
    if (buffers == nullptr) {
        // Deliberate: this message has always carried the name of the work
        // loop rather than of this function.
        vx_log0(VX_LOG_ERR, "vx_job_work", "NULL buffer passed to vx_job_iter");
        return VX_PARAM_ERROR;
    }
    // A job that has failed stays failed: its sentinel state must not turn
    // into VX_DONE on a later call, nor deliver what it left in the tube.
    if (job->statefn == vx_job_s_complete && job->final_result != VX_DONE)
        return job->final_result;

    const unsigned long long orig_in = buffers->avail_in;
    const unsigned long long orig_out = buffers->avail_out;
    const bool was_running = job->statefn != vx_job_s_complete;
    job->stream = buffers;

    // The output of a job that checks it is hashed as it is written, after
    // each catch-up and each state, so that a state sees all of it hashed.
    vx_verify *out_hash = job->verify_output ? job->verify : nullptr;
    char *hashed_to = buffers->next_out;
    auto hash_output = [&] {
        if (out_hash != nullptr && buffers->next_out != hashed_to) {
            vx_verify_add(out_hash, hashed_to, static_cast<size_t>(buffers->next_out - hashed_to));
            hashed_to = buffers->next_out;
        }
    };

    vx_result result;
    for (;;) {
        // Catching up an idle tube is always VX_DONE: skip the call, which
        // most steps would make for nothing.
        vx_result r = (job->write_len == 0 && job->copy_len == 0)
                          ? VX_DONE
                          : static_cast<vx_result>(vx_tube_catchup(job));
        hash_output();
        if (r == VX_BLOCKED) {
            result = VX_BLOCKED;
            break;
        }
        if (r != VX_DONE) {
            result = vx_job_complete(job, r);
            break;
        }
        if (job->statefn == vx_job_s_complete) {
            result = vx_tube_is_idle(job) ? VX_DONE : VX_BLOCKED;
            break;
        }
        r = job->statefn(job);
        hash_output();
        if (r == VX_RUNNING)
            continue;
        result = (r == VX_BLOCKED) ? VX_BLOCKED : vx_job_complete(job, r);
        break;
    }
    if (vx_result_is_error(result))
        return result;

    // Offered both input and output space, a job must use one of them, or
    // complete in this call: a checking patch may end where the bytes after
    // END show that no checksum record follows, without taking them.
    if (!(was_running && result == VX_DONE) && orig_in != 0 && orig_out != 0 &&
        buffers->avail_in == orig_in &&
        buffers->avail_out == orig_out) {
        vx_log0(VX_LOG_ERR, __func__,
                "internal error: job made no progress [orig_in=%llu, orig_out=%llu, "
                "final_in=%llu, final_out=%llu]",
                orig_in, orig_out, static_cast<unsigned long long>(buffers->avail_in),
                static_cast<unsigned long long>(buffers->avail_out));
        return VX_INTERNAL_ERROR;
    }
    return result;
}

static inline bool vx_buffers_same(const vx_buffers_t &a, const vx_buffers_t &b) {
    return a.next_in == b.next_in && a.avail_in == b.avail_in && a.eof_in == b.eof_in &&
           a.next_out == b.next_out && a.avail_out == b.avail_out;
}

// The input callback runs before every step until it sets eof_in; the
// output callback after every step, the last included.  Each of the three
// is compared with the record it was handed: a pass in which none of them
// changed it, with the job still blocked, would repeat identically for
// ever, so it ends the run.  (Comparing only the ends of a pass is not
// enough: a refill that the job then consumes whole can restore all five
// fields.)
vx_result vx_job_drive(vx_job_t *job, vx_buffers_t *buf, vx_driven_cb *in_cb, void *in_opaque,
                       vx_driven_cb *out_cb, void *out_opaque) {
    vx_bzero(buf, sizeof *buf);
    for (;;) {
        bool moved = false;
        vx_buffers_t before = *buf;
        if (!buf->eof_in && in_cb) {
            vx_result r = in_cb(job, buf, in_opaque);
            if (r != VX_DONE)
                return r;
            moved = !vx_buffers_same(before, *buf);
            before = *buf;
        }
        vx_result result = vx_job_iter(job, buf);
        if (vx_result_is_error(result))
            return result;
        moved = moved || !vx_buffers_same(before, *buf);
        before = *buf;
        if (out_cb) {
            vx_result r = out_cb(job, buf, out_opaque);
            if (r != VX_DONE)
                return r;
            moved = moved || !vx_buffers_same(before, *buf);
        }
        if (result == VX_DONE)
            return VX_DONE;
        if (!moved) {
            vx_log0(VX_LOG_ERR, __func__, "job made no progress: no input, output or work");
            return VX_INTERNAL_ERROR;
        }
    }
}

// Does not check the tag: it may be called on a job whose begin function
// gave up half way.
vx_result vx_job_free(vx_job_t *job) {
    if (job == nullptr)
        return VX_DONE;
    free(job->scoop_buf);
    if (job->release != nullptr)
        job->release(job);
    vx_verify_free(job->verify);
    vx_bzero(job, sizeof *job);
    free(job);
    return VX_DONE;
}

const vx_stats_t *vx_job_statistics(vx_job_t *job) { return &job->stats; }

int vx_job_input_is_ending(const vx_job_t *job) { return job->stream->eof_in; }

vx_result vx_job_short_read(const vx_job_t *job, vx_result result) {
    if (result == VX_BLOCKED && vx_job_input_is_ending(job))
        return VX_INPUT_ENDED;
    return result;
}
