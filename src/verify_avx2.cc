// The hash of checksum records (verify.cc) with AVX2, where the CPU has it:
// the same XXH3-128, whose accumulation is compiled here for 256-bit
// vectors.  Its state is the one type whatever the vectors, so a hash
// begun on one path goes on on the other and digests the same.
#include "verify.h"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
// g++ 12's intrinsics headers set off -Wmaybe-uninitialized, as in mdfour.cc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define XXH_VECTOR XXH_AVX2
#define XXH_INLINE_ALL
#include <xxhash.h>
#pragma GCC diagnostic pop

int vx_verify_update_avx2(void *state, const void *p, size_t len) {
    XXH3_128bits_update(static_cast<XXH3_state_t *>(state), p, len);
    return 1;
}
#pragma GCC pop_options
#else
int vx_verify_update_avx2(void *state, const void *p, size_t len) {
    (void)state, (void)p, (void)len;
    return 0;
}
#endif
