// patch: header -> cmdbyte -> [params] -> run -> END: done
//                                          run -> literal -> [literal_more]* -> cmdbyte
//                                          run -> copy -> [copying]* -> cmdbyte
//        checking (vx_patch_begin_checked): END -> trailer -> record: done;
//                                           trailer (no record follows): done
//
// Reads a delta from the input and writes the new file to the output; basis
// ranges come through the caller's copy callback.  Literal data is never
// copied into the job: the tube passes it from the input to the output.
// Basis data is read in chunks no larger than the free output space: the
// callback fills a chunk buffer of the job's (or points at memory of its
// own), and the chunk is copied into the output buffer at once.  Writing
// there directly keeps stream order because the engine drains the tube (a
// preceding literal included) before it runs a state.
//
// Every read of the delta that answers VX_BLOCKED after the input has ended
// can never complete (the delta stops inside an item), so it becomes
// VX_INPUT_ENDED.
#include "libvexa.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "command.h"
#include "job.h"
#include "prototab.h"
#include "verify.h"

static vx_result vx_patch_s_cmdbyte(vx_job_t *job);
static vx_result vx_patch_s_params(vx_job_t *job);
static vx_result vx_patch_s_run(vx_job_t *job);
static vx_result vx_patch_s_literal(vx_job_t *job);
static vx_result vx_patch_s_literal_more(vx_job_t *job);
static vx_result vx_patch_s_copy(vx_job_t *job);
static vx_result vx_patch_s_copying(vx_job_t *job);
static vx_result vx_patch_s_trailer(vx_job_t *job);

// Waits for input: the 4-byte delta magic.
static vx_result vx_patch_s_header(vx_job_t *job) {
    int magic;
    vx_result r = vx_suck_n4(job, &magic);
    if (r != VX_DONE)
        return vx_job_short_read(job, r);
    if (magic != VX_DELTA_MAGIC) {
        vx_log0(VX_LOG_ERR, __func__, "got magic number %#x rather than expected value %#x",
                static_cast<unsigned int>(magic), static_cast<unsigned int>(VX_DELTA_MAGIC));
        return VX_BAD_MAGIC;
    }
    vx_log0(VX_LOG_DEBUG, __func__, "got patch magic %#x", static_cast<unsigned int>(magic));
    job->statefn = vx_patch_s_cmdbyte;
    return VX_RUNNING;
}

// Waits for input: one command byte.  A delta must end with END, so the end
// of input here is an error too.
static vx_result vx_patch_s_cmdbyte(vx_job_t *job) {
    vx_result r = vx_suck_byte(job, &job->patch.op);
    if (r != VX_DONE)
        return vx_job_short_read(job, r);
    job->patch.cmd = &vx_prototab[job->patch.op];
    const char *name = vx_op_kind_name(job->patch.cmd->kind);
    // Only the reserved bytes have a kind without a name.
    vx_log0(VX_LOG_DEBUG, __func__, "got command byte 0x%02x (%s), len_1=%llu", job->patch.op,
            name ? name : "RESERVED", static_cast<unsigned long long>(job->patch.cmd->len_1));
    if (job->patch.cmd->len_1 != 0) {
        job->statefn = vx_patch_s_params;
    } else {
        job->patch.param1 = job->patch.cmd->immediate;
        job->statefn = vx_patch_s_run;
    }
    return VX_RUNNING;
}

// Waits for input: both parameters, looked at together before either is
// consumed, so that a delta split inside them resumes cleanly.
static vx_result vx_patch_s_params(vx_job_t *job) {
    const vx_prototab_ent_t *cmd = job->patch.cmd;
    void *p;
    vx_result result = vx_scoop_readahead(job, cmd->len_1 + cmd->len_2, &p);
    if (result != VX_DONE)
        return vx_job_short_read(job, result);
    result = vx_suck_netint(job, &job->patch.param1, static_cast<int>(cmd->len_1));
    vx_assert(result == VX_DONE);
    if (cmd->len_2 != 0) {
        result = vx_suck_netint(job, &job->patch.param2, static_cast<int>(cmd->len_2));
        vx_assert(result == VX_DONE);
    }
    job->statefn = vx_patch_s_run;
    return VX_RUNNING;
}

