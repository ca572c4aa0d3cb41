// The block search index: tags, the walk of a tag's run, false matches,
// offsets, and the bit filter the delta scan consults first.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "deltatest.h"
#include "jobdriver.h"
#include "libvexa.h"
#include "logcapture.h"
#include "rollsum.h"
#include "sumpath.h"
#include "sumset.h"

namespace {

struct Rec {
    vx_weak_sum_t weak;
    std::string bytes;  // the strong sum stored is MD4 of these bytes
};

// A set built the way the loader leaves one: records numbered from 1,
// owned by the set, freed by vx_free_sumset.
vx_signature_t *make_set(const std::vector<Rec> &recs, int block_len, int strong_len) {
    vx_signature_t *sig = static_cast<vx_signature_t *>(calloc(1, sizeof(vx_signature_t)));
    sig->block_len = block_len;
    sig->strong_sum_len = strong_len;
    for (const Rec &r : recs) {
        vx_strong_sum_t strong;
        vx_calc_strong_sum(r.bytes.data(), r.bytes.size(), &strong);
        EXPECT_EQ(vx_sumset_add(sig, r.weak, strong), VX_DONE);
    }
    return sig;
}

// Whether the strong sum of `a` orders before that of `b` in the index:
// their first `s` MD4 bytes compared as unsigned.
bool strong_before(const std::string &a, const std::string &b, int s) {
    vx_strong_sum_t da, db;
    vx_calc_strong_sum(a.data(), a.size(), &da);
    vx_calc_strong_sum(b.data(), b.size(), &db);
    return memcmp(da, db, static_cast<size_t>(s)) < 0;
}

struct Found {
    int hit;
    vx_long_t where;
    int false_matches;
};

Found search(const vx_signature_t *sig, vx_weak_sum_t w, const std::string &window) {
    vx_stats_t stats{};
    Found f{0, -1, 0};
    f.hit = vx_search_for_block(w, window.data(), window.size(), sig, &stats, &f.where);
    f.false_matches = stats.false_matches;
    return f;
}

TEST(WeakTag, FoldsTheHalves) {
    EXPECT_EQ(vx_weak_tag(0x00010000), 1);
    EXPECT_EQ(vx_weak_tag(0x00000001), 1);
    EXPECT_EQ(vx_weak_tag(0xFFFFFFFF), 0xFFFE);
    EXPECT_EQ(vx_weak_tag(0x12345678), (0x1234 + 0x5678) & 0xffff);
}

TEST(Search, EmptySet) {
    vx_signature_t *sig = make_set({}, 2048, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    EXPECT_EQ(sig->targets, nullptr);
    ASSERT_NE(sig->tag_table, nullptr);
    for (int t = 0; t < VX_TAG_COUNT; t++)
        ASSERT_EQ(sig->tag_table[t], -1) << t;
    for (vx_weak_sum_t w : {0u, 1u, 0x00010000u, 0xffffffffu}) {
        Found f = search(sig, w, "abc");
        EXPECT_EQ(f.hit, 0);
        EXPECT_EQ(f.where, -1) << "untouched on a miss";
    }
    vx_free_sumset(sig);
}

struct Query {
    const char *name;
    vx_weak_sum_t weak;
    std::string window;
    int hit;
    vx_long_t where;
    int false_matches;
};

void run_queries(const vx_signature_t *sig, const std::vector<Query> &queries) {
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        Found f = search(sig, q.weak, q.window);
        EXPECT_EQ(f.hit, q.hit);
        EXPECT_EQ(f.where, q.hit ? q.where : -1);
        EXPECT_EQ(f.false_matches, q.false_matches);
    }
}

TEST(Search, SharedTagsAreToldApartByTheWeakSum) {
    vx_signature_t *sig = make_set({{0x00010000, "A"}, {0x00000001, "B"}}, 100, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    run_queries(sig, {
                         {"first block", 0x00010000, "A", 1, 0, 0},
                         {"second block", 0x00000001, "B", 1, 100, 0},
                         {"weak of one, bytes of the other", 0x00000001, "A", 0, 0, 1},
                         {"same tag, no such weak sum", 0xffff0002, "A", 0, 0, 0},
                     });
    vx_free_sumset(sig);
}

TEST(Search, EqualWeakSumsAndFalseMatches) {
    const vx_weak_sum_t w = 0x1234abcd;
    vx_signature_t *sig = make_set({{w, "X"}, {w, "Y"}, {0x0bad0bad, "Z"}}, 10, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    // Equal weak sums are ordered by strong sum: the one ordered first is
    // found with no false match, the other after one.
    const int y_first = strong_before("Y", "X", 8);
    run_queries(sig, {
                         {"X", w, "X", 1, 0, y_first},
                         {"Y", w, "Y", 1, 10, 1 - y_first},
                         {"neither: both counted", w, "Q", 0, 0, 2},
                     });
    vx_stats_t stats{};
    vx_long_t where;
    vx_search_for_block(w, "Q", 1, sig, &stats, &where);
    vx_search_for_block(w, "Q", 1, sig, &stats, &where);
    EXPECT_EQ(stats.false_matches, 4) << "each search counts again";
    vx_free_sumset(sig);
}

// false_matches is 32-bit; a long scan over colliding windows must not wrap it.
TEST(Search, FalseMatchCountSaturates) {
    const vx_weak_sum_t w = 0x1234abcd;
    vx_signature_t *sig = make_set({{w, "X"}, {w, "Y"}}, 10, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    vx_stats_t stats{};
    stats.false_matches = INT_MAX - 1;
    vx_long_t where;
    EXPECT_EQ(vx_search_for_block(w, "Q", 1, sig, &stats, &where), 0);
    EXPECT_EQ(stats.false_matches, INT_MAX);
    vx_free_sumset(sig);
}

TEST(Search, StrongLengthZeroTakesTheFirstWeakMatch) {
    vx_signature_t *sig = make_set({{7, "one"}, {7, "two"}}, 64, 0);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    run_queries(sig, {{"any bytes match", 7, "neither", 1, 0, 0}});
    vx_free_sumset(sig);
}

TEST(Search, StrongSumComparesOnlyItsPrefix) {
    // Among many candidate byte strings, find two whose digests share the
    // first byte but not the second.
    std::string a, b;
    for (int x = 0; x < 4096 && b.empty(); x++) {
        std::string s = "cand" + std::to_string(x);
        vx_strong_sum_t d;
        vx_calc_strong_sum(s.data(), s.size(), &d);
        if (a.empty()) {
            a = s;
            continue;
        }
        vx_strong_sum_t da;
        vx_calc_strong_sum(a.data(), a.size(), &da);
        if (d[0] == da[0] && d[1] != da[1])
            b = s;
    }
    ASSERT_FALSE(b.empty());
    vx_signature_t *one = make_set({{5, a}}, 8, 1);
    vx_signature_t *two = make_set({{5, a}}, 8, 2);
    ASSERT_EQ(vx_build_hash_table(one), VX_DONE);
    ASSERT_EQ(vx_build_hash_table(two), VX_DONE);
    run_queries(one, {{"S = 1: first byte agrees", 5, b, 1, 0, 0}});
    run_queries(two, {{"S = 2: second byte differs", 5, b, 0, 0, 1}});
    vx_free_sumset(one);
    vx_free_sumset(two);
}

TEST(Search, LowestNumberedOfEqualBlocksWins) {
    // Many equal blocks in one tag's run, mixed with others of that tag: an
    // unstable sort would put any of them first.
    std::vector<Rec> recs;
    for (int k = 0; k < 3000; k++) {
        if (k % 3 == 0)
            recs.push_back({0x00020000, "noise" + std::to_string(k)});  // tag 2 as well
        else if (k < 10)
            recs.push_back({0x00010001, "other" + std::to_string(k)});
        else
            recs.push_back({0x00010001, "same"});
    }
    vx_signature_t *sig = make_set(recs, 4, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    // Blocks 2, 3, 5, 6, 8, 9 (index 1.. <10, not multiples of 3) are
    // "other"; the first "same" is index 10, block 11.  The false matches
    // are the "other" blocks whose strong sums order before it.
    int before = 0;
    for (int k = 1; k < 10; k++)
        if (k % 3 != 0)
            before += strong_before("other" + std::to_string(k), "same", 8);
    run_queries(sig, {{"first equal block", 0x00010001, "same", 1, 10 * 4, before}});
    vx_free_sumset(sig);
}

TEST(Search, OffsetsAreSixtyFourBit) {
    const int n = 2000001;
    std::vector<Rec> recs(static_cast<size_t>(n));
    for (int k = 0; k < n; k++)
        recs[static_cast<size_t>(k)].weak = static_cast<uint32_t>(k) * 2654435761u;
    recs.back().bytes = "last";
    vx_signature_t *sig = make_set(recs, 2048, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    run_queries(sig, {
                         {"block 1", 0, "", 1, 0, 0},
                         {"block 2000001", recs.back().weak, "last", 1, 4096000000LL, 0},
                     });
    vx_free_sumset(sig);
}

TEST(Search, ShortLastBlockOfARealSignature) {
    const std::string basis = vx_test_bytes(5000, 5);
    vx_job_t *job = vx_sig_begin(2048, 8);
    vx_run_result sig_bytes = vx_test_run(job, basis, 16000, 16000);
    vx_job_free(job);
    ASSERT_EQ(sig_bytes.result, VX_DONE);

    vx_signature_t *sig = nullptr;
    job = vx_loadsig_begin(&sig);
    ASSERT_EQ(vx_test_run(job, sig_bytes.out, 16000, 16).result, VX_DONE);
    vx_job_free(job);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);

    std::string tail = basis.substr(4096);
    std::string middle = basis.substr(2048, 2048);
    run_queries(sig, {
                         {"short window = short last block", vx_calc_weak_sum(tail.data(), 904),
                          tail, 1, 4096, 0},
                         {"full block 2", vx_calc_weak_sum(middle.data(), 2048), middle, 1, 2048,
                          0},
                     });
    vx_free_sumset(sig);
}

// Index invariants and the filter over a set with many tag collisions and
// repeated weak sums: targets a permutation of the records in (tag, weak,
// strong, record) order, tag_table and tag_end bracketing each tag, and no
// false negatives from the filter.
// Sets below 1,048,576 records and above are sorted by different passes.
class IndexInvariants : public ::testing::TestWithParam<int> {};

TEST_P(IndexInvariants, InvariantsAndFilter) {
    std::vector<Rec> recs;
    std::set<vx_weak_sum_t> present;
    uint32_t seed = 99;
    for (int k = 0; k < GetParam(); k++) {
        seed = seed * 1103515245u + 12345u;
        // A few hundred tags only, so runs are long; few distinct strong sums.
        vx_weak_sum_t w = (seed & 0xff00ff00u) | ((seed >> 8) & 0x3);
        if (k % 3 == 1)
            w = seed ^ (seed >> 13);  // and spread ones, in every bucket
        if (k % 7 == 0)
            w = 0x7c00f800;
        recs.push_back({w, std::to_string(seed % 5)});
        present.insert(w);
    }
    vx_signature_t *sig = make_set(recs, 16, 4);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);

    std::vector<int> first(VX_TAG_COUNT, -1), end(VX_TAG_COUNT, -1);
    std::vector<bool> seen(recs.size());
    for (int j = 0; j < sig->count; j++) {
        const vx_target_t &t = sig->targets[j];
        ASSERT_TRUE(t.i >= 0 && t.i < sig->count && !seen[static_cast<size_t>(t.i)]) << j;
        seen[static_cast<size_t>(t.i)] = true;
        ASSERT_EQ(t.weak_sum, sig->weak_sums[t.i]) << j;
        const unsigned short tag = vx_weak_tag(t.weak_sum);
        if (j > 0) {
            const vx_target_t &p = sig->targets[j - 1];
            const uint32_t pkey = vx_sumset_key(p.weak_sum), key = vx_sumset_key(t.weak_sum);
            int c = memcmp(vx_sumset_strong(sig, p.i), vx_sumset_strong(sig, t.i), 4);
            ASSERT_EQ(pkey >> 16, vx_weak_tag(p.weak_sum)) << "the key leads with the tag";
            ASSERT_TRUE(pkey < key || (pkey == key && p.weak_sum == t.weak_sum &&
                                       (c < 0 || (c == 0 && p.i < t.i))))
                << j;
        }
        if (first[tag] < 0)
            first[tag] = j;
        end[tag] = j + 1;
    }
    for (int t = 0; t < VX_TAG_COUNT; t++) {
        ASSERT_EQ(sig->tag_table[t], first[static_cast<size_t>(t)]) << t;
        if (first[static_cast<size_t>(t)] >= 0) {
            ASSERT_EQ(sig->tag_end[t], end[static_cast<size_t>(t)]) << t;
        }
    }

    for (const Rec &r : recs)
        ASSERT_TRUE(vx_sumset_may_contain(sig, r.weak)) << r.weak;
    int passed = 0, absent = 0;
    for (uint32_t x = 0; x < 200000; x++) {
        vx_weak_sum_t w = x * 2246822519u;
        if (present.count(w))
            continue;
        absent++;
        passed += vx_sumset_may_contain(sig, w);
    }
    // About 32 bits per record with three bits set: a fraction of a percent
    // pass.
    EXPECT_LT(passed, absent / 10) << "the filter hardly filters";
    vx_free_sumset(sig);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IndexInvariants, ::testing::Values(20000, 100000, 1100000));

// The search inside a tag is binary whatever crowds it: the entries it
// compares stay within a small multiple of log2 of the crowd, found or not,
// where a walk would compare the whole tag.
TEST(Index, CrowdedTagsAndWeakSumsAreSearchedInLogSteps) {
    const vx_weak_sum_t w0 = 0x7c00f800;
    const unsigned short t = vx_weak_tag(w0);
    std::vector<Rec> recs;
    for (unsigned hi = 1; hi < 20000; hi++)  // one tag, distinct weak sums
        recs.push_back({(hi << 16) | ((t - hi) & 0xffff), ""});
    for (int k = 0; k < 20000; k++)  // one weak sum, distinct strong sums
        recs.push_back({w0, std::to_string(k)});
    vx_signature_t *sig = make_set(recs, 2048, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    const int bound = 4 * 16 + 8;  // log2(40000) < 16
    struct Case {
        const char *what;
        vx_weak_sum_t w;
        int entries;
    };
    const Case cases[] = {
        {"the crowded weak sum", w0, 20000},
        {"a weak sum low in the tag", (1u << 16) | ((t - 1u) & 0xffff), 1},
        {"one high in the tag", (19999u << 16) | ((t - 19999u) & 0xffff), 1},
        {"a weak sum of the tag no record has", (30000u << 16) | ((t - 30000u) & 0xffff), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int lo, hi;
        const int looked = vx_sumset_weak_range(sig, c.w, &lo, &hi);
        EXPECT_EQ(hi - lo, c.entries);
        EXPECT_LE(looked, bound);
        for (int j = lo; j < hi; j++)
            ASSERT_EQ(sig->targets[j].weak_sum, c.w);
    }
    vx_free_sumset(sig);
}

// Weak sums of real windows are not evenly spread: the byte sum of most
// windows lies in a narrow band, so within a tag the high halves crowd a
// fraction of their range.  Neither the filter's words (past 65536 of them,
// where the high half picks the word) nor the search's first probe may
// depend on an even spread: sets of window sums taken from random bytes,
// probed with the window sums of other random bytes, pass the filter no
// more often than evenly spread sums do and take a few comparisons a
// search.
TEST(Index, RollingSumsSpreadOverFilterAndIndex) {
    constexpr size_t block = 2048;
    auto window_sums = [](uint32_t seed, size_t n) {
        std::vector<unsigned char> bytes(n + block);
        for (auto &b : bytes) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<unsigned char>(seed >> 16);
        }
        std::vector<vx_weak_sum_t> sums;
        Rollsum r;
        RollsumClear(&r);
        RollsumUpdate(&r, bytes.data(), static_cast<unsigned>(block));
        for (size_t k = 0; k < n; k++) {
            sums.push_back(RollsumValue(&r));
            RollsumSlide(&r, bytes[k], bytes[k + block]);
        }
        return sums;
    };
    struct Case {
        size_t records;
    };
    for (const Case c : {Case{40000}, Case{300000}}) {
        SCOPED_TRACE(c.records);
        vx_signature_t *sig = static_cast<vx_signature_t *>(calloc(1, sizeof(vx_signature_t)));
        sig->block_len = static_cast<int>(block);
        sig->strong_sum_len = 0;
        std::set<vx_weak_sum_t> present;
        for (vx_weak_sum_t w : window_sums(7, c.records)) {
            ASSERT_EQ(vx_sumset_add(sig, w, nullptr), VX_DONE);
            present.insert(w);
        }
        ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
        long passed = 0, absent = 0, looked = 0, searched = 0;
        for (vx_weak_sum_t w : window_sums(8, 200000)) {
            int lo, hi;
            if (!present.count(w)) {
                absent++;
                passed += vx_sumset_may_contain(sig, w);
            }
            if (vx_sumset_first_probe(sig, w) != nullptr) {
                looked += vx_sumset_weak_range(sig, w, &lo, &hi);
                searched++;
            }
        }
        EXPECT_LT(passed, absent / 200) << "the filter's words crowd";
        EXPECT_LT(looked, 3 * searched) << "the first probe lands far from the weak sum";
        vx_free_sumset(sig);
    }
}

// Past 65536 records the filter no longer sits in a core's own caches and
// every sweep fetches its words ahead: a delta against such a set is the
// same on every checksum path, and patches back to the new file.  The new
// file is the basis with bytes inserted, overwritten and deleted, then
// bytes of no block, so that the scan both sweeps and matches.
class LargeSetDelta : public VxSumPathTest {};

TEST_P(LargeSetDelta, EveryPathGivesTheSameDelta) {
    const int block = 16;
    const std::string basis = vx_test_bytes(80000 * block, 5);
    vx_sumset_ptr set = vx_test_sumset(basis, block, 8);
    ASSERT_NE(set, nullptr);
    ASSERT_GT(32 - set->filter_shift, 16) << "the filter must be past 65536 words";
    std::string newfile;
    for (size_t at = 0; at < basis.size(); at += 40000) {
        std::string piece = basis.substr(at, 40000);
        switch ((at / 40000) % 3) {
            case 0: piece.insert(100, "inserted bytes"); break;
            case 1: piece.replace(7, 5, "12345"); break;
            default: piece.erase(33, 9); break;
        }
        newfile += piece;
    }
    newfile += vx_test_bytes(50000, 77);

    const vx_sum_path path = GetParam();
    ASSERT_TRUE(vx_sum_path_force(VX_SUM_SCALAR));
    const vx_run_result want = vx_test_delta(set.get(), newfile, 1 << 16, 1 << 16);
    ASSERT_TRUE(vx_sum_path_force(path));
    vx_stats_t stats{};
    const vx_run_result got = vx_test_delta(set.get(), newfile, 1 << 16, 1 << 16, &stats);
    ASSERT_EQ(got.result, VX_DONE);
    EXPECT_TRUE(got.out == want.out) << "the delta differs from the portable path's";
    EXPECT_LT(stats.lit_bytes, 100000) << "the edited basis matches";
    vx_mem_basis mem{basis};
    const vx_run_result back = vx_test_patch(&mem, got.out, 1 << 16, 1 << 16);
    ASSERT_EQ(back.result, VX_DONE);
    EXPECT_TRUE(back.out == newfile);
}

VX_FOR_EVERY_SUM_PATH(LargeSetDelta);

TEST(Index, BuildingAgainGivesTheSameIndex) {
    vx_signature_t *sig = make_set({{3, "a"}, {0x00020001, "b"}, {3, "c"}}, 8, 8);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    std::vector<int> before(sig->tag_table, sig->tag_table + VX_TAG_COUNT);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    EXPECT_EQ(std::vector<int>(sig->tag_table, sig->tag_table + VX_TAG_COUNT), before);
    run_queries(sig, {{"third block", 3, "c", 1, 16, strong_before("a", "c", 8)}});
    vx_free_sumset(sig);
}

using SearchLog = LogCapture;

TEST_F(SearchLog, DebugTrace) {
    vx_signature_t *sig = make_set({{0x00000001, "X"}, {0x00000001, "Y"}}, 10, 8);
    vx_trace_set_level(VX_LOG_DEBUG);
    ASSERT_EQ(vx_build_hash_table(sig), VX_DONE);
    search(sig, 0x00000001, "Y");
    std::vector<std::string> want = {
        "libvexa: (vx_build_hash_table) done\n",
        "libvexa: (vx_search_for_block) found weak match for 00000001 in token " +
            std::string(strong_before("X", "Y", 8) ? "1" : "2") + "\n",
    };
    EXPECT_EQ(Texts(), want);
    vx_free_sumset(sig);
}

}  // namespace
