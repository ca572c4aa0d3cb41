// loadsig: magic -> blocklen -> stronglen -> weak <-> strong; end of input
// at weak: done.
//
// Reads the signature layout written by the signature job (12-byte header,
// then weak sum (4) | strong sum (S) per block) into a vx_signature_t.  Any
// read that blocks once the input has ended can never complete: the file
// stopped inside an item, which is VX_INPUT_ENDED rather than a wait.
#include "libvexa.h"

#include <limits.h>
#include <string.h>

#include "job.h"
#include "sumset.h"
#include "trace.h"

// Appends one record and counts it.
static vx_result vx_loadsig_add_sum(vx_job_t *job, vx_weak_sum_t weak, const void *strong_sum) {
    vx_signature_t *sig = job->signature;
    vx_result result = vx_sumset_add(sig, weak, strong_sum);
    if (result != VX_DONE)
        return result;  // records so far stay reachable and freeable

    if (vx_trace_debug_on()) {
        char strong_hex[2 * VX_MD4_LENGTH + 1];
        vx_hexify(strong_hex, strong_sum, sig->strong_sum_len);
        vx_log0(VX_LOG_DEBUG, __func__, "read in checksum: weak=%#x, strong=%s", weak,
                strong_hex);
    }
    job->stats.sig_blocks++;
    return VX_RUNNING;
}

// Takes every whole record that lies in the input buffer at once, when
// nothing waits in the scoop: a signature of millions of records then loads
// at memory speed instead of two state calls a record.  The debug trace,
// which names each record, keeps to the state-by-state path.  Bounded by the
// caller's buffer.
static vx_result vx_loadsig_bulk(vx_job_t *job) {
    vx_buffers_t *buffers = job->stream;
    if (job->scoop_avail != 0 || vx_trace_debug_on())
        return VX_RUNNING;
    const size_t strong_len = static_cast<size_t>(job->strong_sum_len);
    const size_t record_len = 4 + strong_len;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buffers->next_in);
    size_t left = buffers->avail_in;
    vx_result result = VX_RUNNING;
    vx_signature_t *sig = job->signature;
    const size_t whole = left / record_len;
    if (whole > 0 && whole <= static_cast<size_t>(INT_MAX) &&
        vx_sumset_reserve(sig, static_cast<int>(whole)) == VX_DONE) {
        // Room for them all: straight into the arrays.
        vx_weak_sum_t *weak = sig->weak_sums + sig->count;
        unsigned char *strong = sig->strong_sums + static_cast<size_t>(sig->count) * strong_len;
        for (size_t k = 0; k < whole; k++, p += record_len) {
            weak[k] = (static_cast<vx_weak_sum_t>(p[0]) << 24) |
                      (static_cast<vx_weak_sum_t>(p[1]) << 16) |
                      (static_cast<vx_weak_sum_t>(p[2]) << 8) | p[3];
            if (strong_len == 8)
                memcpy(strong + k * 8, p + 4, 8);  // the default, in one move
            else if (strong_len > 0)
                memcpy(strong + k * strong_len, p + 4, strong_len);
        }
        sig->count += static_cast<int>(whole);
        job->stats.sig_blocks += static_cast<vx_long_t>(whole);
        left -= whole * record_len;
    }
    while (left >= record_len) {
        vx_weak_sum_t weak = (static_cast<vx_weak_sum_t>(p[0]) << 24) |
                             (static_cast<vx_weak_sum_t>(p[1]) << 16) |
                             (static_cast<vx_weak_sum_t>(p[2]) << 8) | p[3];
        result = vx_loadsig_add_sum(job, weak, p + 4);
        if (result != VX_RUNNING)
            break;
        p += record_len;
        left -= record_len;
    }
    buffers->next_in += buffers->avail_in - left;
    buffers->avail_in = left;
    return result;
}

static vx_result vx_loadsig_s_weak(vx_job_t *job);

// Waits for input: the S strong-sum bytes of the record whose weak sum is
// held in job->loadsig.weak_sig.
static vx_result vx_loadsig_s_strong(vx_job_t *job) {
    void *strong_sum;
    vx_result result = vx_scoop_read(job, static_cast<size_t>(job->strong_sum_len), &strong_sum);
    if (result != VX_DONE)
        return vx_job_short_read(job, result);
    job->statefn = vx_loadsig_s_weak;
    vx_result added = vx_loadsig_add_sum(job, job->loadsig.weak_sig, strong_sum);
    if (added != VX_RUNNING)
        return added;
    return vx_loadsig_bulk(job);
}

