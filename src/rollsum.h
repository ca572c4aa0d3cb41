// The weak rolling checksum: a window's state and the constant-time
// operations that slide, grow and shrink it.
//
// For a window x1..xn (x1 oldest), with every byte counted as its value + 31:
//   s1 = sum of (xi + 31),  s2 = sum of (n - i + 1) * (xi + 31),
// all in wrapping 32-bit arithmetic.  The digest is (s2 << 16) | (s1 & 0xffff).
// It reads only the low halves of s1 and s2, and every operation here keeps
// a low half a function of low halves, so a state whose high halves differ
// is the same state to every use; the delta's vector sweeps hand back sums
// exact in their low halves only.
#ifndef VX_ROLLSUM_H
#define VX_ROLLSUM_H

#include <stddef.h>
#include <stdint.h>

#include "libvexa.h"

#define VX_ROLLSUM_CHAR_OFFSET 31

typedef struct Rollsum {
    uint32_t count;  // bytes in the window
    uint32_t s1;
    uint32_t s2;
} Rollsum;

static inline void RollsumClear(Rollsum *sum) {
    sum->count = sum->s1 = sum->s2 = 0;
}

// The digest of a state: (s2 << 16) | (s1 & 0xffff).
static inline vx_weak_sum_t vx_weak_digest(uint32_t s1, uint32_t s2) {
    return (s2 << 16) | (s1 & 0xffff);
}

// Adds len bytes to the state (*s1, *s2), as if each went in by itself:
// whole 32-byte runs with SSE2 where the checksum path allows, the rest a
// few bytes at a time (checksum.cc).
void vx_weak_sum_add(uint32_t *s1, uint32_t *s2, const unsigned char *p, size_t len);

// Appends len bytes at the new end of the window (rollsum.cc).
void RollsumUpdate(Rollsum *sum, const unsigned char *buf, unsigned int len);

// `out` (the oldest byte) leaves, `in` enters at the new end.
static inline void RollsumSlide(Rollsum *sum, unsigned char out, unsigned char in) {
    sum->s1 += (uint32_t)in - (uint32_t)out;
    sum->s2 += sum->s1 - sum->count * ((uint32_t)out + VX_ROLLSUM_CHAR_OFFSET);
}

// Drops the oldest byte without adding one.
static inline void RollsumDrop(Rollsum *sum, unsigned char out) {
    sum->s1 -= (uint32_t)out + VX_ROLLSUM_CHAR_OFFSET;
    sum->s2 -= sum->count * ((uint32_t)out + VX_ROLLSUM_CHAR_OFFSET);
    sum->count--;
}

static inline vx_weak_sum_t RollsumValue(const Rollsum *sum) {
    return vx_weak_digest(sum->s1, sum->s2);
}

#endif
