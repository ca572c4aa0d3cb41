// Checksum throughput: the two per-block sums of signature generation over
// 2048-byte blocks, the per-byte slide of delta generation, MD4 over a
// large buffer, and per checksum code path (forced; a path the CPU lacks is
// skipped) the weak sum and the multi-buffer MD4 of signature batches.
// Bytes/second are per input byte.
#include <benchmark/benchmark.h>

#include <stddef.h>

#include <random>
#include <vector>

#include "libvexa.h"
#include "mdfour.h"
#include "rollsum.h"

namespace {

const size_t kBlock = 2048;
const size_t kLarge = 1 << 20;

// 1 MiB of seeded random bytes: a long run keeps the cost per block from
// being the cost of one block in cache.
const std::vector<unsigned char> &data() {
    static const std::vector<unsigned char> v = [] {
        std::vector<unsigned char> d(kLarge);
        std::mt19937 rng(42);
        for (auto &b : d)
            b = static_cast<unsigned char>(rng());
        return d;
    }();
    return v;
}

void BM_RollsumUpdate_2048(benchmark::State &state) {
    const std::vector<unsigned char> &d = data();
    size_t off = 0;
    for (auto _ : state) {
        Rollsum r;
        RollsumClear(&r);
        RollsumUpdate(&r, d.data() + off, kBlock);
        benchmark::DoNotOptimize(RollsumValue(&r));
        off = (off + kBlock) % kLarge;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_RollsumUpdate_2048);

// A block-long window rolled over the whole buffer, one slide per byte, as
// the delta scan does on misses.
void BM_RollsumSlide_1MiB(benchmark::State &state) {
    const std::vector<unsigned char> &d = data();
    for (auto _ : state) {
        Rollsum r;
        RollsumClear(&r);
        RollsumUpdate(&r, d.data(), kBlock);
        vx_weak_sum_t acc = 0;
        for (size_t i = kBlock; i < kLarge; i++) {
            RollsumSlide(&r, d[i - kBlock], d[i]);
            acc ^= RollsumValue(&r);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kLarge - kBlock));
}
BENCHMARK(BM_RollsumSlide_1MiB);

void BM_Mdfour_2048(benchmark::State &state) {
    const std::vector<unsigned char> &d = data();
    size_t off = 0;
    unsigned char out[VX_MD4_LENGTH];
    for (auto _ : state) {
        vx_mdfour(out, d.data() + off, kBlock);
        benchmark::DoNotOptimize(out);
        off = (off + kBlock) % kLarge;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_Mdfour_2048);

void BM_Mdfour_1MiB(benchmark::State &state) {
    const std::vector<unsigned char> &d = data();
    unsigned char out[VX_MD4_LENGTH];
    for (auto _ : state) {
        vx_mdfour(out, d.data(), kLarge);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLarge);
}
BENCHMARK(BM_Mdfour_1MiB);

// What signature generation spends per block: one weak sum and one strong.
void BM_SignatureBlock_2048(benchmark::State &state) {
    const std::vector<unsigned char> &d = data();
    size_t off = 0;
    vx_strong_sum_t strong;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vx_calc_weak_sum(d.data() + off, kBlock));
        vx_calc_strong_sum(d.data() + off, kBlock, &strong);
        benchmark::DoNotOptimize(strong);
        off = (off + kBlock) % kLarge;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_SignatureBlock_2048);

// Forces the path named by range(0) for one benchmark; false (and the
// benchmark skipped) when the CPU lacks it.
bool force_path(benchmark::State &state) {
    vx_sum_path path = static_cast<vx_sum_path>(state.range(0));
    if (!vx_sum_path_force(path)) {
        state.SkipWithError("this CPU does not run the path");
        return false;
    }
    state.SetLabel(vx_sum_path_name(path));
    return true;
}

void BM_CalcWeakSumPath_2048(benchmark::State &state) {
    if (!force_path(state))
        return;
    const std::vector<unsigned char> &d = data();
    size_t off = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vx_calc_weak_sum(d.data() + off, kBlock));
        off = (off + kBlock) % kLarge;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    vx_sum_path_force(VX_SUM_AUTO);
}
BENCHMARK(BM_CalcWeakSumPath_2048)->Arg(VX_SUM_AUTO)->Arg(VX_SUM_SCALAR)->Arg(VX_SUM_SSE2);

// Batches of range(1) consecutive 2048-byte blocks, hashed as a delta's
// matched runs take them (MD4 alone, vx_mdfour_many: 32 at most) or as a
// signature batch takes them (both sums, vx_mdfour_many_weak: with AVX-512
// VNNI one pass of up to 64 blocks, else MD4 in batches and the weak sum
// of each block).
void vx_bench_batches(benchmark::State &state, bool with_weak, size_t span = kLarge) {
    if (!force_path(state))
        return;
    const std::vector<unsigned char> &d = data();
    const int batch = static_cast<int>(state.range(1));
    const size_t nblocks = span / kBlock;
    std::vector<const unsigned char *> in(nblocks);
    for (size_t i = 0; i < nblocks; i++)
        in[i] = d.data() + i * kBlock;
    std::vector<vx_strong_sum_t> out(nblocks);
    std::vector<vx_weak_sum_t> weak(nblocks);
    size_t at = 0;
    for (auto _ : state) {
        if (at + static_cast<size_t>(batch) > nblocks)
            at = 0;
        if (with_weak)
            vx_mdfour_many_weak(in.data() + at, kBlock, batch, out.data() + at, weak.data() + at);
        else
            vx_mdfour_many(in.data() + at, kBlock, batch, out.data() + at);
        benchmark::DoNotOptimize(out[at]);
        benchmark::DoNotOptimize(weak[at]);
        at += static_cast<size_t>(batch);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * kBlock);
    vx_sum_path_force(VX_SUM_AUTO);
}

void BM_MdfourManyPath_2048(benchmark::State &state) { vx_bench_batches(state, false); }
BENCHMARK(BM_MdfourManyPath_2048)
    ->ArgsProduct({{VX_SUM_SCALAR, VX_SUM_AVX2, VX_SUM_AVX512}, {8, 16, 32}});

void BM_MdfourManyWeakPath_2048(benchmark::State &state) { vx_bench_batches(state, true); }
BENCHMARK(BM_MdfourManyWeakPath_2048)
    ->ArgsProduct({{VX_SUM_SCALAR, VX_SUM_AVX2, VX_SUM_AVX512}, {16, 32, 64}});

// Both sums as a signature takes them from `mivra signature`'s 256 KiB
// read buffer, which the read has just filled: 128 blocks 2048 bytes apart,
// in two batches of 64, out of the core's own cache.
void BM_SignatureReadBuffer_2048(benchmark::State &state) {
    vx_bench_batches(state, true, 256 << 10);
}
BENCHMARK(BM_SignatureReadBuffer_2048)->ArgsProduct({{VX_SUM_AVX2, VX_SUM_AVX512}, {64}});

}  // namespace

BENCHMARK_MAIN();
