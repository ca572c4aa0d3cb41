// MD4: the portable one-buffer code (the reference) and the multi-buffer
// kernels for AVX2 and AVX-512 that hash independent buffers side by side.
#include "libvexa.h"

#include "mdfour.h"

#include <string.h>

#include "rollsum.h"
#include "x86.h"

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

// The 48 steps in RFC 1320 order over step macros R1, R2, R3 (a, b, c, d,
// message word, shift): the portable compression and every vector kernel
// take them from here, each with its own steps.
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
// sixteen steps.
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

    VX_MD4_ROUNDS(VX_MD4_R1, VX_MD4_R2, VX_MD4_R3, A, B, C, D);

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

// The padded end of a message of len bytes at src, as vx_mdfour_result
// pads it: its last len % 64 bytes, 0x80, zeros and the bit count, one or
// two 64-byte blocks into t (128 bytes).
static void vx_md4_pad_tail(unsigned char *t, const unsigned char *src, size_t len) {
    const size_t whole = len / 64, rem = len % 64;
    const size_t pad_blocks = rem <= 55 ? 1 : 2;
    if (rem)
        memcpy(t, src + 64 * whole, rem);
    t[rem] = 0x80;
    memset(t + rem + 1, 0, 64 * pad_blocks - 8 - (rem + 1));
    uint64_t nbits = static_cast<uint64_t>(len) * 8;
    for (size_t k = 0; k < 8; k++, nbits >>= 8)
        t[64 * pad_blocks - 8 + k] = static_cast<unsigned char>(nbits);
}

// N buffers of one length, their compressions interleaved step by step:
// one MD4 is a chain of dependent adds and rotates, so another lane's steps
// fill the cycles it leaves idle, and two cost little more than one.  The
// vector kernels take each lane at a fraction of a scalar step's speed,
// which only pays when many lanes are live.
template <int N>
static void vx_mdfour_interleaved(const unsigned char *const *in, size_t len,
                                  vx_strong_sum_t *out) {
    uint32_t A[N], B[N], C[N], D[N];
    for (int l = 0; l < N; l++) {
        A[l] = 0x67452301u;
        B[l] = 0xEFCDAB89u;
        C[l] = 0x98BADCFEu;
        D[l] = 0x10325476u;
    }
    // The padded tails, one or two blocks as long for every lane.
    const size_t whole = len & ~static_cast<size_t>(63);
    const size_t tail_len = len - whole <= 55 ? 64 : 128;
    unsigned char tails[N][128];
    for (int l = 0; l < N; l++)
        vx_md4_pad_tail(tails[l], in[l], len);
    for (size_t off = 0; off < whole + tail_len; off += 64) {
        uint32_t words[N][16];
        for (int l = 0; l < N; l++) {
            const unsigned char *block = off < whole ? in[l] + off : tails[l] + (off - whole);
            for (int k = 0; k < 16; k++)
                words[l][k] = vx_mdfour_load_le32(block + 4 * k);
        }
        uint32_t a[N], b[N], c[N], d[N];
        for (int l = 0; l < N; l++) {
            a[l] = A[l];
            b[l] = B[l];
            c[l] = C[l];
            d[l] = D[l];
        }
        // Each step once per lane, the lanes side by side; the portable
        // steps read the message words as X.
#define VX_MD4_EACH_LANE(R, p, q, r, u, k, s)    \
    for (int l = 0; l < N; l++) {                \
        const uint32_t *X = words[l];            \
        R(p[l], q[l], r[l], u[l], k, s);         \
    }
#define VX_MD4_LANES_R1(p, q, r, u, k, s) VX_MD4_EACH_LANE(VX_MD4_R1, p, q, r, u, k, s)
#define VX_MD4_LANES_R2(p, q, r, u, k, s) VX_MD4_EACH_LANE(VX_MD4_R2, p, q, r, u, k, s)
#define VX_MD4_LANES_R3(p, q, r, u, k, s) VX_MD4_EACH_LANE(VX_MD4_R3, p, q, r, u, k, s)
        VX_MD4_ROUNDS(VX_MD4_LANES_R1, VX_MD4_LANES_R2, VX_MD4_LANES_R3, a, b, c, d);
#undef VX_MD4_LANES_R1
#undef VX_MD4_LANES_R2
#undef VX_MD4_LANES_R3
#undef VX_MD4_EACH_LANE
        for (int l = 0; l < N; l++) {
            A[l] += a[l];
            B[l] += b[l];
            C[l] += c[l];
            D[l] += d[l];
        }
    }
    for (int l = 0; l < N; l++) {
        vx_mdfour_store_le32(out[l], A[l]);
        vx_mdfour_store_le32(out[l] + 4, B[l]);
        vx_mdfour_store_le32(out[l] + 8, C[l]);
        vx_mdfour_store_le32(out[l] + 12, D[l]);
    }
}

