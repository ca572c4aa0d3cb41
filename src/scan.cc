// scan: the delta's per-byte search (scan.h).  The window slides over the
// new file held in the scoop; vx_findmatch decides whether it matches a
// basis block, with every gate in one place ("The match decision" below
// lists them in order), and the rest only makes that cheap without
// changing what it decides:
//   - the ahead queue: one sweep slides the window over the scoop and
//     records the windows the filter lets through, whose index searches and
//     MD4s are then done together;
//   - the memory of weak sums searched lately (`known`), so a run of windows
//     with one weak sum costs one search;
//   - the memory of rejected windows, by a content hash, once false matches
//     are frequent, and the dense loop over the windows it knows;
//   - the bound on the MD4s of windows that match nothing;
//   - matched runs: the blocks that continue a COPY, taken a batch at a time.
//
// Which block a window matches:
//   - while a COPY is pending whose basis end E is a block boundary, the
//     window is first tried against the block at E, so a run of equal
//     blocks (zeros) comes out as one COPY;
//   - otherwise the index reports the lowest-numbered block among those
//     with the window's weak and strong sums;
//   - a window shorter than block_len (the flush) can only be the basis's
//     short last block, and is compared with nothing else.
// What a hostile signature or new file can cost is bounded, by counts
// that no header field can raise:
//   - the MD4s of full windows that match nothing stay below
//     VX_MISS_MD4_PER_BYTE bytes per byte of the new file, checked before
//     each MD4 (a window past it is a miss), and those hashed ahead of the
//     scan and never used below VX_AHEAD_MD4_PER_BYTE; short windows get
//     twice the flush's length;
//   - once false matches are frequent, a content hash of the window
//     remembers rejected windows, so repeated contents (constant runs,
//     periodic data) cost one MD4; it is asked only about windows whose
//     weak sum some record has, so the sweeps go on for all others; the
//     memory only ever rejects, so a hash collision can cost compression,
//     never correctness.  Honest inputs stay far below every bound.
// Every decision depends only on the signature, the new file and
// vx_outbuflen, never on how input or output space arrive.
#include "libvexa.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "job.h"
#include "mdfour.h"
#include "rollsum.h"
#include "scan.h"
#include "sumset.h"
#include "x86.h"

int vx_roll_paranoia = 0;

// ---- The per-byte path ----
//
// While no COPY is pending, one sweep slides the window over the scoop and
// records the positions the filter lets through (at most VX_AHEAD_MAX), with
// the window's sum at each, but for weak sums a search has already found in
// no record.  Their index searches and their MD4s are then
// done together, the MD4s in one multi-buffer call, and the scan jumps from
// one recorded window to the next: every window is still looked at in
// order, exactly as one at a time.  A match skips the recorded windows it
// covers; those past it, and what the sweep ruled out past them, still hold
// once the scan gets there, for they depend on the window's bytes alone.

#define VX_AHEAD_MAX 64
#define VX_AHEAD_NEAR_COPY 2    // windows a sweep records within a block of the last COPY
#define VX_KNOWN_LOG2 8
#define VX_KNOWN_SLOTS (1 << VX_KNOWN_LOG2)
#define VX_SWEEP_SPAN_MIN 1024  // windows a sweep covers at least, when it may stop early
#define VX_PERIOD_MAX 4096      // longest period the dense loop repeats windows by; a power of two

struct vx_ahead {
    size_t pos;               // scoop offset from scoop_next; VX_AHEAD_GONE once behind the scan
    uint32_t s1, s2;          // the window's rolling sum there
    int lo, hi;               // the targets with its weak sum, once the sweep has searched
    bool has_hash;            // the rejection memory was on: `hash` is the window's
    // What the memory answered for it (vx_rejected_before), while it has
    // remembered nothing since (remembered == `epoch`).
    int rejected_entries;
    vx_long_t epoch;
    bool has_digest;          // MD4 done ahead
    uint64_t hash;
    vx_strong_sum_t digest;
};

static const size_t VX_AHEAD_GONE = SIZE_MAX;

struct vx_ahead_queue {
    int n, next;              // recorded windows, in order; the first not yet jumped to
    int cap;                  // how many this sweep records, at most VX_AHEAD_MAX
    // Where a sweep that recorded fewer than cap windows stopped, with the
    // window's sum there (0: none).  Every window from the sweep's start up
    // to it that is not recorded was ruled out.
    size_t swept;
    uint32_t swept_s1, swept_s2;
    vx_ahead at[VX_AHEAD_MAX];
    // One MD4 the matched run made of the window it stopped at
    // (held_pos, while held).
    bool held;
    size_t held_pos;
    vx_strong_sum_t held_digest;
    // Index searches that found the window's weak sum, and those of them
    // that found its strong sum too: how often a candidate turns out to be
    // a match in this file.
    vx_long_t weak_hits, strong_hits;
    // The scan passed a batch of windows the rejection memory knew: it
    // takes the next windows in vx_scan_rejected until they thin out.
    bool dense;
    // The windows vx_scan_rejected decided, by new-file offset mod
    // VX_PERIOD_MAX: the false matches each counted, its rolling sum and,
    // for a weak sum some record has, its content hash.  The last
    // dense_run of them were decided there in a row, up to dense_next.
    vx_long_t dense_next, dense_run;
    struct {
        int false_matches;
        uint32_t s1, s2;
        bool has_hash;
        uint64_t hash;
    } decided[VX_PERIOD_MAX];
    // Bytes known to equal those `period` before them, [period_lo,
    // period_hi) in new-file offsets; no byte past period_seen has been
    // compared for any period.
    vx_long_t period, period_lo, period_hi, period_seen;
    // The targets of weak sums searched lately, by vx_known_slot: a run of
    // windows with one weak sum (constant data) costs one search, and a
    // window whose weak sum the filter passed but no record has is not
    // recorded again, so a signature that crowds the filter words of a
    // run's weak sum costs one search, not one a byte.
    struct {
        uint64_t key;         // vx_known_key of the weak sum; 0 for none
        int lo, hi;
    } known[VX_KNOWN_SLOTS];
};

struct vx_rejects;

// The scan's record: what it has found out about the new file and the
// signature beyond the window itself.  Changed only here.
struct vx_scan {
    vx_scan_work work;
    vx_long_t base;              // new-file offset of the byte at scoop_next, once the
                                 // tube has passed on what it holds
    struct vx_rejects *rejects;  // owned; windows that matched nothing, once frequent
    vx_long_t rejected_windows;  // full windows rejected, or left unchecked
    vx_long_t md4_missed;        // MD4 bytes of full windows that matched no block
    vx_long_t md4_ahead_unused;  // MD4 bytes hashed ahead of the scan and not yet used
    vx_long_t short_md4_left;    // MD4 bytes left for short flush windows; -1 before
    vx_long_t copy_end;          // new-file offset past the last bytes a COPY dropped
    vx_ahead_queue ahead;        // windows ahead of the scan the filter let through
};

vx_scan *vx_scan_new(void) {
    vx_scan *s = static_cast<vx_scan *>(vx_alloc_struct0(sizeof(vx_scan), "vx_scan"));
    s->short_md4_left = -1;  // set when the flush starts
    return s;
}

void vx_scan_free(vx_scan *s) {
    if (s != nullptr)
        free(s->rejects);
    free(s);
}

const vx_scan_work *vx_scan_work_done(const vx_job_t *job) { return &job->delta.scan->work; }

static inline size_t vx_known_slot(vx_weak_sum_t w) {
    return (w * 0x9E3779B1u) >> (32 - VX_KNOWN_LOG2);
}

static inline uint64_t vx_known_key(vx_weak_sum_t w) { return (1ull << 32) | w; }

// The targets with weak sum w, [*lo, *hi): from the memory of recent
// searches, else searched (and then remembered).
static void vx_weak_range(vx_job_t *job, vx_weak_sum_t w, int *lo, int *hi) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    auto &k = q->known[vx_known_slot(w)];
    if (k.key != vx_known_key(w)) {
        s->work.index_probes += vx_sumset_weak_range(job->signature, w, &k.lo, &k.hi);
        k.key = vx_known_key(w);
    }
    *lo = k.lo;
    *hi = k.hi;
}

// Whether one candidate in eight or more has been a match: an edited file
// falls back into step with its basis often, and a sweep far past a
// candidate is likely to be covered by the COPY it starts.
static bool vx_matches_often(const vx_ahead_queue *q) {
    return q->strong_hits != 0 && q->strong_hits * 8 >= q->weak_hits;
}

// Forgets what the last sweep found, before the next one.
static void vx_ahead_clear(vx_job_t *job) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    q->n = q->next = 0;
    q->swept = 0;
}

// The scoop's first `by` bytes are gone (a COPY or a literal run went out):
// offsets move down with them, and windows among those bytes are dropped.
// Only the window last jumped to and those not yet reached are consulted
// again, so only they move.
static void vx_ahead_rebase(vx_job_t *job, size_t by) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    for (int k = q->next > 0 ? q->next - 1 : 0; k < q->n; k++)
        q->at[k].pos = q->at[k].pos < by || q->at[k].pos == VX_AHEAD_GONE ? VX_AHEAD_GONE
                                                                          : q->at[k].pos - by;
    while (q->next < q->n && q->at[q->next].pos == VX_AHEAD_GONE)
        q->next++;
    q->swept = q->swept > by ? q->swept - by : 0;
    q->held = q->held && q->held_pos >= by;
    if (q->held)
        q->held_pos -= by;
}

