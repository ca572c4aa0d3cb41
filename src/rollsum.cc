// Appending bytes to a rolling weak sum; the arithmetic is the one-shot
// sum's (checksum.cc), so the two always agree.
#include "libvexa.h"

#include "rollsum.h"

void RollsumUpdate(Rollsum *sum, const unsigned char *buf, unsigned int len) {
    sum->count += len;
    vx_weak_sum_add(&sum->s1, &sum->s2, buf, len);
}
