#include "libvexa.h"

#include "mdfour.h"

#include <string.h>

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
