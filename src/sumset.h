// The signature set: the header's parameters, one record per basis block,
// and the search index built over them.  Records live in two compact
// arrays in file order (a weak sum, then S strong-sum bytes each), so a set
// takes about what its file takes; the index adds 8 bytes a record and a
// bit filter of 4 to 8 bytes a record (at most 32 MiB).
//
// Defined in sumset.cc (records, lifetime, dump) and search.cc (index and
// search).
#ifndef VX_SUMSET_H
#define VX_SUMSET_H

#include <stdint.h>
#include <string.h>

#include "libvexa.h"

// First four bytes of a signature file: 0x76 0x78 0x01 0x36.
#define VX_SIG_MAGIC 0x76780136

// One index entry: a record's weak sum (its tag follows from it) and the
// record's index, counted from 0; basis block number i + 1.
typedef struct vx_target {
    vx_weak_sum_t weak_sum;
    int i;
} vx_target_t;

// The tag of a weak sum: its two 16-bit halves added, mod 65536.
static inline unsigned short vx_weak_tag(vx_weak_sum_t w) {
    return (unsigned short)((w + (w >> 16)) & 0xffff);
}

struct vx_signature {
    vx_long_t flength;           // basis length; the loader leaves it 0
    int count;                   // records held
    int remainder;               // short last block's length; the loader leaves it 0
    int block_len;
    int strong_sum_len;

    // Records, record k describing basis block k (from 0).  Both owned;
    // null while there is no record (strong_sums also while S is 0).
    vx_weak_sum_t *weak_sums;    // count entries
    unsigned char *strong_sums;  // count * strong_sum_len bytes
    int records_alloc;           // records both arrays have room for (>= count)

    // Index, all owned, null until vx_build_hash_table succeeds (targets
    // stay null for an empty set):
    //   targets    count entries in index order: by key (vx_sumset_key), then
    //              strong sum (S bytes compared as unsigned), then record;
    //   tag_table  65536 entries: first target of each tag, -1 for none;
    //   tag_end    65536 entries: one past the last target of each tag;
    //   filter     bits over the weak sums, 3 bits in one 32-bit word each.
    vx_target_t *targets;
    int *tag_table;
    int *tag_end;
    uint32_t *filter;
    int filter_shift;            // word index = top (32 - filter_shift) bits of the index key
};

// Number of 16-bit tags, hence of tag_table entries.
#define VX_TAG_COUNT 65536

// Record k's strong sum: strong_sum_len bytes.
static inline const unsigned char *vx_sumset_strong(const vx_signature_t *sig, int k) {
    return sig->strong_sums + (size_t)k * (size_t)sig->strong_sum_len;
}

// Appends a record (the loader's one way to grow a set).  The arrays grow
// geometrically.  VX_MEM_ERROR leaves the set as it was: still safe to free.
vx_result vx_sumset_add(vx_signature_t *sig, vx_weak_sum_t weak, const void *strong);

// Makes room for `more` records past count, growing both arrays
// geometrically.  VX_MEM_ERROR leaves the set as it was.
vx_result vx_sumset_reserve(vx_signature_t *sig, int more);
// The same, with room for exactly count + more records when it grows: for
// a count known in advance, which doubling would round up to twice it.
vx_result vx_sumset_reserve_exact(vx_signature_t *sig, int more);

// Arrays at least this long are put in huge pages.
#define VX_SUMSET_HUGE ((size_t)2 << 20)

// Asks the system for huge pages over the whole 2 MiB pages of an array of
// `len` bytes at p; a hint only.
void vx_sumset_advise_large(void *p, size_t len);

// Memory for an array of `len` bytes, freed by free(): from
// VX_SUMSET_HUGE up, whole huge pages aligned to them (advised as such),
// else malloc's.  Null when it cannot be had.
void *vx_sumset_alloc(size_t len);

// The 32-bit index key of a weak sum: its tag, then its high half times
// VX_KEY_MUL (mod 65536).  Within one tag the high half fixes the low one,
// and an odd multiplier is a bijection, so one key is one weak sum.  The
// multiply is there because weak sums are not evenly spread: the low half
// (the byte sum) of most windows lies in a fifth of its range, so within a
// tag the high halves crowd a fifth of theirs.  Scrambled, they spread over
// the whole range, which the filter's word index (the key's top bits) and
// the search's first probe (an even spread within the tag) both rely on.
#define VX_KEY_MUL 0x9E37u

