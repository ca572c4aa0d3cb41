// The block search index over a loaded signature set, and the search of one
// window.
//
// Index layout, all owned by the set:
//   targets[j]    (weak sum, record index) in index order: key (the tag,
//                 then the scrambled high half: one key per weak sum),
//                 strong sum (S bytes as unsigned), record index.  Any
//                 search is two binary searches for the weak sum inside its
//                 tag and one for the strong sum among equal weak sums, so no
//                 signature can make one window walk a run of records;
//   tag_table[t]  first j whose tag is t, or -1; tag_end[t] one past its last;
//   filter        3 bits in one 32-bit word per weak sum, 32 to 64 bits per
//                 record: most windows whose weak sum is in no block stop
//                 after one load.
#include "libvexa.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "sumset.h"
#include "trace.h"

// Drops any index, so that a failed or repeated build leaves the set either
// fully indexed or not at all.
static void vx_drop_index(vx_signature_t *sig) {
    free(sig->targets);
    free(sig->tag_table);
    free(sig->tag_end);
    free(sig->filter);
    sig->targets = nullptr;
    sig->tag_table = nullptr;
    sig->tag_end = nullptr;
    sig->filter = nullptr;
    sig->filter_shift = 0;
}

// log2 of the filter's word count: a 32-bit word or two per record, at
// least 16 words, at most 2^VX_FILTER_MAX_LOG2 (32 MiB, a word per record
// at 8M records).  Fewer windows of an unrelated file pass than with 16 bits
// per record, which spares their searches more than the larger filter costs
// (at 8M records, half the filter made such a delta 1.4 times slower).
static int vx_filter_log2(int count) {
    int log2 = 4;
    while (log2 < VX_FILTER_MAX_LOG2 && (static_cast<vx_long_t>(1) << log2) < count)
        log2++;
    return log2;
}

// The inverse of VX_KEY_MUL mod 65536, which turns a key back into its weak
// sum: the high half from the key's low half, the low half from the tag.
#define VX_KEY_INV 0x7787u
static_assert(((VX_KEY_MUL * VX_KEY_INV) & 0xffff) == 1, "VX_KEY_INV inverts VX_KEY_MUL");

static inline vx_weak_sum_t vx_key_weak(uint32_t key) {
    const uint32_t high = ((key & 0xffff) * VX_KEY_INV) & 0xffff;
    return (high << 16) | (((key >> 16) - high) & 0xffff);
}

// Sorts `len` targets that hold keys in place of weak sums on the keys'
// low `bits` bits (at most 32), stably, through `tmp` (room for len): a
// counting pass per digit.  The passes take as many bits as the run has
// entries, up to 11, so that a short run does not pay for thousands of
// counters, and every digit's counts come from one read of the run, since
// no pass changes which keys it holds.
static void vx_sort_low_bits(vx_target_t *run, vx_target_t *tmp, size_t len, int bits) {
    int step = 4;
    while (step < 11 && (static_cast<size_t>(1) << step) < len)
        step++;
    const int passes = (bits + step - 1) / step;
    step = (bits + passes - 1) / passes;
    const size_t radix = static_cast<size_t>(1) << step;
    const uint32_t mask = static_cast<uint32_t>(radix - 1);
    // At most 3 passes of 2048 counters (11-bit digits), else at most 8 of
    // fewer: 6144 counters either way.
    uint32_t counts[6144];
    std::fill(counts, counts + static_cast<size_t>(passes) * radix, 0);
    for (size_t j = 0; j < len; j++)
        for (int p = 0; p < passes; p++)
            counts[static_cast<size_t>(p) * radix + ((run[j].weak_sum >> (p * step)) & mask)]++;
    vx_target_t *from = run, *to = tmp;
    for (int p = 0; p < passes; p++) {
        uint32_t *c = counts + static_cast<size_t>(p) * radix;
        uint32_t sum = 0;
        for (size_t d = 0; d < radix; d++) {
            const uint32_t here = c[d];
            c[d] = sum;
            sum += here;
        }
        const int shift = p * step;
        for (size_t j = 0; j < len; j++)
            to[c[(from[j].weak_sum >> shift) & mask]++] = from[j];
        std::swap(from, to);
    }
    if (from != run)
        memcpy(run, from, len * sizeof(vx_target_t));
}

