// The job record shared by all four jobs, and the operations state
// functions use to read input (scoop), queue output (tube) and move
// big-endian integers (netint).
//
// A job borrows the caller's buffers for one vx_job_iter call (`stream`),
// and owns only its scoop storage.  A state function runs only with an idle
// tube, does one bounded piece of work (at most 20 queued bytes), and
// returns VX_RUNNING, VX_BLOCKED (same state runs again later), VX_DONE or
// an error.
#ifndef VX_JOB_H
#define VX_JOB_H

#include <stddef.h>

#include "libvexa.h"
#include "rollsum.h"
#include "trace.h"

// Marks a live job record; cleared when the job is freed.
#define VX_JOB_TAG 0x13154f1
static const int vx_job_tag = VX_JOB_TAG;

// Capacity of the tube's small-write queue: the longest item a state
// queues is a signature record, 4 + VX_MD4_LENGTH bytes.
#define VX_TUBE_SIZE 20

// Most signature blocks hashed side by side in one batch (mksum.cc): what
// the widest MD4 kernel takes at once.
#define VX_SIG_BATCH 64

struct vx_prototab_ent;
struct vx_scan;
struct vx_verify;

typedef vx_result (*vx_statefn_t)(vx_job_t *job);

// What each job keeps between its states, in the record of its own inside
// the job: the job's begin function picks the member, and only that job's
// module reads or writes it.
//
// signature (mksum.cc): the MD4 digests and weak sums of the next whole
// blocks of the input, taken a batch at a time; entries sig_md4_next up to
// sig_md4_count are the blocks still to be read and emitted.
struct vx_sig_job {
    unsigned char sig_md4[VX_SIG_BATCH][VX_MD4_LENGTH];
    vx_weak_sum_t sig_weak[VX_SIG_BATCH];
    int sig_md4_next;
    int sig_md4_count;
};

// loadsig (readsums.cc).
struct vx_loadsig_job {
    vx_weak_sum_t weak_sig;             // weak sum of the record being read
    vx_long_t expect_bytes;             // the signature's length when known
                                        // (vx_loadsig_expect), else 0
};

// delta (delta.cc): the window and what is pending; the search itself is
// the scan's (scan.h), whose record only scan.cc reads or writes.
struct vx_delta_job {
    Rollsum weak_sum;                   // the window's rolling sum
    size_t scoop_pos;                   // scan offset from scoop_next
    vx_long_t basis_pos;                // the pending COPY
    vx_long_t basis_len;
    struct vx_scan *scan;               // owned
    int range;                          // one range of the new file (vx_delta_begin_range):
                                        // its output goes without the magic and END
};

// patch (patch.cc).
struct vx_patch_job {
    unsigned char op;                   // current command byte
    vx_long_t param1;                   // command parameters
    vx_long_t param2;
    const struct vx_prototab_ent *cmd;  // table entry of `op`
    vx_long_t basis_pos;                // copy in progress
    vx_long_t basis_len;
    vx_copy_cb *copy_cb;                // reads the basis
    void *copy_arg;                     // borrowed: the callback's argument
    int checked;                        // a checksum record was found and matched
};

struct vx_job {
    int dogtag;                         // vx_job_tag while alive
    const char *job_name;               // "signature", "loadsig", "delta", "patch"
    vx_buffers_t *stream;               // the caller's buffers, borrowed for one vx_job_iter call
    vx_statefn_t statefn;               // current state
    vx_result final_result;             // result the job completed with
    int block_len;
    int strong_sum_len;
    vx_signature_t *signature;          // borrowed: filled (loadsig) or searched (delta)
    vx_stats_t stats;

    // Scoop (owned).  Invariants:
    //   scoop_buf <= scoop_next, scoop_next + scoop_avail <= scoop_buf + scoop_alloc;
    //   scoop bytes come before the input buffer's in stream order, and while
    //   the scoop holds any, reads are served from it alone.
    char *scoop_buf;
    char *scoop_next;
    size_t scoop_alloc;
    size_t scoop_avail;
    vx_long_t scoop_moved;              // bytes moved inside the scoop or to a larger block

    // Tube.  Invariants: 0 <= write_len <= VX_TUBE_SIZE, copy_len >= 0;
    // writes are queued only while no copy is pending, and queued writes
    // drain before any passed-through byte.
    char write_buf[VX_TUBE_SIZE];
    int write_len;
    vx_long_t copy_len;                 // input bytes still to pass through unchanged

    // Checked deltas (verify.cc): the hash of the delta's input or of the
    // patch's output, owned; null for a job that writes or checks no
    // checksum record.  The engine adds each output byte while
    // `verify_output` (patch); the delta adds its input as it takes it.
    struct vx_verify *verify;
    int verify_output;

    // Frees what the job's own record owns, on vx_job_free; null when it
    // owns nothing.  Set by the begin function.
    void (*release)(vx_job_t *job);

    union {
        struct vx_sig_job sig;
        struct vx_loadsig_job loadsig;
        struct vx_delta_job delta;
        struct vx_patch_job patch;
    };
};

// ---- Engine (job.cc) ----

