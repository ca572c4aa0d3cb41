// delta: header -> scan (itself while blocked) -> flush (itself while blocked) -> end;
//        header -> slack (one literal per input buffer) -> end;
//        checked (vx_delta_begin_checked): end -> record -> done;
//        a range job (vx_delta_begin_range, range.cc) writes no magic and no END
//
// The scan slides a window of block_len bytes over the new file, held in the
// scoop, one byte per miss.  A window that matches a basis block becomes a
// pending COPY (or lengthens the pending one when it continues it in the
// basis) and the window jumps past it; missed bytes collect as a pending
// literal run.  At the end of input the flush shrinks the window from its
// front, so that the tail can still match the basis's short last block.
//
// Invariants whenever the scan or the flush looks at bytes (the tube is then
// idle):
//   - at most one thing is pending: a COPY (basis_len > 0) or a literal run
//     (basis_len == 0 && scoop_pos > 0);
//   - a pending literal run is exactly the scoop's first scoop_pos bytes, and
//     scoop_pos <= vx_outbuflen;
//   - a pending COPY ends in the new file at the scan position; the scoop's
//     first scoop_pos bytes (normally none) are the last bytes it covers that
//     have not yet been dropped from the scoop;
//   - weak_sum.count != 0: the window is the weak_sum.count bytes from
//     scoop_next + scoop_pos, all in the scoop; block_len of them during the
//     scan, and reaching the end of the input during the flush.
// While the tube still passes on literal bytes of the scoop (a step that
// ended blocked), positions count from where scoop_next will stand once they
// have gone; no byte is looked at before the tube is idle again.
//
// Which block a window matches, and what bounds the work a hostile
// signature or new file can cause, is the scan's (scan.cc): these states
// only connect it to the emitter.  The scoop moves a constant number of
// bytes per byte read, however long the window.
//
// The delta depends only on the signature, the new file and vx_outbuflen,
// never on how input or output space arrive.
#include "libvexa.h"

#include <limits.h>

#include "command.h"
#include "job.h"
#include "rollsum.h"
#include "scan.h"
#include "sumset.h"
#include "verify.h"

// The scan pulls input only when it has fewer than block_len + 1 unscanned
// bytes, and then at most this much beyond what its next step needs.  The
// scoop therefore holds at most the pending literal run (vx_outbuflen), one
// window and one pull, however large the caller's buffers are and however
// slowly the output drains.
static const size_t VX_DELTA_PULL_MAX = 256 * 1024;

static vx_result vx_delta_s_scan(vx_job_t *job);
static vx_result vx_delta_s_flush(vx_job_t *job);
static vx_result vx_delta_s_slack(vx_job_t *job);
static vx_result vx_delta_s_end(vx_job_t *job);

// Moves input into the scoop: enough for the scan's next step if the buffer
// has it, otherwise all of it, plus up to VX_DELTA_PULL_MAX more.
// VX_MEM_ERROR when the window cannot be held (a huge block length).
// A checked delta hashes its input here, as it takes it.
static vx_result vx_getinput(vx_job_t *job) {
    size_t in = job->stream->avail_in;
    if (in == 0)
        return VX_DONE;
    size_t need = job->delta.scoop_pos + static_cast<size_t>(job->block_len) + 1;
    size_t take = VX_DELTA_PULL_MAX;
    if (need > job->scoop_avail && need - job->scoop_avail > take)
        take = need - job->scoop_avail;
    if (take > in)
        take = in;
    const char *from = job->stream->next_in;
    vx_result r = vx_scoop_input(job, job->scoop_avail + take);
    if (job->verify != nullptr)
        vx_verify_add(job->verify, from, in - job->stream->avail_in);
    return r;
}

// Drops the bytes a COPY covers from the scoop.
static vx_result vx_processmatch(vx_job_t *job) {
    vx_scan_drop(job, job->delta.scoop_pos);
    job->scoop_next += job->delta.scoop_pos;
    job->scoop_avail -= job->delta.scoop_pos;
    job->delta.scoop_pos = 0;
    return static_cast<vx_result>(vx_tube_catchup(job));
}

