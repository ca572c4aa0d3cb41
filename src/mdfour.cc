// MD4: the portable one-buffer code (the reference) and the multi-buffer
// kernels for AVX2 and AVX-512 that hash independent buffers side by side.
#include "libvexa.h"

#include "mdfour.h"

#include <string.h>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VX_MD4_X86 1
// g++ 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wmaybe-uninitialized reports at every use; the warning
// points into the header, so it is silenced over the header alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

// MD4 as RFC 1320 defines it.  Whole 64-byte blocks are compressed straight
// from the caller's buffer; only a block split across update calls is
// gathered in md->tail.  Nothing here allocates or fails.

// 0x80 then zeros: the padding is always a prefix of this, 1 to 64 bytes.
static const unsigned char PADDING[64] = {0x80};

// The round functions: F selects c or d by b, G is the majority of b, c and
// d, H their parity.  In every step b is the word the step before produced,
// so each form leaves as little as it can after b arrives; terms in c and d
// alone are ready earlier.
#define VX_MD4_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define VX_MD4_H(b, c, d) ((b) ^ (c) ^ (d))

// Shift counts are constants, so this compiles to a single rotate.
#define VX_MD4_ROL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))

// One step of each round: a = (a + f(b, c, d) + X[k] + round constant) <<< s.
#define VX_MD4_R1(a, b, c, d, k, s)        \
    do {                                   \
        a += VX_MD4_F(b, c, d) + X[k];     \
        a = VX_MD4_ROL(a, s);              \
    } while (0)
// The majority is (c & d) | (b & (c ^ d)); the two terms never share a bit,
// so it is also their sum, and the term without b is added ahead of it.
#define VX_MD4_R2(a, b, c, d, k, s)                \
    do {                                           \
        a += ((c) & (d)) + X[k] + 0x5A827999u;     \
        a += (b) & ((c) ^ (d));                    \
        a = VX_MD4_ROL(a, s);                      \
    } while (0)
#define VX_MD4_R3(a, b, c, d, k, s)                    \
    do {                                               \
        a += VX_MD4_H(b, c, d) + X[k] + 0x6ED9EBA1u;   \
        a = VX_MD4_ROL(a, s);                          \
    } while (0)

// Message words are little-endian whatever the host; memcpy keeps the load
// legal at any alignment and compiles to one plain load.
static inline uint32_t vx_mdfour_load_le32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

