// signature: header -> generate (one block per call); end of input at a
// block boundary: done.  A range job (vx_sig_begin_range) starts at
// generate: its records are those of its bytes in the whole signature,
// since a record depends on its block's bytes alone.
//
// Wire layout (all integers 4-byte big-endian):
//   magic 0x76780136 | block length B | strong sum length S
//   then one record per B-byte block of the input (the last may be short):
//   weak sum (4) | first S bytes of the block's MD4 digest
#include "libvexa.h"

#include <limits.h>
#include <string.h>

#include "job.h"
#include "mdfour.h"
#include "sumset.h"
#include "trace.h"

static_assert(4 + VX_MD4_LENGTH <= VX_TUBE_SIZE, "a signature record fits the tube");

// Queues one block's record, 4 + S bytes into an idle tube, from its two
// sums.
static void vx_sig_do_block(vx_job_t *job, vx_weak_sum_t weak_sum,
                            const unsigned char *strong_sum) {
    vx_squirt_n4(job, static_cast<int>(weak_sum));
    vx_tube_write(job, strong_sum, static_cast<size_t>(job->strong_sum_len));

    if (vx_trace_debug_on()) {
        char strong_hex[2 * VX_MD4_LENGTH + 1];
        vx_hexify(strong_hex, strong_sum, job->strong_sum_len);
        vx_log0(VX_LOG_DEBUG, __func__, "sent weak sum 0x%08x and strong sum %s", weak_sum,
                strong_hex);
    }
}

// The block just read starts a batch: it and the whole blocks after it that
// lie in place, in the scoop or in the input buffer but not split between
// them, have both sums taken side by side.  Block 0's go to *weak and
// `strong`; the others wait in the job for the reads that will return those
// blocks, one per state call.  Those are the next bytes of the stream,
// which a caller offers again unchanged until they are consumed, so the
// sums stay theirs wherever the bytes are offered next.
static void vx_sig_hash_batch(vx_job_t *job, const void *block, size_t len,
                              vx_weak_sum_t *weak, unsigned char *strong) {
    const unsigned char *in[VX_SIG_BATCH];
    int n = 0;
    in[n++] = static_cast<const unsigned char *>(block);

    // Stream order: what is left in the scoop, then the input buffer.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(job->scoop_next);
    size_t avail = job->scoop_avail;
    for (; n < VX_SIG_BATCH && avail >= len; n++, p += len, avail -= len)
        in[n] = p;
    if (avail == 0) {
        p = reinterpret_cast<const unsigned char *>(job->stream->next_in);
        avail = job->stream->avail_in;
        for (; n < VX_SIG_BATCH && avail >= len; n++, p += len, avail -= len)
            in[n] = p;
    }

    vx_strong_sum_t sums[VX_SIG_BATCH];
    vx_weak_sum_t weak_sums[VX_SIG_BATCH];
    vx_mdfour_many_weak(in, len, n, sums, weak_sums);
    *weak = weak_sums[0];
    memcpy(strong, sums[0], VX_MD4_LENGTH);
    memcpy(job->sig.sig_md4, sums[1], static_cast<size_t>(n - 1) * VX_MD4_LENGTH);
    memcpy(job->sig.sig_weak, weak_sums + 1, static_cast<size_t>(n - 1) * sizeof weak_sums[0]);
    job->sig.sig_md4_next = 0;
    job->sig.sig_md4_count = n - 1;
}

// The records of batched blocks that lie whole in place, while the output
// buffer has room for them, written straight to it: exactly what as many
// state calls would queue and the engine move, without a call and a pass
// through the tube per block.  REQUIRES: an idle tube.  Returns the
// records written, at most VX_SIG_BATCH - 1.
static int vx_sig_emit_in_place(vx_job_t *job) {
    vx_buffers_t *buffers = job->stream;
    const size_t len = static_cast<size_t>(job->block_len);
    const size_t record = 4 + static_cast<size_t>(job->strong_sum_len);
    int written = 0;
    while (job->sig.sig_md4_next < job->sig.sig_md4_count && buffers->avail_out >= record &&
           (job->scoop_avail >= len || (job->scoop_avail == 0 && buffers->avail_in >= len))) {
        vx_scoop_advance(job, len);
        const int k = job->sig.sig_md4_next++;
        unsigned char *out = reinterpret_cast<unsigned char *>(buffers->next_out);
        vx_put_be(out, static_cast<vx_long_t>(job->sig.sig_weak[k]), 4);
        memcpy(out + 4, job->sig.sig_md4[k], record - 4);
        buffers->next_out += record;
        buffers->avail_out -= record;
        written++;
    }
    job->stats.sig_blocks += written;
    return written;
}

