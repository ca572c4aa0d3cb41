#include "libvexa.h"

#include "mdfour.h"
#include "rollsum.h"

// The one-shot weak sum of a signature block; bit for bit what RollsumClear,
// RollsumUpdate and RollsumValue give, since delta generation rolls its sums
// and matches them against these.
vx_weak_sum_t vx_calc_weak_sum(const void *buf, int len) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    uint32_t s1 = 0, s2 = 0;
    int i = 0;

    // Four bytes a step: b0 enters s2 four times over (with the s1 before the
    // step), b1 three, b2 twice, b3 once; the offset's share is
    // 31 * (4 + 3 + 2 + 1) in s2 and 4 * 31 in s1.  The loop leaves at least
    // one byte to the tail loop, so a multiple of 4 ends with 4 there.
    // Written as len - i (never negative here) so that no length overflows.
    for (; len - i > 4; i += 4) {
        uint32_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2], b3 = p[i + 3];
        s2 += 4 * (s1 + b0) + 3 * b1 + 2 * b2 + b3 + 10 * VX_ROLLSUM_CHAR_OFFSET;
        s1 += b0 + b1 + b2 + b3 + 4 * VX_ROLLSUM_CHAR_OFFSET;
    }
    for (; i < len; i++) {
        s1 += p[i] + VX_ROLLSUM_CHAR_OFFSET;
        s2 += s1;
    }
    return (s1 & 0xffff) + (s2 << 16);
}

void vx_calc_strong_sum(const void *buf, size_t len, vx_strong_sum_t *sum) {
    vx_mdfour(*sum, buf, len);
}