// Fills `t` with the records' targets sorted by vx_sumset_key, stably, so
// that equal keys stay in record order.  The sort moves keys in place of
// weak sums, each computed once, and turns them back into weak sums as it
// writes each target for the last time (the last pass, or a bucket while
// the caches hold it), so that the caller's pass over the targets only
// reads them.  Sets of up to a million records (a 2 GiB basis at the
// default block length) take least-significant-digit passes over all 32
// bits through a buffer of n targets, which the last cache level holds:
// three passes over all of them beat the bucket passes below by an eighth
// at 524,288 records.  Larger ones take one pass on the top 11 bits,
// straight into `t`, then sort each of the 2048 buckets on its low 21 bits
// through a buffer the size of the largest bucket: those passes stay in
// the caches, and the buffer is a small one unless a signature crowds one
// bucket.  VX_MEM_ERROR when the buffer cannot be had.
static vx_result vx_radix_sort_targets(const vx_weak_sum_t *weak, vx_target_t *t, size_t n) {
    static const size_t kTop = 2048;
    size_t counts[kTop + 1] = {};
    if (n < (static_cast<size_t>(1) << 20)) {
        // Digits of 11, 11 and 10 bits, every count from one read of the
        // weak sums; the first pass takes the records straight from them
        // and the last ends in `t`, with the weak sums back.
        vx_target_t *tmp = static_cast<vx_target_t *>(vx_sumset_alloc(n * sizeof(vx_target_t)));
        if (tmp == nullptr)
            return VX_MEM_ERROR;
        static const size_t kDigit = 2048;
        uint32_t *c = static_cast<uint32_t *>(calloc(3 * kDigit, sizeof(uint32_t)));
        if (c == nullptr) {
            free(tmp);
            return VX_MEM_ERROR;
        }
        uint32_t *c0 = c, *c1 = c + kDigit, *c2 = c + 2 * kDigit;
        for (size_t k = 0; k < n; k++) {
            const uint32_t key = vx_sumset_key(weak[k]);
            c0[key & 2047]++;
            c1[(key >> 11) & 2047]++;
            c2[key >> 22]++;
        }
        for (uint32_t *d = c; d < c + 3 * kDigit; d += kDigit) {
            uint32_t sum = 0;
            for (size_t j = 0; j < kDigit; j++) {
                const uint32_t here = d[j];
                d[j] = sum;
                sum += here;
            }
        }
        for (size_t k = 0; k < n; k++) {
            const uint32_t key = vx_sumset_key(weak[k]);
            t[c0[key & 2047]++] = {key, static_cast<int>(k)};
        }
        for (size_t j = 0; j < n; j++)
            tmp[c1[(t[j].weak_sum >> 11) & 2047]++] = t[j];
        for (size_t j = 0; j < n; j++) {
            const uint32_t key = tmp[j].weak_sum;
            t[c2[key >> 22]++] = {vx_key_weak(key), tmp[j].i};
        }
        free(c);
        free(tmp);
    } else {
        for (size_t k = 0; k < n; k++)
            counts[vx_sumset_key(weak[k]) >> 21]++;
        size_t start[kTop + 1] = {};
        size_t largest = 0;
        for (size_t d = 0; d < kTop; d++) {
            start[d + 1] = start[d] + counts[d];
            largest = std::max(largest, counts[d]);
            counts[d] = start[d];
        }
        for (size_t k = 0; k < n; k++) {
            const uint32_t key = vx_sumset_key(weak[k]);
            t[counts[key >> 21]++] = {key, static_cast<int>(k)};
        }
        vx_target_t *tmp = static_cast<vx_target_t *>(malloc(largest * sizeof(vx_target_t)));
        if (tmp == nullptr)
            return VX_MEM_ERROR;
        for (size_t d = 0; d < kTop; d++) {
            vx_sort_low_bits(t + start[d], tmp, start[d + 1] - start[d], 21);
            for (size_t j = start[d]; j < start[d + 1]; j++)  // in the cache still
                t[j].weak_sum = vx_key_weak(t[j].weak_sum);
        }
        free(tmp);
    }
    return VX_DONE;
}