// The recorded window at scoop_pos, else null.
static const vx_ahead *vx_ahead_here(const vx_job_t *job) {
    const vx_ahead_queue *q = &job->delta.scan->ahead;
    if (q->next == 0)
        return nullptr;
    const vx_ahead &a = q->at[q->next - 1];
    return a.pos == job->delta.scoop_pos ? &a : nullptr;
}

// The digest of the window at scoop_pos if a sweep or a matched run made
// it, else null.
static const unsigned char *vx_ahead_digest(const vx_job_t *job) {
    const vx_ahead_queue *q = &job->delta.scan->ahead;
    if (q->held && q->held_pos == job->delta.scoop_pos)
        return q->held_digest;
    const vx_ahead *a = vx_ahead_here(job);
    return a != nullptr && a->has_digest ? a->digest : nullptr;
}

// ---- Remembered rejections ----
//
// Once false matches are frequent, windows that matched no block are
// remembered by a content hash: a polynomial in the window's bytes modulo
// the prime 2^61 - 1 with a fixed base (no seed: the delta must be
// reproducible).  The memory is a four-way set-associative table.  It is
// asked only about windows that would otherwise cost an MD4 (their weak
// sum is some record's), so the sweeps keep every other window.
//
// The hash is made for such windows alone: rolled on from the last window
// hashed when that is less than a block behind and its bytes are still in
// the scoop, else made afresh, which then costs at most the block of bytes
// passed over since.  Dropping a literal run from the scoop rolls it on to
// the new front while windows were hashed within the last block, so a
// short output buffer cannot make it start afresh at every run.  Either
// way the bytes hashed stay within twice the bytes scanned, whatever the
// block length.

static const uint64_t VX_HASH_PRIME = (1ull << 61) - 1;
static const uint64_t VX_HASH_BASE = 0x1b873593a5bd1e95ull % ((1ull << 61) - 1);
#define VX_REJECT_SETS 2048
#define VX_REJECT_WAYS 4

struct vx_rejects {
    uint64_t drop[256];   // (c + 1) * VX_HASH_BASE^(block_len - 1): byte c leaving the window
    vx_long_t remembered; // windows remembered so far: answers older than that may be stale
    // The last window hashed: its hash, and where it starts in the new file
    // (never before the scan's base while `hashed`); where the last window asked
    // for started.
    bool hashed;
    uint64_t hash;
    vx_long_t hash_at;
    vx_long_t asked_at;
    // Four ways a set, so a few windows that share a set do not evict each
    // other in turn (a periodic file would otherwise pay an MD4 a period).
    uint64_t slot[VX_REJECT_SETS][VX_REJECT_WAYS];  // 0: empty
    int entries[VX_REJECT_SETS][VX_REJECT_WAYS];     // records with the window's weak sum
    vx_long_t seen_at[VX_REJECT_SETS][VX_REJECT_WAYS];  // new-file offset it was last seen at
};

static inline uint64_t vx_hash_mul(uint64_t a, uint64_t b) {
    unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
    uint64_t r = (static_cast<uint64_t>(x) & VX_HASH_PRIME) + static_cast<uint64_t>(x >> 61);
    return r >= VX_HASH_PRIME ? r - VX_HASH_PRIME : r;
}

static inline uint64_t vx_hash_add(uint64_t a, uint64_t b) {
    uint64_t r = a + b;
    return r >= VX_HASH_PRIME ? r - VX_HASH_PRIME : r;
}

static uint64_t vx_hash_bytes(const unsigned char *p, size_t len) {
    uint64_t h = 0;
    for (size_t k = 0; k < len; k++)
        h = vx_hash_add(vx_hash_mul(h, VX_HASH_BASE), p[k] + 1u);
    return h;
}

// The window loses `out` at its front and gains `in` at its end.
static inline uint64_t vx_hash_roll(const vx_rejects *r, uint64_t hash, unsigned char out,
                                    unsigned char in) {
    uint64_t h = vx_hash_add(hash, VX_HASH_PRIME - r->drop[out]);
    return vx_hash_add(vx_hash_mul(h, VX_HASH_BASE), in + 1u);
}

static const unsigned char *vx_scoop_bytes(const vx_job_t *job) {
    return reinterpret_cast<const unsigned char *>(job->scoop_next);
}

// Rolls the last window hashed on to the one starting at new-file offset
// `at`.  REQUIRES: r->hashed, base <= r->hash_at <= at, and the
// window at `at` in the scoop.
static inline void vx_hash_roll_to(vx_job_t *job, vx_long_t at) {
    vx_scan *s = job->delta.scan;
    vx_rejects *r = s->rejects;
    const size_t b = static_cast<size_t>(job->block_len);
    const unsigned char *p = vx_scoop_bytes(job) + (r->hash_at - s->base);
    uint64_t h = r->hash;
    for (vx_long_t k = r->hash_at; k < at; k++, p++)
        h = vx_hash_roll(r, h, p[0], p[b]);
    s->work.hash_bytes += at - r->hash_at;
    if (vx_roll_paranoia && h != vx_hash_bytes(p, b)) {
        vx_log0(VX_LOG_CRIT, "vx_delta_s_scan", "mismatch between rolled and fresh window hash");
        abort();
    }
    r->hash = h;
    r->hash_at = at;
}

// The content hash of the full window at scoop offset `pos`.
// REQUIRES: the memory is on, and block_len bytes from pos are in the scoop.
static inline uint64_t vx_window_hash(vx_job_t *job, size_t pos) {
    vx_scan *s = job->delta.scan;
    vx_rejects *r = s->rejects;
    const vx_long_t at = s->base + static_cast<vx_long_t>(pos);
    if (r->hashed && s->base <= r->hash_at && r->hash_at <= at &&
        at - r->hash_at < job->block_len) {
        vx_hash_roll_to(job, at);
    } else {
        r->hash = vx_hash_bytes(vx_scoop_bytes(job) + pos, static_cast<size_t>(job->block_len));
        r->hash_at = at;
        r->hashed = true;
        s->work.hash_bytes += job->block_len;
    }
    r->asked_at = at;
    return r->hash;
}

// The scoop's first `by` bytes are about to go: the last window hashed
// moves on to the new front if windows were hashed within the last block
// and the window there is whole, and is forgotten otherwise.
static void vx_hash_follow(vx_job_t *job, size_t by) {
    vx_scan *s = job->delta.scan;
    vx_rejects *r = s->rejects;
    if (r == nullptr || !r->hashed)
        return;
    const vx_long_t front = s->base + static_cast<vx_long_t>(by);
    if (r->hash_at >= front)
        return;
    if (front - r->asked_at < job->block_len &&
        by + static_cast<size_t>(job->block_len) <= job->scoop_avail)
        vx_hash_roll_to(job, front);
    else
        r->hashed = false;
}

void vx_scan_drop(vx_job_t *job, size_t by) {
    vx_scan *s = job->delta.scan;
    vx_hash_follow(job, by);
    vx_ahead_rebase(job, by);
    s->base += static_cast<vx_long_t>(by);
    if (job->delta.basis_len != 0)
        s->copy_end = s->base;  // matched bytes: the pending COPY covers them
}

static inline size_t vx_reject_set(uint64_t hash) {
    return (hash ^ (hash >> 29)) & (VX_REJECT_SETS - 1);
}

// Slot value of a window: never 0, which marks an empty slot.
static inline uint64_t vx_reject_key(uint64_t hash) { return hash | (1ull << 63); }

// The records with its weak sum if the window with this hash was rejected
// before (the false matches its search would count again), else -1.
static inline int vx_rejected_before(const vx_rejects *r, uint64_t hash) {
    const size_t set = vx_reject_set(hash);
    const uint64_t key = vx_reject_key(hash);
    for (int way = 0; way < VX_REJECT_WAYS; way++)
        if (r->slot[set][way] == key)
            return r->entries[set][way];
    return -1;
}

// As vx_rejected_before; where the window was last seen goes to *prev (a
// periodic file repeats it a period later), and `at` becomes that place.
static inline int vx_rejected_seen(vx_rejects *r, uint64_t hash, vx_long_t at, vx_long_t *prev) {
    const size_t set = vx_reject_set(hash);
    const uint64_t key = vx_reject_key(hash);
    for (int way = 0; way < VX_REJECT_WAYS; way++)
        if (r->slot[set][way] == key) {
            *prev = r->seen_at[set][way];
            r->seen_at[set][way] = at;
            return r->entries[set][way];
        }
    return -1;
}

// Remembers the window with this hash, starting at new-file offset `at`,
// with the number of records of its weak sum: in an empty way, else in
// place of the way its hash picks.
static void vx_remember_rejected(vx_rejects *r, uint64_t hash, int entries, vx_long_t at) {
    const size_t set = vx_reject_set(hash);
    int way = static_cast<int>((hash >> 40) & (VX_REJECT_WAYS - 1));
    for (int k = 0; k < VX_REJECT_WAYS; k++)
        if (r->slot[set][k] == 0) {
            way = k;
            break;
        }
    r->slot[set][way] = vx_reject_key(hash);
    r->entries[set][way] = entries;
    r->seen_at[set][way] = at;
    r->remembered++;
}

static const unsigned char *vx_window(const vx_job_t *job) {
    return vx_scoop_bytes(job) + job->delta.scoop_pos;
}