// Dispatches on the command's kind; waits for nothing.
static vx_result vx_patch_s_run(vx_job_t *job) {
    vx_log0(VX_LOG_DEBUG, __func__, "running command 0x%x, kind %d", job->patch.op,
            static_cast<int>(job->patch.cmd->kind));
    switch (job->patch.cmd->kind) {
    case VX_KIND_END:
        if (job->verify == nullptr)
            return VX_DONE;  // bytes after END are not read
        job->statefn = vx_patch_s_trailer;
        return VX_RUNNING;
    case VX_KIND_LITERAL:
        job->statefn = vx_patch_s_literal;
        return VX_RUNNING;
    case VX_KIND_COPY:
        job->statefn = vx_patch_s_copy;
        return VX_RUNNING;
    default:
        vx_log0(VX_LOG_ERR, __func__, "bogus command 0x%02x", job->patch.op);
        return VX_CORRUPT;
    }
}

// Adds a command's length (0 to 2^63 - 1) to a byte counter.  A delta may
// carry lengths whose sum passes what the counter holds; it then stays at
// the maximum instead of overflowing.
static vx_long_t vx_patch_count(vx_long_t total, vx_long_t len) {
    return len > LLONG_MAX - total ? LLONG_MAX : total + len;
}

// Checks and counts a LITERAL of param1 bytes, then schedules its data.
static vx_result vx_patch_s_literal(vx_job_t *job) {
    vx_long_t len = job->patch.param1;
    vx_log0(VX_LOG_DEBUG, __func__, "LITERAL(len=%llu)", static_cast<unsigned long long>(len));
    if (len < 0) {
        vx_log0(VX_LOG_ERR, __func__, "invalid length=%llu on LITERAL command",
                static_cast<unsigned long long>(len));
        return VX_CORRUPT;
    }
    if (job->stats.lit_cmds < INT_MAX)  // a 32-bit count; saturates like the byte counts
        job->stats.lit_cmds++;
    job->stats.lit_bytes = vx_patch_count(job->stats.lit_bytes, len);
    job->stats.lit_cmdbytes += 1 + job->patch.cmd->len_1;
    return vx_patch_s_literal_more(job);
}

// Schedules the next piece of the literal's data, param1 bytes still to
// come.  One pass-through carries at most INT_MAX bytes, so a longer literal
// takes several; each runs only once the tube has delivered the one before.
static vx_result vx_patch_s_literal_more(vx_job_t *job) {
    vx_long_t piece = job->patch.param1 < INT_MAX ? job->patch.param1 : INT_MAX;
    vx_tube_copy(job, static_cast<int>(piece));
    job->patch.param1 -= piece;
    job->statefn = job->patch.param1 != 0 ? vx_patch_s_literal_more : vx_patch_s_cmdbyte;
    return VX_RUNNING;
}

// Checks and counts a COPY of param2 bytes from basis offset param1.  The
// basis length is unknown here: a range past its end is the callback's to
// report.
static vx_result vx_patch_s_copy(vx_job_t *job) {
    vx_long_t where = job->patch.param1;
    vx_long_t len = job->patch.param2;
    vx_log0(VX_LOG_DEBUG, __func__, "COPY(where=%llu, len=%llu)",
            static_cast<unsigned long long>(where), static_cast<unsigned long long>(len));
    if (len < 0) {
        vx_log0(VX_LOG_ERR, __func__, "invalid length=%llu on COPY command",
                static_cast<unsigned long long>(len));
        return VX_CORRUPT;
    }
    if (where < 0) {
        vx_log0(VX_LOG_ERR, __func__, "invalid where=%llu on COPY command",
                static_cast<unsigned long long>(where));
        return VX_CORRUPT;
    }
    job->patch.basis_pos = where;
    job->patch.basis_len = len;
    job->stats.copy_cmds++;
    job->stats.copy_bytes = vx_patch_count(job->stats.copy_bytes, len);
    job->stats.copy_cmdbytes += 1 + job->patch.cmd->len_1 + job->patch.cmd->len_2;
    // A COPY of nothing is done at once: copying would wait for ever.
    job->statefn = len != 0 ? vx_patch_s_copying : vx_patch_s_cmdbyte;
    return VX_RUNNING;
}

