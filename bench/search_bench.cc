// The block search on the delta job's per-byte path, and the cost of
// getting a large signature into memory.
//
//   SearchMiss/N             vx_search_for_block for a window whose weak sum
//                            is in no block of an N-record set
//   MayContainThenSearch/N   the same with vx_sumset_may_contain in front,
//                            as the delta scan calls it
//   SearchMissNoFilter/N     the search with the set's filter removed: the
//                            tag table and the walk of the tag's run alone
//   LoadSigFile/N            vx_loadsig_file of an N-record signature
//                            (12 + 12 N bytes: N = 1048576 is a 2 GiB basis
//                            with the default 2048-byte blocks, S = 8)
//   BuildHashTable/N         indexing the loaded set
//   ScanAgainstGather/N/K    the delta job's scan of random bytes against an
//                            N-record set (K = 1: weak sums spread as those
//                            of random blocks are) beside its limit, one filter word
//                            gathered per window from the same filter
//                            (precomputed word indices; 16 a step with
//                            AVX-512, 8 with AVX2), taken in one run:
//                            counters give ns a window of each and the ratio.
//                            The limit's loads are not fetched ahead, so
//                            from a filter in memory (8388608 records) the
//                            scan, which fetches ahead, can beat it
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "libvexa.h"
#include "mdfour.h"
#include "sumset.h"
#include "x86.h"

namespace {

const int kBlockLen = 2048;
const int kStrongLen = 8;

// Seeded random records, as loadsig leaves them.  Evenly spread weak sums
// by default; with `blocks`, those random blocks really have: the low half
// (the byte sum) normal around its mean, the high half even.
vx_signature_t *random_set(int n, uint32_t seed, bool blocks = false) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> byte_sum(kBlockLen * (127.5 + 31),
                                              std::sqrt(kBlockLen * (256.0 * 256 - 1) / 12));
    vx_signature_t *sig = static_cast<vx_signature_t *>(calloc(1, sizeof(vx_signature_t)));
    sig->block_len = kBlockLen;
    sig->strong_sum_len = kStrongLen;
    for (int k = 0; k < n; k++) {
        vx_strong_sum_t strong;
        vx_weak_sum_t weak = rng();
        if (blocks) {
            const long low = std::lround(byte_sum(rng));
            weak = (weak & 0xffff0000u) | (static_cast<vx_weak_sum_t>(low) & 0xffff);
        }
        for (int b = 0; b < kStrongLen; b++)
            strong[b] = static_cast<unsigned char>(rng());
        if (vx_sumset_add(sig, weak, strong) != VX_DONE)
            abort();
    }
    return sig;
}

struct Indexed {
    vx_signature_t *sig;
    std::vector<vx_weak_sum_t> misses;  // weak sums of no block, 64K of them
};

const Indexed &indexed(int n, bool blocks = false) {
    static std::map<std::pair<int, bool>, Indexed> cache;
    auto it = cache.find({n, blocks});
    if (it != cache.end())
        return it->second;
    Indexed ix{random_set(n, 1234, blocks), {}};
    if (vx_build_hash_table(ix.sig) != VX_DONE)
        abort();
    std::unordered_set<vx_weak_sum_t> present;
    for (int k = 0; k < n; k++)
        present.insert(ix.sig->weak_sums[k]);
    std::mt19937 rng(99);
    while (ix.misses.size() < 65536) {
        vx_weak_sum_t w = rng();
        if (!present.count(w))
            ix.misses.push_back(w);
    }
    return cache.emplace(std::make_pair(n, blocks), std::move(ix)).first->second;
}

const std::vector<char> &window() {
    static const std::vector<char> w(kBlockLen, 'w');
    return w;
}

void BM_SearchMiss(benchmark::State &state) {
    const Indexed &ix = indexed(static_cast<int>(state.range(0)));
    vx_stats_t stats{};
    vx_long_t where = 0;
    size_t i = 0;
    for (auto _ : state) {
        vx_weak_sum_t w = ix.misses[i++ & 0xffff];
        benchmark::DoNotOptimize(
            vx_search_for_block(w, window().data(), kBlockLen, ix.sig, &stats, &where));
    }
    state.counters["false_matches"] = stats.false_matches;
}

void BM_MayContainThenSearch(benchmark::State &state) {
    const Indexed &ix = indexed(static_cast<int>(state.range(0)));
    vx_stats_t stats{};
    vx_long_t where = 0;
    size_t i = 0, passed = 0;
    for (auto _ : state) {
        vx_weak_sum_t w = ix.misses[i++ & 0xffff];
        int hit = 0;
        if (vx_sumset_may_contain(ix.sig, w)) {
            passed++;
            hit = vx_search_for_block(w, window().data(), kBlockLen, ix.sig, &stats, &where);
        }
        benchmark::DoNotOptimize(hit);
    }
    state.counters["filter_pass"] =
        benchmark::Counter(static_cast<double>(passed) / static_cast<double>(state.iterations()));
}

void BM_SearchMissNoFilter(benchmark::State &state) {
    const Indexed &ix = indexed(static_cast<int>(state.range(0)));
    uint32_t *filter = ix.sig->filter;
    ix.sig->filter = nullptr;
    vx_stats_t stats{};
    vx_long_t where = 0;
    size_t i = 0;
    for (auto _ : state) {
        vx_weak_sum_t w = ix.misses[i++ & 0xffff];
        benchmark::DoNotOptimize(
            vx_search_for_block(w, window().data(), kBlockLen, ix.sig, &stats, &where));
    }
    ix.sig->filter = filter;
}