void vx_mdfour_few(const unsigned char *const *in, size_t len, int n, vx_strong_sum_t *out) {
    // Pairs: three lanes' state and message words no longer fit the
    // registers, and cost four times one.
    for (; n >= 2; n -= 2, in += 2, out += 2)
        vx_mdfour_interleaved<2>(in, len, out);
    if (n == 1)
        vx_mdfour(out[0], in[0], len);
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

#if VX_X86

namespace {

const int kMaxLanes = 32;

struct vx_md4_lanes {
    int n;                 // lanes in use, 1..kMaxLanes
    size_t min_blocks;     // fewest blocks of any lane in use
    size_t max_blocks;     // most blocks of any lane in use
    const unsigned char *src[kMaxLanes];
    size_t whole[kMaxLanes];   // whole blocks read from src
    size_t blocks[kMaxLanes];  // whole plus 1 or 2 of padding; 0 past n
    const unsigned char *pad[kMaxLanes];  // the lane's padding blocks: its tail, or one alike
    unsigned char tail[kMaxLanes][128];
};

// Any 64 readable bytes for the lanes past n, whose results are dropped.
const unsigned char vx_md4_idle_block[64] = {0};

// Sets up lanes 0..n-1 for in[i] of lens[i * lens_step] bytes (a step of 0:
// one length for all).  The padding blocks are exactly those of
// vx_mdfour_result: 0x80, zeros to 56 mod 64, the bit count (mod 2^64)
// little-endian.
void vx_md4_lanes_setup(vx_md4_lanes *L, const unsigned char *const *in, const size_t *lens,
                        size_t lens_step, int n) {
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
        size_t len = lens[static_cast<size_t>(i) * lens_step];
        size_t whole = len / 64, rem = len % 64;
        size_t pad_blocks = rem <= 55 ? 1 : 2;
        if (i > 0 && lens_step == 0 && rem == 0) {
            // Padding alone, which only the length decides: lane 0's.
            L->pad[i] = L->pad[0];
        } else {
            vx_md4_pad_tail(L->tail[i], in[i], len);
            L->pad[i] = L->tail[i];
        }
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
        return L->pad[i] + 64 * (t - L->whole[i]);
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

// ---- The kernel, written once ----
//
// A vector type's operations (a struct V of static functions, below) are
// all that differs between kernels: the state is set up, the steps are
// taken over VX_MD4_ROUNDS, the finished lanes are folded in and the
// digests stored in the same way for each.  The instruction set code is
// compiled for is an attribute of the function itself, which a template
// cannot take from its parameters, so VX_MD4_KERNEL stamps out the one body
// once per instruction set (AVX2; AVX-512, for both AVX-512 types):
//   template <class V, int G> void NAME(const vx_md4_lanes *L, vx_strong_sum_t *out)
// hashes lanes 0..G * V::kLanes - 1 of L into out[0..L->n - 1].
//
// V provides: vec and kLanes (lanes a register); set1; add; step<round, s>,
// a step of round 1, 2 or 3 with shift s (a, b, c, d, the message word plus
// the round's constant), the new a; load (the message words of kLanes lanes'
// block t, from lane `first`); fold (s + r in the lanes whose bit is set in
// `live`, s in the others); store (kLanes words, unaligned).
//
// A, B, C, D are arrays of G group states and X[g][k] message word k of
// group g; a step is taken for every group before the next step begins.
// As in the portable steps, the terms that do not wait for b (the message
// word, the constant) are added first.  The words of block t + 1 are
// loaded and turned while block t's steps run (VX_MD4_V_FILL), into the
// other half of XB: the steps wait on one another, the loads on nothing,
// so placed between the steps they take cycles the steps leave idle.
#define VX_MD4_EACH_GROUP _Pragma("GCC unroll 2") for (int g = 0; g < G; g++)
#define VX_MD4_V_R1(a, b, c, d, k, s)                                                   \
    VX_MD4_EACH_GROUP a[g] = V::template step<1, s>(a[g], b[g], c[g], d[g], X[g][k]); \
    VX_MD4_V_FILL(k)
// Group g's words of the next block are loaded after step 8 g + 5 of
// round 1 of the block before (see the kernel below).
#define VX_MD4_V_FILL(k)                                                 \
    if constexpr ((k) % 8 == 5 && (k) / 8 < G) {                         \
        if (ahead)                                                       \
            V::load(L, V::kLanes * ((k) / 8), t + 1, next[(k) / 8]);     \
    }
#define VX_MD4_V_R2(a, b, c, d, k, s) \
    VX_MD4_EACH_GROUP a[g] = V::template step<2, s>(a[g], b[g], c[g], d[g], V::add(X[g][k], K2))
#define VX_MD4_V_R3(a, b, c, d, k, s) \
    VX_MD4_EACH_GROUP a[g] = V::template step<3, s>(a[g], b[g], c[g], d[g], V::add(X[g][k], K3))

#define VX_MD4_KERNEL(NAME, TARGET)                                                     \
    template <class V, int G>                                                           \
    static TARGET void NAME(const vx_md4_lanes *L, vx_strong_sum_t *out) {              \
        typedef typename V::vec vec;                                                    \
        const vec K2 = V::set1(0x5A827999u), K3 = V::set1(0x6ED9EBA1u);                 \
        vec SA[G], SB[G], SC[G], SD[G];                                                 \
        VX_MD4_EACH_GROUP {                                                             \
            SA[g] = V::set1(0x67452301u), SB[g] = V::set1(0xEFCDAB89u);                 \
            SC[g] = V::set1(0x98BADCFEu), SD[g] = V::set1(0x10325476u);                 \
        }                                                                               \
        vec XB[2][G][16];                                                               \
        VX_MD4_EACH_GROUP V::load(L, V::kLanes * g, 0, XB[0][g]);                       \
        for (size_t t = 0; t < L->max_blocks; t++) {                                    \
            vec(*X)[16] = XB[t & 1];                                                    \
            vec(*next)[16] = XB[(t + 1) & 1];                                           \
            const bool ahead = t + 1 < L->max_blocks;                                   \
            vec A[G], B[G], C[G], D[G];                                                 \
            VX_MD4_EACH_GROUP {                                                         \
                A[g] = SA[g], B[g] = SB[g], C[g] = SC[g], D[g] = SD[g];                 \
            }                                                                           \
            VX_MD4_ROUNDS(VX_MD4_V_R1, VX_MD4_V_R2, VX_MD4_V_R3, A, B, C, D);           \
            uint32_t live = t < L->min_blocks ? 0xffffffffu : vx_md4_live_mask(L, t);   \
            VX_MD4_EACH_GROUP {                                                         \
                uint32_t live_g = live >> (V::kLanes * g);                              \
                SA[g] = V::fold(SA[g], A[g], live_g);                                   \
                SB[g] = V::fold(SB[g], B[g], live_g);                                   \
                SC[g] = V::fold(SC[g], C[g], live_g);                                   \
                SD[g] = V::fold(SD[g], D[g], live_g);                                   \
            }                                                                           \
        }                                                                               \
        uint32_t st[4][kMaxLanes] = {}; /* narrower kernels fill part of a row */       \
        VX_MD4_EACH_GROUP {                                                             \
            V::store(st[0] + V::kLanes * g, SA[g]);                                     \
            V::store(st[1] + V::kLanes * g, SB[g]);                                     \
            V::store(st[2] + V::kLanes * g, SC[g]);                                     \
            V::store(st[3] + V::kLanes * g, SD[g]);                                     \
        }                                                                               \
        vx_md4_lanes_out(L, st, out);                                                   \
    }

VX_MD4_KERNEL(vx_md4_kernel_avx2, VX_TARGET_AVX2)
VX_MD4_KERNEL(vx_md4_kernel_avx512, VX_TARGET_AVX512)

#define VX_MD4_AVX2_INLINE inline VX_TARGET_AVX2 __attribute__((always_inline))
#define VX_MD4_AVX512_INLINE inline VX_TARGET_AVX512 __attribute__((always_inline))
#define VX_MD4_AVX512VNNI_INLINE inline VX_TARGET_AVX512VNNI __attribute__((always_inline))

// The terms of a step that do not wait for b, summed apart.  A step's
// chain is b -> round function -> add -> rotate; integer addition being
// associative, the compiler is otherwise free to add the message word (or
// `a`) after the round function, which puts one more add on the chain of
// every step.  An empty asm that the value must pass through keeps the sum
// where it is written; it emits no instruction.
static VX_MD4_AVX2_INLINE __m256i vx_md4_early(__m256i v) {
    __asm__("" : "+x"(v));
    return v;
}
static VX_MD4_AVX512_INLINE __m512i vx_md4_early(__m512i v) {
    __asm__("" : "+v"(v));
    return v;
}

// ---- AVX2: 8 lanes a register ----
struct vx_md4_avx2 {
    typedef __m256i vec;
    static const int kLanes = 8;

    static VX_MD4_AVX2_INLINE vec set1(uint32_t x) {
        return _mm256_set1_epi32(static_cast<int>(x));
    }
    static VX_MD4_AVX2_INLINE vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
    // The round functions as the portable steps have them; the majority as
    // (c & d) + (b & (c ^ d)), whose terms share no bit.
    template <int round, int s>
    static VX_MD4_AVX2_INLINE vec step(vec a, vec b, vec c, vec d, vec xk) {
        vec sum;
        if constexpr (round == 1) {
            vec f = _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(c, d), b), d);
            sum = _mm256_add_epi32(vx_md4_early(_mm256_add_epi32(a, xk)), f);
        } else if constexpr (round == 2) {
            vec early = _mm256_add_epi32(_mm256_add_epi32(a, xk), _mm256_and_si256(c, d));
            sum = _mm256_add_epi32(vx_md4_early(early), _mm256_and_si256(b, _mm256_xor_si256(c, d)));
        } else {
            vec h = _mm256_xor_si256(b, _mm256_xor_si256(c, d));
            sum = _mm256_add_epi32(vx_md4_early(_mm256_add_epi32(a, xk)), h);
        }
        return _mm256_or_si256(_mm256_slli_epi32(sum, s), _mm256_srli_epi32(sum, 32 - s));
    }

    // Message words w..w+7 of eight lanes' blocks, turned so that vector k
    // holds word w + k of every lane (lane j in element j): an 8 x 8
    // transpose of 32-bit words in three shuffle stages.
    static VX_MD4_AVX2_INLINE void load8x8(const unsigned char *const *row, int w, vec *X) {
        vec r[8], t[8], u[8];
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
    static VX_MD4_AVX2_INLINE void load(const vx_md4_lanes *L, int first, size_t t, vec *X) {
        const unsigned char *row[8];
        for (int j = 0; j < 8; j++)
            row[j] = vx_md4_lane_block(L, first + j, t);
        load8x8(row, 0, X);
        load8x8(row, 8, X);
    }
    static VX_MD4_AVX2_INLINE vec fold(vec s, vec r, uint32_t live) {
        const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        __m256i m = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(live & 0xff)), bit), bit);
        return _mm256_add_epi32(s, _mm256_and_si256(r, m));
    }
    static VX_MD4_AVX2_INLINE void store(uint32_t *p, vec v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
};

