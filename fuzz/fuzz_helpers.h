// Shared pieces of the fuzz targets: the abort-on-broken-property macros, a
// reader for parameters carried in the fuzz input, a chunk-size generator,
// a job runner that plays an adversarial but lawful caller, and independent
// readers of the two file formats.
//
// Everything here is checked in every build: the targets must find faults
// under g++ replay as well as under libFuzzer, so no check hides behind
// NDEBUG.
#ifndef VX_FUZZ_HELPERS_H
#define VX_FUZZ_HELPERS_H

#include "libvexa.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define FUZZ_ASSERT_MSG(cond, msg)                                                     \
    ((cond) ? (void)0                                                                  \
            : (fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #cond, (msg)), \
               abort()))
#define FUZZ_ASSERT(cond) FUZZ_ASSERT_MSG((cond), "")

static const uint32_t vx_fuzz_sig_magic = 0x76780136;
static const uint32_t vx_fuzz_delta_magic = 0x76780236;

// A sink that throws lines away, so that debug-level runs still format
// every trace line (a bad format argument shows under the sanitizers) at the
// cost of no output.
static inline void vx_fuzz_discard(int, const char *) {}

// Logging off, or at debug level into the discarding sink.  Debug runs cost
// more, so targets pick them for a small share of inputs.
static inline void vx_fuzz_logging(bool debug) {
    if (debug) {
        vx_trace_set_level(VX_LOG_DEBUG);
        vx_trace_to(vx_fuzz_discard);
    } else {
        vx_trace_set_level(VX_LOG_INFO);
        vx_trace_to(NULL);
    }
}

static inline uint64_t vx_fuzz_hash(const uint8_t *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h ^ n;
}

// Reads parameters from the front of the fuzz input; past its end every
// read gives zeros, so any input is a complete set of parameters.
struct vx_fuzz_reader {
    const uint8_t *p;
    size_t n;

    uint8_t byte() {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint32_t be(int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; i++)
            v = (v << 8) | byte();
        return v;
    }
    // Takes up to `len` bytes; returns how many it took.
    size_t take(size_t len, const uint8_t **out) {
        if (len > n)
            len = n;
        *out = p;
        p += len;
        n -= len;
        return len;
    }
};

// Chunk sizes for one run, from a seed: all at once, all 1, one fixed size,
// or a fresh size for every refill.  Sizes are always at least 1.
struct vx_fuzz_chunks {
    uint64_t state;
    int mode;
    size_t fixed;
    size_t max;

    vx_fuzz_chunks(uint64_t seed, size_t max_size) {
        state = seed | 1;
        max = max_size ? max_size : 1;
        mode = static_cast<int>(next() % 4);
        fixed = 1 + next() % (next() % 2 ? 16 : max);
    }
    uint64_t next() {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dULL;
    }
    size_t size() {
        switch (mode) {
        case 0:
            return max;
        case 1:
            return 1;
        case 2:
            return fixed;
        default:
            return 1 + next() % (next() % 4 ? 8 : max);
        }
    }
};

struct vx_fuzz_run {
    vx_result result;
    std::string out;
    size_t calls;
};