// A zero-filled job named `job_name` whose first state is `statefn`, with
// its tag set and its statistics named; never null (vx_alloc_struct0 ends
// the process when memory runs out).  The begin function sets the rest.
vx_job_t *vx_job_new(const char *job_name, vx_statefn_t statefn);
// Asserts that job is a live job record (its tag); a freed or foreign
// record is a programming error, never input.
void vx_job_check(const vx_job_t *job);
// REQUIRES: inside a vx_job_iter call.  The eof_in of its buffers.
int vx_job_input_is_ending(const vx_job_t *job);
// The result of a read that got less than a whole item, as a state returns
// it: VX_BLOCKED once the input has ended can never complete (the input
// stopped inside the item) and is VX_INPUT_ENDED; any other result stands.
vx_result vx_job_short_read(const vx_job_t *job, vx_result result);
// The sentinel state a completed job is left in; never called.
vx_result vx_job_s_complete(vx_job_t *job);
// Completes the job once: installs the sentinel, keeps `result` as its
// final result and logs it ("%s job failed: %s" for an error).  Returns an
// error as it is; VX_DONE while the tube is idle, else VX_BLOCKED (the
// queued output still has to drain).
vx_result vx_job_complete(vx_job_t *job, vx_result result);

// ---- loadsig (readsums.cc) ----

// Tells a loadsig job, before it has read the header, that the signature
// holds `bytes` bytes from where it starts (a regular file's size): the
// records' arrays are then made their whole size at once instead of
// doubling, which would copy them and fill fresh memory twice over.  Only
// an allocation hint; what loads does not depend on it.
void vx_loadsig_expect(vx_job_t *job, vx_long_t bytes);

// ---- Scoop (scoop.cc) ----
//
// Every function here REQUIRES: inside a vx_job_iter call (job->stream
// set).  A pointer handed back points into the scoop or the caller's input
// buffer, and is dead after the next scoop or tube call of the job.

// Points *ptr at the next `len` input bytes in one piece, without
// consuming them: VX_DONE; VX_BLOCKED with whatever the input buffer had
// gathered into the scoop (the same call later continues), VX_INPUT_ENDED
// when input has ended with nothing held, or VX_MEM_ERROR (logged) when
// the scoop cannot grow.  An item cut short by the end of input stays
// VX_BLOCKED: the caller asks vx_job_input_is_ending.
vx_result vx_scoop_readahead(vx_job_t *job, size_t len, void **ptr);
// Consumes `len` bytes.  REQUIRES: a readahead of at least `len` succeeded
// in this step.
void vx_scoop_advance(vx_job_t *job, size_t len);
// vx_scoop_readahead, then vx_scoop_advance on VX_DONE.
vx_result vx_scoop_read(vx_job_t *job, size_t len, void **ptr);
// Reads everything left in the scoop and the input buffer together, its
// length to *len; results as vx_scoop_read.
vx_result vx_scoop_read_rest(vx_job_t *job, size_t *len, void **ptr);
// Moves input bytes to the end of the scoop until it holds `len` or the
// input buffer is empty; earlier pointers into the scoop are then dead.
// REQUIRES: len > job->scoop_avail.  VX_DONE, or VX_MEM_ERROR (logged)
// when the scoop cannot grow; the scoop is then as it was.  Moves a
// constant number of bytes per byte passed through, whatever `len`.
vx_result vx_scoop_input(vx_job_t *job, size_t len);

// ---- Tube (tube.cc) ----

// Queues `len` bytes to go out before anything queued later.
// REQUIRES: no copy pending, len <= VX_TUBE_SIZE - write_len (else the
// process ends: a broken invariant of the states, never input).
void vx_tube_write(vx_job_t *job, const void *buf, size_t len);
// Schedules the next `len` input bytes (those in the scoop first) to pass
// to the output unchanged.  REQUIRES: no copy pending, 0 <= len.
void vx_tube_copy(vx_job_t *job, int len);
// REQUIRES: inside a vx_job_iter call.  Moves what the output buffer takes
// of the queued bytes, then of the pending copy.  VX_DONE once nothing is
// left, VX_BLOCKED while something is, VX_INPUT_ENDED (logged) when the
// input ends inside the copy.
int vx_tube_catchup(vx_job_t *job);
// Non-zero when nothing is queued and no copy is pending.
int vx_tube_is_idle(const vx_job_t *job);

// ---- Buffers (stream.cc) ----

// Copies min(max_len, avail_in, avail_out) bytes from input to output,
// advancing both; returns how many.  REQUIRES: max_len > 0.
int vx_buffers_copy(vx_buffers_t *buffers, int max_len);

// ---- Big-endian integers (netint.cc) ----

// The low `len` (1..8) bytes of v, most significant first, into p.
// REQUIRES: p has room for len bytes.
void vx_put_be(unsigned char *p, vx_long_t v, int len);
// `len` (1..8) bytes at p, most significant first; 8 bytes with the top
// bit set give a negative value.
vx_long_t vx_get_be(const unsigned char *p, int len);

// The writers queue into the tube.  REQUIRES: no copy pending, and room in
// the tube for the bytes.  VX_DONE, or VX_INTERNAL_ERROR (logged) for a
// `len` outside 1..8 (vx_squirt_netint).
vx_result vx_squirt_byte(vx_job_t *job, int d);
// The low `len` bytes of d; the caller picks a width that holds it.
vx_result vx_squirt_netint(vx_job_t *job, vx_long_t d, int len);
vx_result vx_squirt_n4(vx_job_t *job, int val);
// The readers take a whole integer through the scoop, so one split across
// input buffers still arrives whole.  Results as vx_scoop_read, and
// VX_INTERNAL_ERROR (logged) for a `len` outside 1..8; *v is set only on
// VX_DONE.
vx_result vx_suck_netint(vx_job_t *job, vx_long_t *v, int len);
vx_result vx_suck_byte(vx_job_t *job, unsigned char *v);
// Wire values from 0x80000000 up come out negative.
vx_result vx_suck_n4(vx_job_t *job, int *v);
// Shortest of 1, 2, 4, 8 bytes holding val as unsigned; negative gives 8.
int vx_int_len(vx_long_t val);

#endif
