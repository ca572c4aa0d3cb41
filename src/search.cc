// The block search index over a loaded signature set.
//
// Index layout, all owned by the set:
//   targets[j]      (tag, record index), sorted by tag, and by record index
//                   within a tag, so that among equal blocks the
//                   lowest-numbered is reported on every platform;
//   tag_table[t]    first j whose tag is t, or -1;
//   target_weak[j]  the weak sum of targets[j]'s record, so that walking a
//                   tag's run reads one compact array and touches block_sigs
//                   only on a weak match;
//   filter          a bit filter over the weak sums (2 bits in one 64-bit
//                   word per sum, about 16 bits per record): most windows
//                   whose weak sum is in no block stop after one load.
#include "libvexa.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "sumset.h"
#include "trace.h"

int vx_compare_targets(const vx_target_t *t1, const vx_target_t *t2) {
    return static_cast<int>(t1->t) - static_cast<int>(t2->t);
}

// Drops an index built earlier, so that building again cannot leak.
static void vx_drop_index(vx_signature_t *sums) {
    free(sums->tag_table);
    free(sums->targets);
    free(sums->target_weak);
    free(sums->filter);
    sums->tag_table = nullptr;
    sums->targets = nullptr;
    sums->target_weak = nullptr;
    sums->filter = nullptr;
    sums->filter_shift = 0;
}

// log2 of the filter's word count: about 16 bits per record, at least 8
// words, at most 2^VX_FILTER_MAX_LOG2.
static int vx_filter_log2(int count) {
    int log2 = 3;
    while (log2 < VX_FILTER_MAX_LOG2 && (static_cast<vx_long_t>(1) << log2) * 4 < count)
        log2++;
    return log2;
}

vx_result vx_build_hash_table(vx_signature_t *sums) {
    vx_drop_index(sums);

    sums->tag_table = static_cast<int *>(calloc(VX_TAG_COUNT, sizeof(int)));
    if (sums->tag_table == nullptr)
        return VX_MEM_ERROR;
    int *tag_table = sums->tag_table;
    const int count = sums->count;

    if (count > 0) {
        const size_t n = static_cast<size_t>(count);
        int log2 = vx_filter_log2(count);
        sums->targets = static_cast<vx_target_t *>(calloc(n, sizeof(vx_target_t)));
        if (sums->targets == nullptr)
            return VX_MEM_ERROR;
        sums->target_weak = static_cast<vx_weak_sum_t *>(malloc(n * sizeof(vx_weak_sum_t)));
        if (sums->target_weak == nullptr)
            return VX_MEM_ERROR;
        sums->filter = static_cast<uint64_t *>(calloc(static_cast<size_t>(1) << log2, 8));
        if (sums->filter == nullptr)
            return VX_MEM_ERROR;
        sums->filter_shift = 64 - log2;

        // Counting sort by tag: count each tag, turn the counts into the
        // end of each tag's run, then place records from the last down, so
        // each run ends up in ascending record order (as a stable sort by
        // vx_compare_targets would leave it) and tag_table[t] at its start.
        const vx_block_sig_t *bs = sums->block_sigs;
        for (int k = 0; k < count; k++)
            tag_table[vx_weak_tag(bs[k].weak_sum)]++;
        int end = 0;
        for (int t = 0; t < VX_TAG_COUNT; t++) {
            end += tag_table[t];
            tag_table[t] = end;
        }
        for (int k = count - 1; k >= 0; k--) {
            vx_weak_sum_t w = bs[k].weak_sum;
            unsigned short t = vx_weak_tag(w);
            int j = --tag_table[t];
            sums->targets[j].t = t;
            sums->targets[j].i = k;
            sums->target_weak[j] = w;

            uint64_t h = static_cast<uint64_t>(w) * VX_FILTER_MUL;
            sums->filter[h >> sums->filter_shift] |=
                (1ull << ((h >> 32) & 63)) | (1ull << ((h >> 38) & 63));
        }
        // A tag without records was left pointing at the next tag's run.
        for (int t = 0; t < VX_TAG_COUNT; t++) {
            int j = tag_table[t];
            if (j == count || sums->targets[j].t != t)
                tag_table[t] = -1;
        }
    } else {
        for (int t = 0; t < VX_TAG_COUNT; t++)
            tag_table[t] = -1;
    }

    vx_log0(VX_LOG_DEBUG, __func__, "done");
    return VX_DONE;
}

// Walks the run of `tag` from targets[j]: compares weak sums in the compact
// array, and only on an equal one reads the record and (once) sums the
// window.  Kept out of line so that the common miss in vx_search_for_block
// returns without this frame's setup.  Deliberately logs under the public
// function's name: the split is an implementation detail of the search.
[[gnu::noinline]] static int vx_search_run(vx_weak_sum_t weak_sum, unsigned short tag, int j,
                                           const void *inbuf, size_t block_len,
                                           const vx_signature_t *sig, vx_stats_t *stats,
                                           vx_long_t *match_where) {
    const vx_weak_sum_t *target_weak = sig->target_weak;
    vx_strong_sum_t strong_sum;
    bool have_strong = false;  // computed at most once, and only on a weak match
    for (; j < sig->count; j++) {
        vx_weak_sum_t w = target_weak[j];
        if (w != weak_sum) {
            if (vx_weak_tag(w) != tag)
                break;  // past the end of the tag's run
            continue;
        }
        const vx_block_sig_t *b = &sig->block_sigs[sig->targets[j].i];
        vx_log0(VX_LOG_DEBUG, "vx_search_for_block", "found weak match for %08x in token %d",
                weak_sum, b->i);
        if (!have_strong) {
            vx_calc_strong_sum(inbuf, block_len, &strong_sum);
            have_strong = true;
        }
        if (memcmp(strong_sum, b->strong_sum, static_cast<size_t>(sig->strong_sum_len)) == 0) {
            *match_where = static_cast<vx_long_t>(b->i - 1) * static_cast<vx_long_t>(sig->block_len);
            return 1;
        }
        vx_log0(VX_LOG_DEBUG, "vx_search_for_block",
                "this was a false positive, the strong sig doesn't match");
        if (stats && stats->false_matches < INT_MAX)  // a 32-bit count: saturates
            stats->false_matches++;
    }
    return 0;
}

int vx_search_for_block(vx_weak_sum_t weak_sum, const void *inbuf, size_t block_len,
                        const vx_signature_t *sig, vx_stats_t *stats, vx_long_t *match_where) {
    vx_assert(sig->tag_table != nullptr);
    if (!vx_sumset_may_contain(sig, weak_sum))
        return 0;
    const unsigned short tag = vx_weak_tag(weak_sum);
    int j = sig->tag_table[tag];
    if (j < 0)
        return 0;
    return vx_search_run(weak_sum, tag, j, inbuf, block_len, sig, stats, match_where);
}
