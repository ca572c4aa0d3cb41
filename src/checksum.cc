// The block checksums of signatures (weak and strong) and the choice of
// checksum code path: portable code everywhere, CPU-specific code where the
// CPU has it, picked once at first use and forcible for tests.
#include "libvexa.h"

#include <stddef.h>

#include <atomic>

#include "mdfour.h"
#include "rollsum.h"
#include "x86.h"

// ---- Code path ----

// The level in force; VX_SUM_AUTO until the first checksum asks.  Callers
// may sign separate ranges from several threads, so the first-use choice is
// an atomic store (every thread would store the same value).
static std::atomic<int> vx_sum_level{VX_SUM_AUTO};

int vx_sum_path_supported(vx_sum_path path) {
    switch (path) {
    case VX_SUM_AUTO:
    case VX_SUM_SCALAR:
        return 1;
#if VX_X86
    // libgcc's CPU model also checks that the OS saves the wider registers.
    case VX_SUM_SSE2:
        return __builtin_cpu_supports("sse2") ? 1 : 0;
    case VX_SUM_AVX2:
        return __builtin_cpu_supports("avx2") ? 1 : 0;
    case VX_SUM_AVX512:
        // The delta's sweep takes 16-bit lanes as well (BW).
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                       __builtin_cpu_supports("avx512bw")
                   ? 1
                   : 0;
#endif
    default:
        return 0;
    }
}

static vx_sum_path vx_sum_path_best(void) {
    for (int p = VX_SUM_AVX512; p > VX_SUM_SCALAR; p--)
        if (vx_sum_path_supported(static_cast<vx_sum_path>(p)))
            return static_cast<vx_sum_path>(p);
    return VX_SUM_SCALAR;
}

int vx_sum_path_force(vx_sum_path path) {
    if (!vx_sum_path_supported(path))
        return 0;
    vx_sum_level.store(path == VX_SUM_AUTO ? vx_sum_path_best() : path,
                       std::memory_order_relaxed);
    return 1;
}

vx_sum_path vx_sum_path_current(void) {
    int level = vx_sum_level.load(std::memory_order_relaxed);
    if (level == VX_SUM_AUTO) {
        level = vx_sum_path_best();
        vx_sum_level.store(level, std::memory_order_relaxed);
    }
    return static_cast<vx_sum_path>(level);
}

const char *vx_sum_path_name(vx_sum_path path) {
    switch (path) {
    case VX_SUM_AUTO: return "auto";
    case VX_SUM_SCALAR: return "scalar";
    case VX_SUM_SSE2: return "sse2";
    case VX_SUM_AVX2: return "avx2";
    case VX_SUM_AVX512: return "avx512";
    }
    return "unknown";
}

// ---- Weak sum ----

#if VX_X86
// Adds m runs of `run` bytes to (s1, s2) from the vector sums below: the
// raw byte total, the sum over runs of the total before each (pre), and
// the sum of each run's own weighted bytes; returns the bytes consumed.
static inline size_t vx_weak_sum_runs_end(uint32_t *s1, uint32_t *s2, size_t m, uint32_t run,
                                          uint32_t raw, uint32_t pre, uint32_t weighted) {
    const uint64_t n = run * static_cast<uint64_t>(m);
    const uint32_t n32 = static_cast<uint32_t>(n);
    // 31 * (1 + ... + n), the offset's share of s2, reduced like the rest.
    const uint32_t offset2 = static_cast<uint32_t>(VX_ROLLSUM_CHAR_OFFSET * (n * (n + 1) / 2));
    *s2 += n32 * *s1 + run * pre + weighted + offset2;
    *s1 += raw + VX_ROLLSUM_CHAR_OFFSET * n32;
    return static_cast<size_t>(n);
}

// Signature generation takes one weak sum and one MD4 per block, and the
// weak sum must stay small beside the MD4; the scalar steps below manage
// about a third of MD4's speed, so whole 32-byte runs go through SSE2 first
// (part of every x86-64 target) and the scalar steps finish the last bytes.
//
// For n bytes b_i taken from the state (s1, s2), with x_i = b_i + 31:
//   s1' = s1 + sum x_i
//   s2' = s2 + n * s1 + sum (n - i) x_i
// Splitting i = 32 j + t over m runs, (n - i) = 32 (m - 1 - j) + (32 - t), so
// the weighted sum is 32 * sum_j P_j + sum_j W_j, where P_j is the raw byte
// total of the runs before run j and W_j the run's own sum of (32 - t) b_t.
// Every lane wraps modulo 2^32 or 2^64, so the result is exactly the
// per-byte definition in 32 bits.
//
// Consumes len rounded down to 32 bytes; returns how many that was.
static size_t vx_weak_sum_runs32(const unsigned char *p, size_t len, uint32_t *s1, uint32_t *s2) {
    const size_t m = len / 32;
    if (m == 0)
        return 0;

    const __m128i zero = _mm_setzero_si128();
    // Weights (32 - t) for t = 0..31, four lanes of eight 16-bit words,
    // lowest lane first.
    const __m128i w0 = _mm_set_epi16(25, 26, 27, 28, 29, 30, 31, 32);
    const __m128i w1 = _mm_set_epi16(17, 18, 19, 20, 21, 22, 23, 24);
    const __m128i w2 = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
    const __m128i w3 = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
    __m128i vsum = zero;  // raw byte total so far, in two 64-bit lanes
    __m128i vpre = zero;  // sum over runs of vsum before the run
    __m128i vw = zero;    // sum of W_j, in four 32-bit lanes

    for (size_t j = 0; j < m; j++) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32 * j));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32 * j + 16));
        vpre = _mm_add_epi64(vpre, vsum);
        vsum = _mm_add_epi64(vsum, _mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
        // Products are at most 2 * 255 * 32, well inside a signed 16x16->32.
        __m128i ma = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(a, zero), w0),
                                   _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), w1));
        __m128i mb = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(b, zero), w2),
                                   _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), w3));
        vw = _mm_add_epi32(vw, _mm_add_epi32(ma, mb));
    }

    // Low 32 bits of each 64-bit lane are all the wrapped sums need.
    uint32_t raw = static_cast<uint32_t>(_mm_cvtsi128_si32(vsum)) +
                   static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(vsum, 8)));
    uint32_t pre = static_cast<uint32_t>(_mm_cvtsi128_si32(vpre)) +
                   static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(vpre, 8)));
    vw = _mm_add_epi32(vw, _mm_srli_si128(vw, 8));
    vw = _mm_add_epi32(vw, _mm_srli_si128(vw, 4));
    uint32_t weighted = static_cast<uint32_t>(_mm_cvtsi128_si32(vw));

    return vx_weak_sum_runs_end(s1, s2, m, 32, raw, pre, weighted);
}

