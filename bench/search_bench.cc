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
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "libvexa.h"
#include "sumset.h"

namespace {

const int kBlockLen = 2048;
const int kStrongLen = 8;

// Seeded random records, as loadsig leaves them: weak sums and strong sums
// of random blocks are uniformly spread.
vx_signature_t *random_set(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    vx_signature_t *sig = static_cast<vx_signature_t *>(calloc(1, sizeof(vx_signature_t)));
    sig->block_len = kBlockLen;
    sig->strong_sum_len = kStrongLen;
    for (int k = 0; k < n; k++) {
        vx_strong_sum_t strong;
        vx_weak_sum_t weak = rng();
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

const Indexed &indexed(int n) {
    static std::map<int, Indexed> cache;
    auto it = cache.find(n);
    if (it != cache.end())
        return it->second;
    Indexed ix{random_set(n, 1234), {}};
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
    return cache.emplace(n, std::move(ix)).first->second;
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

}  // namespace

BENCHMARK(BM_SearchMiss)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_MayContainThenSearch)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_SearchMissNoFilter)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_LoadSigFile)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildHashTable)->Arg(1048576)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
