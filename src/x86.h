// The one test for "this build may hold x86-64 vector code" and the one
// include of the intrinsics, for every module with CPU-specific paths.
// Which path runs is still chosen at run time (vx_sum_path_supported and
// the CPU checks beside each kernel); this only says whether the code for
// the wider paths is compiled at all.  Elsewhere VX_X86 is 0 and only the
// portable code is built.
#ifndef VX_X86_H
#define VX_X86_H

#if defined(__GNUC__) && defined(__x86_64__)
#define VX_X86 1
// g++ 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -Wmaybe-uninitialized (and, for the gathers,
// -Wuninitialized) reports at every use; the warning points into the
// header, so it is silenced over the header alone.  clang has no such
// warning and is not asked about it.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Function attributes for code compiled for one instruction set; the
// caller makes sure the CPU has it before calling.
#define VX_TARGET_AVX2 __attribute__((target("avx2")))
#define VX_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
// AVX-512 with the byte dot products (VNNI), for the signature kernel.
#define VX_TARGET_AVX512VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#else
#define VX_X86 0
#endif

#endif
