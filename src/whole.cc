// Whole-file operations: each runs one job from one stdio stream to another,
// reading vx_inbuflen bytes at a time and giving the job vx_outbuflen bytes
// of output space per step.  The streams stay the caller's; the job and
// both buffers live only for the call.
#include "libvexa.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "buf.h"
#include "job.h"
#include "trace.h"

// vx_whole_run, with the output's zero blocks left as holes when `sparse`
// is set and the output allows it (vx_outfilebuf_begin), and up to `gather`
// bytes of output held for larger writes.
static vx_result vx_whole_run_out(vx_job_t *job, FILE *in_file, FILE *out_file, int sparse,
                                  size_t gather) {
    // A buffer of no bytes would leave the job no way to make progress: the
    // drive would go round for ever.
    if ((in_file && vx_inbuflen < 1) || (out_file && vx_outbuflen < 1)) {
        vx_log0(VX_LOG_ERR, "vx_whole_run", "buffer sizes must be at least 1 (input %d, output %d)",
                vx_inbuflen, vx_outbuflen);
        return VX_PARAM_ERROR;
    }
    vx_filebuf_t *in_fb = in_file ? vx_filebuf_new(in_file, static_cast<size_t>(vx_inbuflen))
                                  : nullptr;
    vx_filebuf_t *out_fb =
        out_file ? vx_outfilebuf_new(out_file, static_cast<size_t>(vx_outbuflen), gather)
                 : nullptr;
    vx_buffers_t buffers;

    vx_result result = out_fb ? vx_outfilebuf_begin(out_fb, sparse) : VX_DONE;
    if (result == VX_DONE)
        result = vx_job_drive(job, &buffers, in_fb ? vx_infilebuf_fill : nullptr, in_fb,
                              out_fb ? vx_outfilebuf_drain : nullptr, out_fb);
    if (out_fb)
        result = vx_outfilebuf_end(out_fb, result);

    // stdio may still hold the tail of the output; a write that fails only
    // when it is flushed (a full disk) must not pass for success.
    if (result == VX_DONE && out_file && fflush(out_file) != 0) {
        vx_log0(VX_LOG_ERR, "vx_whole_run", "error draining buf to file: %s",
                strerror(errno));
        result = VX_IO_ERROR;
    }

    if (in_fb)
        vx_filebuf_free(in_fb);
    if (out_fb)
        vx_filebuf_free(out_fb);
    return result;
}

vx_result vx_whole_run(vx_job_t *job, FILE *in_file, FILE *out_file) {
    // Every byte is written: the caller's stream may hold earlier data
    // where a hole would leave it showing.
    return vx_whole_run_out(job, in_file, out_file, 0, 0);
}

// Runs a freshly begun job, hands its statistics out (and whether it
// checked a checksum record) and frees it.
static vx_result vx_whole_job(vx_job_t *job, FILE *in_file, FILE *out_file, vx_stats_t *stats,
                              int sparse = 0, size_t gather = 0, int *checked = nullptr) {
    vx_result result = vx_whole_run_out(job, in_file, out_file, sparse, gather);
    if (stats)
        memcpy(stats, vx_job_statistics(job), sizeof *stats);
    if (checked)
        *checked = result == VX_DONE && vx_patch_was_checked(job);
    vx_job_free(job);
    return result;
}

vx_result vx_sig_file(FILE *old_file, FILE *sig_file, int new_block_len, int strong_len,
                      vx_stats_t *stats) {
    vx_job_t *job =
        vx_sig_begin(static_cast<size_t>(new_block_len), static_cast<size_t>(strong_len));
    return vx_whole_job(job, old_file, sig_file, stats);
}

vx_result vx_loadsig_file(FILE *sig_file, vx_signature_t **sumset, vx_stats_t *stats) {
    vx_job_t *job = vx_loadsig_begin(sumset);
    return vx_whole_job(job, sig_file, nullptr, stats);
}

static vx_result vx_delta_run(vx_job_t *job, FILE *new_file, FILE *delta_file,
                              vx_stats_t *stats) {
    if (job == nullptr) {
        // vx_delta_begin has said why; no job ran, so there is nothing to count.
        if (stats)
            vx_bzero(stats, sizeof *stats);
        return VX_PARAM_ERROR;
    }
    // A delta of new data is as long as its input: its output is gathered
    // for writes of hundreds of KiB, as a patch's is, for 256 KiB more
    // memory.  What the job writes does not depend on it.
    return vx_whole_job(job, new_file, delta_file, stats, 0, VX_WRITE_BEHIND);
}

vx_result vx_delta_file(vx_signature_t *sig, FILE *new_file, FILE *delta_file,
                        vx_stats_t *stats) {
    return vx_delta_run(vx_delta_begin(sig), new_file, delta_file, stats);
}

vx_result vx_delta_file_checked(vx_signature_t *sig, FILE *new_file, FILE *delta_file,
                                vx_stats_t *stats) {
    return vx_delta_run(vx_delta_begin_checked(sig), new_file, delta_file, stats);
}

// A patch moves about as many bytes out as a file copy: its basis is read
// ahead and its output gathered for writes of hundreds of KiB, for 512 KiB
// more memory.  (A signature is a small part of what it reads; it keeps to
// the buffer sizes asked for.)  The basis is read
// through a record of this run's own: a library caller's vx_file_copy_cb
// on the same stream never sees what it held.  The delta is read to its
// end, or to its checksum record, which is checked.
static vx_result vx_patch_run(FILE *basis_file, FILE *delta_file, FILE *new_file,
                              vx_stats_t *stats, int sparse, int *checked) {
    vx_basis_t *basis = vx_basis_new(basis_file, 0);
    vx_job_t *job = vx_patch_begin_checked(vx_basis_copy_cb, basis);
    vx_result result =
        vx_whole_job(job, delta_file, new_file, stats, sparse, VX_WRITE_BEHIND, checked);
    vx_basis_free(basis);
    return result;
}

vx_result vx_patch_file(FILE *basis_file, FILE *delta_file, FILE *new_file, vx_stats_t *stats) {
    return vx_patch_run(basis_file, delta_file, new_file, stats, 0, nullptr);
}

vx_result vx_patch_file_checked(FILE *basis_file, FILE *delta_file, FILE *new_file,
                                vx_stats_t *stats, int *checked) {
    return vx_patch_run(basis_file, delta_file, new_file, stats, 0, checked);
}

vx_result vx_patch_file_sparse(FILE *basis_file, FILE *delta_file, FILE *new_file,
                               vx_stats_t *stats) {
    return vx_patch_run(basis_file, delta_file, new_file, stats, 1, nullptr);
}