static inline void vx_mdfour_store_le32(unsigned char *p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

// Compresses one 64-byte block into md's chaining state: three rounds of
// sixteen steps, written out.
static inline __attribute__((always_inline)) void vx_mdfour64(vx_mdfour_t *md,
                                                              const unsigned char *block) {
    const uint32_t X[16] = {
        vx_mdfour_load_le32(block + 0),  vx_mdfour_load_le32(block + 4),
        vx_mdfour_load_le32(block + 8),  vx_mdfour_load_le32(block + 12),
        vx_mdfour_load_le32(block + 16), vx_mdfour_load_le32(block + 20),
        vx_mdfour_load_le32(block + 24), vx_mdfour_load_le32(block + 28),
        vx_mdfour_load_le32(block + 32), vx_mdfour_load_le32(block + 36),
        vx_mdfour_load_le32(block + 40), vx_mdfour_load_le32(block + 44),
        vx_mdfour_load_le32(block + 48), vx_mdfour_load_le32(block + 52),
        vx_mdfour_load_le32(block + 56), vx_mdfour_load_le32(block + 60),
    };

    uint32_t A = md->A, B = md->B, C = md->C, D = md->D;

    VX_MD4_R1(A, B, C, D, 0, 3);
    VX_MD4_R1(D, A, B, C, 1, 7);
    VX_MD4_R1(C, D, A, B, 2, 11);
    VX_MD4_R1(B, C, D, A, 3, 19);
    VX_MD4_R1(A, B, C, D, 4, 3);
    VX_MD4_R1(D, A, B, C, 5, 7);
    VX_MD4_R1(C, D, A, B, 6, 11);
    VX_MD4_R1(B, C, D, A, 7, 19);
    VX_MD4_R1(A, B, C, D, 8, 3);
    VX_MD4_R1(D, A, B, C, 9, 7);
    VX_MD4_R1(C, D, A, B, 10, 11);
    VX_MD4_R1(B, C, D, A, 11, 19);
    VX_MD4_R1(A, B, C, D, 12, 3);
    VX_MD4_R1(D, A, B, C, 13, 7);
    VX_MD4_R1(C, D, A, B, 14, 11);
    VX_MD4_R1(B, C, D, A, 15, 19);

    VX_MD4_R2(A, B, C, D, 0, 3);
    VX_MD4_R2(D, A, B, C, 4, 5);
    VX_MD4_R2(C, D, A, B, 8, 9);
    VX_MD4_R2(B, C, D, A, 12, 13);
    VX_MD4_R2(A, B, C, D, 1, 3);
    VX_MD4_R2(D, A, B, C, 5, 5);
    VX_MD4_R2(C, D, A, B, 9, 9);
    VX_MD4_R2(B, C, D, A, 13, 13);
    VX_MD4_R2(A, B, C, D, 2, 3);
    VX_MD4_R2(D, A, B, C, 6, 5);
    VX_MD4_R2(C, D, A, B, 10, 9);
    VX_MD4_R2(B, C, D, A, 14, 13);
    VX_MD4_R2(A, B, C, D, 3, 3);
    VX_MD4_R2(D, A, B, C, 7, 5);
    VX_MD4_R2(C, D, A, B, 11, 9);
    VX_MD4_R2(B, C, D, A, 15, 13);

    VX_MD4_R3(A, B, C, D, 0, 3);
    VX_MD4_R3(D, A, B, C, 8, 9);
    VX_MD4_R3(C, D, A, B, 4, 11);
    VX_MD4_R3(B, C, D, A, 12, 15);
    VX_MD4_R3(A, B, C, D, 2, 3);
    VX_MD4_R3(D, A, B, C, 10, 9);
    VX_MD4_R3(C, D, A, B, 6, 11);
    VX_MD4_R3(B, C, D, A, 14, 15);
    VX_MD4_R3(A, B, C, D, 1, 3);
    VX_MD4_R3(D, A, B, C, 9, 9);
    VX_MD4_R3(C, D, A, B, 5, 11);
    VX_MD4_R3(B, C, D, A, 13, 15);
    VX_MD4_R3(A, B, C, D, 3, 3);
    VX_MD4_R3(D, A, B, C, 11, 9);
    VX_MD4_R3(C, D, A, B, 7, 11);
    VX_MD4_R3(B, C, D, A, 15, 15);

    md->A += A;
    md->B += B;
    md->C += C;
    md->D += D;
}

void vx_mdfour_begin(vx_mdfour_t *md) {
    memset(md, 0, sizeof(*md));
    md->A = 0x67452301u;
    md->B = 0xEFCDAB89u;
    md->C = 0x98BADCFEu;
    md->D = 0x10325476u;
    md->totalN = 0;
}

void vx_mdfour_update(vx_mdfour_t *md, const void *in_void, size_t n) {
    const unsigned char *in = static_cast<const unsigned char *>(in_void);

    md->totalN += n;

    // Complete a block begun by an earlier call, if this call has enough.
    if (md->tail_len != 0) {
        size_t need = 64 - static_cast<size_t>(md->tail_len);
        if (n >= need) {
            memcpy(md->tail + md->tail_len, in, need);
            vx_mdfour64(md, md->tail);
            md->tail_len = 0;
            in += need;
            n -= need;
        }
    }

    while (n >= 64) {
        vx_mdfour64(md, in);
        in += 64;
        n -= 64;
    }

    // 0..63 bytes remain, and they fit: either tail was empty, or it was
    // short of more than n bytes.
    if (n != 0) {
        memcpy(md->tail + md->tail_len, in, n);
        md->tail_len += static_cast<int>(n);
    }
}

void vx_mdfour_result(vx_mdfour_t *md, unsigned char *out) {
    // The length is taken before the padding goes through update and adds
    // to totalN.
    unsigned char bits[8];
    uint64_t nbits = md->totalN * 8;
    for (int i = 0; i < 8; i++, nbits >>= 8)
        bits[i] = static_cast<unsigned char>(nbits);

    // Pad to 56 mod 64, always with at least the 0x80 byte.
    size_t pad = md->tail_len <= 55 ? 56 - md->tail_len : 120 - md->tail_len;
    vx_mdfour_update(md, PADDING, pad);
    vx_mdfour_update(md, bits, 8);

    vx_mdfour_store_le32(out, md->A);
    vx_mdfour_store_le32(out + 4, md->B);
    vx_mdfour_store_le32(out + 8, md->C);
    vx_mdfour_store_le32(out + 12, md->D);
}

void vx_mdfour(unsigned char *out, const void *in, size_t n) {
    vx_mdfour_t md;
    vx_mdfour_begin(&md);
    vx_mdfour_update(&md, in, n);
    vx_mdfour_result(&md, out);
}

// ---- Multi-buffer MD4 ----
//
// A group of lanes runs the compression on one 64-byte block of every lane
// at once, one lane per 32-bit element of a vector: 8 lanes a 256-bit
// register, 16 a 512-bit one.  Each lane's message is its whole blocks, read
// in place, and then one or two blocks of padding built in the lane's own
// tail buffer, the same blocks vx_mdfour_result would feed.  A lane whose
// blocks are done (shorter than the longest in its group) keeps its
// chaining state through a mask; with equal lengths no lane ever is.
//
// Each step waits for the one before it, and vector operations take more
// cycles than scalar ones, so one register's worth of lanes leaves most of
// the vector units idle: kernels with G = 2 run two independent register
// groups step by step, side by side.

namespace {

const int kMaxLanes = 32;

struct vx_md4_lanes {
    int n;                 // lanes in use, 1..kMaxLanes
    size_t min_blocks;     // fewest blocks of any lane in use
    size_t max_blocks;     // most blocks of any lane in use
    const unsigned char *src[kMaxLanes];
    size_t whole[kMaxLanes];   // whole blocks read from src
    size_t blocks[kMaxLanes];  // whole plus 1 or 2 of padding; 0 past n
    unsigned char tail[kMaxLanes][128];
};

// Any 64 readable bytes for the lanes past n, whose results are dropped.
const unsigned char vx_md4_idle_block[64] = {0};

// Sets up lanes 0..n-1 for in[i] of lens[i] bytes.  The padding blocks are
// exactly those of vx_mdfour_result: 0x80, zeros to 56 mod 64, the bit
// count (mod 2^64) little-endian.
void vx_md4_lanes_setup(vx_md4_lanes *L, const unsigned char *const *in, const size_t *lens,
                        int n) {
    L->n = n;
    L->min_blocks = SIZE_MAX;
    L->max_blocks = 0;
    for (int i = 0; i < kMaxLanes; i++) {
        if (i >= n) {
            L->src[i] = vx_md4_idle_block;
            L->whole[i] = 0;
            L->blocks[i] = 0;
            continue;
        }
        size_t len = lens[i];
        size_t whole = len / 64, rem = len % 64;
        size_t pad_blocks = rem <= 55 ? 1 : 2;
        unsigned char *t = L->tail[i];
        if (rem)
            memcpy(t, in[i] + 64 * whole, rem);
        t[rem] = 0x80;
        memset(t + rem + 1, 0, 64 * pad_blocks - 8 - (rem + 1));
        uint64_t nbits = static_cast<uint64_t>(len) * 8;
        for (size_t k = 0; k < 8; k++, nbits >>= 8)
            t[64 * pad_blocks - 8 + k] = static_cast<unsigned char>(nbits);
        L->src[i] = in[i];
        L->whole[i] = whole;
        L->blocks[i] = whole + pad_blocks;
        if (L->blocks[i] < L->min_blocks)
            L->min_blocks = L->blocks[i];
        if (L->blocks[i] > L->max_blocks)
            L->max_blocks = L->blocks[i];
    }
}

// Block t of lane i: in place, from the tail, or the idle block once the
// lane is done.
inline const unsigned char *vx_md4_lane_block(const vx_md4_lanes *L, int i, size_t t) {
    if (t < L->whole[i])
        return L->src[i] + 64 * t;
    if (t < L->blocks[i])
        return L->tail[i] + 64 * (t - L->whole[i]);
    return vx_md4_idle_block;
}

// Bit i set while lane i still has block t.
inline uint32_t vx_md4_live_mask(const vx_md4_lanes *L, size_t t) {
    uint32_t m = 0;
    for (int i = 0; i < kMaxLanes; i++)
        if (t < L->blocks[i])
            m |= 1u << i;
    return m;
}

// Writes lane i's digest from the final state words, A B C D little-endian.
inline void vx_md4_lanes_out(const vx_md4_lanes *L, const uint32_t (*st)[kMaxLanes],
                             vx_strong_sum_t *out) {
    for (int i = 0; i < L->n; i++)
        for (int w = 0; w < 4; w++)
            vx_mdfour_store_le32(out[i] + 4 * w, st[w][i]);
}

}  // namespace

// The 48 steps in RFC 1320 order, as the portable vx_mdfour64 has them,
// over step macros R1, R2, R3 (a, b, c, d, message word, shift) that each
// kernel defines for its vector type.
#define VX_MD4_ROUNDS(R1, R2, R3, A, B, C, D) \
    R1(A, B, C, D, 0, 3);                     \
    R1(D, A, B, C, 1, 7);                     \
    R1(C, D, A, B, 2, 11);                    \
    R1(B, C, D, A, 3, 19);                    \
    R1(A, B, C, D, 4, 3);                     \
    R1(D, A, B, C, 5, 7);                     \
    R1(C, D, A, B, 6, 11);                    \
    R1(B, C, D, A, 7, 19);                    \
    R1(A, B, C, D, 8, 3);                     \
    R1(D, A, B, C, 9, 7);                     \
    R1(C, D, A, B, 10, 11);                   \
    R1(B, C, D, A, 11, 19);                   \
    R1(A, B, C, D, 12, 3);                    \
    R1(D, A, B, C, 13, 7);                    \
    R1(C, D, A, B, 14, 11);                   \
    R1(B, C, D, A, 15, 19);                   \
    R2(A, B, C, D, 0, 3);                     \
    R2(D, A, B, C, 4, 5);                     \
    R2(C, D, A, B, 8, 9);                     \
    R2(B, C, D, A, 12, 13);                   \
    R2(A, B, C, D, 1, 3);                     \
    R2(D, A, B, C, 5, 5);                     \
    R2(C, D, A, B, 9, 9);                     \
    R2(B, C, D, A, 13, 13);                   \
    R2(A, B, C, D, 2, 3);                     \
    R2(D, A, B, C, 6, 5);                     \
    R2(C, D, A, B, 10, 9);                    \
    R2(B, C, D, A, 14, 13);                   \
    R2(A, B, C, D, 3, 3);                     \
    R2(D, A, B, C, 7, 5);                     \
    R2(C, D, A, B, 11, 9);                    \
    R2(B, C, D, A, 15, 13);                   \
    R3(A, B, C, D, 0, 3);                     \
    R3(D, A, B, C, 8, 9);                     \
    R3(C, D, A, B, 4, 11);                    \
    R3(B, C, D, A, 12, 15);                   \
    R3(A, B, C, D, 2, 3);                     \
    R3(D, A, B, C, 10, 9);                    \
    R3(C, D, A, B, 6, 11);                    \
    R3(B, C, D, A, 14, 15);                   \
    R3(A, B, C, D, 1, 3);                     \
    R3(D, A, B, C, 9, 9);                     \
    R3(C, D, A, B, 5, 11);                    \
    R3(B, C, D, A, 13, 15);                   \
    R3(A, B, C, D, 3, 3);                     \
    R3(D, A, B, C, 11, 9);                    \
    R3(C, D, A, B, 7, 11);                    \
    R3(B, C, D, A, 15, 15)

#if defined(VX_MD4_X86)

// In the kernels below A, B, C, D are arrays of G group states and
// X[g][k] message word k of group g; a step is taken for every group
// before the next step begins.  As in the portable steps, the terms that do
// not wait for b (the message word, the constant) are added first.
#define VX_MD4_EACH_GROUP _Pragma("GCC unroll 2") for (int g = 0; g < G; g++)

// Message words w..w+7 of eight lanes' blocks, turned so that vector k
// holds word w + k of every lane (lane j in element j): an 8 x 8 transpose
// of 32-bit words in three shuffle stages.
static inline __attribute__((target("avx2"), always_inline)) void vx_md4_load8x8(
    const unsigned char *const *row, int w, __m256i *X) {
    __m256i r[8], t[8], u[8];
    for (int j = 0; j < 8; j++)
        r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row[j] + 4 * w));
    for (int j = 0; j < 8; j += 2) {
        t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);      // r0.0 r1.0 r0.1 r1.1 | .4 .5
        t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);  // r0.2 r1.2 r0.3 r1.3 | .6 .7
    }
    for (int j = 0; j < 8; j += 4) {
        u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);          // word 0 | 4 of 4 lanes
        u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);      // word 1 | 5
        u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);  // word 2 | 6
        u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);  // word 3 | 7
    }
    for (int k = 0; k < 4; k++) {
        X[w + k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
        X[w + k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
}

// ---- AVX2: 8 lanes a group ----

#define VX_MD4_Y_ROL(x, s) _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - (s)))
#define VX_MD4_Y_R1(a, b, c, d, k, s)                                                         \
    VX_MD4_EACH_GROUP a[g] = VX_MD4_Y_ROL(                                                    \
        _mm256_add_epi32(_mm256_add_epi32(a[g], X[g][k]),                                     \
                         _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(c[g], d[g]), b[g]), \
                                          d[g])),                                             \
        s)