// ---- AVX-512: rotates and three-input logic in one instruction each ----
//
// The truth table of round r's function over (b, c, d) = (0xf0, 0xcc, 0xaa):
// F (b ? c : d), G (majority), H (parity).
constexpr int vx_md4_truth_table(int round) { return round == 1 ? 0xca : round == 2 ? 0xe8 : 0x96; }

// 8 lanes on 256-bit registers (AVX-512VL), for batches of up to 8, which
// a 16-lane register would run half empty.  The load and the store are
// AVX2's.
struct vx_md4_avx512vl : vx_md4_avx2 {
    template <int round, int s>
    static VX_MD4_AVX512_INLINE vec step(vec a, vec b, vec c, vec d, vec xk) {
        constexpr int tl = vx_md4_truth_table(round);
        return _mm256_rol_epi32(
            _mm256_add_epi32(vx_md4_early(_mm256_add_epi32(a, xk)),
                             _mm256_ternarylogic_epi32(b, c, d, tl)),
            s);
    }
    static VX_MD4_AVX512_INLINE vec fold(vec s, vec r, uint32_t live) {
        return _mm256_mask_add_epi32(s, static_cast<__mmask8>(live), s, r);
    }
};

// 16 lanes on 512-bit registers.
struct vx_md4_avx512 {
    typedef __m512i vec;
    static const int kLanes = 16;

