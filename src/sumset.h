// The signature set: the header's parameters, one record per basis block,
// and the search index built over them.
#ifndef VX_SUMSET_H
#define VX_SUMSET_H

#include <stdint.h>

#include "libvexa.h"

// First four bytes of a signature file: 0x76 0x78 0x01 0x36.
#define VX_SIG_MAGIC 0x76780136

typedef struct vx_block_sig {
    int i;                       // block number, from 1: record position + 1
    vx_weak_sum_t weak_sum;
    vx_strong_sum_t strong_sum;  // first strong_sum_len bytes meaningful
} vx_block_sig_t;

// One index entry: a block's 16-bit tag and its record's index in block_sigs.
typedef struct vx_target {
    unsigned short t;
    int i;
} vx_target_t;

// The tag of a weak sum: its two 16-bit halves added, mod 65536.
static inline unsigned short vx_weak_tag(vx_weak_sum_t w) {
    return (unsigned short)((w + (w >> 16)) & 0xffff);
}

struct vx_signature {
    vx_long_t flength;           // basis length; the loader leaves it 0
    int count;                   // records in block_sigs
    int remainder;               // short last block's length; the loader leaves it 0
    int block_len;
    int strong_sum_len;
    vx_block_sig_t *block_sigs;  // owned; `count` records in file order, null while 0
    int *tag_table;              // owned; 65536 entries once indexed, else null
    vx_target_t *targets;        // owned; `count` entries sorted by tag once indexed
    // Fields below belong to the loader and the index alone (capacity and
    // search accelerators); owned by the set, released by vx_free_sumset.

    int block_sigs_alloc;        // loader: records block_sigs has room for (>= count)
    // Index accelerators, built with targets and null until then:
    vx_weak_sum_t *target_weak;  // weak sum of targets[j]'s block, in target order, so a
                                 // tag's run is walked without touching block_sigs
    uint64_t *filter;            // bit filter over all weak sums: 2 bits in one word each
    int filter_shift;            // word index = top (64 - filter_shift) bits of the hash
};

// Number of 16-bit tags, hence of tag_table entries.
#define VX_TAG_COUNT 65536

// The filter hashes a weak sum by one 64-bit multiply; every bit of the
// product from bit 31 up depends on every bit of the sum.  The two bit
// indices come from bits 32..43 and the word index from the top bits, at
// most VX_FILTER_MAX_LOG2 of them so that the two never overlap.
#define VX_FILTER_MUL 0x9E3779B97F4A7C15ull
#define VX_FILTER_MAX_LOG2 20

// 0 only when no block of the indexed set has weak sum w; 1 when one may.
// A set without a filter (not indexed, or empty) always answers 1.  Costs
// one multiply and one load: cheap enough for every byte of a delta scan.
static inline int vx_sumset_may_contain(const vx_signature_t *sig, vx_weak_sum_t w) {
    if (sig->filter == NULL)
        return 1;
    uint64_t h = (uint64_t)w * VX_FILTER_MUL;
    uint64_t bits = (1ull << ((h >> 32) & 63)) | (1ull << ((h >> 38) & 63));
    return (sig->filter[h >> sig->filter_shift] & bits) == bits;
}

// Orders targets by tag alone: negative, zero or positive as t1's tag is
// below, equal to or above t2's.
int vx_compare_targets(const vx_target_t *t1, const vx_target_t *t2);

#endif