// The same sums over runs of 64 bytes with AVX2, where the CPU has it: the
// weights (64 - t) fit a signed byte, so one multiply-add of unsigned bytes
// by signed bytes weights 32 bytes at once (pairs of products stay below
// 2 * 255 * 64, inside a signed 16-bit word).  The 32-byte runs and the
// scalar steps take what is left.
VX_TARGET_AVX2 static size_t vx_weak_sum_runs64(const unsigned char *p, size_t len,
                                                uint32_t *s1, uint32_t *s2) {
    const size_t m = len / 64;
    if (m == 0)
        return 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i wa = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51,
                                        50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37,
                                        36, 35, 34, 33);
    const __m256i wb = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                        18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                        2, 1);
    __m256i vsum = zero;  // raw byte total so far, in four 64-bit lanes
    __m256i vpre = zero;  // sum over runs of vsum before the run
    __m256i vw = zero;    // sum of W_j, in eight 32-bit lanes
    for (size_t j = 0; j < m; j++) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64 * j));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64 * j + 32));
        vpre = _mm256_add_epi64(vpre, vsum);
        vsum = _mm256_add_epi64(vsum, _mm256_add_epi64(_mm256_sad_epu8(a, zero),
                                                       _mm256_sad_epu8(b, zero)));
        __m256i pairs = _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(a, wa), ones),
                                         _mm256_madd_epi16(_mm256_maddubs_epi16(b, wb), ones));
        vw = _mm256_add_epi32(vw, pairs);
    }
    // Low 32 bits of each lane are all the wrapped sums need.
    alignas(32) uint64_t sum4[4], pre4[4];
    alignas(32) uint32_t w8[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(sum4), vsum);
    _mm256_store_si256(reinterpret_cast<__m256i *>(pre4), vpre);
    _mm256_store_si256(reinterpret_cast<__m256i *>(w8), vw);
    uint32_t raw = 0, pre = 0, weighted = 0;
    for (int k = 0; k < 4; k++) {
        raw += static_cast<uint32_t>(sum4[k]);
        pre += static_cast<uint32_t>(pre4[k]);
    }
    for (uint32_t x : w8)
        weighted += x;
    return vx_weak_sum_runs_end(s1, s2, m, 64, raw, pre, weighted);
}
#endif  // VX_X86

void vx_weak_sum_add(uint32_t *ps1, uint32_t *ps2, const unsigned char *p, size_t len) {
    uint32_t s1 = *ps1, s2 = *ps2;
    size_t i = 0;

#if VX_X86
    if (len >= 64 && vx_sum_path_current() >= VX_SUM_AVX2)
        i = vx_weak_sum_runs64(p, len, &s1, &s2);
    if (len - i > 0 && vx_sum_path_current() >= VX_SUM_SSE2)
        i += vx_weak_sum_runs32(p + i, len - i, &s1, &s2);
#endif

    // Four bytes a step: b0 enters s2 four times over (with the s1 before the
    // step), b1 three, b2 twice, b3 once; the offset's share is
    // 31 * (4 + 3 + 2 + 1) in s2 and 4 * 31 in s1.  The loop leaves at least
    // one byte to the tail loop, so a multiple of 4 ends with 4 there.
    for (; len - i > 4; i += 4) {
        uint32_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2], b3 = p[i + 3];
        s2 += 4 * (s1 + b0) + 3 * b1 + 2 * b2 + b3 + 10 * VX_ROLLSUM_CHAR_OFFSET;
        s1 += b0 + b1 + b2 + b3 + 4 * VX_ROLLSUM_CHAR_OFFSET;
    }
    for (; i < len; i++) {
        s1 += p[i] + VX_ROLLSUM_CHAR_OFFSET;
        s2 += s1;
    }
    *ps1 = s1;
    *ps2 = s2;
}

// The one-shot weak sum of a signature block; bit for bit what RollsumClear,
// RollsumUpdate and RollsumValue give (they share vx_weak_sum_add), since
// delta generation rolls its sums and matches them against these.
vx_weak_sum_t vx_calc_weak_sum(const void *buf, int len) {
    uint32_t s1 = 0, s2 = 0;
    if (len > 0)
        vx_weak_sum_add(&s1, &s2, static_cast<const unsigned char *>(buf),
                        static_cast<size_t>(len));
    return vx_weak_digest(s1, s2);
}

void vx_calc_strong_sum(const void *buf, size_t len, vx_strong_sum_t *sum) {
    vx_mdfour(*sum, buf, len);
}