    static VX_MD4_AVX512_INLINE vec set1(uint32_t x) {
        return _mm512_set1_epi32(static_cast<int>(x));
    }
    static VX_MD4_AVX512_INLINE vec add(vec a, vec b) { return _mm512_add_epi32(a, b); }
    template <int round, int s>
    static VX_MD4_AVX512_INLINE vec step(vec a, vec b, vec c, vec d, vec xk) {
        constexpr int tl = vx_md4_truth_table(round);
        return _mm512_rol_epi32(
            _mm512_add_epi32(vx_md4_early(_mm512_add_epi32(a, xk)),
                             _mm512_ternarylogic_epi32(b, c, d, tl)),
            s);
    }

    // The transpose works in 128-bit quarters: two unpack stages turn each
    // group of four rows into 4 x 4 blocks of words, and two stages of
    // quarter shuffles put the blocks in place.
    static VX_MD4_AVX512_INLINE void load(const vx_md4_lanes *L, int first, size_t t, vec *X) {
        const unsigned char *row[16];
        for (int j = 0; j < 16; j++)
            row[j] = vx_md4_lane_block(L, first + j, t);
        transpose(row, X);
    }
    // X[k] = word k of the 64 bytes at row[0..15] (row j in element j).
    static VX_MD4_AVX512_INLINE void transpose(const unsigned char *const *row, vec *X) {
        __m512i r[16], u[16], v[16];
        for (int j = 0; j < 16; j++)
            r[j] = _mm512_loadu_si512(row[j]);
        for (int j = 0; j < 16; j += 2) {
            u[j] = _mm512_unpacklo_epi32(r[j], r[j + 1]);
            u[j + 1] = _mm512_unpackhi_epi32(r[j], r[j + 1]);
        }
        // v[4g + k], quarter q: word 4q + k of rows 4g..4g+3.
        for (int g = 0; g < 4; g++) {
            const __m512i *ug = u + 4 * g;
            v[4 * g + 0] = _mm512_unpacklo_epi64(ug[0], ug[2]);
            v[4 * g + 1] = _mm512_unpackhi_epi64(ug[0], ug[2]);
            v[4 * g + 2] = _mm512_unpacklo_epi64(ug[1], ug[3]);
            v[4 * g + 3] = _mm512_unpackhi_epi64(ug[1], ug[3]);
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
    static VX_MD4_AVX512_INLINE vec fold(vec s, vec r, uint32_t live) {
        return _mm512_mask_add_epi32(s, static_cast<__mmask16>(live), s, r);
    }
    static VX_MD4_AVX512_INLINE void store(uint32_t *p, vec v) { _mm512_storeu_si512(p, v); }
};

// ---- Signature blocks: MD4 and the weak sum in one pass ----
//
// A signature takes two sums of every block, the weak sum and MD4, and
// the weak sum's own pass over the data costs a third of MD4's.  With
// AVX-512 VNNI both come from one: the message-word vectors MD4 loads (lane
// i's word k in element i of X[k]) give each lane's byte sums too, one
// multiply-add of bytes (vpdpbusd) per vector and sum.  Up to 64 blocks of
// one length go at once, in four register groups: a step waits about
// seven cycles for the one before it, and four groups' steps fill that
// time where two leave it half idle.
//
// The weak sum of m = 64 T bytes b_0 .. b_{m-1} (rollsum.h) is
//   s1 = S + 31 m,   s2 = sum (m - i) b_i + 31 m (m + 1) / 2,
// and with i = 64 t + q, m - i = 64 (T - 1 - t) + (64 - q), so
//   sum (m - i) b_i = 64 * sum_t (T - 1 - t) S_t + sum_t sum_q (64 - q) b_{t,q}
// where S_t is block t's byte total; the first sum is that of the running
// total taken before each block (`pre`).  The bytes of a last part block
// go through the scalar steps (vx_weak_sum_add).  Everything wraps modulo
// 2^32, as the definition does.

const int kSigLanes = 64;

// Weights (64 - q) of byte q = 4 k + j of a block, as signed bytes: row k
// is word k's four weights, once per lane.
struct vx_md4_weak_weights {
    signed char w[16][64];
};
constexpr vx_md4_weak_weights vx_md4_make_weak_weights() {
    vx_md4_weak_weights t{};
    for (int k = 0; k < 16; k++)
        for (int lane = 0; lane < 16; lane++)
            for (int j = 0; j < 4; j++)
                t.w[k][4 * lane + j] = static_cast<signed char>(64 - 4 * k - j);
    return t;
}
alignas(64) constexpr vx_md4_weak_weights kWeakWeights = vx_md4_make_weak_weights();

// Group g's words of whole block t into Y, and their byte sums into the
// group's totals.  Each row's 64 bytes are read by one load: blocks 2048
// bytes apart put the same line of every block in the same two cache sets,
// and a line read in several parts could be evicted between them.
static VX_MD4_AVX512VNNI_INLINE void vx_md4_sig_load(const unsigned char *const *rows, int g,
                                                     size_t t, __m512i *Y, __m512i *pre,
                                                     __m512i *total, __m512i *weighted) {
    const unsigned char *row[16];
    for (int j = 0; j < 16; j++)
        row[j] = rows[16 * g + j] + 64 * t;
    vx_md4_avx512::transpose(row, Y);
    const __m512i ones = _mm512_set1_epi8(1);
    // Two chains each, so that each add waits on the one before it half as
    // often.
    __m512i s0 = total[g], w0 = weighted[g];
    __m512i s1 = _mm512_setzero_si512(), w1 = _mm512_setzero_si512();
    for (int k = 0; k < 16; k += 2) {
        s0 = _mm512_dpbusd_epi32(s0, Y[k], ones);
        s1 = _mm512_dpbusd_epi32(s1, Y[k + 1], ones);
        w0 = _mm512_dpbusd_epi32(w0, Y[k], _mm512_load_si512(kWeakWeights.w[k]));
        w1 = _mm512_dpbusd_epi32(w1, Y[k + 1], _mm512_load_si512(kWeakWeights.w[k + 1]));
    }
    pre[g] = _mm512_add_epi32(pre[g], total[g]);
    total[g] = _mm512_add_epi32(s0, s1);
    weighted[g] = _mm512_add_epi32(w0, w1);
}

// Group g's loads of the next block, taken after step 12 g + 5 (counted
// 16 (round - 1) + k) of the block before.
template <int G, int step>
static VX_MD4_AVX512VNNI_INLINE void vx_md4_sig_fill(const unsigned char *const *rows, bool ahead,
                                                     size_t t, __m512i (*next)[16], __m512i *pre,
                                                     __m512i *total, __m512i *weighted) {
    if constexpr (step % 12 == 5 && step / 12 < G) {
        if (ahead)
            vx_md4_sig_load(rows, step / 12, t, next[step / 12], pre, total, weighted);
    }
}

#define VX_MD4_EACH_SIG_GROUP _Pragma("GCC unroll 4") for (int g = 0; g < G; g++)
// A step may be followed by a share of the loading of the next block
// (VX_MD4_SIG_FILL: one group's words after steps 5, 17, 29 and 41).
#define VX_MD4_SIG_FILL(round, k) \
    vx_md4_sig_fill<G, 16 * ((round) - 1) + (k)>(rows, ahead, t + 1, next, pre, total, weighted)
#define VX_MD4_SIG_R1(a, b, c, d, k, s)                                                     \
    VX_MD4_EACH_SIG_GROUP a[g] = vx_md4_avx512::step<1, s>(a[g], b[g], c[g], d[g], X[g][k]); \
    VX_MD4_SIG_FILL(1, k)
#define VX_MD4_SIG_R2(a, b, c, d, k, s)                                         \
    VX_MD4_EACH_SIG_GROUP a[g] = vx_md4_avx512::step<2, s>(a[g], b[g], c[g], d[g], \
                                                           _mm512_add_epi32(X[g][k], K2)); \
    VX_MD4_SIG_FILL(2, k)
#define VX_MD4_SIG_R3(a, b, c, d, k, s)                                         \
    VX_MD4_EACH_SIG_GROUP a[g] = vx_md4_avx512::step<3, s>(a[g], b[g], c[g], d[g], \
                                                           _mm512_add_epi32(X[g][k], K3)); \
    VX_MD4_SIG_FILL(3, k)

// Blocks rows[0..16G-1] of len bytes (len >= 1), of which the first n
// (1..16G) are wanted: their digests to strong[0..n-1] and weak sums to
// weak[0..n-1].  Every row must be readable for len bytes; the caller
// points the unwanted ones at a wanted block.
//
// A block's steps wait on one another, six cycles a step, while loading
// and turning the words of the next block waits on nothing: so the loads
// of block t + 1 (and their byte sums) are taken between the steps of
// block t, where they fill the cycles the steps leave idle, instead of
// all at once before it.
template <int G>
static VX_TARGET_AVX512VNNI void vx_md4_sig_kernel(const unsigned char *const *rows, size_t len,
                                                   int n, vx_strong_sum_t *strong,
                                                   vx_weak_sum_t *weak) {
    const size_t whole = len / 64, rem = len % 64;
    const size_t pad_blocks = rem <= 55 ? 1 : 2;
    const uint64_t nbits = static_cast<uint64_t>(len) * 8;

    // A part block ends each lane in a tail of its own, padded as
    // vx_mdfour_result pads; a whole last block is followed by a padding
    // block that is the same for every lane, whose words are constants.
    unsigned char tail[16 * G][128];
    const unsigned char *tail_rows[16 * G];
    if (rem != 0) {
        for (int i = 0; i < 16 * G; i++) {
            vx_md4_pad_tail(tail[i], rows[i], len);
            tail_rows[i] = tail[i];
        }
    }

    const __m512i K2 = _mm512_set1_epi32(0x5A827999u), K3 = _mm512_set1_epi32(0x6ED9EBA1u);
    __m512i SA[G], SB[G], SC[G], SD[G];
    __m512i total[G], pre[G], weighted[G];  // S, the sum of S before each block, the (64 - q) sums
    VX_MD4_EACH_SIG_GROUP {
        SA[g] = _mm512_set1_epi32(0x67452301u), SB[g] = _mm512_set1_epi32(0xEFCDAB89u);
        SC[g] = _mm512_set1_epi32(0x98BADCFEu), SD[g] = _mm512_set1_epi32(0x10325476u);
        total[g] = pre[g] = weighted[g] = _mm512_setzero_si512();
    }
    __m512i XB[2][G][16];
    if (whole > 0) {
        VX_MD4_EACH_SIG_GROUP {
            vx_md4_sig_load(rows, g, 0, XB[0][g], pre, total, weighted);
        }
    }
    for (size_t t = 0; t < whole + pad_blocks; t++) {
        __m512i(*X)[16] = XB[t & 1];
        __m512i(*next)[16] = XB[(t + 1) & 1];
        const bool ahead = t + 1 < whole;
        if (t == whole && rem == 0) {
            VX_MD4_EACH_SIG_GROUP {
                X[g][0] = _mm512_set1_epi32(0x80);
                for (int k = 1; k < 14; k++)
                    X[g][k] = _mm512_setzero_si512();
                X[g][14] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(nbits)));
                X[g][15] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(nbits >> 32)));
            }
        } else if (t >= whole) {
            VX_MD4_EACH_SIG_GROUP {
                const unsigned char *row[16];
                for (int j = 0; j < 16; j++)
                    row[j] = tail_rows[16 * g + j] + 64 * (t - whole);
                vx_md4_avx512::transpose(row, X[g]);
            }
        }
        __m512i A[G], B[G], C[G], D[G];
        VX_MD4_EACH_SIG_GROUP {
            A[g] = SA[g], B[g] = SB[g], C[g] = SC[g], D[g] = SD[g];
        }
        VX_MD4_ROUNDS(VX_MD4_SIG_R1, VX_MD4_SIG_R2, VX_MD4_SIG_R3, A, B, C, D);
        VX_MD4_EACH_SIG_GROUP {
            SA[g] = _mm512_add_epi32(SA[g], A[g]), SB[g] = _mm512_add_epi32(SB[g], B[g]);
            SC[g] = _mm512_add_epi32(SC[g], C[g]), SD[g] = _mm512_add_epi32(SD[g], D[g]);
        }
    }

    alignas(64) uint32_t st[4][16 * G];
    alignas(64) uint32_t sums[3][16 * G];
    VX_MD4_EACH_SIG_GROUP {
        _mm512_store_si512(st[0] + 16 * g, SA[g]);
        _mm512_store_si512(st[1] + 16 * g, SB[g]);
        _mm512_store_si512(st[2] + 16 * g, SC[g]);
        _mm512_store_si512(st[3] + 16 * g, SD[g]);
        _mm512_store_si512(sums[0] + 16 * g, total[g]);
        _mm512_store_si512(sums[1] + 16 * g, pre[g]);
        _mm512_store_si512(sums[2] + 16 * g, weighted[g]);
    }
    const uint64_t m = 64 * static_cast<uint64_t>(whole);
    const uint32_t m32 = static_cast<uint32_t>(m);
    const uint32_t offset2 = static_cast<uint32_t>(VX_ROLLSUM_CHAR_OFFSET * (m * (m + 1) / 2));
    for (int i = 0; i < n; i++) {
        for (int w = 0; w < 4; w++)
            vx_mdfour_store_le32(strong[i] + 4 * w, st[w][i]);
        uint32_t s1 = sums[0][i] + VX_ROLLSUM_CHAR_OFFSET * m32;
        uint32_t s2 = 64 * sums[1][i] + sums[2][i] + offset2;
        if (rem != 0)
            vx_weak_sum_add(&s1, &s2, rows[i] + m, rem);
        weak[i] = vx_weak_digest(s1, s2);
    }
}