// Waits for input: a record's 4-byte weak sum, or the end of the file.
static vx_result vx_loadsig_s_weak(vx_job_t *job) {
    int weak_sum;
    vx_result result = vx_suck_n4(job, &weak_sum);
    if (result == VX_INPUT_ENDED)
        return VX_DONE;  // the file ends where a record would begin
    if (result != VX_DONE)
        return vx_job_short_read(job, result);
    job->loadsig.weak_sig = static_cast<vx_weak_sum_t>(weak_sum);
    job->statefn = vx_loadsig_s_strong;
    return VX_RUNNING;
}

// Waits for input: the 4-byte strong sum length S, 0 to VX_MD4_LENGTH.
static vx_result vx_loadsig_s_stronglen(vx_job_t *job) {
    int strong_sum_len;
    vx_result result = vx_suck_n4(job, &strong_sum_len);
    if (result != VX_DONE)
        return vx_job_short_read(job, result);
    job->strong_sum_len = strong_sum_len;
    // Unsigned, so that every value with the top bit set fails too.
    if (static_cast<unsigned>(strong_sum_len) > VX_MD4_LENGTH) {
        vx_log0(VX_LOG_ERR, __func__, "strong sum length %d is implausible", strong_sum_len);
        return VX_CORRUPT;
    }
    vx_signature_t *sig = job->signature;
    sig->block_len = job->block_len;
    sig->strong_sum_len = job->strong_sum_len;
    vx_log0(VX_LOG_DEBUG, __func__, "allocated sigset_t (strong_sum_len=%d, block_len=%d)",
            sig->strong_sum_len, sig->block_len);
    // Room, when the file's length is known, for exactly the records it
    // holds after the header (4 + S bytes each): what loading them takes,
    // made at once.  A refusal leaves the arrays to grow as records
    // arrive.
    const vx_long_t records = (job->loadsig.expect_bytes - VX_SIG_HEADER_LEN) / (4 + strong_sum_len);
    if (records > 0 && records <= INT_MAX)
        (void)vx_sumset_reserve_exact(sig, static_cast<int>(records));
    job->statefn = vx_loadsig_s_weak;
    return VX_RUNNING;
}

// Waits for input: the 4-byte block length B, read as a signed value that
// must be positive.
static vx_result vx_loadsig_s_blocklen(vx_job_t *job) {
    int block_len;
    vx_result result = vx_suck_n4(job, &block_len);
    if (result != VX_DONE)
        return vx_job_short_read(job, result);
    job->block_len = block_len;
    if (block_len < 1) {
        vx_log0(VX_LOG_ERR, __func__, "block length of %d is bogus", block_len);
        return VX_CORRUPT;
    }
    job->stats.block_len = static_cast<size_t>(block_len);
    job->statefn = vx_loadsig_s_stronglen;
    return VX_RUNNING;
}

// Waits for input: the 4-byte signature magic.
static vx_result vx_loadsig_s_magic(vx_job_t *job) {
    int magic;
    vx_result result = vx_suck_n4(job, &magic);
    if (result != VX_DONE)
        return vx_job_short_read(job, result);
    if (magic != VX_SIG_MAGIC) {
        vx_log0(VX_LOG_ERR, __func__, "wrong magic number %#10x for signature",
                static_cast<unsigned>(magic));
        return VX_BAD_MAGIC;
    }
    vx_log0(VX_LOG_DEBUG, __func__, "got signature magic %#10x", static_cast<unsigned>(magic));
    job->statefn = vx_loadsig_s_blocklen;
    return VX_RUNNING;
}

void vx_loadsig_expect(vx_job_t *job, vx_long_t bytes) {
    vx_job_check(job);
    job->loadsig.expect_bytes = bytes > 0 ? bytes : 0;
}

vx_job_t *vx_loadsig_begin(vx_signature_t **signature) {
    vx_job_t *job = vx_job_new("loadsig", vx_loadsig_s_magic);
    vx_signature_t *sig =
        static_cast<vx_signature_t *>(vx_alloc_struct0(sizeof(vx_signature_t), "vx_signature_t"));
    job->signature = sig;
    *signature = sig;
    return job;
}
