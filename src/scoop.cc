// The input scoop: gathers items that the caller's input buffer splits.
#include "libvexa.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "job.h"

// The scoop gathers an item that the caller's input buffer splits, so a
// state function always sees its item contiguous.  Items that lie whole in
// the input buffer are read in place; only a split item is copied, and only
// as far as it reaches.  While the scoop holds bytes every read is served
// from it alone, which keeps stream order: scoop bytes precede next_in.

// Items up to this size get their whole room at the first call.
static const size_t VX_SCOOP_AT_ONCE = 1 << 20;
// Blocks past this size grow by a quarter, not by doubling.
static const size_t VX_SCOOP_LARGE = 4 << 20;

// Moves input bytes to the end of the scoop until it holds `len` or the
// input buffer is empty.  May move the scoop's bytes or replace its block,
// so earlier pointers into the scoop are dead afterwards.  The block grows
// only as far as the input can fill it, and an allocation that fails is
// VX_MEM_ERROR with the scoop as it was: a block length from a signature
// header may ask for any size.
//
// What it moves per byte that passes through stays below a constant
// whatever the item's length: new bytes go after the ones held, which move
// to the front of the block only when the end has no room and the bytes
// consumed in front of them are at least a quarter of them (a move then
// costs at most four times what was consumed since the last); otherwise
// the block grows, by a constant factor.  A delta window of a huge block
// length, refilled one input buffer at a time, is therefore not moved on
// every refill.
vx_result vx_scoop_input(vx_job_t *job, size_t len) {
    vx_buffers_t *buffers = job->stream;
    vx_assert(len > job->scoop_avail);
    // A large item is given room only for the bytes at hand, growing as they
    // come, so an item announced as huge costs what actually arrives.
    if (len > VX_SCOOP_AT_ONCE && len - job->scoop_avail > buffers->avail_in)
        len = job->scoop_avail + buffers->avail_in > VX_SCOOP_AT_ONCE
                  ? job->scoop_avail + buffers->avail_in
                  : VX_SCOOP_AT_ONCE;

    if (job->scoop_avail == 0)
        job->scoop_next = job->scoop_buf;  // an empty scoop starts at the front for free
    const size_t consumed = static_cast<size_t>(job->scoop_next - job->scoop_buf);
    if (job->scoop_alloc - consumed >= len) {
        // Room after the held bytes: nothing moves.
    } else if (job->scoop_alloc >= len && consumed >= job->scoop_avail / 4) {
        memmove(job->scoop_buf, job->scoop_next, job->scoop_avail);
        job->scoop_moved += static_cast<vx_long_t>(job->scoop_avail);
        job->scoop_next = job->scoop_buf;
    } else {
        // Twice the request, not twice the old size: the next item of the
        // same length then fits with room to compact.  A block past
        // VX_SCOOP_LARGE grows by a quarter instead, so a huge window costs
        // little more than itself.  If that much cannot be had, less, down
        // to the request itself.  realloc, so that a large block grows in
        // place rather than by copying.
        if (consumed != 0 && job->scoop_avail > 0) {
            memmove(job->scoop_buf, job->scoop_next, job->scoop_avail);
            job->scoop_moved += static_cast<vx_long_t>(job->scoop_avail);
        }
        job->scoop_next = job->scoop_buf;
        size_t newsize = len > VX_SCOOP_LARGE ? len + len / 4 : 2 * len;
        char *newbuf = static_cast<char *>(realloc(job->scoop_buf, newsize));
        while (newbuf == nullptr && newsize > len) {
            newsize = len + (newsize - len) / 4;
            newbuf = static_cast<char *>(realloc(job->scoop_buf, newsize));
        }
        if (newbuf == nullptr) {
            vx_log0(VX_LOG_ERR, __func__, "couldn't allocate %llu bytes of scoop buffer",
                    static_cast<unsigned long long>(len));
            return VX_MEM_ERROR;
        }
        VX_TRACE(__func__, "resized scoop buffer to %llu bytes from %llu",
                 static_cast<unsigned long long>(newsize),
                 static_cast<unsigned long long>(job->scoop_alloc));
        // Counted as if the block were copied: realloc may have to.
        job->scoop_moved += static_cast<vx_long_t>(job->scoop_avail);
        job->scoop_buf = newbuf;
        job->scoop_next = newbuf;
        job->scoop_alloc = newsize;
    }

    size_t tocopy = len - job->scoop_avail;
    if (tocopy > buffers->avail_in)
        tocopy = buffers->avail_in;
    vx_assert(static_cast<size_t>(job->scoop_next - job->scoop_buf) + job->scoop_avail + tocopy <=
              job->scoop_alloc);
    if (tocopy > 0)
        memcpy(job->scoop_next + job->scoop_avail, buffers->next_in, tocopy);
    VX_TRACE(__func__, "accepted %llu bytes from input to scoop",
             static_cast<unsigned long long>(tocopy));
    job->scoop_avail += tocopy;
    buffers->next_in += tocopy;
    buffers->avail_in -= tocopy;
    return VX_DONE;
}

