// The output tube: up to VX_TUBE_SIZE queued bytes in write_buf, then at
// most one pending pass-through of copy_len input bytes.  A state function
// runs only with an idle tube, so it may queue a whole record without
// looking at the output space; catch-up, run by the engine before every
// state, moves what the caller's output buffer can take and keeps the rest
// in order.
#include "libvexa.h"

#include <stdlib.h>
#include <string.h>

#include "job.h"

static_assert(sizeof(vx_job::write_buf) >= 4 + VX_MD4_LENGTH, "a signature record fits the tube");

// Stage 1: queued writes, oldest first.
static void vx_tube_catchup_write(vx_job_t *job) {
    vx_buffers_t *buffers = job->stream;
    int len = job->write_len;
    vx_assert(len > 0);
    if (buffers->avail_out == 0) {
        VX_TRACE(__func__, "no output space available");
        return;
    }
    size_t n = static_cast<size_t>(len);
    if (n > buffers->avail_out)
        n = buffers->avail_out;
    memcpy(buffers->next_out, job->write_buf, n);
    buffers->next_out += n;
    buffers->avail_out -= n;
    int remain = len - static_cast<int>(n);
    VX_TRACE(__func__, "transmitted %d write bytes from tube, %d remain to be sent",
             static_cast<int>(n), remain);
    if (remain > 0)
        memmove(job->write_buf, job->write_buf + n, static_cast<size_t>(remain));
    else
        vx_assert(remain == 0);
    job->write_len = remain;
}

// Stage 3a: pass-through bytes that an earlier read already took into the
// scoop come first in stream order.
static void vx_tube_copy_from_scoop(vx_job_t *job) {
    vx_buffers_t *buffers = job->stream;
    size_t n = job->scoop_avail;
    if (static_cast<vx_long_t>(n) > job->copy_len)
        n = static_cast<size_t>(job->copy_len);
    if (n > buffers->avail_out)
        n = buffers->avail_out;
    if (n > 0) {
        memcpy(buffers->next_out, job->scoop_next, n);
        buffers->next_out += n;
        buffers->avail_out -= n;
        job->scoop_next += n;
        job->scoop_avail -= n;
        job->copy_len -= static_cast<vx_long_t>(n);
    }
    VX_TRACE(__func__,
             "caught up on %ld copied bytes from scoop, %ld remain there, %ld remain to be copied",
             static_cast<long>(n), static_cast<long>(job->scoop_avail),
             static_cast<long>(job->copy_len));
}

// Stage 3b: the rest straight from the caller's input to its output.  When
// the scoop still holds bytes here the output is full, so this moves nothing
// and stream order is kept.
static void vx_tube_catchup_copy(vx_job_t *job) {
    // copy_len fits an int: vx_tube_copy schedules at most INT_MAX bytes.
    int n = vx_buffers_copy(job->stream, static_cast<int>(job->copy_len));
    job->copy_len -= n;
    VX_TRACE(__func__, "copied %llu bytes from input buffer, %llu remain to be copied",
             static_cast<unsigned long long>(n), static_cast<unsigned long long>(job->copy_len));
}

int vx_tube_catchup(vx_job_t *job) {
    if (job->write_len != 0) {
        vx_tube_catchup_write(job);
        if (job->write_len != 0)
            return VX_BLOCKED;  // a pending copy must wait behind the queued bytes
    }
    if (job->copy_len != 0) {
        vx_assert(job->copy_len > 0);
        if (job->scoop_avail > 0)
            vx_tube_copy_from_scoop(job);
        if (job->copy_len != 0)
            vx_tube_catchup_copy(job);
    }
    if (job->copy_len == 0)
        return VX_DONE;
    const vx_buffers_t *buffers = job->stream;
    if (buffers->eof_in && buffers->avail_in == 0 && job->scoop_avail == 0) {
        vx_log0(VX_LOG_ERR, __func__,
                "reached end of file while copying literal data through buffers");
        return VX_INPUT_ENDED;
    }
    return VX_BLOCKED;
}

// Overflow is a broken invariant of the state functions (each starts with
// an idle tube and queues at most VX_TUBE_SIZE bytes), never input.
void vx_tube_write(vx_job_t *job, const void *buf, size_t len) {
    vx_assert(job->copy_len == 0);
    if (len > static_cast<size_t>(VX_TUBE_SIZE - job->write_len)) {
        vx_log0(VX_LOG_CRIT, __func__, "tube popped when trying to write %ld bytes!",
                static_cast<long>(len));
        abort();
    }
    memcpy(job->write_buf + job->write_len, buf, len);
    job->write_len += static_cast<int>(len);
}

void vx_tube_copy(vx_job_t *job, int len) {
    vx_assert(job->copy_len == 0);
    job->copy_len = len;
}

int vx_tube_is_idle(const vx_job_t *job) { return job->write_len == 0 && job->copy_len == 0; }