// Builds every part of the index, or returns VX_MEM_ERROR with whatever it
// had allocated still in the set for the caller to drop.
static vx_result vx_build_index(vx_signature_t *sig) {
    const int count = sig->count;
    sig->tag_table = static_cast<int *>(malloc(VX_TAG_COUNT * sizeof(int)));
    sig->tag_end = static_cast<int *>(malloc(VX_TAG_COUNT * sizeof(int)));
    if (sig->tag_table == nullptr || sig->tag_end == nullptr)
        return VX_MEM_ERROR;
    for (int t = 0; t < VX_TAG_COUNT; t++) {
        sig->tag_table[t] = -1;
        sig->tag_end[t] = -1;
    }
    const int log2 = vx_filter_log2(count);
    if (count == 0) {
        // An empty filter: every window of a delta is ruled out at once.
        sig->filter = static_cast<uint32_t *>(calloc(static_cast<size_t>(1) << log2, 4));
        sig->filter_shift = 32 - log2;
        return sig->filter != nullptr ? VX_DONE : VX_MEM_ERROR;
    }

    const size_t n = static_cast<size_t>(count);
    sig->targets = static_cast<vx_target_t *>(vx_sumset_alloc(n * sizeof(vx_target_t)));
    if (sig->targets == nullptr)
        return VX_MEM_ERROR;
    vx_target_t *t = sig->targets;
    if (vx_radix_sort_targets(sig->weak_sums, t, n) != VX_DONE)
        return VX_MEM_ERROR;
    const size_t filter_len = static_cast<size_t>(4) << log2;
    sig->filter = static_cast<uint32_t *>(vx_sumset_alloc(filter_len));
    if (sig->filter == nullptr)
        return VX_MEM_ERROR;
    memset(sig->filter, 0, filter_len);
    sig->filter_shift = 32 - log2;

    // One pass over the targets, a run of equal weak sums at a time: the
    // run goes in (strong sum, record) order, its tag's bounds are noted,
    // and its weak sum enters the filter, whose words are then written one
    // after another.  Runs of one, the usual case, cost a comparison.
    const size_t s = static_cast<size_t>(sig->strong_sum_len);
    auto less = [sig, s](const vx_target_t &a, const vx_target_t &b) {
        int c = memcmp(vx_sumset_strong(sig, a.i), vx_sumset_strong(sig, b.i), s);
        return c != 0 ? c < 0 : a.i < b.i;
    };
    // Tags come in order: a tag's first target is where its tag began,
    // kept in a register and stored with every run (no branch on whether
    // the tag is new, which honest weak sums make a coin toss).
    int *const tag_table = sig->tag_table;
    int *const tag_end = sig->tag_end;
    uint32_t *const filter = sig->filter;
    const int filter_shift = sig->filter_shift;
    int tag_first = 0;
    unsigned prev_tag = VX_TAG_COUNT;  // none
    // A run of one weak sum is a run of one key; the key, computed again
    // here (a multiply), leads with the tag and its top bits pick the
    // filter word.
    for (int lo = 0; lo < count;) {
        const vx_weak_sum_t w = t[lo].weak_sum;
        int hi = lo + 1;
        while (hi < count && t[hi].weak_sum == w)
            hi++;
        if (hi - lo > 1 && s != 0)  // with no strong sum, record order stands
            std::sort(t + lo, t + hi, less);
        const uint32_t key = vx_sumset_key(w);
        const unsigned tag = key >> 16;
        tag_first = tag != prev_tag ? lo : tag_first;
        prev_tag = tag;
        tag_table[tag] = tag_first;
        tag_end[tag] = hi;
        filter[key >> filter_shift] |= vx_filter_bits(w);
        lo = hi;
    }
    return VX_DONE;
}

vx_result vx_build_hash_table(vx_signature_t *sig) {
    vx_drop_index(sig);
    vx_result result = vx_build_index(sig);
    if (result != VX_DONE) {
        // Half an index would be searched as a whole one; none is refused.
        vx_drop_index(sig);
        vx_log0(VX_LOG_ERR, __func__, "out of memory indexing %d signature records",
                sig->count);
        return result;
    }
    vx_log0(VX_LOG_DEBUG, __func__, "done");
    return VX_DONE;
}

// Comparisons a binary search over n entries makes at most.
static int vx_search_steps(size_t n) { return n == 0 ? 0 : 64 - __builtin_clzll(n); }

