// What the benchmark drivers that are not Google Benchmarks share: a
// monotonic clock, and opening files and checking results where any
// failure ends the run with a message.
#ifndef VX_BENCH_BENCHUTIL_H
#define VX_BENCH_BENCHUTIL_H

#include "libvexa.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

// Seconds on the monotonic clock.
inline double vx_bench_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline FILE *vx_bench_open(const std::string &path, const char *mode) {
    FILE *f = fopen(path.c_str(), mode);
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    return f;
}

inline void vx_bench_check(vx_result r, const char *what) {
    if (r != VX_DONE) {
        fprintf(stderr, "%s failed: %s\n", what, vx_strerror(r));
        exit(1);
    }
}

#endif
