// The hash of checksum records (verify.cc) with AVX2, where the CPU has it:
// the same XXH3-128, whose accumulation is compiled here for 256-bit
// vectors.  Its state is the one type whatever the vectors, so a hash
// begun on one path goes on on the other and digests the same.
#include "verify.h"

#include "x86.h"

#if VX_X86
// Every function xxHash's header defines is compiled for AVX2, so that its
// generic loop can inline the AVX2 accumulation.  The C headers it takes
// come first, outside the region, so that nothing else is marked.
#include <assert.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define XXH_VECTOR XXH_AVX2
#define XXH_INLINE_ALL
#include <xxhash.h>

int vx_verify_update_avx2(void *state, const void *p, size_t len) {
    XXH3_128bits_update(static_cast<XXH3_state_t *>(state), p, len);
    return 1;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
int vx_verify_update_avx2(void *state, const void *p, size_t len) {
    (void)state, (void)p, (void)len;
    return 0;
}
#endif