// Waits for output space: moves one chunk of the COPY, at most the free
// output space, from the callback into the output buffer.
static vx_result vx_patch_s_copying(vx_job_t *job) {
    vx_buffers_t *buffers = job->stream;
    size_t len = buffers->avail_out;
    if (static_cast<unsigned long long>(job->patch.basis_len) < len)
        len = static_cast<size_t>(job->patch.basis_len);
    if (len == 0)
        return VX_BLOCKED;
    if (job->patch.copy_cb == nullptr) {
        vx_log0(VX_LOG_ERR, __func__, "no basis callback to copy from");
        return VX_PARAM_ERROR;
    }
    vx_log0(VX_LOG_DEBUG, __func__, "copy %llu bytes from basis at offset %llu",
            static_cast<unsigned long long>(len),
            static_cast<unsigned long long>(job->patch.basis_pos));

    // Lives for this call only; the callback may instead point `buf` at
    // memory of its own, which stays the callback's.
    void *chunk = vx_alloc(len, "basis buffer");
    void *buf = chunk;
    size_t got = len;
    vx_result r = job->patch.copy_cb(job->patch.copy_arg, job->patch.basis_pos, &got, &buf);
    if (r != VX_DONE) {
        free(chunk);
        return r;
    }
    // Outside the callback's contract, but more than asked would overrun the
    // output buffer, and delivering nothing would never end the COPY.
    if (got == 0 || got > len) {
        vx_log0(VX_LOG_ERR, __func__,
                "basis callback delivered %llu bytes for a request of %llu",
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(len));
        free(chunk);
        return VX_PARAM_ERROR;
    }
    vx_log0(VX_LOG_DEBUG, __func__, "copy callback returned %s", vx_strerror(VX_DONE));
    vx_log0(VX_LOG_DEBUG, __func__, "got %llu bytes back from basis callback",
            static_cast<unsigned long long>(got));
    memcpy(buffers->next_out, buf, got);
    buffers->next_out += got;
    buffers->avail_out -= got;
    free(chunk);

    job->patch.basis_pos += static_cast<vx_long_t>(got);
    job->patch.basis_len -= static_cast<vx_long_t>(got);
    if (job->patch.basis_len == 0)
        job->statefn = vx_patch_s_cmdbyte;
    return VX_RUNNING;
}

// Waits for input: the whole checksum record, once its magic has come.
static vx_result vx_patch_s_record(vx_job_t *job) {
    void *p;
    vx_result r = vx_scoop_readahead(job, VX_CHECKSUM_RECORD_LEN, &p);
    if (r != VX_DONE) {
        r = vx_job_short_read(job, r);
        if (r == VX_INPUT_ENDED)
            vx_log0(VX_LOG_ERR, __func__, "the delta ends inside its checksum record");
        return r;
    }
    r = vx_verify_check(job->verify, static_cast<const unsigned char *>(p), __func__);
    if (r != VX_DONE)
        return r;
    vx_scoop_advance(job, VX_CHECKSUM_RECORD_LEN);
    job->patch.checked = 1;
    return VX_DONE;
}

// Waits for input: the bytes after END, as far as they tell whether a
// checksum record follows.  None at the end of input: the delta has no
// record.  A byte that differs from the record's magic: what follows is no
// record and is ignored, as a patch that stops at END ignores it.  The
// magic begun and the input ended: the record is cut short.
static vx_result vx_patch_s_trailer(vx_job_t *job) {
    void *p;
    vx_result r = vx_scoop_readahead(job, 4, &p);
    if (r == VX_INPUT_ENDED) {
        vx_log0(VX_LOG_DEBUG, __func__, "no checksum record after END");
        return VX_DONE;
    }
    if (r != VX_DONE && r != VX_BLOCKED)
        return r;
    unsigned char magic[4];
    vx_put_be(magic, VX_CHECKSUM_MAGIC, 4);
    // On VX_BLOCKED the bytes so far are all in the scoop.
    const unsigned char *have =
        static_cast<const unsigned char *>(r == VX_DONE ? p : job->scoop_next);
    const size_t n = r == VX_DONE ? 4 : job->scoop_avail;
    for (size_t k = 0; k < n; k++)
        if (have[k] != magic[k]) {
            vx_log0(VX_LOG_DEBUG, __func__, "bytes after END that are no checksum record");
            return VX_DONE;
        }
    if (r == VX_BLOCKED) {
        if (!vx_job_input_is_ending(job))
            return VX_BLOCKED;
        vx_log0(VX_LOG_ERR, __func__, "the delta ends inside its checksum record");
        return VX_INPUT_ENDED;
    }
    job->statefn = vx_patch_s_record;
    return VX_RUNNING;
}

vx_job_t *vx_patch_begin_checked(vx_copy_cb *copy_cb, void *copy_arg) {
    vx_job_t *job = vx_patch_begin(copy_cb, copy_arg);
    job->verify = vx_verify_new();
    job->verify_output = 1;
    return job;
}

int vx_patch_was_checked(const vx_job_t *job) { return job != nullptr && job->patch.checked; }

vx_job_t *vx_patch_begin(vx_copy_cb *copy_cb, void *copy_arg) {
    vx_job_t *job = vx_job_new("patch", vx_patch_s_header);
    job->patch.copy_cb = copy_cb;
    job->patch.copy_arg = copy_arg;
    return job;
}
