// MD4 (RFC 1320) with an incremental interface, a multi-buffer form that
// hashes independent buffers side by side, and the choice of checksum code
// path (portable or CPU-specific) that both checksums share.
#ifndef VX_MDFOUR_H
#define VX_MDFOUR_H

#include <stddef.h>
#include <stdint.h>

#include "libvexa.h"

// ---- One-buffer MD4 (mdfour.cc) ----

typedef struct vx_mdfour {
    uint32_t A, B, C, D;     // chaining state
    uint64_t totalN;         // bytes fed so far
    int tail_len;            // bytes waiting in tail, 0..63 between calls
    unsigned char tail[64];  // start of an incomplete block
} vx_mdfour_t;

void vx_mdfour_begin(vx_mdfour_t *md);
void vx_mdfour_update(vx_mdfour_t *md, const void *in, size_t n);
// Pads and writes the 16-byte digest; the context is spent afterwards.
void vx_mdfour_result(vx_mdfour_t *md, unsigned char *out);
void vx_mdfour(unsigned char *out, const void *in, size_t n);

// out[i] = MD4 of the len bytes at in[i], for i in 0..n-1 (any n >= 0),
// in portable code that interleaves the steps of two buffers at a time: a
// pair costs about 1.1 times one MD4, where a vector kernel with so few
// live lanes costs nearly twice as much.  For the few candidates of a
// delta's scan; the digests are exactly vx_mdfour's.
void vx_mdfour_few(const unsigned char *const *in, size_t len, int n, vx_strong_sum_t *out);

// ---- Multi-buffer MD4 (mdfour.cc) ----
//
// out[i] = MD4 of the len bytes at in[i], for i in 0..n-1: n independent
// buffers hashed a group at a time, 16 lanes with AVX-512, 8 with AVX2 or
// AVX-512 on 256-bit registers, one at a time in the portable code.  The
// digests are exactly vx_mdfour's whichever path runs.  Any n >= 0; a group
// is as long as its longest buffer, so equal lengths keep every lane busy.
// The buffers may overlap one another but not `out`; nothing allocates.
void vx_mdfour_many(const unsigned char *const *in, size_t len, int n, vx_strong_sum_t *out);
// The same with a length of its own per buffer: out[i] = MD4(in[i], lens[i]).
// Signatures and deltas hash equal lengths; this form lets the tests drive
// lanes that finish before the rest of their group.
void vx_mdfour_many_lens(const unsigned char *const *in, const size_t *lens, int n,
                         vx_strong_sum_t *out);

// The two sums of n signature blocks of len bytes (len >= 1): strong[i] =
// MD4 of in[i], weak[i] = its weak sum, exactly what vx_mdfour and
// vx_calc_weak_sum give.  On the AVX-512 path of a CPU with VNNI, one pass
// over the data takes both, 64 blocks at a time; elsewhere vx_mdfour_many
// and the weak sum one block after another.  Any n >= 0; nothing allocates.
void vx_mdfour_many_weak(const unsigned char *const *in, size_t len, int n,
                         vx_strong_sum_t *strong, vx_weak_sum_t *weak);
// Whether vx_mdfour_many_weak takes both sums in one pass on the path in
// force, so that the weak sums of blocks hashed anyway cost next to
// nothing more.
bool vx_mdfour_weak_one_pass(void);

// ---- Checksum code paths (checksum.cc) ----
//
// Instruction-set levels, lowest first.  The level in force is a ceiling:
// each checksum runs the fastest code it has at or below that level.  The
// weak sum has portable, SSE2 and AVX2 code; MD4 has portable, AVX2 and
// AVX-512 (F and VL) code, the multi-buffer form only using the last two;
// the delta's sweep over the filter has portable, AVX2 and AVX-512 code.  The
// portable code is the reference every other path must match bit for bit.
typedef enum vx_sum_path {
    VX_SUM_AUTO = 0,  // the highest level this build and CPU support
    VX_SUM_SCALAR,
    VX_SUM_SSE2,
    VX_SUM_AVX2,
    VX_SUM_AVX512,
} vx_sum_path;

// Whether this build has the code for `path` and the CPU (and OS) runs it;
// VX_SUM_AUTO and VX_SUM_SCALAR always.
int vx_sum_path_supported(vx_sum_path path);
// Puts `path` in force for every later checksum (VX_SUM_AUTO: the highest
// supported) and returns 1; an unsupported path changes nothing and returns
// 0.  Meant for tests and benchmarks: nothing else needs to call it, since
// the highest supported level is chosen by itself at first use.
int vx_sum_path_force(vx_sum_path path);
// The level in force, never VX_SUM_AUTO.
vx_sum_path vx_sum_path_current(void);
// "auto", "scalar", "sse2", "avx2", "avx512".
const char *vx_sum_path_name(vx_sum_path path);

#endif