// Whether the signature kernel may run: the AVX-512 path is in force and
// the CPU has VNNI.
bool vx_md4_sig_kernel_runs(vx_sum_path path) {
    static const bool vnni = __builtin_cpu_supports("avx512vnni");
    return path >= VX_SUM_AVX512 && vnni;
}

// Blocks in[0..n-1], 1 <= n <= kSigLanes, with the fewest groups that hold them.
void vx_md4_sig_group(const unsigned char *const *in, size_t len, int n, vx_strong_sum_t *strong,
                      vx_weak_sum_t *weak) {
    const unsigned char *rows[kSigLanes];
    for (int i = 0; i < kSigLanes; i++)
        rows[i] = in[i < n ? i : 0];
    if (n > 48)
        vx_md4_sig_kernel<4>(rows, len, n, strong, weak);
    else if (n > 32)
        vx_md4_sig_kernel<3>(rows, len, n, strong, weak);
    else if (n > 16)
        vx_md4_sig_kernel<2>(rows, len, n, strong, weak);
    else
        vx_md4_sig_kernel<1>(rows, len, n, strong, weak);
}

// Hashes lanes in[0..n-1], n <= kMaxLanes, lane i of lens[i * lens_step]
// bytes, with the widest kernel the path has that the count fills, and
// returns n.  REQUIRES: n >= 1 and path >= VX_SUM_AVX2 supported.
int vx_md4_vector_group(vx_sum_path path, const unsigned char *const *in, const size_t *lens,
                        size_t lens_step, int n, vx_strong_sum_t *out) {
    vx_md4_lanes L;
    vx_md4_lanes_setup(&L, in, lens, lens_step, n);
    if (path >= VX_SUM_AVX512) {
        if (n > 16)
            vx_md4_kernel_avx512<vx_md4_avx512, 2>(&L, out);
        else if (n > 8)
            vx_md4_kernel_avx512<vx_md4_avx512, 1>(&L, out);
        else
            vx_md4_kernel_avx512<vx_md4_avx512vl, 1>(&L, out);
    } else if (n > 8) {
        vx_md4_kernel_avx2<vx_md4_avx2, 2>(&L, out);
    } else {
        vx_md4_kernel_avx2<vx_md4_avx2, 1>(&L, out);
    }
    return n;
}

}  // namespace