// Window start in the new file: what has gone out plus what is pending.
static vx_long_t vx_delta_position(const vx_job_t *job) {
    return job->stats.lit_bytes + job->stats.copy_bytes +
           (job->delta.basis_len != 0 ? job->delta.basis_len
                                      : static_cast<vx_long_t>(job->delta.scoop_pos));
}

// Called for each full window that matched no block after its MD4, or was
// left unchecked: switches the memory on once such windows are frequent
// (one in 32 positions, after 16 of them).  Without memory to spare it
// simply stays off.
static void vx_rejects_consider(vx_job_t *job) {
    vx_scan *s = job->delta.scan;
    s->rejected_windows++;
    if (s->rejects != nullptr || s->rejected_windows < 16 ||
        s->rejected_windows * 32 < vx_delta_position(job))
        return;
    vx_rejects *r = static_cast<vx_rejects *>(calloc(1, sizeof(vx_rejects)));
    if (r == nullptr)
        return;
    uint64_t w = 1, base = VX_HASH_BASE;
    for (unsigned e = static_cast<unsigned>(job->block_len) - 1; e != 0; e >>= 1) {
        if (e & 1)
            w = vx_hash_mul(w, base);
        base = vx_hash_mul(base, base);
    }
    for (unsigned c = 0; c < 256; c++)
        r->drop[c] = vx_hash_mul(c + 1, w);
    s->rejects = r;
    vx_log0(VX_LOG_DEBUG, __func__, "remembering rejected windows after %lld of them",
            static_cast<long long>(s->rejected_windows));
}

// ---- What a window may cost ----
//
// A window whose weak sum is some record's is confirmed by the MD4 of its
// bytes.  A block that matches pays for its own MD4: it consumes block_len
// bytes of the new file.  What a signature can aim at is the MD4 of
// windows that match nothing, so those are kept within
// VX_MISS_MD4_PER_BYTE bytes per byte of the new file up to the window's
// end, checked before each MD4: a window past it is a miss without one.
// The check depends on the decisions made so far alone, so the delta stays
// a function of the signature, the new file and vx_outbuflen.  An honest
// file pays for weak sums that collide by chance, about (basis size /
// 4 GiB) MD4 bytes per byte whatever the block length, so the signature of
// a 64 GiB basis costs about half of it.
//
// Sweeps and matched runs hash candidates ahead of the scan, several in
// one multi-buffer call, before they are known to be needed: a match can
// cover the windows after it, and the scan may refuse a window the sweep
// hashed.  What is hashed ahead and never used is kept within
// VX_AHEAD_MD4_PER_BYTE bytes per byte; past that the scan hashes windows
// itself, one at a time, which changes no decision.  All MD4 work is
// therefore within (VX_MISS_MD4_PER_BYTE + VX_AHEAD_MD4_PER_BYTE + 3)
// bytes per byte of the new file: the 3 for matched blocks and the flush's
// short windows.
#define VX_MISS_MD4_PER_BYTE 32
#define VX_AHEAD_MD4_PER_BYTE 8

// Whether the scan may spend an MD4 of `len` bytes on a full window at
// new-file offset `at` (the scan position: vx_miss_affordable), should it
// match nothing.
static bool vx_miss_affordable_at(const vx_scan *s, vx_long_t at, vx_long_t len) {
    return s->md4_missed + len <= VX_MISS_MD4_PER_BYTE * (at + len);
}

static bool vx_miss_affordable(const vx_job_t *job, vx_long_t len) {
    return vx_miss_affordable_at(job->delta.scan, vx_delta_position(job), len);
}


// ---- The match decision ----
//
// A window matches when it passes every gate below, in this order; the
// first that fails makes it a miss.  The false matches a miss counts are
// those of the records with its weak sum that it was not compared with or
// did not equal.
//   1. The filter: vx_sumset_may_contain says some record may have its
//      weak sum.  Only this costs every window.
//   2. Known weak sums: some record has its weak sum, by the sweep's search
//      (`here`), the memory of recent searches or a search.  A short window
//      (the flush) is compared with the last record alone.
//   3. Remembered rejections: the same bytes were a miss before (the memory
//      is on): a miss that counts the false matches it counted then.
//   4. The MD4 bound: within what a full window that matches nothing may
//      cost (vx_miss_affordable), a short one within the flush's allowance.
//      Past it a miss, counted as one of every record with its weak sum;
//      it counts towards remembering rejections, but is never remembered
//      itself: only a window known to match nothing may be.
//   5. The continuation block: while the pending COPY ends on a block
//      boundary, the block that would continue it, so that a run of equal
//      blocks (zeros) comes out as one COPY.
//   6. The strong-sum search: the lowest-numbered block with both its
//      sums; none is a miss that the rejection memory then remembers.
// The paths that pass windows in bulk (vx_sweep and vx_record: gates 1
// and 2; vx_ahead_jump, vx_scan_rejected and vx_dense_repeat: gate 3)
// decide only misses, and exactly as here.
int vx_findmatch(vx_job_t *job, vx_long_t *match_pos, size_t *match_len) {
    vx_scan *s = job->delta.scan;
    const vx_signature_t *sig = job->signature;
    const vx_long_t block_len = job->block_len;
    Rollsum *sum = &job->delta.weak_sum;
    s->work.windows_examined++;
    if (sum->count == 0) {
        // Summed afresh: the bytes from the scan position, at most block_len.
        size_t n = job->scoop_avail - job->delta.scoop_pos;
        if (n > static_cast<size_t>(block_len))
            n = static_cast<size_t>(block_len);
        RollsumUpdate(sum, vx_window(job), static_cast<unsigned int>(n));
        vx_log0(VX_LOG_DEBUG, __func__, "calculate weak sum from scratch length %d",
                static_cast<int>(sum->count));
    }
    const size_t len = sum->count;
    const vx_long_t n = static_cast<vx_long_t>(len);
    const bool is_short = n < block_len;
    *match_len = len;
    const vx_weak_sum_t w = RollsumValue(sum);

    // 1. The filter.
    if (!vx_sumset_may_contain(sig, w))
        return 0;

    // 2. Known weak sums: targets [lo, hi), or the last record.
    const vx_ahead *here = is_short ? nullptr : vx_ahead_here(job);
    const int last = sig->count - 1;
    int lo = 0, hi = 0;
    if (is_short) {
        if (last < 0 || sig->weak_sums[last] != w)
            return 0;
    } else {
        if (here != nullptr) {
            lo = here->lo;  // searched with the sweep's other windows
            hi = here->hi;
        } else {
            vx_weak_range(job, w, &lo, &hi);
        }
        if (lo == hi)
            return 0;
        s->ahead.weak_hits++;
        VX_TRACE("vx_search_for_block", "found weak match for %08x in token %d", w,
                 sig->targets[lo].i + 1);
    }

    // 3. Remembered rejections.
    uint64_t hash = 0;
    if (!is_short && s->rejects != nullptr) {
        hash = here != nullptr && here->has_hash ? here->hash
                                                 : vx_window_hash(job, job->delta.scoop_pos);
        const int entries = vx_rejected_before(s->rejects, hash);
        if (entries >= 0) {
            vx_add_false_matches(&job->stats, entries);
            return 0;
        }
    }

    // 4. The MD4 bound; then the window's MD4, made ahead if it was.
    if (is_short ? n > s->short_md4_left : !vx_miss_affordable(job, n)) {
        if (is_short) {
            vx_add_false_matches(&job->stats, 1);
            return 0;
        }
        s->work.windows_refused++;
        vx_add_false_matches(&job->stats, hi - lo);
        vx_rejects_consider(job);
        return 0;
    }
    if (is_short)
        s->short_md4_left -= n;
    s->work.strong_sums_done++;
    vx_strong_sum_t digest;
    const unsigned char *ahead = is_short ? nullptr : vx_ahead_digest(job);
    if (ahead != nullptr) {
        memcpy(digest, ahead, sizeof digest);
        s->md4_ahead_unused -= n;
    } else {
        vx_calc_strong_sum(vx_window(job), len, &digest);
        s->work.md4_bytes += n;
        s->work.md4_alone++;
    }
    if (is_short) {
        // Gates 5 and 6 for a short window: the last record alone.
        if (!vx_sumset_strong_equal(sig, last, digest)) {
            vx_add_false_matches(&job->stats, 1);
            return 0;
        }
        *match_pos = vx_sumset_offset(sig, last);
        return 1;
    }

    // 5. The continuation block.
    const vx_long_t end = job->delta.basis_pos + job->delta.basis_len;
    if (job->delta.basis_len != 0 && end % block_len == 0 && end / block_len < sig->count) {
        const int k = static_cast<int>(end / block_len);
        if (sig->weak_sums[k] == w && vx_sumset_strong_equal(sig, k, digest)) {
            s->ahead.strong_hits++;
            *match_pos = end;
            return 1;
        }
    }

    // 6. The strong-sum search (one record with the weak sum, as nearly
    // always: one comparison).
    const int j = hi - lo == 1
                      ? (vx_sumset_strong_equal(sig, sig->targets[lo].i, digest) ? lo : -1)
                      : vx_sumset_find_strong(sig, lo, hi, digest);
    if (j < 0) {
        VX_TRACE("vx_search_for_block", "this was a false positive, the strong sig doesn't match");
        vx_add_false_matches(&job->stats, hi - lo);
        s->md4_missed += n;
        if (s->rejects != nullptr)
            vx_remember_rejected(s->rejects, hash, hi - lo, vx_delta_position(job));
        else
            vx_rejects_consider(job);
        return 0;
    }
    vx_add_false_matches(&job->stats, j - lo);
    s->ahead.strong_hits++;
    *match_pos = vx_sumset_offset(sig, sig->targets[j].i);
    return 1;
}