// The majority as (c & d) + (b & (c ^ d)): the terms share no bit.
#define VX_MD4_Y_R2(a, b, c, d, k, s)                                                        \
    VX_MD4_EACH_GROUP a[g] = VX_MD4_Y_ROL(                                                   \
        _mm256_add_epi32(                                                                    \
            _mm256_add_epi32(_mm256_add_epi32(a[g], _mm256_add_epi32(X[g][k], K2)),          \
                             _mm256_and_si256(c[g], d[g])),                                  \
            _mm256_and_si256(b[g], _mm256_xor_si256(c[g], d[g]))),                           \
        s)
#define VX_MD4_Y_R3(a, b, c, d, k, s)                                                          \
    VX_MD4_EACH_GROUP a[g] = VX_MD4_Y_ROL(                                                     \
        _mm256_add_epi32(_mm256_add_epi32(a[g], _mm256_add_epi32(X[g][k], K3)),                \
                         _mm256_xor_si256(b[g], _mm256_xor_si256(c[g], d[g]))),                \
        s)

// s + r in the lanes whose bit is set in live8, s in the others.
static inline __attribute__((target("avx2"), always_inline)) __m256i vx_md4_y_fold(
    __m256i s, __m256i r, uint32_t live8) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    __m256i m = _mm256_cmpeq_epi32(
        _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(live8)), bit), bit);
    return _mm256_add_epi32(s, _mm256_and_si256(r, m));
}

