// scan: the delta's search for basis blocks in the new file, window by
// window, and what bounds its cost (scan.cc).  The delta's states (delta.cc)
// own the window (weak_sum, scoop_pos) and what is pending (a COPY in
// basis_pos/basis_len, or the literal run); these functions move the
// window, decide whether it matches, and tell the states what to emit.
// Their record, job->delta.scan, is changed by scan.cc alone.
//
// Every function here but vx_scan_drop REQUIRES: a delta job with a block
// length above 0 and an indexed signature, its scan record made by
// vx_scan_new, and an idle tube.  "The window" is the weak_sum.count bytes from scoop_next +
// scoop_pos, all in the scoop; "the position" is the window's new-file
// offset, what has gone out plus what is pending.
#ifndef VX_SCAN_H
#define VX_SCAN_H

#include <stddef.h>

#include "job.h"
#include "rollsum.h"

// The work the scan has done, for tests that bound it per byte of the new
// file.
struct vx_scan_work {
    vx_long_t strong_sums_done;  // MD4s the scan and the flush decided a window by
    vx_long_t md4_bytes;         // bytes hashed by MD4, ahead or not, used or not
    vx_long_t index_probes;      // index entries the searches compared
    vx_long_t windows_examined;  // windows the scan looked at one by one
    vx_long_t hash_bytes;        // bytes the rejection memory's content hash covered
    vx_long_t windows_refused;   // full windows the MD4 bound left unchecked
    vx_long_t md4_alone;         // candidates of the literal path hashed by themselves,
                                 // not in a multi-buffer batch
};

// A scan record with nothing seen yet; ends the process when memory runs
// out (vx_alloc_struct0), as the job record does.
struct vx_scan *vx_scan_new(void);
// Frees it; null is allowed.
void vx_scan_free(struct vx_scan *scan);

// Whether the window matches a basis block: non-zero with its basis offset
// in *match_pos, and the window length in *match_len either way.  Sums the
// window afresh when weak_sum.count == 0.  Adds the false matches it meets
// to job->stats; changes nothing else of the job.  Every gate a window
// passes is in this one function, in the order they apply (scan.cc).
int vx_findmatch(vx_job_t *job, vx_long_t *match_pos, size_t *match_len);

// Moves the window over windows that are misses without the round of
// vx_findmatch for each (the sweeps, and the windows the rejection memory
// knows), up to the next one that needs it, to where the literal run goes
// out, or to where the input runs short.  Each window passed is decided as
// vx_findmatch would, its false matches added to job->stats; the literal
// run is then the scoop's first scoop_pos bytes.  Does nothing while a COPY
// is pending or vx_roll_paranoia is set.
// REQUIRES: the window is summed (weak_sum.count == block_len).
void vx_scan_skip(vx_job_t *job);

// The rolling check: ends the process when the slid sum differs from one
// made afresh over the block_len bytes at `window`.
void vx_check_roll(const Rollsum *sum, const unsigned char *window, size_t block_len);

// Slides the window one byte (checked against a fresh sum under
// vx_roll_paranoia).  REQUIRES: a full window, and a byte after it in the
// scoop.  Inline: it runs for every window the scan looks at.
static inline void vx_scan_slide(vx_job_t *job) {
    const size_t block_len = static_cast<size_t>(job->block_len);
    const unsigned char *win =
        reinterpret_cast<const unsigned char *>(job->scoop_next) + job->delta.scoop_pos;
    RollsumSlide(&job->delta.weak_sum, win[0], win[block_len]);
    if (vx_roll_paranoia)
        vx_check_roll(&job->delta.weak_sum, win + 1, block_len);
}

// How many whole blocks from the scan position continue the pending COPY,
// taken up to 32 at a time, each by the test vx_findmatch would make: from
// the scoop, then, when the scoop's bytes end on a block's end, from the
// input buffer in place.  The caller grows the COPY by them and drops
// their bytes, the scoop's first, then the input buffer's.  *more: every
// block of the batch did, and the next batch may too.  Keeps the MD4 of the
// first block that does not, for vx_findmatch to use.
// REQUIRES: a COPY pending, scoop_pos == 0.
int vx_scan_run(vx_job_t *job, bool *more);

// The scoop's first `by` bytes are about to go (a COPY or a literal run went
// out): what the scan holds about them moves down or is dropped, and its
// new-file offset of scoop_next moves on by `by`.  REQUIRES: by <=
// scoop_avail, and the bytes still in the scoop (the tube may hold the
// command they follow); or an empty scoop, and `by` bytes that a matched
// run took from the input buffer in place.
void vx_scan_drop(vx_job_t *job, size_t by);

// Once the input has ended, before the flush looks at any window: sets the
// flush's MD4 allowance, twice the bytes it has left.  Later calls do
// nothing.
void vx_scan_flush_start(vx_job_t *job);
// The flush's vx_scan_skip: passes short windows whose weak sum is not the
// last record's, up to where the literal run goes out.
void vx_scan_flush_skip(vx_job_t *job);

// What the scan of this job has done so far.
const struct vx_scan_work *vx_scan_work_done(const vx_job_t *job);

#endif
