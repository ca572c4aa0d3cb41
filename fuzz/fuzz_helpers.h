// Shared pieces of the fuzz targets: the abort-on-broken-property macros, a
// reader for parameters carried in the fuzz input, a chunk-size generator,
// the tests' job driver (tests/caller.h) with those sizes, an in-memory
// basis for the patch job, and checks built on the formats alone (a command
// decoder, a reference patcher, its checking form that also reads the
// checksum record after END, and a delta checker) rather than on the
// library's tables.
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

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "caller.h"
#include "mdfour.h"
#include "sumset.h"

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

// Seeds the buffer sizes of targets whose whole input is one file: every
// change to the input gives another split, and one input always the same.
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
        // One draw per statement: the order of two calls in one expression
        // is the compiler's, and replays must split as the fuzzer did.
        size_t range = next() % 2 && max > 16 ? 16 : max;
        fixed = 1 + next() % range;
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
        default: {
            size_t range = next() % 4 && max > 8 ? 8 : max;
            return 1 + next() % range;
        }
        }
    }
};

struct vx_fuzz_run {
    vx_result result;
    std::string out;
    size_t calls;
};

// Runs `job` over `in` with the shared driver of tests/caller.h (chunks,
// input moved to fresh blocks, output checked past its end), the sizes of
// input chunks and output spaces drawn from `in_sizes` and `out_sizes`; the
// unconsumed input moves before one call in eight.  Aborts on the first
// fault the driver finds, and when the output outgrows `out_limit`.
static inline vx_fuzz_run vx_fuzz_drive(vx_job_t *job, const uint8_t *in, size_t in_len,
                                        vx_fuzz_chunks in_sizes, vx_fuzz_chunks out_sizes,
                                        size_t out_limit) {
    vx_caller_plan plan;
    plan.in_size = [&] { return in_sizes.size(); };
    plan.out_size = [&] { return out_sizes.size(); };
    plan.out_max = out_sizes.max;
    plan.move_input = [&](size_t, size_t) { return in_sizes.next() % 8 == 0; };
    plan.check_past = 32;
    plan.out_limit = out_limit;
    vx_caller_run run = vx_caller_drive(job, in, in_len, plan);
    FUZZ_ASSERT_MSG(run.fault == NULL, run.fault);
    return vx_fuzz_run{run.result, run.out, run.calls};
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

// ---- Basis in memory for the patch job ----

// Serves basis bytes from memory like the file callback: a read at or past
// the end is VX_INPUT_ENDED.  Optionally delivers fewer bytes than asked, and
// optionally points *buf at its own memory instead of filling the patcher's
// buffer; both are within the callback contract.
struct vx_fuzz_basis {
    const uint8_t *data;
    size_t size;
    bool short_reads;
    bool own_memory;
    uint64_t rng;
};

static inline vx_result vx_fuzz_basis_cb(void *opaque, vx_long_t pos, size_t *len,
                                         void **buf) {
    vx_fuzz_basis *b = static_cast<vx_fuzz_basis *>(opaque);
    FUZZ_ASSERT_MSG(pos >= 0, "copy callback asked for a negative offset");
    FUZZ_ASSERT_MSG(*len >= 1, "copy callback asked for nothing");
    // The patcher allocates *len bytes for this call: never more than the
    // output space it could fill.
    FUZZ_ASSERT_MSG(*len <= vx_caller_out_space_now, "basis chunk larger than output space");
    FUZZ_ASSERT(*buf != NULL);
    if (static_cast<uint64_t>(pos) >= b->size)
        return VX_INPUT_ENDED;
    size_t n = b->size - static_cast<size_t>(pos);
    if (n > *len)
        n = *len;
    if (b->short_reads) {
        b->rng = b->rng * 6364136223846793005ULL + 1442695040888963407ULL;
        n = 1 + (b->rng >> 33) % n;
    }
    if (b->own_memory)
        *buf = const_cast<uint8_t *>(b->data + pos);
    else
        memcpy(*buf, b->data + pos, n);
    *len = n;
    return VX_DONE;
}

// ---- Reference patcher ----

struct vx_fuzz_patch_ref {
    vx_result result;
    std::string out;
    vx_stats_t stats;    // literal and copy counters as the job keeps them
    bool zero_copy;      // met a COPY of length 0 (its handling is open)
    bool big_counts;     // byte counts passed 2^63 - 1 (their handling is open)
    size_t end_pos;      // VX_DONE: the offset just past END
    bool checked;        // vx_fuzz_patch_checked: a record was found and matched
};

static inline void vx_fuzz_count(vx_fuzz_patch_ref *ref, vx_long_t *total, int64_t len) {
    if (len > INT64_MAX - *total) {
        ref->big_counts = true;
        *total = INT64_MAX;
    } else {
        *total += len;
    }
}

// Applies `delta` to `basis` by the format's rules alone, in one pass.  Two
// cases are left open to the implementation and chosen here by flag: a COPY
// of length 0 completes at once or is refused, and a LITERAL longer than
// 2^31 - 1 passes through or is refused.
static inline vx_fuzz_patch_ref vx_fuzz_patch(const uint8_t *d, size_t n, const uint8_t *basis,
                                              size_t basis_len, bool zero_copy_corrupt,
                                              bool big_literal_corrupt) {
    vx_fuzz_patch_ref ref;
    ref.result = VX_INPUT_ENDED;
    memset(&ref.stats, 0, sizeof ref.stats);
    ref.zero_copy = false;
    ref.big_counts = false;
    ref.end_pos = 0;
    ref.checked = false;
    if (n < 4)
        return ref;
    if (vx_fuzz_get_be(d, 4) != vx_fuzz_delta_magic) {
        ref.result = VX_BAD_MAGIC;
        return ref;
    }
    size_t pos = 4;
    for (;;) {
        if (pos >= n)
            return ref;  // VX_INPUT_ENDED: END missing
        vx_fuzz_op op = vx_fuzz_decode_op(d[pos++]);
        int64_t p1 = op.immediate, p2 = 0;
        if (op.len_1) {
            if (n - pos < static_cast<size_t>(op.len_1 + op.len_2))
                return ref;  // VX_INPUT_ENDED inside the parameters
            p1 = static_cast<int64_t>(vx_fuzz_get_be(d + pos, op.len_1));
            pos += op.len_1;
            if (op.len_2) {
                p2 = static_cast<int64_t>(vx_fuzz_get_be(d + pos, op.len_2));
                pos += op.len_2;
            }
        }
        switch (op.kind) {
        case vx_fuzz_op::END:
            ref.result = VX_DONE;
            ref.end_pos = pos;
            return ref;
        case vx_fuzz_op::RESERVED:
            ref.result = VX_CORRUPT;
            return ref;
        case vx_fuzz_op::LITERAL: {
            if (p1 < 0 || (p1 > 0x7fffffff && big_literal_corrupt)) {
                ref.result = VX_CORRUPT;
                return ref;
            }
            ref.stats.lit_cmds++;
            vx_fuzz_count(&ref, &ref.stats.lit_bytes, p1);
            ref.stats.lit_cmdbytes += 1 + op.len_1;
            size_t have = n - pos;
            if (static_cast<uint64_t>(p1) > have) {
                ref.out.append(reinterpret_cast<const char *>(d + pos), have);
                return ref;  // VX_INPUT_ENDED inside the literal data
            }
            ref.out.append(reinterpret_cast<const char *>(d + pos), static_cast<size_t>(p1));
            pos += static_cast<size_t>(p1);
            break;
        }
        case vx_fuzz_op::COPY: {
            int64_t where = p1, len = p2;
            if (len < 0 || where < 0) {
                ref.result = VX_CORRUPT;
                return ref;
            }
            if (len == 0) {
                ref.zero_copy = true;
                if (zero_copy_corrupt) {
                    ref.result = VX_CORRUPT;
                    return ref;
                }
            }
            ref.stats.copy_cmds++;
            vx_fuzz_count(&ref, &ref.stats.copy_bytes, len);
            ref.stats.copy_cmdbytes += 1 + op.len_1 + op.len_2;
            if (len == 0)
                break;
            if (static_cast<uint64_t>(where) >= basis_len)
                return ref;  // the callback's VX_INPUT_ENDED
            size_t have = basis_len - static_cast<size_t>(where);
            size_t k = static_cast<uint64_t>(len) < have ? static_cast<size_t>(len) : have;
            ref.out.append(reinterpret_cast<const char *>(basis + where), k);
            if (k < static_cast<uint64_t>(len))
                return ref;  // the copy runs past the end of the basis
            break;
        }
        }
    }
}

// The checksum record after END: magic, algorithm 1 (XXH3-128), the new
// file's length in 8 bytes and its XXH3-128 hash, high half first, all
// big-endian.
static const uint32_t vx_fuzz_record_magic = 0x76780336;
static const size_t vx_fuzz_record_len = 4 + 1 + 8 + 16;

static inline std::string vx_fuzz_record_of(const std::string &nf) {
    XXH128_hash_t h = XXH3_128bits(nf.data(), nf.size());
    std::string rec;
    auto put = [&rec](uint64_t v, int width) {
        for (int s = 8 * (width - 1); s >= 0; s -= 8)
            rec.push_back(static_cast<char>(v >> s));
    };
    put(vx_fuzz_record_magic, 4);
    put(1, 1);
    put(nf.size(), 8);
    put(h.high64, 8);
    put(h.low64, 8);
    return rec;
}

// The checking patch by the same rules: the delta applied as vx_fuzz_patch
// does, then what follows END.  Nothing: done, unchecked.  Bytes that are
// not a prefix of the record's magic: no record, ignored.  A prefix of the
// magic and then the end: cut short.  The magic: 29 bytes that must be there
// (else cut short), name algorithm 1 and hold the output's length and hash
// (else corrupt).  Anything after a whole record is ignored.
static inline vx_fuzz_patch_ref vx_fuzz_patch_checked(const uint8_t *d, size_t n,
                                                      const uint8_t *basis, size_t basis_len,
                                                      bool zero_copy_corrupt,
                                                      bool big_literal_corrupt) {
    vx_fuzz_patch_ref ref =
        vx_fuzz_patch(d, n, basis, basis_len, zero_copy_corrupt, big_literal_corrupt);
    if (ref.result != VX_DONE)
        return ref;
    const uint8_t *t = d + ref.end_pos;
    const size_t rest = n - ref.end_pos;
    uint8_t magic[4];
    for (int i = 0; i < 4; i++)
        magic[i] = static_cast<uint8_t>(vx_fuzz_record_magic >> (24 - 8 * i));
    const size_t head = rest < 4 ? rest : 4;
    if (rest == 0 || memcmp(t, magic, head) != 0)
        return ref;
    if (rest < vx_fuzz_record_len) {
        ref.result = VX_INPUT_ENDED;
        return ref;
    }
    const std::string want = vx_fuzz_record_of(ref.out);
    if (memcmp(t, want.data(), vx_fuzz_record_len) != 0) {
        ref.result = VX_CORRUPT;
        return ref;
    }
    ref.checked = true;
    return ref;
}

// ---- Delta checker ----

struct vx_fuzz_delta_check {
    size_t copied_chunks;
    size_t collisions;  // copied chunks whose basis bytes differ from the new file's
};

static inline bool vx_fuzz_strong_prefix_eq(const uint8_t *p, size_t len,
                                            const vx_signature_t *sig, int k) {
    vx_strong_sum_t sum;
    vx_calc_strong_sum(p, len, &sum);
    return vx_sumset_strong_equal(sig, k, sum) != 0;
}

// Checks a delta written against `sig` for the new file `nf`: magic; only
// the canonical forms the emitter writes (literal 0x41-0x43, shortest
// widths, no zero lengths, nothing after END); literal data equal to the
// new file's bytes; literals no longer than `outbuflen` and split only at
// that length; every COPY made of whole blocks at block boundaries (the
// last one may end with a short chunk at the end of the file), each chunk
// with the weak and strong sums of its signature record; no COPY that
// continues the one before it; commands covering the new file exactly; and
// the job's statistics agreeing with the commands.  With the basis known,
// also counts chunks matched only by a checksum collision.
static inline vx_fuzz_delta_check vx_fuzz_check_delta(const std::string &delta,
                                                      const vx_signature_t *sig,
                                                      const uint8_t *nf, size_t nf_len,
                                                      int outbuflen, const vx_stats_t *stats,
                                                      const uint8_t *basis, size_t basis_len) {
    vx_fuzz_delta_check chk{0, 0};
    const uint8_t *d = reinterpret_cast<const uint8_t *>(delta.data());
    size_t n = delta.size();
    FUZZ_ASSERT_MSG(n >= 5 && vx_fuzz_get_be(d, 4) == vx_fuzz_delta_magic, "delta magic");
    const int64_t B = sig->block_len;
    size_t pos = 4, newpos = 0;
    enum { NONE, LIT, COPY } prev = NONE;
    int64_t prev_lit = 0, prev_end = -1;
    vx_stats_t mine;
    memset(&mine, 0, sizeof mine);
    for (;;) {
        FUZZ_ASSERT_MSG(pos < n, "delta without END");
        uint8_t opb = d[pos++];
        vx_fuzz_op op = vx_fuzz_decode_op(opb);
        if (op.kind == vx_fuzz_op::END) {
            FUZZ_ASSERT_MSG(pos == n, "bytes after END");
            FUZZ_ASSERT_MSG(newpos == nf_len, "delta does not cover the new file");
            break;
        }
        FUZZ_ASSERT_MSG(op.kind != vx_fuzz_op::RESERVED, "reserved command byte in delta");
        FUZZ_ASSERT_MSG(op.len_1 != 0 && opb != 0x44, "non-canonical command byte");
        FUZZ_ASSERT_MSG(n - pos >= static_cast<size_t>(op.len_1 + op.len_2),
                        "delta ends inside parameters");
        uint64_t p1 = vx_fuzz_get_be(d + pos, op.len_1);
        pos += op.len_1;
        uint64_t p2 = op.len_2 ? vx_fuzz_get_be(d + pos, op.len_2) : 0;
        pos += op.len_2;
        FUZZ_ASSERT_MSG(op.len_1 == vx_fuzz_int_len(p1), "first parameter not shortest");
        if (op.kind == vx_fuzz_op::LITERAL) {
            FUZZ_ASSERT_MSG(p1 >= 1, "empty literal");
            FUZZ_ASSERT_MSG(p1 <= static_cast<uint64_t>(outbuflen), "literal above threshold");
            FUZZ_ASSERT_MSG(prev != LIT || prev_lit == outbuflen,
                            "literal split below the threshold");
            FUZZ_ASSERT_MSG(n - pos >= p1 && nf_len - newpos >= p1, "literal overruns");
            FUZZ_ASSERT_MSG(memcmp(d + pos, nf + newpos, p1) == 0,
                            "literal data differs from the new file");
            pos += p1;
            newpos += p1;
            mine.lit_cmds++;
            mine.lit_bytes += static_cast<vx_long_t>(p1);
            mine.lit_cmdbytes += 1 + op.len_1;
            prev = LIT;
            prev_lit = static_cast<int64_t>(p1);
            continue;
        }
        uint64_t where = p1, len = p2;
        FUZZ_ASSERT_MSG(op.len_2 == vx_fuzz_int_len(len), "second parameter not shortest");
        FUZZ_ASSERT_MSG(len >= 1, "empty copy");
        FUZZ_ASSERT_MSG(where % B == 0, "copy not at a block boundary");
        FUZZ_ASSERT_MSG(nf_len - newpos >= len, "copy overruns the new file");
        FUZZ_ASSERT_MSG(prev != COPY || static_cast<int64_t>(where) != prev_end,
                        "copy continues the one before it");
        for (uint64_t done = 0; done < len; done += B) {
            uint64_t blk = where / B + done / B;
            FUZZ_ASSERT_MSG(blk < static_cast<uint64_t>(sig->count), "copy past the last block");
            uint64_t chunk = len - done < static_cast<uint64_t>(B) ? len - done : B;
            if (chunk < static_cast<uint64_t>(B))
                FUZZ_ASSERT_MSG(newpos + len == nf_len, "short copy chunk before the end");
            const uint8_t *p = nf + newpos + done;
            FUZZ_ASSERT_MSG(vx_calc_weak_sum(p, static_cast<int>(chunk)) == sig->weak_sums[blk],
                            "copied chunk has another weak sum");
            FUZZ_ASSERT_MSG(vx_fuzz_strong_prefix_eq(p, chunk, sig, static_cast<int>(blk)),
                            "copied chunk has another strong sum");
            chk.copied_chunks++;
            if (basis) {
                uint64_t at = blk * B;
                if (at + chunk > basis_len || memcmp(basis + at, p, chunk) != 0)
                    chk.collisions++;
            }
        }
        newpos += len;
        mine.copy_cmds++;
        mine.copy_bytes += static_cast<vx_long_t>(len);
        mine.copy_cmdbytes += 1 + op.len_1 + op.len_2;
        prev = COPY;
        prev_end = static_cast<int64_t>(where + len);
    }
    FUZZ_ASSERT_MSG(stats->lit_cmds == mine.lit_cmds && stats->lit_bytes == mine.lit_bytes &&
                        stats->lit_cmdbytes == mine.lit_cmdbytes,
                    "delta literal statistics");
    FUZZ_ASSERT_MSG(stats->copy_cmds == mine.copy_cmds &&
                        stats->copy_bytes == mine.copy_bytes &&
                        stats->copy_cmdbytes == mine.copy_cmdbytes,
                    "delta copy statistics");
    return chk;
}

// The literal threshold for a run, from three bits of the input.
static inline int vx_fuzz_outbuflen(unsigned bits) {
    static const int choices[8] = {16000, 1, 2, 3, 7, 64, 255, 1000};
    return choices[bits & 7];
}

// VX_FUZZ_SUM_PATH=scalar|sse2|avx2|avx512 forces that checksum path for
// the whole run (a target otherwise fuzzes the highest the CPU has); a path
// the CPU lacks ends the run at once, so a campaign never passes for one it
// did not make.
static inline void vx_fuzz_sum_path_from_env(void) {
    const char *want = getenv("VX_FUZZ_SUM_PATH");
    if (want == NULL || *want == '\0')
        return;
    const vx_sum_path paths[] = {VX_SUM_SCALAR, VX_SUM_SSE2, VX_SUM_AVX2, VX_SUM_AVX512};
    for (vx_sum_path p : paths) {
        if (strcmp(want, vx_sum_path_name(p)) == 0) {
            if (vx_sum_path_force(p))
                return;
            fprintf(stderr, "VX_FUZZ_SUM_PATH: this CPU does not run %s\n", want);
            exit(2);
        }
    }
    fprintf(stderr, "VX_FUZZ_SUM_PATH: no path named %s\n", want);
    exit(2);
}

#endif