#endif  // VX_X86

// Hashes in[0..n-1], lane i of lens[i * lens_step] bytes, a group at a
// time: up to 32 lanes with AVX-512, 16 with AVX2.  A lone buffer goes
// through the portable code, as fast as a vector group with one live lane.
static void vx_md4_batches(const unsigned char *const *in, const size_t *lens, size_t lens_step,
                           int n, vx_strong_sum_t *out) {
    const vx_sum_path path = vx_sum_path_current();
    for (int i = 0; i < n;) {
        const size_t *lens_i = lens + static_cast<size_t>(i) * lens_step;
#if VX_X86
        const int most = path >= VX_SUM_AVX512 ? kMaxLanes : path >= VX_SUM_AVX2 ? 16 : 1;
        if (most > 1 && n - i >= 2) {
            i += vx_md4_vector_group(path, in + i, lens_i, lens_step, n - i < most ? n - i : most,
                                     out + i);
            continue;
        }
#endif
        vx_mdfour(out[i], in[i], lens_i[0]);
        i++;
    }
    (void)path;
}

void vx_mdfour_many_lens(const unsigned char *const *in, const size_t *lens, int n,
                         vx_strong_sum_t *out) {
    vx_md4_batches(in, lens, 1, n, out);
}

void vx_mdfour_many(const unsigned char *const *in, size_t len, int n, vx_strong_sum_t *out) {
    vx_md4_batches(in, &len, 0, n, out);
}

bool vx_mdfour_weak_one_pass(void) {
#if VX_X86
    return vx_md4_sig_kernel_runs(vx_sum_path_current());
#else
    return false;
#endif
}

void vx_mdfour_many_weak(const unsigned char *const *in, size_t len, int n, vx_strong_sum_t *strong,
                         vx_weak_sum_t *weak) {
    int i = 0;
#if VX_X86
    if (n >= 2 && vx_md4_sig_kernel_runs(vx_sum_path_current())) {
        for (; i < n; i += kSigLanes)
            vx_md4_sig_group(in + i, len, n - i < kSigLanes ? n - i : kSigLanes, strong + i,
                             weak + i);
        return;
    }
#endif
    vx_mdfour_many(in, len, n, strong);
    for (; i < n; i++) {
        uint32_t s1 = 0, s2 = 0;
        vx_weak_sum_add(&s1, &s2, in[i], len);
        weak[i] = vx_weak_digest(s1, s2);
    }
}