int vx_sumset_weak_range(const vx_signature_t *sig, vx_weak_sum_t w, int *lo_out,
                         int *hi_out) {
    const vx_target_t *guess = vx_sumset_first_probe(sig, w);
    if (guess == nullptr) {
        *lo_out = *hi_out = 0;
        return 0;
    }
    int looked = 1;  // the first probe
    const unsigned short tag = vx_weak_tag(w);
    const vx_target_t *begin = sig->targets + sig->tag_table[tag];
    const vx_target_t *end = sig->targets + sig->tag_end[tag];
    // One tag holds one key per weak sum, in key order, and the keys of
    // honest weak sums spread evenly over a tag (see vx_sumset_key): the
    // first probe, usually in the cache line that holds w, goes where w
    // would sit in an even spread.  From there the search gallops, so it stays
    // O(log n) however a signature crowds the tag.
    const uint32_t key = vx_sumset_key(w);
    auto key_at = [](const vx_target_t *t) { return vx_sumset_key(t->weak_sum); };
    const vx_target_t *l, *r;  // the lower bound lies in [l, r]
    if (key_at(guess) < key) {
        size_t step = 1;
        l = guess + 1;
        while (static_cast<size_t>(end - l) > step && key_at(l + step - 1) < key) {
            l += step;
            step *= 2;
            looked++;
        }
        r = static_cast<size_t>(end - l) > step ? l + step - 1 : end;
    } else {
        size_t step = 1;
        r = guess;
        while (static_cast<size_t>(r - begin) > step && key_at(r - step) >= key) {
            r -= step;
            step *= 2;
            looked++;
        }
        l = static_cast<size_t>(r - begin) > step ? r - step + 1 : begin;
    }
    auto below = [](const vx_target_t &t, uint32_t k) { return vx_sumset_key(t.weak_sum) < k; };
    const vx_target_t *lo = std::lower_bound(l, r, key, below);
    looked += 1 + vx_search_steps(static_cast<size_t>(r - l));
    // The run of w itself is usually one entry; a crowd of equal weak sums
    // is searched the same way.
    const vx_target_t *hi = lo;
    if (hi != end && key_at(hi) == key) {
        size_t step = 1;
        hi++;
        while (static_cast<size_t>(end - hi) > step && key_at(hi + step - 1) == key) {
            hi += step;
            step *= 2;
            looked++;
        }
        const vx_target_t *stop = static_cast<size_t>(end - hi) > step ? hi + step - 1 : end;
        auto above = [](uint32_t k, const vx_target_t &t) { return k < vx_sumset_key(t.weak_sum); };
        looked += 1 + vx_search_steps(static_cast<size_t>(stop - hi));
        hi = std::upper_bound(hi, stop, key, above);
    }
    *lo_out = static_cast<int>(lo - sig->targets);
    *hi_out = static_cast<int>(hi - sig->targets);
    return looked;
}

int vx_sumset_find_strong(const vx_signature_t *sig, int lo, int hi,
                          const unsigned char *digest) {
    if (lo >= hi)
        return -1;
    if (sig->strong_sum_len == 0)
        return lo;  // every strong sum is equal: the first record wins
    const size_t s = static_cast<size_t>(sig->strong_sum_len);
    auto below = [sig, s](const vx_target_t &t, const unsigned char *d) {
        return memcmp(vx_sumset_strong(sig, t.i), d, s) < 0;
    };
    const vx_target_t *p = std::lower_bound(sig->targets + lo, sig->targets + hi, digest, below);
    if (p == sig->targets + hi || memcmp(vx_sumset_strong(sig, p->i), digest, s) != 0)
        return -1;
    return static_cast<int>(p - sig->targets);
}

void vx_add_false_matches(vx_stats_t *stats, vx_long_t n) {
    if (stats == nullptr || n <= 0)
        return;
    vx_long_t sum = static_cast<vx_long_t>(stats->false_matches) + n;
    stats->false_matches = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

int vx_search_for_block(vx_weak_sum_t weak_sum, const void *inbuf, size_t block_len,
                        const vx_signature_t *sig, vx_stats_t *stats, vx_long_t *match_where) {
    if (sig->tag_table == nullptr) {
        vx_log0(VX_LOG_ERR, __func__, "the signature set has no search index");
        return 0;
    }
    if (!vx_sumset_may_contain(sig, weak_sum))
        return 0;
    int lo, hi;
    vx_sumset_weak_range(sig, weak_sum, &lo, &hi);
    if (lo == hi)
        return 0;
    vx_log0(VX_LOG_DEBUG, __func__, "found weak match for %08x in token %d", weak_sum,
            sig->targets[lo].i + 1);
    vx_strong_sum_t digest;
    vx_calc_strong_sum(inbuf, block_len, &digest);
    int j = vx_sumset_find_strong(sig, lo, hi, digest);
    if (j < 0) {
        vx_log0(VX_LOG_DEBUG, __func__, "this was a false positive, the strong sig doesn't match");
        vx_add_false_matches(stats, hi - lo);
        return 0;
    }
    vx_add_false_matches(stats, j - lo);
    *match_where = vx_sumset_offset(sig, sig->targets[j].i);
    return 1;
}