// The rolling check (vx_roll_paranoia): a slid sum against one made afresh
// over the block_len bytes at `window`, the bytes it now covers.  A mismatch
// means broken arithmetic, not bad input.
void vx_check_roll(const Rollsum *sum, const unsigned char *window, size_t block_len) {
    Rollsum check;
    RollsumClear(&check);
    RollsumUpdate(&check, window, static_cast<unsigned int>(block_len));
    if (RollsumValue(&check) != RollsumValue(sum)) {
        vx_log0(VX_LOG_CRIT, "vx_delta_s_scan",  // reported as the scan's, whose check it is
                "mismatch between rolled sum %#x and check %#x", RollsumValue(sum),
                RollsumValue(&check));
        abort();
    }
}

// Filters at least this large (log2 of their 4-byte words: 512 KiB) no
// longer sit in the core's own caches: on the portable path their words
// are fetched ahead of the test.  Below it fetching ahead costs more than
// it hides (an unrelated file against a 256 KiB filter took 1.3 times as
// long).  The vector sweeps fetch ahead only from filters that come from
// memory (16 MiB and up): against an 8M-record set (32 MiB) an unrelated
// file took 0.6 to 0.75 times as long with them as without, against 512K
// and 1M records (2 and 4 MiB, in the shared cache) 1.1 to 1.2 times.
#define VX_PREFETCH_FILTER_LOG2 17
#define VX_PREFETCH_FILTER_LOG2_VECTOR 22
#define VX_PREFETCH_AHEAD 64  // windows, on the portable path; a power of two
#define VX_PREFETCH_STEPS 8   // vector steps between fetch and test

// The index entries the search of a recorded window will compare, fetched
// ahead: the cache line of its first probe and the lines on either side,
// which the search's first steps out from the probe reach when the keys of
// a tag of hundreds stray a little from an even spread (four searches in
// ten against an 8M-record set).  Nothing for a weak sum searched lately.
// Always inlined: g++ takes a function of prefetches alone for one without
// effects, and drops the calls.
// REQUIRES: the window's tag entries fetched well before (vx_record).
__attribute__((always_inline)) static inline void vx_prefetch_search(const vx_signature_t *sig,
                                                                   const vx_ahead *a) {
    if (a->lo >= 0)
        return;
    const vx_target_t *probe = vx_sumset_first_probe(sig, vx_weak_digest(a->s1, a->s2));
    if (probe == nullptr)
        return;
    const ptrdiff_t line = 64 / sizeof(vx_target_t);
    const ptrdiff_t at = probe - sig->targets;
    __builtin_prefetch(probe);
    if (at >= line)
        __builtin_prefetch(probe - line);
    if (sig->count - at > line)
        __builtin_prefetch(probe + line);
}

// Records the window at pos with its sum, unless its weak sum is known to
// be in no record; true once the queue is full.  Its tag's entries are
// fetched now, so that they have arrived by the time the sweep is over and
// the window is searched.
static inline bool vx_record(const vx_signature_t *sig, vx_ahead_queue *q, size_t pos,
                             uint32_t s1, uint32_t s2) {
    const vx_weak_sum_t w = vx_weak_digest(s1, s2);
    const auto &k = q->known[vx_known_slot(w)];
    const bool known = k.key == vx_known_key(w);
    if (known && k.lo == k.hi)
        return false;  // a miss the filter could not tell
    vx_ahead &a = q->at[q->n++];
    a.pos = pos;
    a.s1 = s1;
    a.s2 = s2;
    a.has_hash = false;
    a.has_digest = false;
    if (known) {
        a.lo = k.lo;
        a.hi = k.hi;
    } else {
        a.lo = -1;  // searched with the sweep's other windows
        const unsigned short tag = vx_weak_tag(w);
        __builtin_prefetch(&sig->tag_table[tag]);
        __builtin_prefetch(&sig->tag_end[tag]);
    }
    return q->n == q->cap;
}

// Records window pos + k, for each bit k of `mask` from the lowest, with its
// sum from a1[k] and a2[k]; returns the lane that filled the queue, or -1.
static inline int vx_record_lanes(const vx_signature_t *sig, vx_ahead_queue *q, uint32_t mask,
                                  size_t pos, const uint32_t *a1, const uint32_t *a2) {
    for (; mask != 0; mask &= mask - 1) {
        const int k = __builtin_ctz(mask);
        if (vx_record(sig, q, pos + static_cast<size_t>(k), a1[k], a2[k]))
            return k;
    }
    return -1;
}

#if VX_X86
// The vector sweeps take 16 windows a step.  Their sums work in 16-bit
// lanes: the digest reads the low halves of s1 and s2 only, and a slide's
// low half depends on nothing above it, so 16 windows' sums fit one 256-bit
// vector.  They come from prefix sums of the byte differences (s1) and of
// the s1 steps (s2), relative to the sums at the step's first window, so
// that the vector work of one step does not wait for the last.  The weak
// sums and index keys are then paired into 32-bit lanes, the filter words
// gathered, one per lane, and the three bits tested.  With kAhead each
// step's words are fetched VX_PREFETCH_STEPS steps before they are
// gathered.  A sweep records windows exactly as the portable one does, in
// order, and stops at a full queue (`full`), returning the last recorded
// window with its sum in the span's s1, s2; or at fewer than 16 windows
// from `stop`, with the sum there.  The sums it hands back are exact in their
// low halves, all that any later use of them reads.


// A fetch of the line at p that the compiler keeps.  g++ takes a function
// whose only effects are __builtin_prefetch for one without effects, and
// drops its calls before inlining it (as the steps' fetch would be).
static inline void vx_fetch_line(const void *p) {
    __asm__ volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
}

// Inclusive prefix sums of 16 16-bit lanes.
VX_TARGET_AVX2 static inline __m256i vx_prefix16x16(__m256i v) {
    v = _mm256_add_epi16(v, _mm256_bslli_epi128(v, 2));
    v = _mm256_add_epi16(v, _mm256_bslli_epi128(v, 4));
    v = _mm256_add_epi16(v, _mm256_bslli_epi128(v, 8));
    // The low half's total (its word 7) carries into the high half.
    __m256i carry = _mm256_shuffle_epi8(v, _mm256_set1_epi16(0x0f0e));
    return _mm256_add_epi16(v, _mm256_permute2x128_si256(carry, carry, 0x08));
}

// Lane 15 in every lane.
VX_TARGET_AVX2 static inline __m256i vx_last16(__m256i v) {
    __m256i top = _mm256_shuffle_epi8(v, _mm256_set1_epi16(0x0f0e));
    return _mm256_permute2x128_si256(top, top, 0x11);
}

// The sums at one window in every lane, and lane 0's back.  (Vectors go
// by pointer between these and the sweep, which has no target of its own.)
VX_TARGET_AVX2 static inline void vx_sums16_start(uint32_t s, __m256i *v) {
    *v = _mm256_set1_epi16(static_cast<short>(s));
}

VX_TARGET_AVX2 static inline uint32_t vx_sums16_lane0(const __m256i *v) {
    return static_cast<uint16_t>(_mm256_extract_epi16(*v, 0));
}

// The constants of a step's sums.
struct vx_sums16_consts {
    __m256i count, count31, lanes;
};

VX_TARGET_AVX2 static inline vx_sums16_consts vx_sums16_setup(uint32_t count) {
    return {_mm256_set1_epi16(static_cast<short>(count)),
            _mm256_set1_epi16(static_cast<short>(count * VX_ROLLSUM_CHAR_OFFSET)),
            _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)};
}

// The sums of the 16 windows from pos, whose first has the sums (vs1, vs2)
// in every lane; moves (vs1, vs2) on to the window 16 bytes later.
VX_TARGET_AVX2 static inline void vx_sums16(const unsigned char *scoop, size_t pos,
                                            size_t block_len,
                                     const vx_sums16_consts &c, __m256i *vs1, __m256i *vs2,
                                     __m256i *sum1, __m256i *sum2) {
    __m256i out =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(scoop + pos)));
    __m256i in = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(scoop + pos + block_len)));
    __m256i d = _mm256_sub_epi16(in, out);
    // p[k] is s1 at pos + k + 1 less s1, and t[k] the s2 step out of window
    // k less s1.
    __m256i p = vx_prefix16x16(d);
    __m256i t = _mm256_sub_epi16(p, _mm256_add_epi16(_mm256_mullo_epi16(c.count, out), c.count31));
    __m256i pt = vx_prefix16x16(t);
    *sum1 = _mm256_add_epi16(*vs1, _mm256_sub_epi16(p, d));
    *sum2 = _mm256_add_epi16(_mm256_add_epi16(*vs2, _mm256_sub_epi16(pt, t)),
                             _mm256_mullo_epi16(*vs1, c.lanes));  // window k: k steps of s1 each
    *vs2 = _mm256_add_epi16(_mm256_add_epi16(*vs2, _mm256_slli_epi16(*vs1, 4)), vx_last16(pt));
    *vs1 = _mm256_add_epi16(*vs1, vx_last16(p));
}

