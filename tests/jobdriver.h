// Drives a job as a caller would, for tests: input in chunks of at most
// `in_chunk` bytes (eof_in set with the last chunk), output into buffers of
// `out_chunk` bytes, both down to 1.  Output buffers are prefilled with 0xa5
// and every byte past what the job reports must stay untouched.
#ifndef VX_TESTS_JOBDRIVER_H
#define VX_TESTS_JOBDRIVER_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libvexa.h"

// v as 4 big-endian bytes, as the formats write every 4-byte integer.
inline std::string vx_test_be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; i--, v >>= 8)
        s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    return s;
}

// Deterministic bytes covering every value, 0 and 255 included.
inline std::string vx_test_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

struct vx_run_result {
    vx_result result;
    std::string out;
};

// Runs `job` over `in` to completion or error (the job is not freed).  A job
// that keeps returning VX_BLOCKED with nothing left to feed and room for
// output fails the test instead of looping.
inline vx_run_result vx_test_run(vx_job_t *job, const std::string &in, size_t in_chunk,
                                 size_t out_chunk) {
    vx_run_result rr{VX_BLOCKED, std::string()};
    std::vector<char> inbuf(in.begin(), in.end());
    std::vector<char> outbuf(out_chunk + 16);
    size_t fed = 0;  // bytes of `in` offered so far
    vx_buffers_t b{};
    int idle_rounds = 0;
    for (;;) {
        // Refill only once the job has consumed what it was offered.
        if (b.avail_in == 0 && fed < in.size()) {
            size_t n = std::min(in_chunk, in.size() - fed);
            b.next_in = inbuf.data() + fed;
            b.avail_in = n;
            fed += n;
        }
        b.eof_in = (fed == in.size()) ? 1 : 0;
        std::fill(outbuf.begin(), outbuf.end(), static_cast<char>(0xa5));
        b.next_out = outbuf.data();
        b.avail_out = out_chunk;
        size_t before_in = b.avail_in;
        vx_result r = vx_job_iter(job, &b);
        size_t produced = out_chunk - b.avail_out;
        EXPECT_EQ(b.next_out, outbuf.data() + produced);
        for (size_t i = produced; i < outbuf.size(); i++) {
            if (outbuf[i] != static_cast<char>(0xa5)) {
                ADD_FAILURE() << "job wrote past its reported output at " << i;
                break;
            }
        }
        rr.out.append(outbuf.data(), produced);
        if (r != VX_BLOCKED) {
            rr.result = r;
            return rr;
        }
        if (produced == 0 && before_in == b.avail_in && b.eof_in) {
            if (++idle_rounds > 4) {
                ADD_FAILURE() << "job blocked for ever at end of input";
                rr.result = VX_BLOCKED;
                return rr;
            }
        } else {
            idle_rounds = 0;
        }
    }
}

#endif
