// A caller's thread pool for a run by ranges (vx_sig_ranges_new,
// vx_delta_ranges_new), for the tests and the benchmarks: the library
// starts no threads, so this is what a program would write.
#ifndef VX_TESTS_TASKPOOL_H
#define VX_TESTS_TASKPOOL_H

#include "libvexa.h"

#include <atomic>
#include <thread>
#include <vector>

// Runs every task of `r` on `threads` threads (the calling one among them),
// each taking the next task in index order, or from the last to the first
// when `last_first` (a pool that takes tasks out of order); then ends the
// run, with its statistics into *stats when not null.
inline vx_result vx_test_run_tasks(vx_ranges_t *r, int threads, vx_stats_t *stats = nullptr,
                                   bool last_first = false) {
    std::atomic<int> next{0};
    const int n = vx_ranges_tasks(r);
    auto worker = [&] {
        for (int k = next++; k < n; k = next++)
            vx_ranges_run(r, last_first ? n - 1 - k : k);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++)
        pool.emplace_back(worker);
    worker();
    for (auto &t : pool)
        t.join();
    return vx_ranges_end(r, stats);
}

#endif
