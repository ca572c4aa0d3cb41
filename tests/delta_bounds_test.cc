// What a hostile signature or a degenerate new file can make the delta job
// do, counted rather than timed: MD4s per byte on crafted signatures, runs
// of equal blocks as one COPY, short windows against the last block only,
// huge block lengths, allocation failures and unindexed sets.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deltatest.h"
#include "job.h"
#include "logcapture.h"
#include "mdfour.h"
#include "rollsum.h"
#include "scan.h"
#include "sumpath.h"
#include "sumset.h"

namespace {

const vx_weak_sum_t kZeroBlockWeak = 0x7c00f800;  // weak sum of 2048 zero bytes

// A set of hand-made records, indexed.
vx_sumset_ptr make_set(int block_len, int strong_len,
                       const std::vector<std::pair<vx_weak_sum_t, std::string>> &recs) {
    vx_sumset_ptr set = vx_test_bare_sumset(block_len, strong_len);
    for (const auto &r : recs) {
        vx_strong_sum_t strong;
        vx_calc_strong_sum(r.second.data(), r.second.size(), &strong);
        EXPECT_EQ(vx_sumset_add(set.get(), r.first, strong), VX_DONE);
    }
    EXPECT_EQ(vx_build_hash_table(set.get()), VX_DONE);
    return set;
}

// What one delta job did.
struct Work {
    vx_result result;
    std::string delta;
    vx_stats_t stats;
    vx_long_t md4s;       // strong sums computed
    vx_long_t md4_bytes;  // bytes they covered
    vx_long_t probes;     // index entries the searches compared
    vx_long_t examined;   // windows looked at one by one
    vx_long_t hashed;     // bytes the rejection memory's content hash covered
    vx_long_t moved;      // bytes the scoop moved
    vx_long_t refused;    // windows the MD4 bound left unchecked
    vx_long_t alone;      // candidates hashed by themselves, not in a batch
};

Work run_delta(vx_signature_t *sig, const std::string &newfile, size_t in_chunk = 1 << 16) {
    vx_job_t *job = vx_delta_begin(sig);
    Work w{};
    vx_run_result r = vx_test_run(job, newfile, in_chunk, 1 << 16);
    w.result = r.result;
    w.delta = r.out;
    w.stats = *vx_job_statistics(job);
    const vx_scan_work *done = vx_scan_work_done(job);
    w.md4s = done->strong_sums_done;
    w.md4_bytes = done->md4_bytes;
    w.probes = done->index_probes;
    w.examined = done->windows_examined;
    w.hashed = done->hash_bytes;
    w.moved = job->scoop_moved;
    w.refused = done->windows_refused;
    w.alone = done->md4_alone;
    vx_job_free(job);
    return w;
}

std::string repeat(const std::string &unit, size_t len) {
    std::string s;
    while (s.size() < len)
        s += unit;
    s.resize(len);
    return s;
}

// Without remembered rejections every window below would cost an MD4 (and a
// walk of the records): that is N * block_len bytes of hashing.  With them,
// repeated contents cost one MD4 each, after the few that switch it on.
TEST(DeltaBounds, RepeatedRejectedWindowsCostOneMd4) {
    const size_t n = 1 << 20;
    const std::string zeros(n, '\0');
    const std::string period = repeat(vx_test_bytes(101, 7), n);
    std::vector<std::pair<vx_weak_sum_t, std::string>> aimed;
    for (size_t p = 0; p < 100; p++)
        aimed.push_back({vx_calc_weak_sum(period.data() + p, 2048), "wrong"});
    std::vector<std::pair<vx_weak_sum_t, std::string>> crowd;
    for (int k = 0; k < 2000; k++)
        crowd.push_back({kZeroBlockWeak, "wrong" + std::to_string(k)});

    struct Case {
        const char *what;
        vx_sumset_ptr set;
        const std::string &newfile;
        vx_long_t max_md4s;
        vx_long_t false_per_window;  // without the memory: every entry of the weak sum
    };
    Case cases[] = {
        {"one record with the zero block's weak sum", make_set(2048, 8, {{kZeroBlockWeak, "x"}}),
         zeros, 64, 1},
        {"2000 records with that weak sum", make_set(2048, 8, crowd), zeros, 64, 2000},
        {"100 records aimed at a 101-byte period", make_set(2048, 8, aimed), period, 101 + 64, -1},
        {"honest signature of a zero basis, new file of '@'",
         vx_test_sumset(std::string(64 * 2048, '\0'), 2048, 8), std::string(n, '@'), 64, 64},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Work w = run_delta(c.set.get(), c.newfile);
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_LE(w.md4s, c.max_md4s);
        EXPECT_LE(w.examined + w.hashed, static_cast<vx_long_t>(n) / 8)
            << "windows that repeat rejected ones a period later are neither hashed nor"
               " looked at one by one";
        EXPECT_EQ(w.stats.lit_bytes, static_cast<vx_long_t>(n)) << "nothing can match";
        if (c.false_per_window > 0) {
            EXPECT_EQ(w.stats.false_matches,
                      c.false_per_window * static_cast<vx_long_t>(n - 2048 + 1));
        }
    }
}

// Searches over one crowded tag or one crowded weak sum are binary, and a
// run of one window is not searched again once its weak sum is known to be
// in no record, or the window rejected: the index entries compared stay a
// few thousand in all, where a walk of the crowd would compare all 20,000
// at every byte, and a search at every byte a few dozen.
TEST(DeltaBounds, CrowdedTagsAreSearchedNotWalked) {
    const size_t n = 1 << 20;
    const vx_long_t windows = static_cast<vx_long_t>(n - 2048 + 1);
    std::vector<std::pair<vx_weak_sum_t, std::string>> tag_crowd;
    const unsigned short t = vx_weak_tag(kZeroBlockWeak);
    for (unsigned hi = 1; hi < 20000; hi++) {
        vx_weak_sum_t w = (hi << 16) | ((t - hi) & 0xffff);
        if (w != kZeroBlockWeak)
            tag_crowd.push_back({w, "t"});
    }
    std::vector<std::pair<vx_weak_sum_t, std::string>> tag_crowd_and_window = tag_crowd;
    tag_crowd_and_window.push_back({kZeroBlockWeak, "wrong"});
    std::vector<std::pair<vx_weak_sum_t, std::string>> weak_crowd;
    for (int k = 0; k < 20000; k++)
        weak_crowd.push_back({kZeroBlockWeak, "wrong" + std::to_string(k)});
    struct Case {
        const char *what;
        const std::vector<std::pair<vx_weak_sum_t, std::string>> &recs;
        vx_long_t max_md4s;
        vx_long_t false_matches;  // -1: past what the 32-bit count holds
    };
    const Case cases[] = {
        {"20,000 weak sums of the window's tag, not its own", tag_crowd, 0, 0},
        {"the same with one record of the window's weak sum", tag_crowd_and_window, 64, windows},
        {"20,000 records of the window's weak sum", weak_crowd, 64, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vx_sumset_ptr set = make_set(2048, 8, c.recs);
        Work w = run_delta(set.get(), std::string(n, '\0'));
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_LE(w.md4s, c.max_md4s);
        EXPECT_LE(w.probes, 64 * 64) << "a search or two of 64 windows, then none";
        if (c.false_matches >= 0) {
            EXPECT_EQ(w.stats.false_matches, c.false_matches);
        }
    }
}

// A file of equal blocks against its own signature: each window matches
// the lowest-numbered equal block, but the block that continues the COPY
// is tried first, so one COPY describes the file.
TEST(DeltaBounds, RunsOfEqualBlocksAreOneCopy) {
    std::string image = std::string(40 * 1024, '\0') + vx_test_bytes(8 * 1024, 3) +
                        std::string(40 * 1024, '\0') + std::string(1000, '\0');
    vx_sumset_ptr set = vx_test_sumset(image, 1024, 8);
    for (size_t chunk : {size_t(1) << 16, size_t(777)}) {
        Work w = run_delta(set.get(), image, chunk);
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_EQ(w.stats.copy_cmds, 1);
        EXPECT_EQ(w.stats.copy_bytes, static_cast<vx_long_t>(image.size()));
        EXPECT_EQ(w.stats.false_matches, 0);
        EXPECT_EQ(w.md4s, static_cast<vx_long_t>(image.size() / 1024 + 1))
            << "one MD4 per block, none spent on other equal blocks";
    }
}

// Only the basis's last block can be short.  With S = 0 any weak match is a
// match, so a short window whose weak sum is a full block's shows whether it
// is compared with that block.
TEST(DeltaBounds, ShortWindowsMatchOnlyTheLastBlock) {
    const vx_weak_sum_t xyz = vx_calc_weak_sum("xyz", 3);
    struct Case {
        const char *what;
        std::vector<std::pair<vx_weak_sum_t, std::string>> recs;
        const char *commands;  // hex after the magic
    };
    const Case cases[] = {
        {"a full block's weak sum: literal", {{xyz, ""}, {1, ""}}, "41 03 78 79 7a 00"},
        {"the last block's: copied from it", {{1, ""}, {xyz, ""}}, "45 04 03 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vx_sumset_ptr set = make_set(4, 0, c.recs);
        Work w = run_delta(set.get(), "xyz");
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_EQ(vx_bytes_hex(w.delta.substr(4)), vx_bytes_hex(vx_hex_bytes(c.commands)));
    }
}

// A block length of 2^31 - 1 from a 24-byte header: the flush looks at every
// length of the tail, and windows whose weak sum collides with the record
// must not each cost an MD4 of the whole rest.
TEST(DeltaBounds, HugeBlockLengthStaysLinear) {
    vx_sumset_ptr set = make_set(0x7fffffff, 8, {{0, "x"}});
    for (size_t n : {size_t(1) << 20, size_t(4) << 20}) {
        Work w = run_delta(set.get(), std::string(n, '\0'));
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_EQ(w.stats.lit_bytes, static_cast<vx_long_t>(n));
        EXPECT_LE(w.md4_bytes, 2 * static_cast<vx_long_t>(n)) << n;
    }
}

void discard_log(int, const char *) {}


// The delta of `newfile` made one window at a time: the rolling check
// keeps the scan off the sweep ahead, and the debug trace keeps it off the
// matched runs in batches.
Work run_delta_one_at_a_time(vx_signature_t *sig, const std::string &newfile) {
    vx_trace_fn_t saved_impl = vx_trace_impl;
    int saved_level = vx_trace_level;
    int saved_paranoia = vx_roll_paranoia;
    vx_trace_to(discard_log);
    vx_trace_set_level(VX_LOG_DEBUG);
    vx_roll_paranoia = 1;
    Work w = run_delta(sig, newfile);
    vx_roll_paranoia = saved_paranoia;
    vx_trace_to(saved_impl);
    vx_trace_set_level(static_cast<vx_loglevel>(saved_level));
    return w;
}

// All the MD4 work a delta may do, per byte of the new file: windows that
// match nothing (32), windows hashed ahead and never used (8), matched
// blocks (1) and the flush's short windows (2).  Whatever the block length.
const vx_long_t kMd4PerByte = 32 + 8 + 1 + 2;

// The checksum paths to run a case on: the portable one and the CPU's own.
std::vector<vx_sum_path> portable_and_own_paths() {
    std::vector<vx_sum_path> paths = {VX_SUM_SCALAR};
    vx_sum_path_force(VX_SUM_AUTO);
    if (vx_sum_path_current() != VX_SUM_SCALAR)
        paths.push_back(vx_sum_path_current());
    return paths;
}

// Records with the weak sums of every 40th window of the new file and
// strong sums of nothing in it: every 40th window costs an MD4 of a block
// unless the bound stops it, which with large blocks would be many times
// the file's length.
TEST(DeltaBounds, MissedMd4sStayWithinAConstantPerByteWhateverTheBlockLength) {
    for (size_t n : {size_t(1) << 20, size_t(2) << 20}) {
        const std::string newfile = vx_test_bytes(n, 51);
        for (size_t b : {size_t(512), size_t(64) << 10, n / 2}) {
            std::vector<std::pair<vx_weak_sum_t, std::string>> aimed;
            for (size_t p = 0; p + b <= n; p += 40)
                aimed.push_back({vx_calc_weak_sum(newfile.data() + p, b), "wrong"});
            vx_sumset_ptr set = make_set(static_cast<int>(b), 8, aimed);
            for (vx_sum_path path : portable_and_own_paths()) {
                SCOPED_TRACE(std::to_string(n) + " bytes, blocks of " + std::to_string(b) + ", " +
                             vx_sum_path_name(path));
                ASSERT_TRUE(vx_sum_path_force(path));
                Work w = run_delta(set.get(), newfile);
                ASSERT_EQ(w.result, VX_DONE);
                EXPECT_EQ(w.stats.lit_bytes, static_cast<vx_long_t>(n));
                EXPECT_LE(w.md4_bytes, kMd4PerByte * static_cast<vx_long_t>(n));
                if (b > 40 * 32) {
                    EXPECT_GT(w.refused, 0) << "an MD4 of a block every 40 bytes is past it";
                }
            }
        }
    }
    vx_sum_path_force(VX_SUM_AUTO);
}

// The bound on MD4s of missed windows must not touch an honest edited file,
// nor an unrelated one against a signature crowded enough that windows
// collide with its weak sums by chance.
TEST(DeltaBounds, HonestFilesStayClearOfTheMd4Bound) {
    const int b = 1024;
    const std::string basis = vx_test_bytes(400 * b, 52);
    std::string edited = basis;
    for (size_t k = 0; k < 40; k++)
        edited.insert(k * 10007 % edited.size(), "q");
    // The records of a 64 GiB basis in blocks of 64 KiB: one window in 4096
    // collides, at an MD4 of 64 KiB each, 16 bytes a byte.
    std::vector<std::pair<vx_weak_sum_t, std::string>> crowd;
    for (int k = 0; k < 1 << 20; k++)
        crowd.push_back({static_cast<vx_weak_sum_t>(k) * 4099u * 1031u, "c"});
    vx_sumset_ptr honest = vx_test_sumset(basis, b, 8);
    vx_sumset_ptr crowded = make_set(64 << 10, 8, crowd);
    struct Case {
        const char *what;
        vx_signature_t *set;
        const std::string &newfile;
    };
    const std::string unrelated = vx_test_bytes(4 << 20, 57);
    const Case cases[] = {{"edited", honest.get(), edited},
                          {"unrelated, crowded signature", crowded.get(), unrelated}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Work w = run_delta(c.set, c.newfile);
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_EQ(w.refused, 0);
        EXPECT_GT(w.md4s, 0);
    }
}

// One record, blocks up to half the file, the input in buffers of 64 KiB as
// the whole-file driver gives it: the window is not moved on every refill.
// The signature job gathers blocks of that length the same way.
TEST(DeltaBounds, ScoopMovesStayWithinAConstantPerByteWhateverTheBlockLength) {
    for (size_t n : {size_t(4) << 20, size_t(16) << 20}) {
        const std::string newfile = vx_test_bytes(n, 53);
        for (size_t b : {size_t(512), size_t(64) << 10, n / 2}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, blocks of " + std::to_string(b));
            vx_sumset_ptr set = make_set(static_cast<int>(b), 8, {{12345, "x"}});
            Work w = run_delta(set.get(), newfile, 1 << 16);
            ASSERT_EQ(w.result, VX_DONE);
            EXPECT_LE(w.moved, 6 * static_cast<vx_long_t>(n));
            vx_job_t *job = vx_sig_begin(static_cast<int>(b), 8);
            vx_run_result r = vx_test_run(job, newfile, 1 << 16, 1 << 16);
            EXPECT_EQ(r.result, VX_DONE);
            EXPECT_LE(job->scoop_moved, 6 * static_cast<vx_long_t>(n));
            vx_job_free(job);
        }
    }
}

// An honest signature and one record more, with the zero block's weak sum,
// on a file that starts with zeros: the rejections there switch the memory
// on, and from then on it is asked only about windows whose weak sum some
// record has.  Every other window stays with the sweeps, so the windows
// looked at one by one are the zeros' and what the honest signature alone
// costs, and the content hash covers no more than the bytes scanned twice.
TEST(DeltaBounds, AHostileRecordCostsOnlyTheWindowsThatReachIt) {
    const int b = 2048;
    const size_t zeros = 64 << 10;
    const std::string basis = vx_test_bytes(2 << 20, 54);
    std::string edited = basis;
    for (size_t k = 0; k < 100; k++)
        edited[k * 20011 % edited.size()] ^= 0x5a;
    const std::string sigfile = vx_test_signature(basis, b, 8);
    const std::string extra = vx_hex_bytes("7c 00 f8 00 01 02 03 04 05 06 07 08");
    vx_sumset_ptr honest = vx_test_load_sumset(sigfile);
    vx_sumset_ptr hostile = vx_test_load_sumset(sigfile + extra);
    for (const std::string &rest : {edited, vx_test_bytes(basis.size(), 55)}) {
        const std::string newfile = std::string(zeros, '\0') + rest;
        for (vx_sum_path path : portable_and_own_paths()) {
            SCOPED_TRACE(vx_sum_path_name(path));
            ASSERT_TRUE(vx_sum_path_force(path));
            Work base = run_delta(honest.get(), newfile);
            Work w = run_delta(hostile.get(), newfile);
            ASSERT_EQ(w.result, VX_DONE);
            EXPECT_EQ(w.stats.copy_bytes, base.stats.copy_bytes);
            EXPECT_LE(w.examined, base.examined + static_cast<vx_long_t>(zeros));
            EXPECT_LE(w.hashed, 2 * static_cast<vx_long_t>(newfile.size()) + b);
            EXPECT_LE(w.md4s, base.md4s + 64);
        }
    }
    vx_sum_path_force(VX_SUM_AUTO);
}

// Every third window a candidate the memory is asked about, in data that
// repeats with a period too long to be taken on as repeats (5000 bytes),
// with an output buffer far shorter than a block: a literal run that goes
// out after a window that is no candidate takes the last window hashed
// along, rather than leaving the next candidate to hash a block afresh,
// so the bytes hashed stay within twice those scanned.
TEST(DeltaBounds, ContentHashStaysLinearWithShortOutputBuffers) {
    const size_t n = 1 << 20, unit = 5000;
    const std::string period = repeat(vx_test_bytes(unit, 56), n);
    for (int b : {2048, 64 << 10}) {
        SCOPED_TRACE(b);
        std::vector<std::pair<vx_weak_sum_t, std::string>> aimed;
        Rollsum sum;
        RollsumClear(&sum);
        RollsumUpdate(&sum, reinterpret_cast<const unsigned char *>(period.data()),
                      static_cast<unsigned int>(b));
        for (size_t p = 0; p < unit; p++) {
            if (p % 3 == 0)
                aimed.push_back({RollsumValue(&sum), "wrong"});
            RollsumSlide(&sum, static_cast<unsigned char>(period[p]),
                         static_cast<unsigned char>(period[p + static_cast<size_t>(b)]));
        }
        vx_sumset_ptr set = make_set(b, 8, aimed);
        const int saved = vx_outbuflen;
        vx_outbuflen = 1000;
        Work w = run_delta(set.get(), period);
        vx_outbuflen = saved;
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_EQ(w.stats.lit_bytes, static_cast<vx_long_t>(n));
        EXPECT_GT(w.hashed, static_cast<vx_long_t>(n) / 4) << "a third of the windows are asked";
        EXPECT_LE(w.hashed, 2 * static_cast<vx_long_t>(n) + b);
    }
}

// A large signature gives an unrelated file a candidate every hundred
// windows or so (weak sums that collide by chance).  Those are hashed in
// batches wherever the literal run goes out for its length: only near a
// COPY (here, the start of the file) is the next candidate taken alone, in
// case the file falls back into step with its basis there.  Taking every
// candidate of the block after each literal run alone would hash about one
// in eight of them by itself, at a fifth of a batch's speed.
TEST(DeltaBounds, CandidatesAfterALiteralRunAreHashedInBatches) {
    const int b = 2048;
    const std::string newfile = vx_test_bytes(2 << 20, 58);
    std::vector<std::pair<vx_weak_sum_t, std::string>> collide;
    Rollsum sum;
    RollsumClear(&sum);
    RollsumUpdate(&sum, reinterpret_cast<const unsigned char *>(newfile.data()),
                  static_cast<unsigned int>(b));
    for (size_t p = 0; p + b < newfile.size(); p++) {
        if (p % 97 == 0)
            collide.push_back({RollsumValue(&sum), "not these bytes"});
        RollsumSlide(&sum, static_cast<unsigned char>(newfile[p]),
                     static_cast<unsigned char>(newfile[p + static_cast<size_t>(b)]));
    }
    vx_sumset_ptr set = make_set(b, 8, collide);
    for (vx_sum_path path : portable_and_own_paths()) {
        SCOPED_TRACE(vx_sum_path_name(path));
        ASSERT_TRUE(vx_sum_path_force(path));
        Work w = run_delta(set.get(), newfile);
        ASSERT_EQ(w.result, VX_DONE);
        EXPECT_EQ(w.stats.lit_bytes, static_cast<vx_long_t>(newfile.size()));
        EXPECT_EQ(w.refused, 0);
        EXPECT_GE(w.md4s, static_cast<vx_long_t>(collide.size()));
        EXPECT_LE(w.alone * 50, w.md4s) << w.alone << " of " << w.md4s << " alone";
    }
    vx_sum_path_force(VX_SUM_AUTO);
}

// Batches must not change a byte of the delta or a count: a run of matches
// broken at every lane position, scattered edits, equal blocks, and windows
// the filter lets through without a match.
TEST(DeltaBounds, BatchesGiveWhatOneWindowAtATimeGives) {
    const int b = 256;
    const std::string basis = vx_test_bytes(40 * b + 100, 11);
    vx_sumset_ptr set = vx_test_sumset(basis, b, 8);
    struct Case {
        std::string what;
        std::string newfile;
    };
    std::vector<Case> cases;
    for (int lane = 0; lane <= 36; lane++) {  // into a third batch
        std::string edited = basis;
        edited[static_cast<size_t>((lane + 1) * b + 7)] ^= 0x55;  // block lane + 1 differs
        cases.push_back({"run broken at lane " + std::to_string(lane), edited});
    }
    for (int lane : {0, 15, 16, 17, 33}) {
        // Block lane + 1 keeps its weak sum and loses its strong sum: +1, -1
        // at two neighbours and -1, +1 at two others leave s1 and s2 as
        // they were.
        std::string edited = basis;
        auto add = [&](size_t at, int d) {
            unsigned char &c = reinterpret_cast<unsigned char &>(edited[at]);
            c = static_cast<unsigned char>(c + d);
        };
        auto byte = [&](size_t at) { return static_cast<unsigned char>(basis[at]); };
        const size_t at = static_cast<size_t>((lane + 1) * b);
        size_t i = at + 10, j = at + 100;
        while (byte(i) == 255 || byte(i + 1) == 0)  // room for +-1 without wrapping
            i++;
        while (byte(j) == 0 || byte(j + 1) == 255)
            j++;
        add(i, 1), add(i + 1, -1), add(j, -1), add(j + 1, 1);
        ASSERT_EQ(vx_calc_weak_sum(edited.data() + at, b), vx_calc_weak_sum(basis.data() + at, b));
        cases.push_back({"weak sum kept at lane " + std::to_string(lane), edited});
    }
    std::string shifted = basis;
    for (int k = 0; k < 30; k++)
        shifted.insert(static_cast<size_t>(k * 997 % shifted.size()), "xy");
    cases.push_back({"scattered insertions", shifted});
    // Blocks out of order behind short gaps: one sweep records several of
    // them, and the scan comes to the later ones after the COPYs of the
    // earlier have gone out.
    std::string shuffled;
    for (int k = 0; k < 60; k++) {
        shuffled += vx_test_bytes(static_cast<size_t>(k * 37 % 300), 100 + k);
        shuffled += basis.substr(static_cast<size_t>(k * 7 % 40) * b,
                                 static_cast<size_t>(b) * (1 + k % 3));
    }
    cases.push_back({"blocks out of order behind short gaps", shuffled});
    cases.push_back({"unrelated", vx_test_bytes(basis.size(), 12)});
    cases.push_back({"identical", basis});
    // The flush passes short windows that cannot be the last block, then
    // finds it behind a literal run longer than the window.
    cases.push_back({"unrelated, then the short last block",
                     vx_test_bytes(3 * b + 17, 13) + basis.substr(40 * b)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Work batched = run_delta(set.get(), c.newfile);
        Work single = run_delta_one_at_a_time(set.get(), c.newfile);
        ASSERT_EQ(batched.result, VX_DONE);
        ASSERT_EQ(single.result, VX_DONE);
        EXPECT_EQ(vx_bytes_hex(batched.delta), vx_bytes_hex(single.delta));
        EXPECT_EQ(batched.stats.copy_cmds, single.stats.copy_cmds);
        EXPECT_EQ(batched.stats.false_matches, single.stats.false_matches);
        EXPECT_EQ(batched.md4s, single.md4s) << "the same MD4s are charged to the bound";
    }
}

// With the rejection memory on, the sweeps, the windows passed on the
// memory's word and the content hash rolled between candidates decide
// every window as the scan does one at a time: the same delta, the same
// false matches and the same MD4s, however the input and output come.
TEST(DeltaBounds, RejectionMemoryGivesWhatOneWindowAtATimeGives) {
    const int b = 2048;
    // The one-at-a-time scan checks every slide against sums made afresh,
    // so the files are small.
    const std::string basis = vx_test_bytes(40 * b, 61);
    std::string edited = std::string(16 << 10, '\0') + basis;
    for (size_t k = 0; k < 20; k++)
        edited[(16 << 10) + k * 4007 % basis.size()] ^= 0x33;
    const std::string period = repeat(vx_test_bytes(101, 62), 1 << 16);
    std::vector<std::pair<vx_weak_sum_t, std::string>> aimed;
    for (size_t p = 0; p < 100; p++)
        aimed.push_back({vx_calc_weak_sum(period.data() + p, b), "wrong"});
    const std::string sigfile = vx_test_signature(basis, b, 8);
    vx_sumset_ptr hostile =
        vx_test_load_sumset(sigfile + vx_hex_bytes("7c 00 f8 00 01 02 03 04 05 06 07 08"));
    vx_sumset_ptr periodic = make_set(b, 8, aimed);
    vx_sumset_ptr zero_one = make_set(b, 8, {{kZeroBlockWeak, "x"}});
    // Zeros broken by a byte every 3000: runs of rejected windows, and
    // windows between them hashed afresh or rolled.
    std::string broken(1 << 16, '\0');
    for (size_t k = 2999; k < broken.size(); k += 3000)
        broken[k] = 'x';
    // One period, then another the same records aim at, then the first
    // with one byte changed inside a window's span every 5000 bytes.
    std::string periods = period.substr(0, 20000) + repeat(period.substr(7, 37), 20000);
    std::string dented = period.substr(0, 30000);
    for (size_t k = 4321; k < dented.size(); k += 5000)
        dented[k] ^= 1;
    periods += dented;
    std::vector<std::pair<vx_weak_sum_t, std::string>> both = aimed;
    for (size_t p = 0; p < 37; p++)
        both.push_back({vx_calc_weak_sum(periods.data() + 20000 + p, b), "wrong too"});
    vx_sumset_ptr two_periods = make_set(b, 8, both);
    struct Case {
        const char *what;
        vx_signature_t *set;
        const std::string &newfile;
    };
    const Case cases[] = {
        {"honest signature and a zero block's weak sum, zeros then edits", hostile.get(), edited},
        {"100 records aimed at a 101-byte period", periodic.get(), period},
        {"a zero block's weak sum, zeros broken every 3000 bytes", zero_one.get(), broken},
        {"a 101-byte period, a 37-byte one, the first dented", two_periods.get(), periods},
    };
    const int saved = vx_outbuflen;
    for (const Case &c : cases) {
        for (int outbuf : {saved, 1000}) {
            SCOPED_TRACE(std::string(c.what) + ", literal runs of " + std::to_string(outbuf));
            vx_outbuflen = outbuf;
            Work single = run_delta_one_at_a_time(c.set, c.newfile);
            ASSERT_EQ(single.result, VX_DONE);
            for (size_t chunk : {size_t(1) << 16, size_t(517)}) {
                SCOPED_TRACE(chunk);
                Work w = run_delta(c.set, c.newfile, chunk);
                EXPECT_EQ(vx_bytes_hex(w.delta), vx_bytes_hex(single.delta));
                EXPECT_EQ(w.stats.false_matches, single.stats.false_matches);
                EXPECT_EQ(w.md4s, single.md4s);
                EXPECT_GT(w.hashed, 0) << "the memory was on";
            }
        }
    }
    vx_outbuflen = saved;
}

// A sweep records windows past a candidate; when the candidate matches, the
// scan takes the next windows one at a time while its COPY is pending.  A
// recorded window it took that way, a false candidate right after the
// COPY, is not looked at again once the COPY has gone out.
TEST(DeltaBounds, WindowsTakenWhileACopyIsPendingAreNotTakenAgain) {
    const int b = 256;
    const std::string basis = vx_test_bytes(40 * b, 41);
    std::string newfile =
        vx_test_bytes(1000, 42) + basis.substr(5 * b, b) + vx_test_bytes(3000, 43);
    std::vector<std::pair<vx_weak_sum_t, std::string>> recs;
    for (int k = 0; k < 40; k++)
        recs.push_back({vx_calc_weak_sum(basis.data() + k * b, b), basis.substr(k * b, b)});
    // The window just past the block has a weak sum some record has, and
    // no record's strong sum.
    recs.push_back({vx_calc_weak_sum(newfile.data() + 1000 + b, b), "not this window"});
    vx_sumset_ptr set = make_set(b, 8, recs);
    Work single = run_delta_one_at_a_time(set.get(), newfile);
    Work batched = run_delta(set.get(), newfile);
    ASSERT_EQ(single.result, VX_DONE);
    ASSERT_EQ(batched.result, VX_DONE);
    EXPECT_EQ(single.stats.copy_cmds, 1);
    EXPECT_EQ(single.stats.false_matches, 1);
    EXPECT_EQ(vx_bytes_hex(batched.delta), vx_bytes_hex(single.delta));
    EXPECT_EQ(batched.stats.false_matches, single.stats.false_matches);
}

// Every checksum path (weak sums, the sweep over the filter, multi-buffer
// MD4) gives the delta the portable code gives, byte for byte and count for
// count: an instance per vector path, skipped where the CPU lacks it.
using DeltaOnEveryPath = VxSumPathTest;

TEST_P(DeltaOnEveryPath, GivesThePortableDelta) {
    const int b = 512;
    const std::string basis = vx_test_bytes(300 * b + 77, 21);
    std::string edited = basis;
    for (size_t k = 0; k < 40; k++)
        edited[k * 3851 % edited.size()] ^= 0x11;
    std::vector<std::pair<vx_weak_sum_t, std::string>> crowd;
    for (int k = 0; k < 5000; k++)  // a filter that lets many windows through
        crowd.push_back({static_cast<vx_weak_sum_t>(k) * 2654435761u, "c"});
    vx_sumset_ptr honest = vx_test_sumset(basis, b, 8);
    vx_sumset_ptr crowded = make_set(b, 8, crowd);
    struct Case {
        const char *what;
        vx_signature_t *set;
        std::string newfile;
    };
    const Case cases[] = {
        {"scattered edits", honest.get(), edited},
        {"unrelated", honest.get(), vx_test_bytes(basis.size(), 22)},
        {"crowded filter", crowded.get(), vx_test_bytes(200000, 23)},
        {"zeros", honest.get(), std::string(100000, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(vx_sum_path_force(VX_SUM_SCALAR));
        Work ref = run_delta(c.set, c.newfile);
        ASSERT_EQ(ref.result, VX_DONE);
        ASSERT_TRUE(vx_sum_path_force(GetParam()));
        Work w = run_delta(c.set, c.newfile);
        EXPECT_EQ(vx_bytes_hex(w.delta), vx_bytes_hex(ref.delta));
        EXPECT_EQ(w.stats.false_matches, ref.stats.false_matches);
        EXPECT_EQ(w.md4s, ref.md4s);
    }
}

VX_FOR_SUM_PATHS(DeltaOnEveryPath, VX_SUM_SSE2, VX_SUM_AVX2, VX_SUM_AVX512);

// A filter too large for the core's caches takes the sweeps that fetch
// filter words ahead (from 2^17 words on the portable path, 2^22 on the
// vector ones): they must see exactly the windows the one-at-a-time scan
// sees, including the true blocks among crowds of others.  An instance per
// path with a sweep of its own, skipped where the CPU lacks it.
using PrefetchingSweep = VxSumPathTest;

TEST_P(PrefetchingSweep, GivesWhatOneWindowAtATimeGives) {
    const int b = 64;
    const std::string basis = vx_test_bytes(2000 * b, 31);
    std::vector<std::pair<vx_weak_sum_t, std::string>> recs;
    for (int k = 0; k < 2000; k++)  // the real blocks first, then a crowd
        recs.push_back({vx_calc_weak_sum(basis.data() + k * b, b), basis.substr(k * b, b)});
    for (int k = 0; k < (1 << 21); k++)
        recs.push_back({static_cast<vx_weak_sum_t>(k) * 2654435761u + 12345u, "crowd"});
    vx_sumset_ptr set = make_set(b, 8, recs);
    ASSERT_GE(32 - set->filter_shift, 22);
    std::string newfile = vx_test_bytes(50000, 32);
    for (int k = 0; k < 600; k++)  // real blocks, off the block grid
        newfile.insert(static_cast<size_t>(k) * 311 % newfile.size(),
                       basis.substr(static_cast<size_t>(k * 7 % 2000) * b, b));
    // The reference: the one-at-a-time scan on the path the CPU would choose.
    ASSERT_TRUE(vx_sum_path_force(VX_SUM_AUTO));
    Work single = run_delta_one_at_a_time(set.get(), newfile);
    ASSERT_EQ(single.result, VX_DONE);
    ASSERT_GT(single.stats.copy_cmds, 0);
    ASSERT_TRUE(vx_sum_path_force(GetParam()));
    // Input in small pieces as well: many short sweeps, whose last windows
    // (still in the ring when the sweep ends) then matter.
    for (size_t chunk : {static_cast<size_t>(1) << 16, static_cast<size_t>(517)}) {
        SCOPED_TRACE(chunk);
        Work w = run_delta(set.get(), newfile, chunk);
        EXPECT_EQ(vx_bytes_hex(w.delta), vx_bytes_hex(single.delta));
        EXPECT_EQ(w.stats.false_matches, single.stats.false_matches);
    }
}

// SSE2 has no sweep of its own: it runs the portable one.
VX_FOR_SUM_PATHS(PrefetchingSweep, VX_SUM_SCALAR, VX_SUM_AVX2, VX_SUM_AVX512);

using DeltaRefusals = LogCapture;

TEST_F(DeltaRefusals, UnindexedSetFailsInTheFirstStep) {
    vx_sumset_ptr set = vx_test_bare_sumset(2048, 8);
    vx_strong_sum_t strong = {};
    ASSERT_EQ(vx_sumset_add(set.get(), 1, strong), VX_DONE);
    Work w = run_delta(set.get(), "some new data");
    EXPECT_EQ(w.result, VX_PARAM_ERROR);
    bool said = false;
    for (const std::string &line : Texts())
        said |= line.find("(vx_delta_s_header) the signature set has no search index") !=
                std::string::npos;
    EXPECT_TRUE(said);
}

#if defined(__SANITIZE_ADDRESS__)
#define VX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_UNDER_ASAN 1
#endif
#endif

// Runs `body` in a child whose address space is limited to `limit` bytes
// in all; returns the child's exit status.
template <class F>
int in_small_address_space(size_t limit, F body) {
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = limit;
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Feeds `total` zero bytes to a job in 1 MiB buffers without keeping them.
int feed_zeros(vx_job_t *job, size_t total) {
    std::string buf(1 << 20, '\0');
    std::string out(1 << 16, '\0');
    size_t fed = 0;
    vx_result r = VX_BLOCKED;
    while (r == VX_BLOCKED) {
        vx_buffers_t b{};
        size_t n = total - fed < buf.size() ? total - fed : buf.size();
        b.next_in = &buf[0];
        b.avail_in = n;
        b.eof_in = fed + n == total;
        b.next_out = &out[0];
        b.avail_out = out.size();
        r = vx_job_iter(job, &b);
        fed += n - b.avail_in;
    }
    return r;
}

// The window (delta) or block (signature) that a huge block length asks for
// cannot be had: the job fails with VX_MEM_ERROR instead of ending the process.
TEST(DeltaBounds, UnallocatableWindowIsMemError) {
#ifdef VX_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
    const size_t limit = size_t(768) << 20;
    int delta_status = in_small_address_space(limit, [] {
        vx_sumset_ptr set = make_set(0x7fffffff, 8, {{0, "x"}});
        return feed_zeros(vx_delta_begin(set.get()), size_t(1) << 30);
    });
    EXPECT_EQ(delta_status, VX_MEM_ERROR);
    int sig_status = in_small_address_space(limit, [] {
        return feed_zeros(vx_sig_begin(0x7fffffff, 8), size_t(1) << 30);
    });
    EXPECT_EQ(sig_status, VX_MEM_ERROR);
}

// The address space this process has mapped, in bytes.
size_t mapped_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An index that cannot be built leaves the set unindexed, and the delta
// refuses it, rather than searching half an index.  The set is loaded
// first; the address space then left for the index runs out at its first
// allocation (the targets, 64 MiB) or at a later one (the filter, 32 MiB).
TEST(DeltaBounds, FailedIndexLeavesTheSetUnindexed) {
#ifdef VX_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
    for (size_t room_mib : {16, 72}) {
        SCOPED_TRACE(room_mib);
        int status = in_small_address_space(RLIM_INFINITY, [room_mib] {
            // Large blocks from fresh mappings, not from what earlier tests
            // left free in the heap: the room is then what the index gets.
            mallopt(M_MMAP_THRESHOLD, 1 << 20);
            vx_sumset_ptr set = vx_test_bare_sumset(2048, 8);
            vx_strong_sum_t strong = {};
            for (int k = 0; k < 8 << 20; k++)
                if (vx_sumset_add(set.get(), static_cast<vx_weak_sum_t>(k) * 2654435761u,
                                  strong) != VX_DONE)
                    return 10;
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = mapped_bytes() + (room_mib << 20);
            if (setrlimit(RLIMIT_AS, &rl) != 0)
                return 99;
            if (vx_build_hash_table(set.get()) != VX_MEM_ERROR)
                return 11;
            if (set->tag_table != nullptr || set->targets != nullptr || set->filter != nullptr)
                return 12;
            vx_job_t *job = vx_delta_begin(set.get());
            return static_cast<int>(vx_test_run(job, "abc", 16, 16).result);
        });
        EXPECT_EQ(status, VX_PARAM_ERROR);
    }
}

}  // namespace
