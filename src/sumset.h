// The signature set: the header's parameters, one record per basis block,
// and the search index built over them.
#ifndef VX_SUMSET_H
#define VX_SUMSET_H

#include "libvexa.h"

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
};

#endif