// Waits for input: the next B bytes, or at the end of input whatever is
// left of the last, short block.
static vx_result vx_sig_s_generate(vx_job_t *job) {
    // Traced runs log every record from vx_sig_do_block.
    if (!vx_trace_debug_on() && vx_sig_emit_in_place(job) > 0)
        return VX_RUNNING;

    void *block;
    size_t len = static_cast<size_t>(job->block_len);
    vx_result result = vx_scoop_read(job, len, &block);

    if (result == VX_BLOCKED && vx_job_input_is_ending(job)) {
        // Some bytes remain but fewer than B will ever come: the short last
        // block.  With eof set the scoop blocks only while it holds bytes.
        result = vx_scoop_read_rest(job, &len, &block);
    }
    if (result == VX_INPUT_ENDED)
        return VX_DONE;  // ended on a block boundary: no empty record
    if (result != VX_DONE) {
        vx_log0(VX_LOG_DEBUG, __func__, "generate stopped: %s", vx_strerror(result));
        return result;
    }

    vx_log0(VX_LOG_DEBUG, __func__, "got %ld byte block", static_cast<long>(len));
    vx_strong_sum_t strong_sum;
    vx_weak_sum_t weak_sum;
    if (len != static_cast<size_t>(job->block_len)) {
        // The short last block.  Batched sums are only ever of whole
        // blocks the stream went on to deliver; if any are left the caller
        // has cut the input short of bytes it offered before, and they are
        // dropped rather than given to bytes they were not taken over.
        job->sig.sig_md4_next = job->sig.sig_md4_count = 0;
        weak_sum = vx_calc_weak_sum(block, static_cast<int>(len));
        vx_calc_strong_sum(block, len, &strong_sum);
    } else if (job->sig.sig_md4_next < job->sig.sig_md4_count) {
        weak_sum = job->sig.sig_weak[job->sig.sig_md4_next];
        memcpy(strong_sum, job->sig.sig_md4[job->sig.sig_md4_next++], VX_MD4_LENGTH);
    } else {
        vx_sig_hash_batch(job, block, len, &weak_sum, strong_sum);
    }
    vx_sig_do_block(job, weak_sum, strong_sum);
    job->stats.sig_blocks++;
    return VX_RUNNING;
}

void vx_sig_header(void *out, size_t block_len, size_t strong_sum_len) {
    unsigned char *p = static_cast<unsigned char *>(out);
    vx_put_be(p, VX_SIG_MAGIC, 4);
    vx_put_be(p + 4, static_cast<vx_long_t>(block_len), 4);
    vx_put_be(p + 8, static_cast<vx_long_t>(strong_sum_len), 4);
}

// Needs nothing: queues the 12-byte header into an idle tube.
static vx_result vx_sig_s_header(vx_job_t *job) {
    unsigned char header[VX_SIG_HEADER_LEN];
    vx_sig_header(header, static_cast<size_t>(job->block_len),
                  static_cast<size_t>(job->strong_sum_len));
    vx_tube_write(job, header, sizeof header);
    vx_log0(VX_LOG_DEBUG, __func__, "sent header (magic %#x, block len = %d, strong sum len = %d)",
            VX_SIG_MAGIC, job->block_len, job->strong_sum_len);
    job->statefn = vx_sig_s_generate;
    job->stats.block_len = static_cast<size_t>(job->block_len);
    return VX_RUNNING;
}

vx_job_t *vx_sig_begin(size_t new_block_len, size_t strong_sum_len) {
    // Callers refuse other values first: S selects a prefix of a 16-byte
    // digest, and B = 0 would emit records without consuming input.
    vx_assert(strong_sum_len > 0 && strong_sum_len <= VX_MD4_LENGTH);
    vx_assert(new_block_len >= 1 && new_block_len <= INT_MAX);

    vx_job_t *job = vx_job_new("signature", vx_sig_s_header);
    job->block_len = static_cast<int>(new_block_len);
    job->strong_sum_len = static_cast<int>(strong_sum_len);
    return job;
}

vx_job_t *vx_sig_begin_range(size_t block_len, size_t strong_sum_len) {
    vx_job_t *job = vx_sig_begin(block_len, strong_sum_len);
    job->statefn = vx_sig_s_generate;
    job->stats.block_len = block_len;
    return job;
}