// Runs `job` over `in` the way the contract allows a caller to: input is
// offered in chunks (eof_in with the last one) and refilled only once the
// job has consumed it; unconsumed input is moved to a fresh heap block
// between calls, so a job that kept a pointer into an old input buffer reads
// freed memory; each call gets a fresh output buffer prefilled with 0xa5
// that the job may not write past what it reports.  Stops at the first
// result other than VX_BLOCKED.
//
// Aborts when the job hangs (blocks twice in a row without moving a byte
// while nothing more can be offered), when it needs more calls than one per
// byte moved, or when its output outgrows `out_limit`.
static inline vx_fuzz_run vx_fuzz_drive(vx_job_t *job, const uint8_t *in, size_t in_len,
                                        vx_fuzz_chunks in_sizes, vx_fuzz_chunks out_sizes,
                                        size_t out_limit) {
    vx_fuzz_run run{VX_BLOCKED, std::string(), 0};
    const size_t guard = 16;
    std::vector<char> outbuf;
    char *inbuf = NULL;  // owns the bytes that next_in points into
    size_t fed = 0;
    size_t moved = 0;  // input consumed plus output produced
    int idle = 0;
    vx_buffers_t b;
    memset(&b, 0, sizeof b);
    for (;;) {
        if (b.avail_in == 0 && fed < in_len) {
            size_t n = in_sizes.size();
            if (n > in_len - fed)
                n = in_len - fed;
            free(inbuf);
            inbuf = static_cast<char *>(malloc(n));
            FUZZ_ASSERT(inbuf != NULL);
            memcpy(inbuf, in + fed, n);
            b.next_in = inbuf;
            b.avail_in = n;
            fed += n;
        } else if (b.avail_in > 0) {
            char *moved_in = static_cast<char *>(malloc(b.avail_in));
            FUZZ_ASSERT(moved_in != NULL);
            memcpy(moved_in, b.next_in, b.avail_in);
            free(inbuf);
            inbuf = moved_in;
            b.next_in = inbuf;
        }
        b.eof_in = fed == in_len;

        size_t out_chunk = out_sizes.size();
        outbuf.assign(out_chunk + guard, static_cast<char>(0xa5));
        b.next_out = outbuf.data();
        b.avail_out = out_chunk;
        char *in_start = b.next_in;
        size_t in_before = b.avail_in;
        int eof_before = b.eof_in;

        vx_result r = vx_job_iter(job, &b);
        run.calls++;

        FUZZ_ASSERT_MSG(b.avail_in <= in_before, "job grew its input");
        FUZZ_ASSERT_MSG(b.next_in == in_start + (in_before - b.avail_in),
                        "next_in and avail_in disagree");
        FUZZ_ASSERT_MSG(b.eof_in == eof_before, "job changed eof_in");
        FUZZ_ASSERT_MSG(b.avail_out <= out_chunk, "job grew its output space");
        size_t produced = out_chunk - b.avail_out;
        FUZZ_ASSERT_MSG(b.next_out == outbuf.data() + produced,
                        "next_out and avail_out disagree");
        for (size_t i = produced; i < outbuf.size(); i++)
            FUZZ_ASSERT_MSG(outbuf[i] == static_cast<char>(0xa5),
                            "job wrote past its reported output");
        run.out.append(outbuf.data(), produced);
        FUZZ_ASSERT_MSG(run.out.size() <= out_limit, "output unbounded");

        size_t step = (in_before - b.avail_in) + produced;
        moved += step;
        if (r != VX_BLOCKED) {
            run.result = r;
            break;
        }
        if (step == 0 && b.eof_in) {
            FUZZ_ASSERT_MSG(++idle < 2, "job blocked for ever at end of input");
        } else {
            idle = 0;
        }
        // Every call but an idle one moves a byte; refills and fresh output
        // buffers add one call each at most.
        FUZZ_ASSERT_MSG(run.calls <= 2 * moved + 8, "job needs too many calls");
    }
    free(inbuf);
    return run;
}

// ---- Independent readers of the formats ----

static inline uint64_t vx_fuzz_get_be(const uint8_t *p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v = (v << 8) | p[i];
    return v;
}

// A command byte's layout, derived from the command ranges rather than
// taken from the library's table.
struct vx_fuzz_op {
    enum { END, LITERAL, COPY, RESERVED } kind;
    int len_1;  // 0: no parameter bytes; `immediate` is the first parameter
    int len_2;
    int immediate;
};

static inline vx_fuzz_op vx_fuzz_decode_op(uint8_t op) {
    if (op == 0)
        return {vx_fuzz_op::END, 0, 0, 0};
    if (op <= 0x40)
        return {vx_fuzz_op::LITERAL, 0, 0, op};
    if (op <= 0x44)
        return {vx_fuzz_op::LITERAL, 1 << (op - 0x41), 0, 0};
    if (op <= 0x54)
        return {vx_fuzz_op::COPY, 1 << ((op - 0x45) / 4), 1 << ((op - 0x45) % 4), 0};
    return {vx_fuzz_op::RESERVED, 0, 0, 0};
}

static inline int vx_fuzz_int_len(uint64_t v) {
    return v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffULL ? 4 : 8;
}

#endif