template <int G>
static __attribute__((target("avx2"))) void vx_md4_kernel_avx2(const vx_md4_lanes *L,
                                                                vx_strong_sum_t *out) {
    const __m256i K2 = _mm256_set1_epi32(0x5A827999);
    const __m256i K3 = _mm256_set1_epi32(0x6ED9EBA1);
    __m256i SA[G], SB[G], SC[G], SD[G];
    VX_MD4_EACH_GROUP {
        SA[g] = _mm256_set1_epi32(0x67452301);
        SB[g] = _mm256_set1_epi32(static_cast<int>(0xEFCDAB89u));
        SC[g] = _mm256_set1_epi32(static_cast<int>(0x98BADCFEu));
        SD[g] = _mm256_set1_epi32(0x10325476);
    }

    for (size_t t = 0; t < L->max_blocks; t++) {
        __m256i X[G][16];
        VX_MD4_EACH_GROUP {
            const unsigned char *row[8];
            for (int j = 0; j < 8; j++)
                row[j] = vx_md4_lane_block(L, 8 * g + j, t);
            vx_md4_load8x8(row, 0, X[g]);
            vx_md4_load8x8(row, 8, X[g]);
        }
        __m256i A[G], B[G], C[G], D[G];
        VX_MD4_EACH_GROUP {
            A[g] = SA[g], B[g] = SB[g], C[g] = SC[g], D[g] = SD[g];
        }
        VX_MD4_ROUNDS(VX_MD4_Y_R1, VX_MD4_Y_R2, VX_MD4_Y_R3, A, B, C, D);
        uint32_t live = t < L->min_blocks ? 0xffffffffu : vx_md4_live_mask(L, t);
        VX_MD4_EACH_GROUP {
            uint32_t live8 = (live >> (8 * g)) & 0xff;
            SA[g] = vx_md4_y_fold(SA[g], A[g], live8);
            SB[g] = vx_md4_y_fold(SB[g], B[g], live8);
            SC[g] = vx_md4_y_fold(SC[g], C[g], live8);
            SD[g] = vx_md4_y_fold(SD[g], D[g], live8);
        }
    }

    uint32_t st[4][kMaxLanes] = {};  // narrower kernels fill part of a row
    VX_MD4_EACH_GROUP {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[0] + 8 * g), SA[g]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[1] + 8 * g), SB[g]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[2] + 8 * g), SC[g]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[3] + 8 * g), SD[g]);
    }
    vx_md4_lanes_out(L, st, out);
}

