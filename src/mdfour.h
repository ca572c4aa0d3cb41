// MD4 (RFC 1320) with an incremental interface.
#ifndef VX_MDFOUR_H
#define VX_MDFOUR_H

#include <stddef.h>
#include <stdint.h>

#include "libvexa.h"

typedef struct vx_mdfour {
    uint32_t A, B, C, D;     // chaining state
    uint64_t totalN;         // bytes fed so far
    int tail_len;            // bytes waiting in tail, 0..63 between calls
    unsigned char tail[64];  // start of an incomplete block
} vx_mdfour_t;

void vx_mdfour_begin(vx_mdfour_t *md);
void vx_mdfour_update(vx_mdfour_t *md, const void *in, size_t n);
// Pads and writes the 16-byte digest; the context is spent afterwards.
void vx_mdfour_result(vx_mdfour_t *md, unsigned char *out);
void vx_mdfour(unsigned char *out, const void *in, size_t n);

#endif