// Never tests eof_in for a partial item: an item cut short by the end of
// input reports VX_BLOCKED for ever, and the caller asks
// vx_job_input_is_ending to tell that from a shortage.
vx_result vx_scoop_readahead(vx_job_t *job, size_t len, void **ptr) {
    vx_job_check(job);
    vx_buffers_t *buffers = job->stream;

    if (job->scoop_avail >= len) {
        VX_TRACE(__func__, "got %llu bytes direct from scoop",
                 static_cast<unsigned long long>(len));
        *ptr = job->scoop_next;
        return VX_DONE;
    }
    if (job->scoop_avail > 0) {
        VX_TRACE(__func__, "data is present in the scoop and must be used");
        vx_result result = vx_scoop_input(job, len);
        if (result != VX_DONE)
            return result;
        if (job->scoop_avail < len) {
            VX_TRACE(__func__, "still have only %llu bytes in scoop",
                     static_cast<unsigned long long>(job->scoop_avail));
            return VX_BLOCKED;
        }
        VX_TRACE(__func__, "scoop now has %llu bytes, this is enough",
                 static_cast<unsigned long long>(job->scoop_avail));
        *ptr = job->scoop_next;
        return VX_DONE;
    }
    if (buffers->avail_in >= len) {
        VX_TRACE(__func__, "got %llu bytes from input buffer",
                 static_cast<unsigned long long>(len));
        *ptr = buffers->next_in;
        return VX_DONE;
    }
    if (buffers->avail_in > 0) {
        VX_TRACE(__func__, "couldn't satisfy request for %llu, scooping %llu bytes",
                 static_cast<unsigned long long>(len),
                 static_cast<unsigned long long>(buffers->avail_in));
        vx_result result = vx_scoop_input(job, len);
        return result == VX_DONE ? VX_BLOCKED : result;
    }
    if (buffers->eof_in) {
        VX_TRACE(__func__, "reached end of input stream");
        return VX_INPUT_ENDED;
    }
    VX_TRACE(__func__, "blocked with no data in scoop or input buffer");
    return VX_BLOCKED;
}

// REQUIRES: a readahead of at least `len` succeeded in this step.  An item
// never spans scoop and input buffer, so one of the two supplies it all.
void vx_scoop_advance(vx_job_t *job, size_t len) {
    vx_buffers_t *buffers = job->stream;
    if (job->scoop_avail > 0) {
        VX_TRACE(__func__, "advance over %ld bytes from scoop",
                 static_cast<long>(len));
        vx_assert(len <= job->scoop_avail);
        job->scoop_next += len;
        job->scoop_avail -= len;
    } else {
        VX_TRACE(__func__, "advance over %ld bytes from input buffer",
                 static_cast<long>(len));
        vx_assert(len <= buffers->avail_in);
        buffers->next_in += len;
        buffers->avail_in -= len;
    }
}

vx_result vx_scoop_read(vx_job_t *job, size_t len, void **ptr) {
    vx_result r = vx_scoop_readahead(job, len, ptr);
    if (r == VX_DONE)
        vx_scoop_advance(job, len);
    return r;
}

// Everything left, scoop and input buffer together, in one piece.
vx_result vx_scoop_read_rest(vx_job_t *job, size_t *len, void **ptr) {
    *len = job->stream->avail_in + job->scoop_avail;
    return vx_scoop_read(job, *len, ptr);
}

size_t vx_scoop_unused(const vx_job_t *job, const void **data) {
    *data = job != nullptr && job->scoop_avail > 0 ? job->scoop_next : nullptr;
    return job != nullptr ? job->scoop_avail : 0;
}