// Schedules the pending literal run, the scoop's first scoop_pos bytes, as
// the data behind the LITERAL command just queued.
static vx_result vx_processmiss(vx_job_t *job) {
    vx_scan_drop(job, job->delta.scoop_pos);
    vx_tube_copy(job, static_cast<int>(job->delta.scoop_pos));
    job->delta.scoop_pos = 0;
    return static_cast<vx_result>(vx_tube_catchup(job));
}

// Emits whatever is pending.  VX_BLOCKED: the command (or its data) waits in
// the tube for output space.
static vx_result vx_appendflush(vx_job_t *job) {
    if (job->delta.basis_len != 0) {
        vx_log0(VX_LOG_DEBUG, __func__, "matched %llu bytes at %llu!",
                static_cast<unsigned long long>(job->delta.basis_len),
                static_cast<unsigned long long>(job->delta.basis_pos));
        vx_emit_copy_cmd(job, job->delta.basis_pos, job->delta.basis_len);
        job->delta.basis_len = 0;
        return vx_processmatch(job);
    }
    if (job->delta.scoop_pos != 0) {
        vx_log0(VX_LOG_DEBUG, __func__, "got %ld bytes of literal data",
                static_cast<long>(job->delta.scoop_pos));
        vx_emit_literal_cmd(job, static_cast<int>(job->delta.scoop_pos));
        return vx_processmiss(job);
    }
    return VX_DONE;
}

// Adds missed bytes to the literal run, first emitting a pending COPY, or the
// run itself once it holds vx_outbuflen bytes.  The missed bytes are counted
// whatever the flush returns.
static inline vx_result vx_appendmiss(vx_job_t *job, size_t miss_len) {
    vx_result result = VX_DONE;
    if (job->delta.basis_len != 0 || job->delta.scoop_pos >= static_cast<size_t>(vx_outbuflen))
        result = vx_appendflush(job);
    job->delta.scoop_pos += miss_len;
    return result;
}

// Adds a matched block: it lengthens the pending COPY when it continues it in
// the basis, else what is pending goes out and the block becomes the pending
// COPY.  The matched bytes are dropped from the scoop at once unless the
// flush left the tube blocked; then a later vx_processmatch drops them.
static vx_result vx_appendmatch(vx_job_t *job, vx_long_t match_pos, size_t match_len) {
    vx_result result = VX_DONE;
    if (job->delta.basis_len != 0 && job->delta.basis_pos + job->delta.basis_len == match_pos) {
        job->delta.basis_len += static_cast<vx_long_t>(match_len);
    } else {
        result = vx_appendflush(job);
        job->delta.basis_pos = match_pos;
        job->delta.basis_len = static_cast<vx_long_t>(match_len);
    }
    job->delta.scoop_pos += match_len;
    if (result == VX_DONE)
        result = vx_processmatch(job);
    return result;
}

// Drops `len` bytes that continue the pending COPY: from the scoop first,
// then, once it is empty, straight from the input buffer (a checked delta
// hashes those here, as vx_getinput would have).
static void vx_delta_consume(vx_job_t *job, size_t len) {
    const size_t from_scoop = len < job->scoop_avail ? len : job->scoop_avail;
    job->delta.basis_len += static_cast<vx_long_t>(len);
    job->delta.scoop_pos = from_scoop;
    vx_processmatch(job);
    const size_t from_input = len - from_scoop;
    if (from_input == 0)
        return;
    vx_buffers_t *in = job->stream;
    vx_scan_drop(job, from_input);
    if (job->verify != nullptr)
        vx_verify_add(job->verify, in->next_in, from_input);
    in->next_in += from_input;
    in->avail_in -= from_input;
}

// The window that the scoop's end cuts, when a COPY ending on a block
// boundary is pending: its bytes move from the input buffer into the scoop,
// with one byte more left in the buffer, so that the matched run can take
// it and the windows after it in place.  Fewer bytes than that in the
// input buffer: nothing moves.
static vx_result vx_delta_gather_window(vx_job_t *job) {
    const size_t b = static_cast<size_t>(job->block_len);
    const size_t cut = (job->scoop_avail - job->delta.scoop_pos) % b;
    if (cut == 0 || job->stream->avail_in <= b - cut)
        return VX_DONE;
    const char *from = job->stream->next_in;
    vx_result r = vx_scoop_input(job, job->scoop_avail + (b - cut));
    if (job->verify != nullptr)
        vx_verify_add(job->verify, from, static_cast<size_t>(job->stream->next_in - from));
    return r;
}

