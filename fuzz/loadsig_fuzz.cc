// Any bytes as a signature file.  The loadsig job, fed in pieces whose sizes
// the input decides, must end as an independent reading of the file says
// (result, header values and records, also the records read before a
// failure); a loaded set must index into a consistent tag table, and
// searches for windows of the input must agree with a linear scan of the
// records.
#include "libvexa.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_helpers.h"
#include "sumset.h"

namespace {

// Fields are filled in file order and reading stops at the first fault, so block_len or strong_len
// may hold a rejected value while header is false. Use them only when header is true; records
// stays 0 until then.
struct sig_reading {
    vx_result result;
    bool header;  // all three header fields read and accepted
    int32_t block_len;
    uint32_t strong_len;
    size_t records;  // complete records before the end of the file
};

// Checks each header field as soon as its four bytes exist, before asking for more bytes. A
// six-byte file with a wrong magic is therefore VX_BAD_MAGIC, while one with the right magic keeps
// the initial VX_INPUT_ENDED.
sig_reading read_signature(const uint8_t *p, size_t n) {
    sig_reading r{VX_INPUT_ENDED, false, 0, 0, 0};
    if (n < 4)
        return r;
    if (vx_fuzz_get_be(p, 4) != vx_fuzz_sig_magic) {
        r.result = VX_BAD_MAGIC;
        return r;
    }
    if (n < 8)
        return r;
    r.block_len = static_cast<int32_t>(vx_fuzz_get_be(p + 4, 4));
    // The signed cast turns lengths from 0x80000000 up negative, so this one test rejects them
    // together with zero.
    if (r.block_len <= 0) {
        r.result = VX_CORRUPT;
        return r;
    }
    if (n < 12)
        return r;
    r.strong_len = static_cast<uint32_t>(vx_fuzz_get_be(p + 8, 4));
    // Zero passes: such records hold a weak sum alone.
    if (r.strong_len > VX_MD4_LENGTH) {
        r.result = VX_CORRUPT;
        return r;
    }
    r.header = true;
    size_t rec = 4 + r.strong_len;
    // With strong_len 8 a record takes 12 bytes. A 40-byte file has 28 after the header: two
    // records and 4 bytes over, so VX_INPUT_ENDED with records 2. A file of just the header is
    // VX_DONE with none.
    r.records = (n - 12) / rec;
    r.result = (n - 12) % rec ? VX_INPUT_ENDED : VX_DONE;
    return r;
}

// Also runs after a failed load. Without an accepted header want.records is 0, so the count check
// keeps the loop from reading p.
void check_records(const vx_signature_t *sig, const sig_reading &want, const uint8_t *p) {
    FUZZ_ASSERT_MSG(sig->count == static_cast<int>(want.records), "record count");
    FUZZ_ASSERT_MSG((sig->count == 0) == (sig->weak_sums == NULL), "weak_sums and count");
    size_t rec = 4 + want.strong_len;
    for (int k = 0; k < sig->count; k++) {
        const uint8_t *r = p + 12 + rec * k;
        FUZZ_ASSERT_MSG(sig->weak_sums[k] == vx_fuzz_get_be(r, 4), "weak sum");
        // The length test comes first, so no strong sum is looked up in a set that has none.
        FUZZ_ASSERT_MSG(want.strong_len == 0 ||
                            memcmp(vx_sumset_strong(sig, k), r + 4, want.strong_len) == 0,
                        "strong sum");
    }
}

// `full` also scans the whole tag table for entries no block accounts for,
// which costs more than the rest of a run.
void check_index(const vx_signature_t *sig, bool full) {
    FUZZ_ASSERT_MSG(sig->tag_table != NULL, "no tag table");
    FUZZ_ASSERT_MSG(sig->count == 0 || sig->targets != NULL, "no targets");
    std::vector<bool> seen(sig->count, false);
    int runs = 0;
    for (int j = 0; j < sig->count; j++) {
        const vx_target_t *t = &sig->targets[j];
        // The range test must precede seen[t->i], which it keeps in bounds. With count entries,
        // all in range and none repeated, every block is named once.
        FUZZ_ASSERT_MSG(t->i >= 0 && t->i < sig->count && !seen[t->i], "targets not a permutation");
        seen[t->i] = true;
        FUZZ_ASSERT_MSG(t->weak_sum == sig->weak_sums[t->i], "target weak sum");
        const unsigned short tag = vx_weak_tag(t->weak_sum);
        if (j > 0) {
            const vx_target_t *p = &sig->targets[j - 1];
            const unsigned short ptag = vx_weak_tag(p->weak_sum);
            FUZZ_ASSERT_MSG(vx_sumset_key(p->weak_sum) <= vx_sumset_key(t->weak_sum),
                            "targets not sorted");
            // Targets with equal weak sums must be ordered by strong sum, then by block number.
            if (p->weak_sum == t->weak_sum && sig->strong_sum_len > 0) {
                int c = memcmp(vx_sumset_strong(sig, p->i), vx_sumset_strong(sig, t->i),
                               sig->strong_sum_len);
                FUZZ_ASSERT_MSG(c < 0 || (c == 0 && p->i < t->i), "equal weak sums not sorted");
            }
            if (ptag == tag)
                continue;
            // A new tag closes the run before it, and tag_end is one past that run's last target.
            // For tags 5, 5, 9, at j = 2 both tag_end[5] and tag_table[9] must be 2.
            FUZZ_ASSERT_MSG(sig->tag_end[ptag] == j, "tag end misses the last target");
        }
        // This also proves that a tag's targets are contiguous: a second run of the same tag would
        // need another j in the same entry.
        FUZZ_ASSERT_MSG(sig->tag_table[tag] == j, "tag table misses the first target");
        runs++;
    }
    if (!full)
        return;
    int used = 0;
    for (int t = 0; t < 65536; t++) {
        if (sig->tag_table[t] != -1)
            used++;
    }
    // Each run has already been matched to its own entry, so equal totals leave no stray one. An
    // empty set must have -1 throughout.
    FUZZ_ASSERT_MSG(used == runs, "tag table entry for a tag no block has");
}

// One search, against a scan of all records.
void check_search(const vx_signature_t *sig, vx_weak_sum_t weak, const uint8_t *win,
                  size_t len) {
    vx_strong_sum_t sum;
    vx_calc_strong_sum(win, len, &sum);
    int weak_hits = 0, full_hits = 0;
    for (int k = 0; k < sig->count; k++) {
        if (sig->weak_sums[k] != weak)
            continue;
        weak_hits++;
        if (vx_sumset_strong_equal(sig, k, sum))
            full_hits++;
    }
    vx_stats_t stats;
    memset(&stats, 0, sizeof stats);
    // A negative value cannot be a block offset, so any match written by a failed search shows up.
    const vx_long_t untouched = -12345;
    vx_long_t where = untouched;
    int found = vx_search_for_block(weak, win, len, sig, &stats, &where);
    if (!found) {
        FUZZ_ASSERT_MSG(full_hits == 0, "search missed a matching block");
        FUZZ_ASSERT_MSG(where == untouched, "failed search wrote match_where");
        // With no full match, each record sharing the weak sum must have been rejected by its
        // strong sum and counted once.
        FUZZ_ASSERT_MSG(stats.false_matches == weak_hits, "false matches of a failed search");
        return;
    }
    FUZZ_ASSERT_MSG(found == 1, "search result not 0 or 1");
    FUZZ_ASSERT_MSG(where >= 0 && where % sig->block_len == 0, "match offset");
    // Blocks lie block_len apart in the basis: with block_len 100, offset 300 is block 3.
    vx_long_t k = where / sig->block_len;
    FUZZ_ASSERT_MSG(k < sig->count, "match past the last block");
    FUZZ_ASSERT_MSG(sig->weak_sums[k] == weak && vx_sumset_strong_equal(sig, static_cast<int>(k), sum),
                    "search reported a block that does not match");
    for (int j = 0; j < static_cast<int>(k); j++)
        FUZZ_ASSERT_MSG(!(sig->weak_sums[j] == weak && vx_sumset_strong_equal(sig, j, sum)),
                        "search did not report the lowest-numbered matching block");
    // Only an upper bound holds here, because a successful search need not have tried every
    // rejected candidate.
    FUZZ_ASSERT_MSG(stats.false_matches <= weak_hits - full_hits, "false matches overcounted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // All choices derive from this hash, so an input always repeats the same run. Logging and the
    // full index scan use separate bits of it.
    uint64_t h = vx_fuzz_hash(data, size);
    vx_fuzz_logging((h >> 60) == 0);
    sig_reading want = read_signature(data, size);

    vx_signature_t *sig = NULL;
    vx_job_t *job = vx_loadsig_begin(&sig);
    FUZZ_ASSERT(job != NULL && sig != NULL);
    vx_fuzz_run run = vx_fuzz_drive(job, data, size, vx_fuzz_chunks(h, size + 1),
                                    vx_fuzz_chunks(h >> 7, 64), 0);
    vx_result r = run.result;
    FUZZ_ASSERT_MSG(r == VX_DONE || r == VX_BAD_MAGIC || r == VX_CORRUPT ||
                        r == VX_INPUT_ENDED || r == VX_MEM_ERROR,
                    "loadsig result outside its set");
    if (r == VX_MEM_ERROR) {  // the set is then only fit to be freed
        vx_job_free(job);
        vx_free_sumset(sig);
        return 0;
    }
    FUZZ_ASSERT_MSG(r == want.result, "loadsig result differs from the file's reading");
    // The statistics are read while the job still exists; the set outlives it and is all that
    // indexing and searching need.
    const vx_stats_t *stats = vx_job_statistics(job);
    FUZZ_ASSERT_MSG(stats->sig_blocks == static_cast<vx_long_t>(want.records), "sig_blocks");
    // Without an accepted header there are no agreed parameters to compare.
    if (want.header) {
        FUZZ_ASSERT_MSG(sig->block_len == want.block_len, "block length");
        FUZZ_ASSERT_MSG(sig->strong_sum_len == static_cast<int>(want.strong_len),
                        "strong sum length");
        FUZZ_ASSERT_MSG(stats->block_len == static_cast<size_t>(want.block_len),
                        "statistics block length");
    }
    check_records(sig, want, data);
    vx_job_free(job);

    if (r == VX_DONE) {
        vx_result ir = vx_build_hash_table(sig);
        FUZZ_ASSERT_MSG(ir == VX_DONE || ir == VX_MEM_ERROR, "index result");
        if (ir == VX_DONE) {
            check_index(sig, (h >> 56) % 8 == 0);
            // A few windows of the file, searched under their own weak sum
            // and under the weak sums of records, so that weak hits occur.
            vx_fuzz_chunks pick(h ^ 0x5bd1e995, size ? size : 1);
            for (int w = 0; w < 4 && size > 0; w++) {
                size_t off = pick.next() % size;
                size_t len = size - off;
                // Windows are at most one block and shorter near the end of the file: size 40,
                // offset 30 and block_len 16 give 10 bytes.
                if (len > static_cast<size_t>(sig->block_len))
                    len = sig->block_len;
                vx_weak_sum_t weak = vx_calc_weak_sum(data + off, static_cast<int>(len));
                // Odd rounds borrow a record's weak sum but keep the window's own strong sum,
                // which exercises rejection by strong sum.
                if (sig->count > 0 && (w & 1))
                    weak = sig->weak_sums[pick.next() % sig->count];
                check_search(sig, weak, data + off, len);
            }
        }
    }
    // The set is the caller's even when loading failed, so every remaining result ends here.
    vx_free_sumset(sig);
    return 0;
}