// Per-instruction-set steps of the vector sweep: each turns a step's sums
// into its windows' weak sums, filter word indexes and the bits those must
// have (make), fetches the words (fetch), gathers and tests them (hits: a
// mask of the lanes the filter passes, which in_order turns into bit k for
// window k), and hands back window k's sum (lanes).  Only these differ
// between the sets.

// AVX2 pairs the 16-bit lanes within each 128-bit half, so its two 8-lane
// halves hold windows 0-3 and 8-11, and 4-7 and 12-15.
struct vx_avx2_step {
    struct step {
        __m256i weak[2], idx[2], bits[2];
    };
    struct consts {
        __m256i c31, one, mul;
        __m128i shift;
        const int *filter;
    };
    VX_TARGET_AVX2 static inline consts setup(const vx_signature_t *sig) {
        return {_mm256_set1_epi32(31), _mm256_set1_epi32(1),
                _mm256_set1_epi32(static_cast<int>(VX_FILTER_MUL)),
                _mm_cvtsi32_si128(sig->filter_shift), reinterpret_cast<const int *>(sig->filter)};
    }
    VX_TARGET_AVX2 static inline void make(const consts &c, const __m256i &sum1,
                                           const __m256i &sum2, step *st) {
        // The index key, as vx_sumset_key makes it: the tag (the halves
        // added) over the high half times VX_KEY_MUL.
        const __m256i tag = _mm256_add_epi16(sum1, sum2);
        const __m256i hi =
            _mm256_mullo_epi16(sum2, _mm256_set1_epi16(static_cast<short>(VX_KEY_MUL)));
        st->weak[0] = _mm256_unpacklo_epi16(sum1, sum2);
        st->weak[1] = _mm256_unpackhi_epi16(sum1, sum2);
        const __m256i key[2] = {_mm256_unpacklo_epi16(hi, tag), _mm256_unpackhi_epi16(hi, tag)};
        for (int h = 0; h < 2; h++) {
            st->idx[h] = _mm256_srl_epi32(key[h], c.shift);
            __m256i g = _mm256_mullo_epi32(st->weak[h], c.mul);
            __m256i b1 = _mm256_sllv_epi32(c.one, _mm256_srli_epi32(g, 27));
            __m256i b2 =
                _mm256_sllv_epi32(c.one, _mm256_and_si256(_mm256_srli_epi32(g, 22), c.c31));
            __m256i b3 =
                _mm256_sllv_epi32(c.one, _mm256_and_si256(_mm256_srli_epi32(g, 17), c.c31));
            st->bits[h] = _mm256_or_si256(_mm256_or_si256(b1, b2), b3);
        }
    }
    VX_TARGET_AVX2 static inline void fetch(const consts &c, const step &st) {
        alignas(32) uint32_t at[16];
        _mm256_store_si256(reinterpret_cast<__m256i *>(at), st.idx[0]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(at + 8), st.idx[1]);
        for (uint32_t i : at)
            vx_fetch_line(c.filter + i);
    }
    VX_TARGET_AVX2 static inline uint32_t hits(const consts &c, const step &st) {
        uint32_t m[2];
        for (int h = 0; h < 2; h++) {
            __m256i word = _mm256_i32gather_epi32(c.filter, st.idx[h], 4);
            __m256i ok = _mm256_cmpeq_epi32(_mm256_and_si256(word, st.bits[h]), st.bits[h]);
            m[h] = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
        }
        return m[0] | m[1] << 8;
    }
    static inline uint32_t in_order(uint32_t m) {
        return (m & 0xF) | (m >> 4 & 0xF0) | (m & 0xF0) << 4 | (m >> 8 & 0xF0) << 8;
    }
    VX_TARGET_AVX2 static inline void lanes(const step &st, uint32_t *a1, uint32_t *a2) {
        alignas(32) uint32_t weak[2][8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(weak[0]), st.weak[0]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(weak[1]), st.weak[1]);
        for (int k = 0; k < 16; k++) {
            const uint32_t w = weak[(k >> 2) & 1][(k & 3) | ((k >> 1) & 4)];
            a1[k] = w & 0xffff;
            a2[k] = w >> 16;
        }
    }
};