// The blocks from the scan position that continue the pending COPY: it
// grows by each (no output), and each is dropped from the scoop or the
// input buffer.  Returns how many bytes it took.
// REQUIRES: a COPY pending, scoop_pos == 0, an idle tube.
static vx_long_t vx_delta_run(vx_job_t *job) {
    vx_long_t took = 0;
    for (bool more = true; more;) {
        if (vx_delta_gather_window(job) != VX_DONE)
            break;  // the scan pulls the window itself, and reports the failure
        const int n = vx_scan_run(job, &more);
        const size_t len = static_cast<size_t>(n) * static_cast<size_t>(job->block_len);
        if (len != 0)
            vx_delta_consume(job, len);
        took += static_cast<vx_long_t>(len);
    }
    return took;
}

// Waits for input (block_len + 1 bytes past the scan position) or for output
// space.  Scans as far as the input allows; the window sum survives a
// VX_BLOCKED return, so the scan resumes exactly where it stopped.
static vx_result vx_delta_s_scan(vx_job_t *job) {
    vx_job_check(job);
    vx_result result = static_cast<vx_result>(vx_tube_catchup(job));
    const size_t block_len = static_cast<size_t>(job->block_len);
    while (result == VX_DONE) {
        // A slide also reads the byte just past the window.
        if (job->delta.scoop_pos + block_len >= job->scoop_avail) {
            if (job->stream->avail_in == 0)
                break;
            // A pending COPY goes on through the input buffer in place
            // where the blocks there continue it; the rest moves into the
            // scoop.
            if (job->delta.basis_len != 0 && job->delta.scoop_pos == 0 &&
                job->delta.weak_sum.count == 0 && vx_delta_run(job) != 0)
                continue;
            result = vx_getinput(job);
            continue;
        }
        if (job->delta.weak_sum.count != 0) {
            vx_scan_skip(job);
            if (job->delta.scoop_pos + block_len >= job->scoop_avail)
                continue;
        }
        vx_long_t match_pos;
        size_t match_len;
        if (vx_findmatch(job, &match_pos, &match_len)) {
            result = vx_appendmatch(job, match_pos, match_len);
            RollsumClear(&job->delta.weak_sum);  // the window after the match is summed afresh
            if (result == VX_DONE)
                vx_delta_run(job);
            continue;
        }
        vx_scan_slide(job);
        result = vx_appendmiss(job, 1);
    }
    if (result != VX_DONE)
        return result;  // the output is full (the next step drains the tube first), or an error
    if (!job->stream->eof_in)
        return VX_BLOCKED;
    job->statefn = vx_delta_s_flush;
    return VX_RUNNING;
}

// Entered once the input has ended and the scoop holds all of it.  Waits for
// output space only.
static vx_result vx_delta_s_flush(vx_job_t *job) {
    vx_job_check(job);
    while (job->stream->avail_in != 0) {  // the scan leaves none; the window must reach the end
        vx_result got = vx_getinput(job);
        if (got != VX_DONE)
            return got;
    }
    vx_scan_flush_start(job);
    vx_result result = static_cast<vx_result>(vx_tube_catchup(job));
    while (result == VX_DONE && job->delta.scoop_pos < job->scoop_avail) {
        vx_scan_flush_skip(job);
        if (job->delta.scoop_pos >= job->scoop_avail)
            break;
        vx_long_t match_pos;
        size_t match_len;
        if (vx_findmatch(job, &match_pos, &match_len)) {
            // The window reaches the end of the input: nothing is left after it.
            result = vx_appendmatch(job, match_pos, match_len);
            RollsumClear(&job->delta.weak_sum);
        } else {
            const unsigned char front =
                static_cast<unsigned char>(job->scoop_next[job->delta.scoop_pos]);
            RollsumDrop(&job->delta.weak_sum, front);
            vx_log0(VX_LOG_DEBUG, __func__, "block reduced to %d",
                    static_cast<int>(job->delta.weak_sum.count));
            result = vx_appendmiss(job, 1);
        }
    }
    if (result == VX_DONE) {
        result = vx_appendflush(job);
        job->statefn = vx_delta_s_end;  // a blocked flush drains before END is queued
    }
    return result == VX_DONE ? VX_RUNNING : result;
}

