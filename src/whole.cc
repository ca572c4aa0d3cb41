// Whole-file operations: each runs one job from one stdio stream to another,
// reading vx_inbuflen bytes at a time and giving the job vx_outbuflen bytes
// of output space per step.  The streams stay the caller's; the job and
// both buffers live only for the call.
#include "libvexa.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "buf.h"
#include "command.h"
#include "job.h"
#include "range.h"
#include "sumset.h"
#include "trace.h"
#include "verify.h"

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
    // A regular file's length from the stream's position on sizes the
    // record arrays once (a pipe's is not known, and they grow).
    struct stat st;
    if (sig_file != nullptr && fstat(fileno(sig_file), &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ftello(sig_file);
        if (at >= 0 && st.st_size > at)
            vx_loadsig_expect(job, static_cast<vx_long_t>(st.st_size - at));
    }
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

// ---- By ranges ----
//
// A signature or a delta of a regular file cut into ranges of range_len
// bytes, each a range job (libvexa.h) run by one task of the caller's; the
// checksum record's hash, which cannot be split, is one more task that
// hashes the whole file in order (task 0, so that a pool that starts tasks
// in order starts it first and it overlaps the ranges), fed by
// VX_RANGE_HASH_READERS reader tasks (1 on) that read the file ahead of it
// into a ring of pieces.  A range's output is gathered in memory and
// written as soon as every range before it has been.
//
// A delta's range keeps its commands alone, without the LITERAL data
// (vx_range_strip, after every step of its job): each LITERAL's place in
// the new file is the range's start plus the lengths of the commands
// before it, so the join, which writes the ranges in order under the lock,
// reads the data back from the file then, into one fixed buffer that it
// writes from (vx_ranges_put_data), and so do the seams (vx_ranges_redo).
// So a running range holds its job, its input buffer, one output buffer
// and its commands; a range done waits with its commands alone (at most
// two a block of the signature, a LITERAL's head and a COPY's, and most
// often far fewer), and the join holds the gather buffer and one seam;
// whatever the new file holds, literal or not.  Each thread adds about a
// scoop to what one job takes (bench/README.md).
//
// The new file is read twice where it is literal: by the range job, which
// finds the LITERALs, and by the join, which writes their data.  A file
// cut short in between fails the run (VX_IO_ERROR, "the input ended at
// ...") when the join reads: never a delta with bytes missing.  A file
// changed in place in between (not shortened) gives a delta that is well
// formed and says so: each COPY describes the bytes as its range job read
// them, each LITERAL's data as the join read them back, so unchecked, the
// patch makes that mixture of the file's states (as a one-job delta of a
// file written while it is read makes a mixture of its own).  Checked, the
// record holds the bytes as the hash task read them: the patch's check
// then fails wherever the hash read other bytes than the ones the delta
// gives, and passes only where they agree, making exactly what the hash
// read.  (tests/range_test.cc, RangeRereadTest.)
//
// Shared by the tasks.  Fixed at creation: everything up to `parts`.
// Under `lock`: parts[].done, next_part, result, the join's state (carry,
// seam, held COPY, gather, out_pos) and writes to out_file.
// Under `ring_lock`: the ring's counters (vx_range_ring), apart so that the
// hash never waits behind a range's output being written.  Owned by the
// task running range k: parts[k] until it is marked done; by the task that
// claimed ring piece p: its slot, until the piece is marked ready (a
// reader's) or hashed (the hash task's).

// The hash's pieces, and the ring that holds the pieces read ahead of the
// hash: VX_RANGE_HASH_SLOTS pieces at most, whatever the file's length and
// the threads.  Copying a piece out of the page cache costs about twice
// what hashing it does, so the hash keeps pace only when the copies are
// made side by side, by the readers, while it hashes the pieces before.
// The file is read rather than mapped: a file cut short under a mapping
// ends the process.
// Pieces and slots: range.h.
static const size_t VX_RANGE_HASH_STEP = 64 * 1024;
static const int VX_RANGE_HASH_READERS = 3;

// Ranges a task may start ahead of the first unwritten one, per range
// task running: up to about this many outputs per thread wait in memory
// (a delta's, its commands alone).
static const int VX_RANGES_AHEAD = 2;

// The longest LITERAL held back for the next seam is the longer of this and
// the range length; a longer one goes out as it is.  A range's literals are
// at most vx_outbuflen bytes long (16000 by default, below this), but with
// a larger vx_outbuflen a run of all-literal ranges would otherwise carry
// one LITERAL that grows by a range at each seam and is delta'd again at
// each: time growing as the square of the input.  So every seam works on
// (and holds in memory) at most this plus one range's bytes.
static const vx_long_t VX_RANGE_CARRY_MIN = 64 * 1024;

// The hash's pieces [0, pieces), claimed in order by whichever task reads
// one, and hashed in order by the hash task.  Piece p lives in slot
// p % VX_RANGE_HASH_SLOTS.
//
// The wait rule, which holds for any order and number of threads:
//   - a task waits only for work that a running task has claimed, and a
//     task that has claimed a piece reads it without waiting;
//   - the hash task, at piece p: when p is not yet claimed it claims it
//     and reads it itself.  When a reader claimed it (and so is reading
//     it), the hash task reads ahead as a reader would while it may, and
//     waits for p only when it may not;
//   - a reader claims piece p only while its slot is free (p < hashed +
//     SLOTS).  When the ring is full it waits for the hash task to free a
//     slot only while the hash task is running; otherwise (not started,
//     or ended) it gives up and leaves the rest to the hash task.
// So every wait is on a running task that will finish without waiting
// (a reader with a claim) or that waits only on such a task (the hash):
// a pool of one thread, tasks in either order, or fewer threads than
// tasks all end.  The ranges never wait on the hash or its readers, nor
// they on the ranges.
struct vx_range_ring {
    char *buf;                          // owned: min(SLOTS pieces, the file) bytes
    vx_long_t pieces;                   // VX_RANGE_HASH_PIECE bytes each, the last shorter
    vx_long_t claimed;                  // pieces [0, claimed) claimed by some task
    vx_long_t hashed;                   // pieces [0, hashed) added to the hash
    vx_long_t ready[VX_RANGE_HASH_SLOTS];   // the piece a reader has read into each
                                            // slot (-1: none yet)
    vx_result read_result[VX_RANGE_HASH_SLOTS];   // how that read went
    bool hash_running;                  // the hash task is between its start and end
    bool hash_over;                     // the hash task has ended: readers stop
    int readers_run;                    // reader tasks that have run
};

struct vx_range_part {
    vx_range_buf_t out;                 // the range's output, until written
    size_t lead_end, trail_start;       // delta: its literal ends (vx_range_literal_ends)
    bool started, done;
    vx_stats_t stats;
};

struct vx_ranges {
    vx_signature_t *sig;                // borrowed; null for a signature
    int block_len, strong_len;          // signature
    int in_fd;                          // borrowed: the input stream's descriptor
    FILE *out_file;                     // borrowed
    int out_fd;                         // its descriptor (-1: none), which a delta's
                                        // join writes (vx_ranges_drain)
    vx_long_t in_len, range_len;
    int n_parts;
    int hash_tasks;                     // checked: 1 + VX_RANGE_HASH_READERS, the hash
                                        // (task 0) and its readers; else 0
    vx_verify_t *verify;                // owned; written by task 0 alone
    bool hashed;                        // task 0 has run (under the lock)
    vx_range_ring ring;                 // checked: the pieces read for the hash
    vx_range_part *parts;               // owned, n_parts entries
    int next_part;                      // the first range not yet written
    vx_long_t out_pos;                  // delta: its offset (0 when it has none)
    vx_range_buf_t gather;              // delta: output on its way, VX_WRITE_BEHIND bytes
    vx_long_t carry_at, carry_len;      // delta: the new file's bytes of the last LITERAL
                                        // so far (carry_len 0: none), held back for the
                                        // next seam; they end where the next range starts
    vx_range_buf_t seam;                // delta: the bytes of the last seam, read from
    vx_long_t seam_at;                  // the new file here
    vx_range_buf_t seam_out;            // delta: their commands, heads alone
    vx_long_t copy_pos, copy_len;       // delta: the last COPY so far, not yet written
                                        // (copy_len 0: none): the next may continue it
    vx_stats_t seam_stats;              // delta: the seams' and joined COPYs' commands
                                        // less those they replace (may be negative)
    vx_result result;                   // the first failure, else VX_DONE
    int running;                        // range tasks started and not done
    std::atomic<vx_long_t> written_in;  // input bytes of the ranges written so far, read
                                        // without the lock (vx_ranges_done)
    std::mutex lock;
    std::condition_variable written;    // next_part moved
    std::mutex ring_lock;
    std::condition_variable ring_moved; // a piece was read or hashed, or the hash
                                        // task ended
};

// Reads exactly len bytes at offset `at`, or says why not.
static vx_result vx_range_pread(int fd, char *buf, size_t len, vx_long_t at) {
    while (len > 0) {
        ssize_t got = pread(fd, buf, len, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            vx_log0(VX_LOG_ERR, "vx_ranges_run", "error reading input at %lld: %s",
                    static_cast<long long>(at), strerror(errno));
            return VX_IO_ERROR;
        }
        if (got == 0) {
            vx_log0(VX_LOG_ERR, "vx_ranges_run",
                    "the input ended at %lld, shorter than when the run began",
                    static_cast<long long>(at));
            return VX_IO_ERROR;
        }
        buf += got;
        len -= static_cast<size_t>(got);
        at += got;
    }
    return VX_DONE;
}

static vx_ranges_t *vx_ranges_fail(vx_ranges_t *r, vx_result why, vx_result *result) {
    if (result)
        *result = why;
    if (r != nullptr) {
        free(r->parts);
        vx_range_buf_free(&r->gather);
        vx_range_buf_free(&r->seam);
        vx_range_buf_free(&r->seam_out);
        vx_verify_free(r->verify);
        free(r->ring.buf);
        r->~vx_ranges();
        free(r);
    }
    return nullptr;
}

// The record for `in_file` cut at range_len (> 0), with the output's head
// written; null on failure, with *result set.
static vx_ranges_t *vx_ranges_open(FILE *in_file, FILE *out_file, vx_long_t range_len,
                                   const void *head, size_t head_len, vx_result *result) {
    struct stat st;
    if (in_file == nullptr || out_file == nullptr || fstat(fileno(in_file), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        vx_log0(VX_LOG_ERR, "vx_ranges_new", "a run by ranges needs a regular input file");
        return vx_ranges_fail(nullptr, VX_PARAM_ERROR, result);
    }
    const vx_long_t n = st.st_size == 0 ? 0 : (st.st_size - 1) / range_len + 1;
    if (n > INT_MAX / 2) {
        vx_log0(VX_LOG_ERR, "vx_ranges_new", "%lld ranges of %lld bytes are too many",
                static_cast<long long>(n), static_cast<long long>(range_len));
        return vx_ranges_fail(nullptr, VX_PARAM_ERROR, result);
    }
    void *mem = calloc(1, sizeof(vx_ranges_t));
    if (mem == nullptr)
        return vx_ranges_fail(nullptr, VX_MEM_ERROR, result);
    vx_ranges_t *r = new (mem) vx_ranges_t();
    r->in_fd = fileno(in_file);
    r->out_file = out_file;
    r->out_fd = fileno(out_file);
    r->in_len = st.st_size;
    r->range_len = range_len;
    r->n_parts = static_cast<int>(n);
    r->result = VX_DONE;
    if (n > 0) {
        r->parts = static_cast<vx_range_part *>(calloc(static_cast<size_t>(n), sizeof *r->parts));
        if (r->parts == nullptr) {
            vx_log0(VX_LOG_ERR, "vx_ranges_new", "out of memory for %lld ranges",
                    static_cast<long long>(n));
            return vx_ranges_fail(r, VX_MEM_ERROR, result);
        }
    }
    if (fwrite(head, 1, head_len, out_file) != head_len) {
        vx_log0(VX_LOG_ERR, "vx_ranges_new", "error writing output: %s", strerror(errno));
        return vx_ranges_fail(r, VX_IO_ERROR, result);
    }
    if (result)
        *result = VX_DONE;
    return r;
}

vx_ranges_t *vx_sig_ranges_new(FILE *old_file, FILE *sig_file, int block_len, int strong_len,
                               vx_long_t range_len, vx_result *result) {
    if (block_len < 1 || strong_len < 1 || strong_len > VX_MD4_LENGTH || range_len < 0) {
        vx_log0(VX_LOG_ERR, "vx_ranges_new",
                "block length %d, strong sum length %d or range length %lld out of range",
                block_len, strong_len, static_cast<long long>(range_len));
        return vx_ranges_fail(nullptr, VX_PARAM_ERROR, result);
    }
    if (range_len == 0)
        range_len = VX_RANGE_LEN;
    // Ranges start on block boundaries: a record is its block's alone.
    range_len = (range_len + block_len - 1) / block_len * block_len;
    unsigned char head[VX_SIG_HEADER_LEN];
    vx_sig_header(head, static_cast<size_t>(block_len), static_cast<size_t>(strong_len));
    vx_ranges_t *r = vx_ranges_open(old_file, sig_file, range_len, head, sizeof head, result);
    if (r != nullptr) {
        r->block_len = block_len;
        r->strong_len = strong_len;
    }
    return r;
}

vx_ranges_t *vx_delta_ranges_new(vx_signature_t *sig, FILE *new_file, FILE *delta_file,
                                 vx_long_t range_len, int checked, vx_result *result) {
    // The parameters as a range job checks them; it logs what is wrong.
    vx_job_t *probe = sig ? vx_delta_begin_range(sig) : nullptr;
    if (probe == nullptr || range_len < 0) {
        if (sig == nullptr || range_len < 0)
            vx_log0(VX_LOG_ERR, "vx_ranges_new", "no signature, or range length %lld below 0",
                    static_cast<long long>(range_len));
        return vx_ranges_fail(nullptr, VX_PARAM_ERROR, result);
    }
    vx_job_free(probe);
    unsigned char head[VX_DELTA_HEAD_LEN];
    vx_delta_head(head);
    vx_ranges_t *r = vx_ranges_open(new_file, delta_file, range_len ? range_len : VX_RANGE_LEN,
                                    head, sizeof head, result);
    if (r != nullptr) {
        r->sig = sig;
        // The head goes out through stdio; the rest through the descriptor.
        if (fflush(delta_file) != 0) {
            vx_log0(VX_LOG_ERR, "vx_ranges_new", "error writing output: %s", strerror(errno));
            return vx_ranges_fail(r, VX_IO_ERROR, result);
        }
        const off_t at = r->out_fd >= 0 ? lseek(r->out_fd, 0, SEEK_CUR) : -1;
        r->out_pos = at > 0 ? at : 0;
        r->gather.p = static_cast<char *>(malloc(VX_WRITE_BEHIND));
        if (r->gather.p == nullptr) {
            vx_log0(VX_LOG_ERR, "vx_ranges_new", "out of memory for the output's writes");
            return vx_ranges_fail(r, VX_MEM_ERROR, result);
        }
        r->gather.alloc = VX_WRITE_BEHIND;
        if (checked) {
            vx_range_ring *ring = &r->ring;
            const vx_long_t whole =
                static_cast<vx_long_t>(VX_RANGE_HASH_SLOTS) * VX_RANGE_HASH_PIECE;
            const vx_long_t len = r->in_len < whole ? r->in_len : whole;
            ring->buf = len > 0 ? static_cast<char *>(malloc(static_cast<size_t>(len))) : nullptr;
            if (len > 0 && ring->buf == nullptr) {
                vx_log0(VX_LOG_ERR, "vx_ranges_new", "out of memory for the hash's reads");
                return vx_ranges_fail(r, VX_MEM_ERROR, result);
            }
            ring->pieces = (r->in_len + static_cast<vx_long_t>(VX_RANGE_HASH_PIECE) - 1) /
                           static_cast<vx_long_t>(VX_RANGE_HASH_PIECE);
            for (vx_long_t &p : ring->ready)
                p = -1;
            r->hash_tasks = 1 + VX_RANGE_HASH_READERS;
            r->verify = vx_verify_new();
        }
    }
    return r;
}

int vx_ranges_tasks(const vx_ranges_t *r) { return r->hash_tasks + r->n_parts; }

vx_long_t vx_ranges_done(const vx_ranges_t *r) {
    return r->written_in.load(std::memory_order_relaxed);
}

// Where range k ends in the input: a range's length past its start, or the
// input's end.
static vx_long_t vx_range_end(const vx_ranges_t *r, int k) {
    const vx_long_t end = (static_cast<vx_long_t>(k) + 1) * r->range_len;
    return end < r->in_len ? end : r->in_len;
}

// Runs range k's job over its bytes into parts[k].
static vx_result vx_range_job(vx_ranges_t *r, int k) {
    vx_range_part *part = &r->parts[k];
    const vx_long_t from = static_cast<vx_long_t>(k) * r->range_len;
    const vx_long_t end = vx_range_end(r, k);
    vx_job_t *job = r->sig ? vx_delta_begin_range(r->sig)
                           : vx_sig_begin_range(static_cast<size_t>(r->block_len),
                                                static_cast<size_t>(r->strong_len));
    const size_t buf_len = static_cast<size_t>(vx_inbuflen);
    char *buf = job != nullptr && vx_inbuflen > 0 && vx_outbuflen > 0
                    ? static_cast<char *>(malloc(buf_len))
                    : nullptr;
    vx_result result = job == nullptr || vx_inbuflen < 1 || vx_outbuflen < 1 ? VX_PARAM_ERROR
                       : buf == nullptr                                     ? VX_MEM_ERROR
                                                                            : VX_BLOCKED;
    vx_buffers_t b;
    vx_bzero(&b, sizeof b);
    vx_long_t at = from;
    // A delta's output keeps its commands alone: the data of each LITERAL
    // is taken out as soon as the job has written it (vx_range_strip), so
    // that the range holds its commands and one output buffer.
    size_t kept = 0;
    vx_long_t skip = 0;
    while (result == VX_BLOCKED) {
        if (b.avail_in == 0 && !b.eof_in) {
            size_t want = end - at < static_cast<vx_long_t>(buf_len)
                              ? static_cast<size_t>(end - at)
                              : buf_len;
            result = vx_range_pread(r->in_fd, buf, want, at);
            if (result != VX_DONE)
                break;
            at += static_cast<vx_long_t>(want);
            b.next_in = buf;
            b.avail_in = want;
            b.eof_in = at == end;
        }
        result = vx_range_reserve(&part->out, static_cast<size_t>(vx_outbuflen));
        if (result != VX_DONE)
            break;
        b.next_out = part->out.p + part->out.len;
        b.avail_out = part->out.alloc - part->out.len;
        result = vx_job_iter(job, &b);
        part->out.len = static_cast<size_t>(b.next_out - part->out.p);
        if (r->sig != nullptr)
            vx_range_strip(&part->out, &kept, &skip);
    }
    if (result == VX_DONE && r->sig != nullptr)
        vx_range_literal_ends(part->out.p, part->out.len, &part->lead_end, &part->trail_start);
    if (job != nullptr)
        memcpy(&part->stats, vx_job_statistics(job), sizeof part->stats);
    vx_job_free(job);
    free(buf);
    return result;
}

// Piece p of the hash: where it starts, its slot and its length.
static char *vx_range_piece(const vx_ranges_t *r, vx_long_t p, vx_long_t *at, size_t *len) {
    const vx_long_t piece = static_cast<vx_long_t>(VX_RANGE_HASH_PIECE);
    *at = p * piece;
    *len = static_cast<size_t>(r->in_len - *at < piece ? r->in_len - *at : piece);
    return r->ring.buf + (p % VX_RANGE_HASH_SLOTS) * static_cast<vx_long_t>(VX_RANGE_HASH_PIECE);
}

// Whether the next unclaimed piece may be claimed: there is one, and its
// slot is free.  Under ring_lock.
static bool vx_range_can_claim(const vx_range_ring *ring) {
    return ring->claimed < ring->pieces && ring->claimed < ring->hashed + VX_RANGE_HASH_SLOTS;
}

// Claims the next piece, reads it into its slot without the lock and marks
// it ready.  REQUIRES: vx_range_can_claim, `hold` holds ring_lock.
static vx_result vx_range_read_ahead(vx_ranges_t *r, std::unique_lock<std::mutex> &hold) {
    vx_range_ring *ring = &r->ring;
    const vx_long_t p = ring->claimed++;
    vx_long_t at;
    size_t len;
    char *buf = vx_range_piece(r, p, &at, &len);
    hold.unlock();
    const vx_result result = vx_range_pread(r->in_fd, buf, len, at);
    hold.lock();
    const int slot = static_cast<int>(p % VX_RANGE_HASH_SLOTS);
    ring->ready[slot] = p;
    ring->read_result[slot] = result;
    r->ring_moved.notify_all();
    return result;
}

// Task 0 of a checked delta: the whole input, in order, into the hash,
// each piece as a reader read it or, when none has claimed it, read here.
// While the next piece is still being read, the task reads ahead itself
// rather than wait; it waits only when the ring is full or every piece is
// claimed (the wait rule is at vx_range_ring).
static vx_result vx_range_hash(vx_ranges_t *r) {
    vx_range_ring *ring = &r->ring;
    // The pieces read here go through a buffer of their own, which stays
    // in the cache, rather than through their slots.
    char *own_buf = static_cast<char *>(malloc(VX_RANGE_HASH_STEP));
    if (own_buf == nullptr)
        return VX_MEM_ERROR;
    std::unique_lock<std::mutex> hold(r->ring_lock);
    ring->hash_running = true;
    vx_result result = VX_DONE;
    while (ring->hashed < ring->pieces && result == VX_DONE) {
        const vx_long_t p = ring->hashed;
        const int slot = static_cast<int>(p % VX_RANGE_HASH_SLOTS);
        vx_long_t at;
        size_t len;
        char *buf = vx_range_piece(r, p, &at, &len);
        if (ring->claimed == p) {
            // Unclaimed: read and hashed here, a cache's worth at a time.
            ring->claimed++;
            hold.unlock();
            for (size_t done = 0, step; done < len && result == VX_DONE; done += step) {
                step = len - done < VX_RANGE_HASH_STEP ? len - done : VX_RANGE_HASH_STEP;
                result = vx_range_pread(r->in_fd, own_buf, step,
                                        at + static_cast<vx_long_t>(done));
                if (result == VX_DONE)
                    vx_verify_add(r->verify, own_buf, step);
            }
        } else if (ring->ready[slot] == p) {
            result = ring->read_result[slot];
            hold.unlock();
            if (result == VX_DONE)
                vx_verify_add(r->verify, buf, len);
        } else {
            // A running reader has it.  A failed read ahead here is met
            // when the hash reaches its piece.
            if (vx_range_can_claim(ring))
                vx_range_read_ahead(r, hold);
            else
                r->ring_moved.wait(hold);
            continue;
        }
        hold.lock();
        ring->hashed = p + 1;
        r->ring_moved.notify_all();
    }
    ring->hash_running = false;
    ring->hash_over = true;
    r->ring_moved.notify_all();
    hold.unlock();
    free(own_buf);
    return result;
}

// A reader task of a checked delta: claims and reads pieces ahead of the
// hash while their slots are free, waiting for one only while the hash
// task runs (vx_range_ring).  A failed read is the hash's to report when
// it reaches the piece.
static void vx_range_hash_read(vx_ranges_t *r) {
    vx_range_ring *ring = &r->ring;
    std::unique_lock<std::mutex> hold(r->ring_lock);
    while (!ring->hash_over && ring->claimed < ring->pieces) {
        if (vx_range_can_claim(ring)) {
            if (vx_range_read_ahead(r, hold) != VX_DONE)
                break;
        } else if (ring->hash_running) {
            r->ring_moved.wait(hold);
        } else {
            break;
        }
    }
    ring->readers_run++;
}

static vx_result vx_ranges_write(vx_ranges_t *r, const char *p, size_t len) {
    if (len > 0 && fwrite(p, 1, len, r->out_file) != len) {
        vx_log0(VX_LOG_ERR, "vx_ranges_run", "error writing output: %s", strerror(errno));
        return VX_IO_ERROR;
    }
    return VX_DONE;
}

// A delta's output goes to the output's descriptor through `gather`
// (VX_WRITE_BEHIND bytes, fixed): the join's commands, and the literal
// data read back into it, leave in writes that end on multiples of its
// size in the output.  Each write then fills whole pages of the page
// cache, in large folios: on the 1 GiB unrelated pair, a write for each
// LITERAL (16,000 bytes at offsets that are no multiple of a page, as
// copy_file_range from the new file would make) took the run twice as
// long, and the same writes through stdio, which cuts each at its own
// buffer's end, a sixth longer at 15 threads.  stdio's buffer is drained
// before the first and its position set again after the last
// (vx_delta_ranges_new, vx_ranges_end).  A stream without a descriptor
// (fmemopen, fopencookie) is written through stdio.
static vx_result vx_ranges_drain(vx_ranges_t *r) {
    vx_range_buf_t *g = &r->gather;
    if (r->out_fd < 0) {
        const vx_result result = vx_ranges_write(r, g->p, g->len);
        g->len = 0;
        return result;
    }
    for (size_t done = 0; done < g->len;) {
        const ssize_t put = write(r->out_fd, g->p + done, g->len - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            vx_log0(VX_LOG_ERR, "vx_ranges_run", "error writing output: %s",
                    put < 0 ? strerror(errno) : "no bytes written");
            return VX_IO_ERROR;
        }
        done += static_cast<size_t>(put);
        r->out_pos += put;
    }
    g->len = 0;
    return VX_DONE;
}

// Room left in `gather` before it must be written.
static size_t vx_ranges_room(const vx_ranges_t *r) {
    const size_t whole = r->gather.alloc;
    return whole - static_cast<size_t>(r->out_pos % static_cast<vx_long_t>(whole)) -
           r->gather.len;
}

static vx_result vx_ranges_put(vx_ranges_t *r, const char *p, size_t len) {
    vx_result result = VX_DONE;
    while (result == VX_DONE && len > 0) {
        if (vx_ranges_room(r) == 0)
            result = vx_ranges_drain(r);
        const size_t room = vx_ranges_room(r);
        const size_t n = len < room ? len : room;
        if (result == VX_DONE) {
            memcpy(r->gather.p + r->gather.len, p, n);
            r->gather.len += n;
        }
        p += n;
        len -= n;
    }
    return result;
}

// Writes the new file's bytes [at, at + len): from the seam read last when
// they lie in it, else read from the file as it is now, straight into
// `gather`.
static vx_result vx_ranges_put_data(vx_ranges_t *r, vx_long_t at, vx_long_t len) {
    if (at >= r->seam_at && at + len <= r->seam_at + static_cast<vx_long_t>(r->seam.len))
        return vx_ranges_put(r, r->seam.p + (at - r->seam_at), static_cast<size_t>(len));
    vx_result result = VX_DONE;
    while (result == VX_DONE && len > 0) {
        if (vx_ranges_room(r) == 0)
            result = vx_ranges_drain(r);
        const size_t room = vx_ranges_room(r);
        const size_t n = len < static_cast<vx_long_t>(room) ? static_cast<size_t>(len) : room;
        if (result == VX_DONE)
            result = vx_range_pread(r->in_fd, r->gather.p + r->gather.len, n, at);
        if (result == VX_DONE)
            r->gather.len += n;
        at += static_cast<vx_long_t>(n);
        len -= static_cast<vx_long_t>(n);
    }
    return result;
}

// Writes the held COPY, if any.
static vx_result vx_ranges_flush_copy(vx_ranges_t *r) {
    if (r->copy_len == 0)
        return VX_DONE;
    unsigned char cmd[VX_COPY_CMD_MAX];
    const size_t n = vx_copy_cmd_bytes(cmd, r->copy_pos, r->copy_len);
    r->seam_stats.copy_cmds++;
    r->seam_stats.copy_cmdbytes += static_cast<vx_long_t>(n);
    r->copy_len = 0;
    return vx_ranges_put(r, reinterpret_cast<const char *>(cmd), n);
}

// Writes `len` bytes of commands (heads alone) at p, which describe the new
// file from `pos` on: each LITERAL with its data, read back from the file,
// and each COPY held until the next command shows whether it continues it
// in the basis.  Invariant: while a COPY is held, every command before it
// has been written.
static vx_result vx_ranges_emit(vx_ranges_t *r, const char *p, size_t len, vx_long_t pos) {
    vx_result result = VX_DONE;
    for (size_t at = 0; at < len && result == VX_DONE;) {
        bool literal;
        vx_long_t where, n_len;
        const size_t n = vx_range_head(p + at, len - at, &literal, &where, &n_len);
        vx_assert(n > 0);
        if (!literal) {
            r->seam_stats.copy_cmds--;
            r->seam_stats.copy_cmdbytes -= static_cast<vx_long_t>(n);
            if (r->copy_len != 0 && r->copy_pos + r->copy_len == where) {
                r->copy_len += n_len;
            } else {
                result = vx_ranges_flush_copy(r);
                r->copy_pos = where;
                r->copy_len = n_len;
            }
        } else {
            result = vx_ranges_flush_copy(r);
            if (result == VX_DONE)
                result = vx_ranges_put(r, p + at, n);
            if (result == VX_DONE)
                result = vx_ranges_put_data(r, pos, n_len);
        }
        pos += n_len;
        at += n;
    }
    return result;
}

// Takes a LITERAL (a head of head_len bytes and data_len bytes of data)
// out of the counters.
static void vx_ranges_unliteral(vx_ranges_t *r, size_t head_len, vx_long_t data_len) {
    r->seam_stats.lit_cmds--;
    r->seam_stats.lit_bytes -= data_len;
    r->seam_stats.lit_cmdbytes -= static_cast<vx_long_t>(head_len);
}

// Writes `len` bytes of commands at p, which describe the new file's
// [pos, end), but the LITERAL that ends them (from trail_start on), which
// becomes the carry; a LITERAL longer than the carry may be
// (VX_RANGE_CARRY_MIN, or the range length) goes out with them.
static vx_result vx_ranges_write_held(vx_ranges_t *r, const char *p, size_t len,
                                      size_t trail_start, vx_long_t pos, vx_long_t end) {
    r->carry_len = 0;
    if (trail_start == len)
        return vx_ranges_emit(r, p, len, pos);
    bool literal;
    vx_long_t where, data_len;
    const size_t head_len = vx_range_head(p + trail_start, len - trail_start, &literal, &where,
                                          &data_len);
    const vx_long_t cap = r->range_len > VX_RANGE_CARRY_MIN ? r->range_len : VX_RANGE_CARRY_MIN;
    if (data_len > cap)
        return vx_ranges_emit(r, p, len, pos);
    vx_result result = vx_ranges_emit(r, p, trail_start, pos);
    if (result == VX_DONE) {
        vx_ranges_unliteral(r, head_len, data_len);
        r->carry_at = end - data_len;
        r->carry_len = data_len;
    }
    return result;
}

// Reads the new file's [at, at + len) into `seam` and delta's it again, as
// a range job would, into seam_out.
static vx_result vx_ranges_redo(vx_ranges_t *r, vx_long_t at, vx_long_t len) {
    r->seam.len = 0;
    r->seam_out.len = 0;
    r->seam_at = at;
    if (len == 0)
        return VX_DONE;
    vx_result result = vx_range_reserve(&r->seam, static_cast<size_t>(len));
    if (result == VX_DONE)
        result = vx_range_pread(r->in_fd, r->seam.p, static_cast<size_t>(len), at);
    if (result != VX_DONE)
        return result;
    r->seam.len = static_cast<size_t>(len);
    return vx_range_delta_bytes(r->sig, r->seam.p, r->seam.len, &r->seam_out, &r->seam_stats);
}

// Joins range k's commands (p) to those written before it: the carry and
// p's first LITERAL, which follow each other in the new file, make the
// seam, delta'd again; p's last LITERAL is held back for the next seam.
// Under the lock, in range order.
static vx_result vx_ranges_join(vx_ranges_t *r, int k, const vx_range_part *p) {
    const vx_long_t from = static_cast<vx_long_t>(k) * r->range_len;
    const vx_long_t end = vx_range_end(r, k);
    vx_long_t lead_len = 0;
    if (p->lead_end > 0) {
        bool literal;
        vx_long_t where;
        vx_range_head(p->out.p, p->out.len, &literal, &where, &lead_len);
        vx_ranges_unliteral(r, p->lead_end, lead_len);
    }
    vx_assert(r->carry_len == 0 || r->carry_at + r->carry_len == from);
    const vx_long_t seam_at = from - r->carry_len;
    const vx_long_t seam_end = from + lead_len;
    vx_result result = vx_ranges_redo(r, seam_at, seam_end - seam_at);
    if (result != VX_DONE)
        return result;
    const char *seam = r->seam_out.p;
    const size_t seam_len = r->seam_out.len;
    if (p->lead_end < p->out.len) {
        // p has commands past its first LITERAL: the seam goes out whole,
        // then p up to its last LITERAL.
        result = vx_ranges_emit(r, seam, seam_len, seam_at);
        if (result == VX_DONE)
            result = vx_ranges_write_held(r, p->out.p + p->lead_end, p->out.len - p->lead_end,
                                          p->trail_start - p->lead_end, seam_end, end);
        return result;
    }
    // p was one LITERAL, now inside the seam: the seam's last LITERAL is
    // held back instead.
    size_t lead_end, trail_start;
    vx_range_literal_ends(seam, seam_len, &lead_end, &trail_start);
    return vx_ranges_write_held(r, seam, seam_len, trail_start, seam_at, seam_end);
}

void vx_ranges_run(vx_ranges_t *r, int task) {
    if (task < 0 || task >= vx_ranges_tasks(r)) {
        vx_log0(VX_LOG_ERR, __func__, "no task %d of %d", task, vx_ranges_tasks(r));
        std::lock_guard<std::mutex> hold(r->lock);
        if (r->result == VX_DONE)
            r->result = VX_PARAM_ERROR;
        return;
    }
    if (task > 0 && task < r->hash_tasks) {
        vx_range_hash_read(r);
        return;
    }
    const int k = task - r->hash_tasks;
    if (k >= 0) {
        // Outputs wait in memory for the ranges before them: a range far
        // ahead of the first unwritten one waits for it to be written, so
        // that a slow output cannot make them pile up.  Only while that
        // range is running, which it does without waiting: a pool that
        // takes tasks out of order, or has fewer threads than ranges
        // ahead, never waits for a range no thread runs.
        std::unique_lock<std::mutex> hold(r->lock);
        r->written.wait(hold, [r, k] {
            return k < r->next_part + VX_RANGES_AHEAD * (r->running + 1) ||
                   !r->parts[r->next_part].started;
        });
        r->parts[k].started = true;
        r->running++;
    }
    vx_result result = k < 0 ? vx_range_hash(r) : vx_range_job(r, k);

    std::lock_guard<std::mutex> hold(r->lock);
    if (result != VX_DONE && r->result == VX_DONE)
        r->result = result;
    if (k < 0) {
        r->hashed = true;
        return;
    }
    r->parts[k].done = true;
    // Write every range that is now next in line; after a failure, none.
    while (r->next_part < r->n_parts && r->parts[r->next_part].done) {
        vx_range_part *p = &r->parts[r->next_part];
        if (r->result == VX_DONE)
            r->result = r->sig ? vx_ranges_join(r, r->next_part, p)
                               : vx_ranges_write(r, p->out.p, p->out.len);
        vx_range_buf_free(&p->out);
        r->written_in.store(vx_range_end(r, r->next_part), std::memory_order_relaxed);
        r->next_part++;
    }
    r->running--;
    r->written.notify_all();
}

// The sum of the ranges' and the seams' counters, as one job over the
// whole input.
static void vx_ranges_sum(const vx_ranges_t *r, vx_stats_t *stats) {
    vx_bzero(stats, sizeof *stats);
    stats->op = r->sig ? "delta" : "signature";
    stats->block_len = static_cast<size_t>(r->sig ? r->sig->block_len : r->block_len);
    for (int k = -1; k < r->n_parts; k++) {
        const vx_stats_t *s = k < 0 ? &r->seam_stats : &r->parts[k].stats;
        vx_range_add_commands(stats, s);
        stats->sig_cmds += s->sig_cmds;
        stats->sig_bytes += s->sig_bytes;
        stats->sig_blocks += s->sig_blocks;
        stats->in_bytes += s->in_bytes;
        stats->out_bytes += s->out_bytes;
    }
}

vx_result vx_ranges_end(vx_ranges_t *r, vx_stats_t *stats) {
    if (r == nullptr)
        return VX_PARAM_ERROR;
    vx_result result = r->result;
    const bool hash_ran =
        r->hash_tasks == 0 || (r->hashed && r->ring.readers_run == r->hash_tasks - 1);
    if (result == VX_DONE && (r->next_part != r->n_parts || !hash_ran)) {
        vx_log0(VX_LOG_ERR, __func__, "ended with tasks that did not run");
        result = VX_PARAM_ERROR;
    }
    if (result == VX_DONE && r->carry_len > 0) {
        // The last LITERAL, with no seam after it: as a range job makes it.
        result = vx_ranges_redo(r, r->carry_at, r->carry_len);
        if (result == VX_DONE)
            result = vx_ranges_emit(r, r->seam_out.p, r->seam_out.len, r->carry_at);
    }
    if (result == VX_DONE && r->sig != nullptr)
        result = vx_ranges_flush_copy(r);
    if (result == VX_DONE && r->sig != nullptr) {
        unsigned char tail[VX_DELTA_TAIL_MAX];
        size_t len = vx_delta_tail(tail, r->verify);
        result = vx_ranges_put(r, reinterpret_cast<const char *>(tail), len);
        if (result == VX_DONE)
            result = vx_ranges_drain(r);
    }
    if (result == VX_DONE && fflush(r->out_file) != 0) {
        vx_log0(VX_LOG_ERR, __func__, "error draining buf to file: %s", strerror(errno));
        result = VX_IO_ERROR;
    }
    // The join wrote the descriptor behind stdio's back: a seekable stream
    // is set to where the output ends before the caller uses it again, as
    // a stream whose descriptor moved must be.
    if (r->sig != nullptr && r->out_fd >= 0) {
        const off_t at = lseek(r->out_fd, 0, SEEK_CUR);
        if (at >= 0 && fseeko(r->out_file, at, SEEK_SET) != 0 && result == VX_DONE) {
            vx_log0(VX_LOG_ERR, __func__, "cannot set the output's position: %s",
                    strerror(errno));
            result = VX_IO_ERROR;
        }
    }
    if (stats)
        vx_ranges_sum(r, stats);
    for (int k = 0; k < r->n_parts; k++)
        vx_range_buf_free(&r->parts[k].out);
    vx_ranges_fail(r, result, nullptr);
    return result;
}