// ---- AVX-512: rotates and three-input logic in one instruction each ----
//
// The truth tables of F, G and H over (b, c, d) = (0xf0, 0xcc, 0xaa).
#define VX_MD4_TL_F 0xca  // b ? c : d
#define VX_MD4_TL_G 0xe8  // majority
#define VX_MD4_TL_H 0x96  // parity

// 8 lanes on 256-bit registers (AVX-512VL), for batches of up to 8, which
// a 16-lane register would run half empty.
#define VX_MD4_VL_STEP(a, b, c, d, xk, tl, s)                                               \
    VX_MD4_EACH_GROUP a[g] = _mm256_rol_epi32(                                              \
        _mm256_add_epi32(_mm256_add_epi32(a[g], xk), _mm256_ternarylogic_epi32(b[g], c[g], d[g], tl)), \
        s)
#define VX_MD4_VL_R1(a, b, c, d, k, s) VX_MD4_VL_STEP(a, b, c, d, X[g][k], VX_MD4_TL_F, s)
#define VX_MD4_VL_R2(a, b, c, d, k, s) \
    VX_MD4_VL_STEP(a, b, c, d, _mm256_add_epi32(X[g][k], K2), VX_MD4_TL_G, s)
#define VX_MD4_VL_R3(a, b, c, d, k, s) \
    VX_MD4_VL_STEP(a, b, c, d, _mm256_add_epi32(X[g][k], K3), VX_MD4_TL_H, s)