// AVX-512 pairs the lanes in order into one 512-bit vector: 32-bit lanes of
// (hi[k] << 16) | lo[k], k = 0 .. 15.
struct vx_avx512_step {
    struct step {
        __m512i weak, idx, bits;
    };
    struct consts {
        __m512i pairs, one, mul;
        __m128i shift;
        const int *filter;
    };
    VX_TARGET_AVX512 static inline consts setup(const vx_signature_t *sig) {
        // Word k of the first vector, then word k of the second (index 32 + k).
        alignas(64) static const short kPairs[32] = {
            0, 32, 1, 33, 2,  34, 3,  35, 4,  36, 5,  37, 6,  38, 7,  39,  //
            8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
        return {_mm512_load_si512(kPairs), _mm512_set1_epi32(1),
                _mm512_set1_epi32(static_cast<int>(VX_FILTER_MUL)),
                _mm_cvtsi32_si128(sig->filter_shift), reinterpret_cast<const int *>(sig->filter)};
    }
    VX_TARGET_AVX512 static inline __m512i pair(const consts &c, __m256i lo, __m256i hi) {
        return _mm512_permutex2var_epi16(_mm512_castsi256_si512(lo), c.pairs,
                                         _mm512_castsi256_si512(hi));
    }
    VX_TARGET_AVX512 static inline void make(const consts &c, const __m256i &sum1,
                                             const __m256i &sum2, step *st) {
        st->weak = pair(c, sum1, sum2);
        // The index key, as vx_sumset_key makes it: the tag (the halves
        // added) over the high half times VX_KEY_MUL.
        const __m256i hi =
            _mm256_mullo_epi16(sum2, _mm256_set1_epi16(static_cast<short>(VX_KEY_MUL)));
        st->idx = _mm512_srl_epi32(pair(c, hi, _mm256_add_epi16(sum1, sum2)), c.shift);
        // The three bits or-ed in one three-input logic step; a rotate
        // takes its count mod 32.
        __m512i g = _mm512_mullo_epi32(st->weak, c.mul);
        st->bits = _mm512_ternarylogic_epi32(_mm512_sllv_epi32(c.one, _mm512_srli_epi32(g, 27)),
                                             _mm512_rolv_epi32(c.one, _mm512_srli_epi32(g, 22)),
                                             _mm512_rolv_epi32(c.one, _mm512_srli_epi32(g, 17)),
                                             0xFE);
    }
    VX_TARGET_AVX512 static inline void fetch(const consts &c, const step &st) {
        alignas(64) uint32_t at[16];
        _mm512_store_si512(at, st.idx);
        for (uint32_t i : at)
            vx_fetch_line(c.filter + i);
    }
    VX_TARGET_AVX512 static inline uint32_t hits(const consts &c, const step &st) {
        __m512i word = _mm512_i32gather_epi32(st.idx, c.filter, 4);
        return _mm512_cmpeq_epi32_mask(_mm512_and_si512(word, st.bits), st.bits);
    }
    static inline uint32_t in_order(uint32_t m) { return m; }
    VX_TARGET_AVX512 static inline void lanes(const step &st, uint32_t *a1, uint32_t *a2) {
        alignas(64) uint32_t weak[16];
        _mm512_store_si512(weak, st.weak);
        for (int k = 0; k < 16; k++) {
            a1[k] = weak[k] & 0xffff;
            a2[k] = weak[k] >> 16;
        }
    }
};

// What a vector sweep is given, and the sum it hands back in s1, s2.
struct vx_sweep_span {
    const vx_signature_t *sig;
    const unsigned char *scoop;
    size_t block_len, pos, stop;
    uint32_t s1, s2, count;  // the window's sum at pos
    vx_ahead_queue *q;
    bool full;               // it stopped at a full queue
};

// The sweep itself, the same for every set.  It carries no target of its
// own: each caller below is compiled for its set and inlines it whole
// (flatten), steps and all, so that no vector crosses a call.
template <class Isa, bool kAhead>
static inline size_t vx_sweep_vector(vx_sweep_span *w) {
    const unsigned char *scoop = w->scoop;
    const size_t block_len = w->block_len, stop = w->stop;
    size_t pos = w->pos;
    using step = typename Isa::step;
    const vx_sums16_consts c = vx_sums16_setup(w->count);
    const typename Isa::consts ic = Isa::setup(w->sig);
    __m256i vs1, vs2;
    vx_sums16_start(w->s1, &vs1);
    vx_sums16_start(w->s2, &vs2);
    step ring[kAhead ? VX_PREFETCH_STEPS : 1];
    size_t tested = pos;  // the first window not yet tested
    // Tests the step of windows from `at`; false once the queue is full.
    auto test = [&](const step &st, size_t at) __attribute__((always_inline)) {
        const uint32_t hit = Isa::hits(ic, st);
        if (hit == 0)
            return true;
        const uint32_t mask = Isa::in_order(hit);
        uint32_t a1[16], a2[16];
        Isa::lanes(st, a1, a2);
        const int k = vx_record_lanes(w->sig, w->q, mask, at, a1, a2);
        if (k < 0)
            return true;
        w->s1 = a1[k];
        w->s2 = a2[k];
        w->full = true;
        tested = at + static_cast<size_t>(k);
        return false;
    };
    size_t steps = 0;
    while (stop - pos >= 16) {
        __m256i sum1, sum2;
        vx_sums16(scoop, pos, block_len, c, &vs1, &vs2, &sum1, &sum2);
        step st;
        Isa::make(ic, sum1, sum2, &st);
        pos += 16;
        if (kAhead) {
            Isa::fetch(ic, st);
            step &slot = ring[steps % VX_PREFETCH_STEPS];
            if (steps >= VX_PREFETCH_STEPS) {
                if (!test(slot, tested))
                    return tested;
                tested += 16;
            }
            slot = st;
            steps++;
        } else {
            if (!test(st, tested))
                return tested;
            tested += 16;
        }
    }
    if (kAhead) {
        // The steps still in the ring, oldest first.
        const size_t held = steps < VX_PREFETCH_STEPS ? steps : VX_PREFETCH_STEPS;
        for (size_t k = steps - held; k < steps; k++) {
            if (!test(ring[k % VX_PREFETCH_STEPS], tested))
                return tested;
            tested += 16;
        }
    }
    w->s1 = vx_sums16_lane0(&vs1);
    w->s2 = vx_sums16_lane0(&vs2);
    return pos;
}

template <bool kAhead>
VX_TARGET_AVX2 __attribute__((flatten)) static size_t vx_sweep_avx2(vx_sweep_span *w) {
    return vx_sweep_vector<vx_avx2_step, kAhead>(w);
}

template <bool kAhead>
VX_TARGET_AVX512 __attribute__((flatten)) static size_t vx_sweep_avx512(vx_sweep_span *w) {
    return vx_sweep_vector<vx_avx512_step, kAhead>(w);
}
#endif

// Slides from `pos` towards `stop`, recording each window the filter passes,
// until `q` is full; returns where the sweep stopped, with *psum the sum
// there.  The vector sweeps take all but the last few windows when the
// checksum path in force allows them.  On the portable path a large
// filter's sums run VX_PREFETCH_AHEAD windows ahead of the tests, in a ring,
// so that the filter words arrive before they are read.
static size_t vx_sweep(const vx_signature_t *sig, const unsigned char *scoop, size_t block_len,
                       size_t pos, size_t stop, Rollsum *psum, vx_ahead_queue *q) {
    uint32_t s1 = psum->s1, s2 = psum->s2;
    const uint32_t count = psum->count;
    const int log2 = 32 - sig->filter_shift;
    auto slide = [&](size_t at) {
        const uint32_t out = scoop[at], in = scoop[at + block_len];
        s1 += in - out;
        s2 += s1 - count * (out + VX_ROLLSUM_CHAR_OFFSET);
    };
    auto done = [&](size_t at) {
        psum->s1 = s1;
        psum->s2 = s2;
        return at;
    };
    const vx_sum_path path = vx_sum_path_current();
#if VX_X86
    if (path >= VX_SUM_AVX2) {
        const bool ahead = log2 >= VX_PREFETCH_FILTER_LOG2_VECTOR;
        auto sweep = path >= VX_SUM_AVX512
                         ? (ahead ? vx_sweep_avx512<true> : vx_sweep_avx512<false>)
                         : (ahead ? vx_sweep_avx2<true> : vx_sweep_avx2<false>);
        vx_sweep_span w = {sig, scoop, block_len, pos, stop, s1, s2, count, q, false};
        pos = sweep(&w);
        s1 = w.s1;
        s2 = w.s2;
        if (w.full)
            return done(pos);
    }
#endif
    if (path < VX_SUM_AVX2 && log2 >= VX_PREFETCH_FILTER_LOG2 && stop - pos > VX_PREFETCH_AHEAD) {
        struct { uint32_t s1, s2; size_t word; } ring[VX_PREFETCH_AHEAD];
        size_t lead = pos;  // next window to sum; ring holds [pos, lead)
        while (lead < pos + VX_PREFETCH_AHEAD) {
            size_t word = vx_filter_index(sig, vx_weak_digest(s1, s2));
            __builtin_prefetch(&sig->filter[word]);
            ring[lead & (VX_PREFETCH_AHEAD - 1)] = {s1, s2, word};
            slide(lead++);
        }
        // lead <= stop - 1 here and below, so every slide has its byte.
        while (lead < stop) {
            const auto &e = ring[pos & (VX_PREFETCH_AHEAD - 1)];
            const uint32_t bits = vx_filter_bits(vx_weak_digest(e.s1, e.s2));
            if ((sig->filter[e.word] & bits) == bits && vx_record(sig, q, pos, e.s1, e.s2))
                break;
            pos++;
            size_t word = vx_filter_index(sig, vx_weak_digest(s1, s2));
            __builtin_prefetch(&sig->filter[word]);
            ring[lead & (VX_PREFETCH_AHEAD - 1)] = {s1, s2, word};
            slide(lead++);
        }
        // Stopped at a full queue, or out of lead: the sum at pos is in
        // the ring, and the last windows go one at a time.
        const auto &e = ring[pos & (VX_PREFETCH_AHEAD - 1)];
        s1 = e.s1;
        s2 = e.s2;
        if (q->n == q->cap)
            return done(pos);
    }
    while (pos < stop) {
        if (vx_sumset_may_contain(sig, vx_weak_digest(s1, s2)) && vx_record(sig, q, pos, s1, s2))
            break;
        slide(pos++);
    }
    return done(pos);
}

// Searches the recorded windows for the records with their weak sums.  The
// index entries their searches compare are fetched for all windows together
// rather than one miss after another (their tag entries were fetched as
// they were recorded); weak sums searched lately are not searched again.
static void vx_ahead_search(vx_job_t *job) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    const vx_signature_t *sig = job->signature;
    for (int k = 0; k < q->n; k++)
        vx_prefetch_search(sig, &q->at[k]);
    for (int k = 0; k < q->n; k++) {
        vx_ahead &a = q->at[k];
        if (a.lo < 0)
            vx_weak_range(job, vx_weak_digest(a.s1, a.s2), &a.lo, &a.hi);
        if (a.lo < a.hi) {
            // Its first strong sum is compared once the MD4s are done.
            __builtin_prefetch(vx_sumset_strong(sig, sig->targets[a.lo].i));
        }
    }
}

// Hashes the recorded candidates in one multi-buffer call (a pair
// interleaved in portable code, which beats a vector group of so few live
// lanes): those with a weak sum some record has, that the rejection memory
// does not know, while the scan would afford their MD4s were they all to
// miss, and within what may be hashed ahead and never used.  The scan
// hashes any others itself when it gets to them.
static void vx_ahead_hash(vx_job_t *job) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    const unsigned char *in[VX_AHEAD_MAX];
    vx_strong_sum_t out[VX_AHEAD_MAX];
    int idx[VX_AHEAD_MAX];
    int n = 0;
    const vx_long_t b = job->block_len;
    const vx_long_t base = s->base;
    vx_long_t batch = 0;  // bytes to hash
    for (int k = 0; k < q->n; k++) {
        vx_ahead &a = q->at[k];
        if (a.lo == a.hi)
            continue;
        if (s->rejects != nullptr) {
            a.hash = vx_window_hash(job, a.pos);
            a.has_hash = true;
            a.rejected_entries = vx_rejected_before(s->rejects, a.hash);
            a.epoch = s->rejects->remembered;
            if (a.rejected_entries >= 0)
                continue;
        }
        const vx_long_t end = base + static_cast<vx_long_t>(a.pos) + b;
        if (s->md4_missed + batch + b > VX_MISS_MD4_PER_BYTE * end ||
            s->md4_ahead_unused + batch + b > VX_AHEAD_MD4_PER_BYTE * end)
            break;
        batch += b;
        in[n] = vx_scoop_bytes(job) + a.pos;
        idx[n++] = k;
    }
    if (n == 0)
        return;
    if (n <= 2)
        vx_mdfour_few(in, static_cast<size_t>(b), n, out);  // a pair for about one's cost
    else
        vx_mdfour_many(in, static_cast<size_t>(b), n, out);
    s->work.md4_bytes += batch;
    s->work.md4_alone += n == 1;
    s->md4_ahead_unused += batch;
    for (int k = 0; k < n; k++) {
        vx_ahead &a = q->at[idx[k]];
        memcpy(a.digest, out[k], sizeof a.digest);
        a.has_digest = true;
    }
}

// Moves the scan to the next recorded window, and on past each that the
// rejection memory knows while another follows: such a window is a miss
// that counts the false matches its search would count, exactly as
// vx_findmatch decides it (asking the memory as it stands now), without
// the scan's round for it.  Dense runs of rejected windows (constant or
// periodic data against a signature aimed at them) then cost a lookup
// each.  The debug trace keeps to the scan's own round.
static void vx_ahead_jump(vx_job_t *job) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    const vx_rejects *r = s->rejects;
    const bool fast = r != nullptr && !vx_trace_debug_on();
    vx_long_t passed = 0, false_matches = 0;
    for (;;) {
        const vx_ahead &a = q->at[q->next++];
        vx_assert(a.pos >= job->delta.scoop_pos);
        job->delta.scoop_pos = a.pos;
        job->delta.weak_sum.s1 = a.s1;
        job->delta.weak_sum.s2 = a.s2;
        if (!fast || q->next == q->n || a.lo == a.hi || !a.has_hash)
            break;
        const int entries =
            a.epoch == r->remembered ? a.rejected_entries : vx_rejected_before(r, a.hash);
        if (entries < 0)
            break;
        // The window passed the filter, has a weak sum some record has and
        // was rejected before; the literal run grows by it (a.pos is below
        // vx_outbuflen, where sweeps stop).
        passed++;
        false_matches += entries;
    }
    s->work.windows_examined += passed;
    q->weak_hits += passed;
    vx_add_false_matches(&job->stats, false_matches);
    if (passed >= VX_AHEAD_MAX / 2)
        q->dense = true;
}