static inline uint32_t vx_sumset_key(vx_weak_sum_t w) {
    return ((uint32_t)vx_weak_tag(w) << 16) | (((w >> 16) * VX_KEY_MUL) & 0xffff);
}

// ---- Filter ----
//
// A weak sum's word is picked by the top bits of its index key (at most
// VX_FILTER_MAX_LOG2 of them), so that the filter is built in one pass over
// the targets in index order, and its three bits by the top 15 bits of one
// 32-bit multiply: a vector of sums is tested as cheaply as one.  Words are
// 32 bits wide so that one vector gather fetches a word for every lane.
#define VX_FILTER_MUL 0x85EBCA77u
#define VX_FILTER_MAX_LOG2 23

static inline uint32_t vx_filter_bits(vx_weak_sum_t w) {
    uint32_t g = w * VX_FILTER_MUL;
    return (1u << (g >> 27)) | (1u << ((g >> 22) & 31)) | (1u << ((g >> 17) & 31));
}

// filter_shift is 32 - log2 of the word count.
static inline size_t vx_filter_index(const vx_signature_t *sig, vx_weak_sum_t w) {
    return vx_sumset_key(w) >> sig->filter_shift;
}

static inline void vx_filter_add(vx_signature_t *sig, vx_weak_sum_t w) {
    sig->filter[vx_filter_index(sig, w)] |= vx_filter_bits(w);
}

// 0 only when no block of the indexed set has weak sum w; 1 when one may.
// A set without a filter (not indexed) always answers 1.  Costs a multiply
// and one load: cheap enough for every byte of a delta scan.
static inline int vx_sumset_may_contain(const vx_signature_t *sig, vx_weak_sum_t w) {
    if (sig->filter == NULL)
        return 1;
    uint32_t bits = vx_filter_bits(w);
    return (sig->filter[vx_filter_index(sig, w)] & bits) == bits;
}

// ---- Search steps (search.cc) ----
//
// The delta job composes these itself (it tries the block that would
// continue its pending COPY first, and remembers rejected windows);
// vx_search_for_block is the same composition without those.

// The targets whose weak sum is w: [*lo, *hi), empty when none.  Two binary
// searches inside w's tag: O(log n) however the records crowd one tag.
// Returns how many targets it compared at most, for callers that count the
// work a signature makes them do.
// REQUIRES: the set is indexed.
int vx_sumset_weak_range(const vx_signature_t *sig, vx_weak_sum_t w, int *lo, int *hi);

// Where the search for w looks first: the target w would be at if the
// keys of its tag were evenly spread, as honest ones are.  Null when no record has w's tag.  For fetching ahead.
static inline const vx_target_t *vx_sumset_first_probe(const vx_signature_t *sig,
                                                       vx_weak_sum_t w) {
    const unsigned short tag = vx_weak_tag(w);
    const int first = sig->tag_table[tag];
    if (first < 0)
        return NULL;
    const size_t len = (size_t)(sig->tag_end[tag] - first);
    return sig->targets + first + (((size_t)(vx_sumset_key(w) & 0xffff) * len) >> 16);
}

// The first target in [lo, hi) (a range of one weak sum) whose strong sum is
// the first strong_sum_len bytes of `digest`, or -1.  O(log(hi - lo)).
int vx_sumset_find_strong(const vx_signature_t *sig, int lo, int hi,
                          const unsigned char *digest);

// Adds n to the stats' 32-bit false_matches, saturating at INT_MAX; a null
// stats record counts nothing.
void vx_add_false_matches(vx_stats_t *stats, vx_long_t n);

// Basis offset of record k, in 64 bits.
static inline vx_long_t vx_sumset_offset(const vx_signature_t *sig, int k) {
    return (vx_long_t)k * (vx_long_t)sig->block_len;
}

// Whether the first strong_sum_len bytes of `digest` are record k's.
static inline int vx_sumset_strong_equal(const vx_signature_t *sig, int k,
                                         const unsigned char *digest) {
    if (sig->strong_sum_len == 8) {
        // The default length, in two plain loads rather than a call: every
        // block of a matched run is compared.
        uint64_t a, b;
        memcpy(&a, vx_sumset_strong(sig, k), 8);
        memcpy(&b, digest, 8);
        return a == b;
    }
    return sig->strong_sum_len == 0 ||
           memcmp(vx_sumset_strong(sig, k), digest, (size_t)sig->strong_sum_len) == 0;
}

#endif