static __attribute__((target("avx2,avx512f,avx512vl"))) void vx_md4_kernel_avx512vl(
    const vx_md4_lanes *L, vx_strong_sum_t *out) {
    const int G = 1;
    const __m256i K2 = _mm256_set1_epi32(0x5A827999);
    const __m256i K3 = _mm256_set1_epi32(0x6ED9EBA1);
    __m256i SA = _mm256_set1_epi32(0x67452301), SB = _mm256_set1_epi32(static_cast<int>(0xEFCDAB89u));
    __m256i SC = _mm256_set1_epi32(static_cast<int>(0x98BADCFEu)), SD = _mm256_set1_epi32(0x10325476);

    for (size_t t = 0; t < L->max_blocks; t++) {
        const unsigned char *row[8];
        for (int j = 0; j < 8; j++)
            row[j] = vx_md4_lane_block(L, j, t);
        __m256i X[G][16];
        vx_md4_load8x8(row, 0, X[0]);
        vx_md4_load8x8(row, 8, X[0]);

        __m256i A[G] = {SA}, B[G] = {SB}, C[G] = {SC}, D[G] = {SD};
        VX_MD4_ROUNDS(VX_MD4_VL_R1, VX_MD4_VL_R2, VX_MD4_VL_R3, A, B, C, D);
        __mmask8 m = t < L->min_blocks ? static_cast<__mmask8>(0xff)
                                       : static_cast<__mmask8>(vx_md4_live_mask(L, t));
        SA = _mm256_mask_add_epi32(SA, m, SA, A[0]);
        SB = _mm256_mask_add_epi32(SB, m, SB, B[0]);
        SC = _mm256_mask_add_epi32(SC, m, SC, C[0]);
        SD = _mm256_mask_add_epi32(SD, m, SD, D[0]);
    }

    uint32_t st[4][kMaxLanes] = {};
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[0]), SA);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[1]), SB);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[2]), SC);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(st[3]), SD);
    vx_md4_lanes_out(L, st, out);
}