// The first y in [from, to) with p[y] != p[y - d], else `to`.
// REQUIRES: from >= d.
static size_t vx_repeat_end(const unsigned char *p, size_t from, size_t to, size_t d) {
    size_t y = from;
    for (; y + 8 <= to; y += 8) {
        uint64_t x, z;
        memcpy(&x, p + y, 8);
        memcpy(&z, p + y - d, 8);
        if (x != z)
            break;
    }
    while (y < to && p[y] == p[y - d])
        y++;
    return y;
}

// Windows from scoop offset `from` whose bytes all equal those `d` before
// them are decided as the window d before was: the rejection memory is
// the same for them (nothing is remembered without an MD4), and so is
// everything else the decision reads.  Returns the first window from
// `from` that does not repeat, or `stop`, having counted the false matches
// of those before it and noted them as decided.  The bytes are compared
// once each whatever the periods tried: a period goes on from where it was
// last known to hold, and a new one starts only past every byte compared.
// REQUIRES: the d windows before `from` decided by vx_scan_rejected in a
// row, d <= VX_PERIOD_MAX, from >= d, stop + block_len <= scoop_avail.
static size_t vx_dense_repeat(vx_job_t *job, size_t from, size_t stop, size_t d,
                              vx_long_t *false_matches) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    const size_t b = static_cast<size_t>(job->block_len);
    const vx_long_t base = s->base;
    const vx_long_t afrom = base + static_cast<vx_long_t>(from);
    const vx_long_t period = static_cast<vx_long_t>(d);
    size_t y;
    if (q->period == period && q->period_lo <= afrom && afrom <= q->period_hi) {
        y = static_cast<size_t>(q->period_hi - base);
    } else if (afrom > q->period_seen) {
        q->period = period;
        q->period_lo = afrom;
        y = from;
    } else {
        return from;
    }
    const size_t to = stop + b - 1;  // past the last byte of the window before stop
    if (y < to)
        y = vx_repeat_end(vx_scoop_bytes(job), y, to, d);
    q->period_hi = base + static_cast<vx_long_t>(y);
    if (q->period_hi > q->period_seen)
        q->period_seen = q->period_hi;
    // Window z repeats when its bytes [z, z + b) all do.
    size_t end = y >= to ? stop : (y + 1 >= b ? y + 1 - b : 0);
    if (end > stop)
        end = stop;
    for (size_t z = from; z < end; z++) {
        const vx_long_t at = base + static_cast<vx_long_t>(z);
        auto &e = q->decided[at & (VX_PERIOD_MAX - 1)];
        e = q->decided[(at - period) & (VX_PERIOD_MAX - 1)];
        *false_matches += e.false_matches;
    }
    return end > from ? end : from;
}

// Dense runs of windows the rejection memory knows (constant or periodic
// data against records aimed at it), in one tight loop: each window a
// filter test, a look at the recent searches (or a search) and, for a weak
// sum some record has, a lookup of its content hash, rolled a byte on.
// Decides every window it passes exactly as vx_findmatch does, and stops
// at the first that needs more (an MD4), leaving it to the scan, or at
// `stop`.  A window rejected a period before, within VX_PERIOD_MAX, starts
// vx_dense_repeat, which takes on the windows that repeat it byte for byte
// without a hash or a lookup.  Returns false where the filter has passed
// nothing for VX_DENSE_GAP windows: the sweeps then go on from there.
// REQUIRES: no COPY pending, the memory on, the window at scoop_pos summed
// and not yet decided, stop + block_len <= scoop_avail.
#define VX_DENSE_GAP 64
static bool vx_scan_rejected(vx_job_t *job, size_t stop) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    vx_rejects *r = s->rejects;
    const vx_signature_t *sig = job->signature;
    const size_t b = static_cast<size_t>(job->block_len);
    const unsigned char *scoop = vx_scoop_bytes(job);
    const vx_long_t base = s->base;
    size_t pos = job->delta.scoop_pos, last = pos;
    Rollsum sum = job->delta.weak_sum;
    vx_long_t passed = 0, false_matches = 0;
    bool dense = true;
    if (q->dense_next != base + static_cast<vx_long_t>(pos))
        q->dense_run = 0;  // windows were decided elsewhere since
    while (pos < stop) {
        const vx_long_t at = base + static_cast<vx_long_t>(pos);
        const vx_weak_sum_t w = RollsumValue(&sum);
        auto &e = q->decided[at & (VX_PERIOD_MAX - 1)];
        e.false_matches = 0;
        e.s1 = sum.s1;
        e.s2 = sum.s2;
        e.has_hash = false;
        vx_long_t period = 0;
        if (vx_sumset_may_contain(sig, w)) {
            int lo, hi;
            vx_weak_range(job, w, &lo, &hi);
            if (lo != hi) {
                const uint64_t hash = vx_window_hash(job, pos);
                vx_long_t prev = 0;
                const int entries = vx_rejected_seen(r, hash, at, &prev);
                if (entries < 0)
                    break;  // to be hashed
                passed++;
                false_matches += entries;
                last = pos;
                e.false_matches = entries;
                e.has_hash = true;
                e.hash = hash;
                period = at - prev;
            }
        }
        q->dense_run++;
        if (period > 0 && period <= VX_PERIOD_MAX && q->dense_run >= period &&
            pos + 1 >= static_cast<size_t>(period)) {
            const size_t end =
                vx_dense_repeat(job, pos + 1, stop, static_cast<size_t>(period), &false_matches);
            if (end > pos + 1) {
                q->dense_run += static_cast<vx_long_t>(end - pos - 1);
                // The window before `end` is one a period before it: its sum,
                // and its hash for the next candidate to roll on from.
                const auto &d = q->decided[(base + static_cast<vx_long_t>(end) - 1) &
                                           (VX_PERIOD_MAX - 1)];
                if (d.has_hash) {
                    r->hash = d.hash;
                    r->hash_at = r->asked_at = base + static_cast<vx_long_t>(end) - 1;
                    r->hashed = true;
                }
                sum.s1 = d.s1;
                sum.s2 = d.s2;
                RollsumSlide(&sum, scoop[end - 1], scoop[end - 1 + b]);
                last = end - 1;
                pos = end;
                continue;
            }
        }
        if (pos - last >= VX_DENSE_GAP) {
            dense = false;
            pos++;  // decided: the sweep goes on after it
            RollsumSlide(&sum, scoop[pos - 1], scoop[pos - 1 + b]);
            break;
        }
        RollsumSlide(&sum, scoop[pos], scoop[pos + b]);
        pos++;
    }
    q->dense_next = base + static_cast<vx_long_t>(pos);
    job->delta.scoop_pos = pos;
    job->delta.weak_sum = sum;
    s->work.windows_examined += passed;
    q->weak_hits += passed;
    vx_add_false_matches(&job->stats, false_matches);
    q->dense = dense;
    return dense;
}

// Past the recorded windows: on over what the last sweep ruled out, then a
// sweep of its own.  Kept apart so that the common case, a jump to the next
// recorded window, costs a short call.
__attribute__((noinline)) static void vx_scan_sweep_on(vx_job_t *job) {
    vx_scan *s = job->delta.scan;
    vx_ahead_queue *q = &s->ahead;
    if (q->swept > job->delta.scoop_pos) {
        // Past the last recorded window, the sweep ruled out the rest.
        job->delta.scoop_pos = q->swept;
        job->delta.weak_sum.s1 = q->swept_s1;
        job->delta.weak_sum.s2 = q->swept_s2;
    }
    const size_t block_len = static_cast<size_t>(job->block_len);
    size_t stop = job->scoop_avail - block_len;  // pos < stop: pos + block_len < scoop_avail
    if (stop > static_cast<size_t>(vx_outbuflen))
        stop = static_cast<size_t>(vx_outbuflen);
    if (job->delta.scoop_pos >= stop)
        return;
    if (q->dense && s->rejects != nullptr && !vx_trace_debug_on()) {
        vx_ahead_clear(job);
        if (vx_scan_rejected(job, stop) || job->delta.scoop_pos >= stop)
            return;
    }
    // Where candidates are often matches, a sweep goes a block or so at a
    // time: windows swept past a match are mostly covered by its COPY.
    // (Sweeping on until a few candidates can be hashed together costs more
    // than their multi-buffer MD4 saves.)
    const size_t span = block_len > VX_SWEEP_SPAN_MIN ? block_len : VX_SWEEP_SPAN_MIN;
    if (vx_matches_often(q) && stop - job->delta.scoop_pos > span)
        stop = job->delta.scoop_pos + span;
    const unsigned char *scoop = reinterpret_cast<const unsigned char *>(job->scoop_next);
    vx_ahead_clear(job);
    // Within a block of the last COPY, the next window the filter passes is
    // usually where an edited file falls back into step with its basis: it
    // is taken with one more at most (VX_AHEAD_NEAR_COPY), so that next to
    // no MD4 is spent on the windows past it, which its COPY would cover.
    // Two, not one: a pair of MD4s interleaved (vx_mdfour_few) costs about
    // what one does, and against a large signature the first is often a
    // window whose weak sum some record has by chance (the 100 MiB similar
    // pair against the 1 GiB basis's signature: 1,377 of 2,274 such
    // candidates missed, and 1,320 of those had another after them in the
    // same block).  Not after a literal run went out for its length:
    // nothing there is more likely to match than anywhere else, and against
    // a large signature a block holds a score of candidates, each then a
    // sweep and an MD4 of its own.  Nor where the rejection memory is on:
    // candidates are then mostly windows it knows, and taking them one
    // sweep each would cost far more than their lookups.
    const vx_long_t at = s->base + static_cast<vx_long_t>(job->delta.scoop_pos);
    q->cap = at - s->copy_end < job->block_len && s->rejects == nullptr ? VX_AHEAD_NEAR_COPY
                                                                       : VX_AHEAD_MAX;
    Rollsum sum = job->delta.weak_sum;
    size_t end = vx_sweep(job->signature, scoop, block_len, job->delta.scoop_pos, stop, &sum, q);
    if (q->n == 0) {
        job->delta.scoop_pos = end;
        job->delta.weak_sum = sum;
        return;
    }
    if (q->n < q->cap) {
        q->swept = end;
        q->swept_s1 = sum.s1;
        q->swept_s2 = sum.s2;
    }
    vx_ahead_search(job);
    vx_ahead_hash(job);
    vx_ahead_jump(job);  // the window moves to the first recorded one, or past
}