// A signature file of n random records in a temporary file.
FILE *signature_file(int n) {
    FILE *f = tmpfile();
    if (!f)
        abort();
    std::mt19937 rng(7);
    std::vector<unsigned char> rec(4 + kStrongLen);
    const unsigned char header[12] = {0x76, 0x78, 0x01, 0x36, 0, 0, kBlockLen >> 8 & 0xff,
                                      kBlockLen & 0xff, 0, 0, 0, kStrongLen};
    fwrite(header, 1, sizeof header, f);
    for (int k = 0; k < n; k++) {
        for (auto &b : rec)
            b = static_cast<unsigned char>(rng());
        fwrite(rec.data(), 1, rec.size(), f);
    }
    fflush(f);
    return f;
}

void BM_LoadSigFile(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    FILE *f = signature_file(n);
    for (auto _ : state) {
        rewind(f);
        vx_signature_t *sig = nullptr;
        if (vx_loadsig_file(f, &sig, nullptr) != VX_DONE || sig->count != n)
            abort();
        state.PauseTiming();
        vx_free_sumset(sig);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (12 + static_cast<int64_t>(n) * (4 + kStrongLen)));
    fclose(f);
}

void BM_BuildHashTable(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    vx_signature_t *sig = random_set(n, 55);
    for (auto _ : state) {
        if (vx_build_hash_table(sig) != VX_DONE)
            abort();
    }
    vx_free_sumset(sig);
}

#if VX_X86
// Gathers filter[idx[k]] for every k, 16 at a time; the and of the words
// keeps the loads live.
__attribute__((target("avx512f"))) uint32_t gather_avx512(const uint32_t *filter,
                                                           const uint32_t *idx, size_t n) {
    __m512i acc = _mm512_set1_epi32(-1);
    const int *f = reinterpret_cast<const int *>(filter);
    for (size_t k = 0; k + 16 <= n; k += 16) {
        __m512i at = _mm512_loadu_si512(idx + k);
        acc = _mm512_and_si512(acc, _mm512_i32gather_epi32(at, f, 4));
    }
    alignas(64) uint32_t lanes[16];
    _mm512_store_si512(lanes, acc);
    uint32_t all = ~0u;
    for (uint32_t w : lanes)
        all &= w;
    return all;
}

__attribute__((target("avx2"))) uint32_t gather_avx2(const uint32_t *filter, const uint32_t *idx,
                                                     size_t n) {
    __m256i acc = _mm256_set1_epi32(-1);
    const int *f = reinterpret_cast<const int *>(filter);
    for (size_t k = 0; k + 8 <= n; k += 8) {
        __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(idx + k));
        acc = _mm256_and_si256(acc, _mm256_i32gather_epi32(f, at, 4));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), acc);
    uint32_t all = ~0u;
    for (uint32_t w : lanes)
        all &= w;
    return all;
}
#endif

// Seconds to delta `input` (given whole, then its end) against `sig`; the
// output goes into `out` over and over.
double delta_seconds(vx_signature_t *sig, std::vector<char> &input, std::vector<char> &out) {
    vx_job_t *job = vx_delta_begin(sig);
    vx_buffers_t b = {input.data(), input.size(), 1, out.data(), out.size()};
    auto t0 = std::chrono::steady_clock::now();
    vx_result r;
    do {
        r = vx_job_iter(job, &b);
        b.next_out = out.data();
        b.avail_out = out.size();
    } while (r == VX_BLOCKED);
    auto t1 = std::chrono::steady_clock::now();
    if (r != VX_DONE)
        abort();
    vx_job_free(job);
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_ScanAgainstGather(benchmark::State &state) {
#if VX_X86
    const vx_sum_path path = vx_sum_path_current();
    if (path < VX_SUM_AVX2) {
        state.SkipWithError("no vector gather on this CPU");
        return;
    }
    const Indexed &ix = indexed(static_cast<int>(state.range(0)), state.range(1) != 0);
    const size_t n = 16 << 20;
    std::mt19937 rng(2024);
    std::vector<char> input(n);
    for (auto &c : input)
        c = static_cast<char>(rng());
    std::vector<uint32_t> idx(n);
    for (auto &i : idx)
        i = static_cast<uint32_t>(vx_filter_index(ix.sig, rng()));
    std::vector<char> out(1 << 20);
    double scan = 0, gather = 0;
    uint32_t sink = 0;
    for (auto _ : state) {
        scan += delta_seconds(ix.sig, input, out);
        auto t0 = std::chrono::steady_clock::now();
        sink ^= path >= VX_SUM_AVX512 ? gather_avx512(ix.sig->filter, idx.data(), n)
                                      : gather_avx2(ix.sig->filter, idx.data(), n);
        auto t1 = std::chrono::steady_clock::now();
        gather += std::chrono::duration<double>(t1 - t0).count();
    }
    benchmark::DoNotOptimize(sink);
    const double windows = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.counters["scan_ns"] = scan / windows * 1e9;
    state.counters["gather_ns"] = gather / windows * 1e9;
    state.counters["scan/gather"] = scan / gather;
#else
    state.SkipWithError("no vector gather on this CPU");
#endif
}

}  // namespace

BENCHMARK(BM_SearchMiss)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_MayContainThenSearch)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_SearchMissNoFilter)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_LoadSigFile)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildHashTable)->Arg(51200)->Arg(524288)->Arg(1048576)->Arg(8388608)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAgainstGather)
    ->ArgNames({"records", "blocks"})
    ->ArgsProduct({{512, 51200, 336425, 524288, 1048576, 8388608}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