// 16 lanes on 512-bit registers.  The transpose works in 128-bit quarters:
// two unpack stages turn each group of four rows into 4 x 4 blocks of words,
// and two stages of quarter shuffles put the blocks in place.
static inline __attribute__((target("avx512f"), always_inline)) void vx_md4_load16x16(
    const unsigned char *const *row, __m512i *X) {
    __m512i r[16], t[16], v[16];
    for (int j = 0; j < 16; j++)
        r[j] = _mm512_loadu_si512(row[j]);
    for (int j = 0; j < 16; j += 2) {
        t[j] = _mm512_unpacklo_epi32(r[j], r[j + 1]);
        t[j + 1] = _mm512_unpackhi_epi32(r[j], r[j + 1]);
    }
    // v[4g + k], quarter q: word 4q + k of rows 4g..4g+3.
    for (int g = 0; g < 4; g++) {
        const __m512i *tg = t + 4 * g;
        v[4 * g + 0] = _mm512_unpacklo_epi64(tg[0], tg[2]);
        v[4 * g + 1] = _mm512_unpackhi_epi64(tg[0], tg[2]);
        v[4 * g + 2] = _mm512_unpacklo_epi64(tg[1], tg[3]);
        v[4 * g + 3] = _mm512_unpackhi_epi64(tg[1], tg[3]);
    }
    // X[4q + k], quarter g: quarter q of v[4g + k].
    for (int k = 0; k < 4; k++) {
        __m512i a = _mm512_shuffle_i32x4(v[k], v[4 + k], 0x44);       // v0.q0 v0.q1 v1.q0 v1.q1
        __m512i b = _mm512_shuffle_i32x4(v[k], v[4 + k], 0xee);       // v0.q2 v0.q3 v1.q2 v1.q3
        __m512i c = _mm512_shuffle_i32x4(v[8 + k], v[12 + k], 0x44);  // v2.q0 v2.q1 v3.q0 v3.q1
        __m512i d = _mm512_shuffle_i32x4(v[8 + k], v[12 + k], 0xee);
        X[k] = _mm512_shuffle_i32x4(a, c, 0x88);       // q0 of v0 v1 v2 v3
        X[4 + k] = _mm512_shuffle_i32x4(a, c, 0xdd);   // q1
        X[8 + k] = _mm512_shuffle_i32x4(b, d, 0x88);   // q2
        X[12 + k] = _mm512_shuffle_i32x4(b, d, 0xdd);  // q3
    }
}

#define VX_MD4_Z_STEP(a, b, c, d, xk, tl, s)                                                \
    VX_MD4_EACH_GROUP a[g] = _mm512_rol_epi32(                                              \
        _mm512_add_epi32(_mm512_add_epi32(a[g], xk), _mm512_ternarylogic_epi32(b[g], c[g], d[g], tl)), \
        s)
#define VX_MD4_Z_R1(a, b, c, d, k, s) VX_MD4_Z_STEP(a, b, c, d, X[g][k], VX_MD4_TL_F, s)
#define VX_MD4_Z_R2(a, b, c, d, k, s) \
    VX_MD4_Z_STEP(a, b, c, d, _mm512_add_epi32(X[g][k], K2), VX_MD4_TL_G, s)
#define VX_MD4_Z_R3(a, b, c, d, k, s) \
    VX_MD4_Z_STEP(a, b, c, d, _mm512_add_epi32(X[g][k], K3), VX_MD4_TL_H, s)