// Block length 0: every input buffer goes out as literals, straight from the
// input buffer, cut below 2^31 bytes.  Waits for input.
static vx_result vx_delta_s_slack(vx_job_t *job) {
    size_t avail = job->stream->avail_in;
    if (avail > 0) {
        int len = avail > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(avail);
        vx_log0(VX_LOG_DEBUG, __func__, "emit slack delta for %llu available bytes",
                static_cast<unsigned long long>(len));
        vx_emit_literal_cmd(job, len);
        if (job->verify != nullptr)
            vx_verify_add(job->verify, job->stream->next_in, static_cast<size_t>(len));
        vx_tube_copy(job, len);
        return VX_RUNNING;
    }
    if (vx_job_input_is_ending(job)) {
        job->statefn = vx_delta_s_end;
        return VX_RUNNING;
    }
    return VX_BLOCKED;
}

// The checksum record of the input, after END: 29 bytes, queued in two
// pieces, each into an idle tube.
static vx_result vx_delta_s_record_hash(vx_job_t *job) {
    unsigned char record[VX_CHECKSUM_RECORD_LEN];
    vx_verify_record(job->verify, record);
    vx_tube_write(job, record + 13, VX_CHECKSUM_RECORD_LEN - 13);
    return VX_DONE;
}

static vx_result vx_delta_s_record(vx_job_t *job) {
    unsigned char record[VX_CHECKSUM_RECORD_LEN];
    vx_verify_record(job->verify, record);
    vx_log0(VX_LOG_DEBUG, __func__, "emit checksum record of %lld bytes",
            static_cast<long long>(vx_verify_length(job->verify)));
    vx_tube_write(job, record, 13);  // magic, algorithm, length
    job->statefn = vx_delta_s_record_hash;
    return VX_RUNNING;
}

static vx_result vx_delta_s_end(vx_job_t *job) {
    if (!job->delta.range)
        vx_emit_end_cmd(job);
    if (job->verify == nullptr)
        return VX_DONE;
    job->statefn = vx_delta_s_record;
    return VX_RUNNING;
}

// Queues the magic and picks the mode.
static vx_result vx_delta_s_header(vx_job_t *job) {
    if (!job->delta.range)
        vx_emit_delta_header(job);
    if (job->signature == nullptr) {
        vx_log0(VX_LOG_ERR, __func__, "no signature is loaded into the job");
        return VX_PARAM_ERROR;
    }
    if (job->block_len != 0 && job->signature->tag_table == nullptr) {
        vx_log0(VX_LOG_ERR, __func__,
                "the signature set has no search index: build it with vx_build_hash_table");
        return VX_PARAM_ERROR;
    }
    if (job->block_len == 0) {
        vx_log0(VX_LOG_DEBUG, __func__,
                "block length is zero for this delta; therefore using slack deltas");
        job->statefn = vx_delta_s_slack;
    } else {
        job->statefn = vx_delta_s_scan;
    }
    return VX_RUNNING;
}

vx_job_t *vx_delta_begin_checked(vx_signature_t *sig) {
    vx_job_t *job = vx_delta_begin(sig);
    if (job != nullptr)
        job->verify = vx_verify_new();
    return job;
}

static void vx_delta_release(vx_job_t *job) { vx_scan_free(job->delta.scan); }

vx_job_t *vx_delta_begin(vx_signature_t *sig) {
    vx_job_t *job = vx_job_new("delta", vx_delta_s_header);
    job->release = vx_delta_release;
    job->delta.scan = vx_scan_new();
    job->signature = sig;
    RollsumClear(&job->delta.weak_sum);
    if (sig == nullptr)
        return job;  // fails in its first step: there is nothing to search
    job->block_len = sig->block_len;
    if (job->block_len < 0) {
        vx_log0(VX_LOG_ERR, __func__, "unreasonable block_len %d in signature", job->block_len);
        vx_job_free(job);
        return nullptr;
    }
    job->strong_sum_len = sig->strong_sum_len;
    if (static_cast<unsigned int>(job->strong_sum_len) > VX_MD4_LENGTH) {
        vx_log0(VX_LOG_ERR, __func__, "unreasonable strong_sum_len %d in signature",
                job->strong_sum_len);
        vx_job_free(job);
        return nullptr;
    }
    return job;
}
