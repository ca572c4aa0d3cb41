#include "libvexa.h"

#include "rollsum.h"

// Runs of 16 raw bytes keep the offset out of the inner chain: within a run
// byte k (from 1) is counted 16 - k + 1 times in s2, so the run's share of
// the offset is 16 * 31 in s1 and 31 * (1 + ... + 16) = 31 * 136 in s2.  All
// sums wrap in 32 bits, which is what the per-byte definition does too.
#define VX_ROLLSUM_DO1(buf, i) \
    do {                       \
        s1 += (buf)[i];        \
        s2 += s1;              \
    } while (0)
#define VX_ROLLSUM_DO2(buf, i) VX_ROLLSUM_DO1(buf, i); VX_ROLLSUM_DO1(buf, i + 1)
#define VX_ROLLSUM_DO4(buf, i) VX_ROLLSUM_DO2(buf, i); VX_ROLLSUM_DO2(buf, i + 2)
#define VX_ROLLSUM_DO8(buf, i) VX_ROLLSUM_DO4(buf, i); VX_ROLLSUM_DO4(buf, i + 4)
#define VX_ROLLSUM_DO16(buf) VX_ROLLSUM_DO8(buf, 0); VX_ROLLSUM_DO8(buf, 8)

void RollsumUpdate(Rollsum *sum, const unsigned char *buf, unsigned int len) {
    // Working copies, so the compiler need not assume buf aliases *sum.
    uint32_t s1 = sum->s1;
    uint32_t s2 = sum->s2;

    sum->count += len;
    while (len >= 16) {
        VX_ROLLSUM_DO16(buf);
        s1 += 16 * VX_ROLLSUM_CHAR_OFFSET;
        s2 += 136 * VX_ROLLSUM_CHAR_OFFSET;
        buf += 16;
        len -= 16;
    }
    while (len != 0) {
        s1 += *buf++ + VX_ROLLSUM_CHAR_OFFSET;
        s2 += s1;
        len--;
    }
    sum->s1 = s1;
    sum->s2 = s2;
}