template <int G>
static __attribute__((target("avx512f"))) void vx_md4_kernel_avx512(const vx_md4_lanes *L,
                                                                     vx_strong_sum_t *out) {
    const __m512i K2 = _mm512_set1_epi32(0x5A827999);
    const __m512i K3 = _mm512_set1_epi32(0x6ED9EBA1);
    __m512i SA[G], SB[G], SC[G], SD[G];
    VX_MD4_EACH_GROUP {
        SA[g] = _mm512_set1_epi32(0x67452301);
        SB[g] = _mm512_set1_epi32(static_cast<int>(0xEFCDAB89u));
        SC[g] = _mm512_set1_epi32(static_cast<int>(0x98BADCFEu));
        SD[g] = _mm512_set1_epi32(0x10325476);
    }

    for (size_t t = 0; t < L->max_blocks; t++) {
        __m512i X[G][16];
        VX_MD4_EACH_GROUP {
            const unsigned char *row[16];
            for (int j = 0; j < 16; j++)
                row[j] = vx_md4_lane_block(L, 16 * g + j, t);
            vx_md4_load16x16(row, X[g]);
        }
        __m512i A[G], B[G], C[G], D[G];
        VX_MD4_EACH_GROUP {
            A[g] = SA[g], B[g] = SB[g], C[g] = SC[g], D[g] = SD[g];
        }
        VX_MD4_ROUNDS(VX_MD4_Z_R1, VX_MD4_Z_R2, VX_MD4_Z_R3, A, B, C, D);
        uint32_t live = t < L->min_blocks ? 0xffffffffu : vx_md4_live_mask(L, t);
        VX_MD4_EACH_GROUP {
            __mmask16 m = static_cast<__mmask16>(live >> (16 * g));
            SA[g] = _mm512_mask_add_epi32(SA[g], m, SA[g], A[g]);
            SB[g] = _mm512_mask_add_epi32(SB[g], m, SB[g], B[g]);
            SC[g] = _mm512_mask_add_epi32(SC[g], m, SC[g], C[g]);
            SD[g] = _mm512_mask_add_epi32(SD[g], m, SD[g], D[g]);
        }
    }

    uint32_t st[4][kMaxLanes] = {};
    VX_MD4_EACH_GROUP {
        _mm512_storeu_si512(st[0] + 16 * g, SA[g]);
        _mm512_storeu_si512(st[1] + 16 * g, SB[g]);
        _mm512_storeu_si512(st[2] + 16 * g, SC[g]);
        _mm512_storeu_si512(st[3] + 16 * g, SD[g]);
    }
    vx_md4_lanes_out(L, st, out);
}

#endif  // VX_MD4_X86

// Hashes lanes in[0..n-1], n <= kMaxLanes or fewer, with the kernel the
// path has for that many, and returns how many it took.  A lone buffer goes
// through the portable code, as fast as a vector group with one live lane.
static int vx_md4_group(vx_sum_path path, const unsigned char *const *in, const size_t *lens,
                        int n, vx_strong_sum_t *out) {
#if defined(VX_MD4_X86)
    if (n >= 2 && path >= VX_SUM_AVX2) {
        vx_md4_lanes L;
        int g;
        if (path >= VX_SUM_AVX512) {
            g = n < 32 ? n : 32;
            vx_md4_lanes_setup(&L, in, lens, g);
            if (g > 16)
                vx_md4_kernel_avx512<2>(&L, out);
            else if (g > 8)
                vx_md4_kernel_avx512<1>(&L, out);
            else
                vx_md4_kernel_avx512vl(&L, out);
        } else {
            g = n < 16 ? n : 16;
            vx_md4_lanes_setup(&L, in, lens, g);
            if (g > 8)
                vx_md4_kernel_avx2<2>(&L, out);
            else
                vx_md4_kernel_avx2<1>(&L, out);
        }
        return g;
    }
#else
    (void)path;
    (void)n;
#endif
    vx_mdfour(out[0], in[0], lens[0]);
    return 1;
}

void vx_mdfour_many_lens(const unsigned char *const *in, const size_t *lens, int n,
                         vx_strong_sum_t *out) {
    vx_sum_path path = vx_sum_path_current();
    for (int i = 0; i < n;) {
        int left = n - i;
        i += vx_md4_group(path, in + i, lens + i, left < kMaxLanes ? left : kMaxLanes, out + i);
    }
}

void vx_mdfour_many(const unsigned char *const *in, size_t len, int n, vx_strong_sum_t *out) {
    size_t lens[kMaxLanes];
    for (int i = 0; i < kMaxLanes; i++)
        lens[i] = len;
    vx_sum_path path = vx_sum_path_current();
    for (int i = 0; i < n;) {
        int left = n - i;
        i += vx_md4_group(path, in + i, lens, left < kMaxLanes ? left : kMaxLanes, out + i);
    }
}