// The scan's per-byte path: moves the window to the next window the filter
// lets through, or as far as the scan may go without one, while no COPY is
// pending and the literal run is below the threshold.  Every window passed
// over is a miss that needs nothing but the count.  The rolling check,
// which adds work to every slide, takes the general loop.
void vx_scan_skip(vx_job_t *job) {
    if (job->delta.basis_len != 0 || vx_roll_paranoia)
        return;
    vx_ahead_queue *q = &job->delta.scan->ahead;
    while (q->next < q->n && q->at[q->next].pos < job->delta.scoop_pos)
        q->next++;  // looked at one by one while a COPY was pending
    if (q->next < q->n)
        vx_ahead_jump(job);  // windows between the last recorded one and this were ruled out
    else
        vx_scan_sweep_on(job);
}



// ---- Matched runs ----
//
// After a match that leaves the pending COPY ending on a block boundary, the
// next windows at block steps usually continue it (an unchanged stretch of
// the file).  Their weak sums, then their MD4s in one multi-buffer call, are
// taken together, and they are accepted in order for as long as each passes
// the test the scan would make: the block that continues the COPY, by weak
// and strong sum.  The first that does not resumes the scan at that very
// window, with its MD4 kept for the search the scan then makes.  The debug
// trace (a line per window) keeps to one window at a time.  The rejection
// memory is not asked: a window that continues the COPY matches a block,
// so it was never rejected, and the one that does not is asked by the scan.
//
// The windows are read where they lie: in the scoop, then, once the scoop's
// bytes end on a window's end, in the caller's input buffer, which the
// scoop's bytes precede.  A run through an unchanged stretch therefore
// hashes the input in place, a whole input buffer (32 blocks of 2048 bytes
// at the whole-file driver's 64 KiB) in one call of two vectors, and only
// the window that an input buffer's end cuts is gathered in the scoop.

#define VX_RUN_MAX 32

int vx_scan_run(vx_job_t *job, bool *more) {
    vx_scan *s = job->delta.scan;
    const vx_signature_t *sig = job->signature;
    const vx_long_t block_len = job->block_len;
    *more = false;
    if (vx_trace_debug_on() || (job->delta.basis_pos + job->delta.basis_len) % block_len != 0)
        return 0;
    if (s->ahead.held && s->ahead.held_pos == job->delta.scoop_pos)
        return 0;  // this window stopped the last run, and would stop this one
    const size_t b = static_cast<size_t>(block_len);
    const vx_long_t first = (job->delta.basis_pos + job->delta.basis_len) / block_len;
    const unsigned char *scoop = vx_scoop_bytes(job) + job->delta.scoop_pos;
    const size_t in_scoop = job->scoop_avail - job->delta.scoop_pos;
    // The input buffer continues the scoop's windows only where these end
    // on a window's end; a window cut by the scoop's end is the caller's to
    // gather.
    const unsigned char *input = reinterpret_cast<const unsigned char *>(job->stream->next_in);
    const size_t in_input = in_scoop % b == 0 ? job->stream->avail_in : 0;
    // A window is looked at only with a byte after it in the new file's
    // bytes at hand.
    const size_t total = in_scoop + in_input;
    size_t room = total > 0 ? (total - 1) / b : 0;
    vx_long_t left = sig->count - first;
    int n = static_cast<int>(room < VX_RUN_MAX ? room : VX_RUN_MAX);
    if (left < n)
        n = static_cast<int>(left);
    const unsigned char *in[VX_RUN_MAX];
    for (int i = 0; i < n; i++) {
        const size_t at = static_cast<size_t>(i) * b;
        in[i] = at < in_scoop ? scoop + at : input + (at - in_scoop);
    }
    // What may be hashed ahead of the scan and never used, with the window
    // moved on past `blocks` blocks.
    auto room_ahead = [&](int blocks) {
        const vx_long_t end = s->base + static_cast<vx_long_t>(job->delta.scoop_pos) +
                              static_cast<vx_long_t>(blocks) * block_len;
        return VX_AHEAD_MD4_PER_BYTE * end - s->md4_ahead_unused;
    };
    vx_strong_sum_t digest[VX_RUN_MAX];
    int m = 0;       // blocks whose weak sum continues the COPY
    int hashed = 0;  // blocks hashed: m, or n with both sums in one pass
    if (vx_mdfour_weak_one_pass()) {
        // Both sums of every block at hand in one pass, before the weak
        // sums say how many continue it: those that do not are hashed
        // ahead and never used, so they are within that bound too.
        const vx_long_t room = room_ahead(n);
        if (room < static_cast<vx_long_t>(n) * block_len)
            n = room > 0 ? static_cast<int>(room / block_len) : 0;
        vx_weak_sum_t weak[VX_RUN_MAX];
        vx_mdfour_many_weak(in, b, n, digest, weak);
        while (m < n && weak[m] == sig->weak_sums[first + m])
            m++;
        hashed = n;
    } else {
        while (m < n && vx_calc_weak_sum(in[m], job->block_len) == sig->weak_sums[first + m])
            m++;
        // Hashed before they are known to continue it: within what may be
        // hashed ahead and never used.
        const vx_long_t room = room_ahead(m);
        if (room < static_cast<vx_long_t>(m) * block_len)
            m = room > 0 ? static_cast<int>(room / block_len) : 0;
        vx_mdfour_many(in, b, m, digest);
        hashed = m;
    }
    if (hashed == 0)
        return 0;
    s->work.md4_bytes += static_cast<vx_long_t>(hashed) * block_len;
    s->md4_ahead_unused += static_cast<vx_long_t>(hashed) * block_len;
    // The scan's own test: a match, and an MD4 it would have afforded with
    // the window moved on past the blocks accepted before it.
    const vx_long_t at = vx_delta_position(job);
    int k = 0;
    for (; k < m; k++) {
        if (!vx_sumset_strong_equal(sig, static_cast<int>(first + k), digest[k]) ||
            !vx_miss_affordable_at(s, at + k * block_len, block_len))
            break;
        s->work.strong_sums_done++;
        s->md4_ahead_unused -= block_len;
    }
    if (k < hashed) {
        // The scan looks at this window next, and would make this MD4
        // again; it moves down with the k blocks the caller drops (from the
        // scoop, then from the input buffer, ahead of which it then lies).
        s->ahead.held = true;
        s->ahead.held_pos = job->delta.scoop_pos + static_cast<size_t>(k) * b;
        memcpy(s->ahead.held_digest, digest[k], sizeof digest[k]);
        return k;
    }
    *more = m == n;  // else the next window's weak sum differs: the scan takes it
    return k;
}

void vx_scan_flush_start(vx_job_t *job) {
    vx_scan *s = job->delta.scan;
    if (s->short_md4_left < 0)
        s->short_md4_left = 2 * static_cast<vx_long_t>(job->scoop_avail - job->delta.scoop_pos);
}

// Short windows of the flush whose weak sum is not the last record's (the
// only one a short window can match) are misses that need nothing but the
// count: passed here, up to where the literal run goes out, without the
// flush's round for each (or its debug line: the trace keeps to it).
void vx_scan_flush_skip(vx_job_t *job) {
    const vx_signature_t *sig = job->signature;
    if (job->delta.basis_len != 0 || job->delta.weak_sum.count == 0 ||
        job->delta.weak_sum.count >= static_cast<uint32_t>(job->block_len) || vx_trace_debug_on())
        return;
    const bool any = sig->count > 0;
    const vx_weak_sum_t last = any ? sig->weak_sums[sig->count - 1] : 0;
    const unsigned char *p = vx_scoop_bytes(job);
    size_t pos = job->delta.scoop_pos;
    size_t stop = static_cast<size_t>(vx_outbuflen);
    if (stop > job->scoop_avail)
        stop = job->scoop_avail;
    Rollsum sum = job->delta.weak_sum;
    while (pos < stop && !(any && RollsumValue(&sum) == last))
        RollsumDrop(&sum, p[pos++]);
    job->delta.scoop_pos = pos;
    job->delta.weak_sum = sum;
}

