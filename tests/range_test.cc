// Signatures and deltas by ranges: the joined output does not depend on the
// number of threads that ran the ranges, a signature is the one-job
// signature byte for byte, and a delta patches back to its new file with
// every patch (the checking whole-file patch, the patch job that stops at
// END, and mivra patch) and stays within one block per range of the
// one-job delta's size.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "deltatest.h"
#include "logcapture.h"
#include "range.h"
#include "taskpool.h"
#include "testbytes.h"

namespace {

const int kThreads[] = {1, 2, 3, 15};

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vx_range_test.XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fclose(f), 0);
}

std::string sig_by_ranges(const TempDir &dir, const std::string &basis_path, int block_len,
                          vx_long_t range_len, int threads) {
    FILE *in = fopen(basis_path.c_str(), "rb");
    FILE *out = fopen(dir.file("sig.ranges").c_str(), "wb");
    vx_result why = VX_INTERNAL_ERROR;
    vx_ranges_t *r = vx_sig_ranges_new(in, out, block_len, 8, range_len, &why);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(why, VX_DONE);
    vx_stats_t stats;
    EXPECT_EQ(r ? vx_test_run_tasks(r, threads, &stats) : why, VX_DONE);
    fclose(in);
    fclose(out);
    std::string sig = vx_test_read_file(dir.file("sig.ranges"));
    if (r != nullptr) {
        EXPECT_STREQ(stats.op, "signature");
        EXPECT_EQ(stats.sig_blocks, static_cast<vx_long_t>((sig.size() - 12) / 12));
    }
    return sig;
}

std::string delta_by_ranges(const TempDir &dir, vx_signature_t *sig, const std::string &new_path,
                            vx_long_t range_len, int checked, int threads,
                            vx_stats_t *stats = nullptr) {
    FILE *in = fopen(new_path.c_str(), "rb");
    FILE *out = fopen(dir.file("delta.ranges").c_str(), "wb");
    vx_result why = VX_INTERNAL_ERROR;
    vx_ranges_t *r = vx_delta_ranges_new(sig, in, out, range_len, checked, &why);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(why, VX_DONE);
    EXPECT_EQ(r ? vx_test_run_tasks(r, threads, stats) : why, VX_DONE);
    fclose(in);
    fclose(out);
    return vx_test_read_file(dir.file("delta.ranges"));
}

// The basis with bytes changed, inserted and deleted here and there, so
// that matches resume at offsets that are no block boundary.
// The patch job that stops at END, given `in_len` bytes of delta and
// `out_len` of output space at a time, rebuilds newfile from basis.
void expect_patches_to(const std::string &basis, const std::string &delta,
                       const std::string &newfile, size_t in_len, size_t out_len) {
    vx_mem_basis mem;
    mem.data = basis;
    vx_run_result back = vx_test_patch(&mem, delta, in_len, out_len);
    EXPECT_EQ(back.result, VX_DONE);
    EXPECT_TRUE(back.out == newfile);
}

std::string edited(const std::string &basis) {
    std::string s = basis;
    for (size_t at = 37; at < s.size(); at += 1777) {
        s[at] = static_cast<char>(s[at] ^ 0x5a);
        s.insert(at / 2 + 3, "inserted");
        if (at + 200 < s.size())
            s.erase(at + 100, 13);
    }
    return s + "a tail of its own";
}
std::string same(const std::string &basis) { return basis; }
std::string nothing(const std::string &) { return std::string(); }
std::string unrelated(const std::string &basis) { return vx_test_bytes(basis.size() * 3 + 11, 99); }

struct RangeCase {
    const char *name;
    size_t basis_len;
    std::string (*make_new)(const std::string &basis);
    int block_len;
    vx_long_t range_len;
};

const RangeCase kCases[] = {
    {"basis and new file shorter than a range", 700, edited, 64, 4096},
    {"exactly one range", 4096, same, 64, 4096},
    {"range boundary inside a matching block", 5000, same, 64, 1000},
    {"edited, many ranges of an odd length", 100000, edited, 128, 3001},
    {"empty new file", 3000, nothing, 64, 1000},
    {"empty basis", 0, edited, 64, 1000},
    {"block length larger than a range", 5000, edited, 512, 100},
    {"block length larger than the file", 300, edited, 4096, 100},
    {"unrelated, literal runs cut inside ranges", 20000, unrelated, 256, 20000},
    {"default range length", 40000, edited, 256, 0},
};

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, SignatureIsTheOneJobSignature) {
    const RangeCase &c = GetParam();
    TempDir dir;
    const std::string basis = vx_test_bytes(c.basis_len, 7);
    write_file(dir.file("basis"), basis);
    const std::string one = vx_test_signature(basis, c.block_len, 8);
    // The signature's range length is rounded up to whole blocks.
    for (vx_long_t range_len : {c.range_len, static_cast<vx_long_t>(c.block_len),
                                static_cast<vx_long_t>(3 * c.block_len - 1)})
        for (int threads : kThreads) {
            SCOPED_TRACE(std::to_string(range_len) + " bytes a range, " +
                         std::to_string(threads) + " threads");
            EXPECT_EQ(vx_bytes_hex(sig_by_ranges(dir, dir.file("basis"), c.block_len, range_len,
                                                 threads)),
                      vx_bytes_hex(one));
        }
}

TEST_P(RangeTest, DeltaIsTheSameOnEveryThreadCountAndPatchesBack) {
    const RangeCase &c = GetParam();
    TempDir dir;
    const std::string basis = vx_test_bytes(c.basis_len, 7);
    const std::string newfile = c.make_new(basis);
    write_file(dir.file("basis"), basis);
    write_file(dir.file("new"), newfile);
    vx_sumset_ptr sig = vx_test_sumset(basis, c.block_len, 8);
    write_file(dir.file("sig"), vx_test_signature(basis, c.block_len, 8));
    const vx_long_t range_len = c.range_len ? c.range_len : VX_RANGE_LEN;
    const vx_long_t ranges =
        newfile.empty() ? 0 : (static_cast<vx_long_t>(newfile.size()) - 1) / range_len + 1;

    for (int checked = 0; checked < 2; checked++) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        vx_stats_t stats;
        const std::string first =
            delta_by_ranges(dir, sig.get(), dir.file("new"), c.range_len, checked, 1, &stats);
        EXPECT_STREQ(stats.op, "delta");
        EXPECT_EQ(stats.lit_bytes + stats.copy_bytes, static_cast<vx_long_t>(newfile.size()));
        // The counters are those of the commands written, seams included.
        EXPECT_EQ(4 + stats.lit_cmdbytes + stats.lit_bytes + stats.copy_cmdbytes + 1 +
                      (checked ? VX_CHECKSUM_RECORD_LEN : 0),
                  static_cast<vx_long_t>(first.size()));
        // The seams are made again: a block across a range end is a COPY.
        if (c.make_new == same) {
            EXPECT_EQ(stats.lit_bytes, 0);
        }
        for (int threads : kThreads) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(delta_by_ranges(dir, sig.get(), dir.file("new"), c.range_len, checked,
                                      threads),
                      first);
        }
        write_file(dir.file("delta"), first);

        // Within 0.1% and one block a range of the one-job delta.
        FILE *in = fopen(dir.file("new").c_str(), "rb");
        FILE *out = fopen(dir.file("delta.one").c_str(), "wb");
        ASSERT_EQ(checked ? vx_delta_file_checked(sig.get(), in, out, nullptr)
                          : vx_delta_file(sig.get(), in, out, nullptr),
                  VX_DONE);
        fclose(in);
        fclose(out);
        const size_t one = vx_test_read_file(dir.file("delta.one")).size();
        EXPECT_LE(static_cast<double>(first.size()),
                  1.001 * static_cast<double>(one) + static_cast<double>(ranges * c.block_len));
        // One range is the one-job delta; so is a copy of the basis, whose
        // COPYs across range ends join into one.
        if (ranges <= 1 || c.make_new == same) {
            EXPECT_EQ(vx_bytes_hex(first), vx_bytes_hex(vx_test_read_file(dir.file("delta.one"))));
        }

        // The checking whole-file patch: the record covers the whole file.
        FILE *b = fopen(dir.file("basis").c_str(), "rb");
        FILE *d = fopen(dir.file("delta").c_str(), "rb");
        FILE *n = fopen(dir.file("out").c_str(), "wb");
        int was_checked = -1;
        ASSERT_EQ(vx_patch_file_checked(b, d, n, nullptr, &was_checked), VX_DONE);
        fclose(b);
        fclose(d);
        fclose(n);
        EXPECT_EQ(was_checked, checked);
        EXPECT_EQ(vx_test_read_file(dir.file("out")), newfile);

        // The patch job that stops at END, fed a byte at a time.
        expect_patches_to(basis, first, newfile, 1, 7);

        // The command line's patch.
        std::string cmd = std::string(VX_MIVRA_PATH) + " patch '" + dir.file("basis") + "' '" +
                          dir.file("delta") + "' '" + dir.file("out.cli") + "' && cmp -s '" +
                          dir.file("out.cli") + "' '" + dir.file("new") + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    }
}

// The rule of the join, followed by hand with the range jobs themselves,
// their input fed in small pieces: the plain concatenation is a delta of
// the whole file that a checking patch takes, and the whole-file run, which
// also makes the seams again, is no longer.
TEST_P(RangeTest, HandJoinedRangeJobsAreADelta) {
    const RangeCase &c = GetParam();
    if (c.range_len == 0)
        return;  // ranges of the default length take too long a byte at a time
    TempDir dir;
    const std::string basis = vx_test_bytes(c.basis_len, 7);
    const std::string newfile = c.make_new(basis);
    write_file(dir.file("new"), newfile);
    vx_sumset_ptr sig = vx_test_sumset(basis, c.block_len, 8);

    std::string joined(VX_DELTA_HEAD_LEN, '\0');
    vx_delta_head(&joined[0]);
    vx_verify_t *whole = vx_verify_new();
    for (size_t at = 0; at < newfile.size(); at += static_cast<size_t>(c.range_len)) {
        const std::string range = newfile.substr(at, static_cast<size_t>(c.range_len));
        vx_job_t *job = vx_delta_begin_range(sig.get());
        ASSERT_NE(job, nullptr);
        vx_run_result r = vx_test_run(job, range, 5, 3);
        vx_job_free(job);
        ASSERT_EQ(r.result, VX_DONE);
        joined += r.out;
        vx_verify_add(whole, range.data(), range.size());
    }
    char tail[VX_DELTA_TAIL_MAX];
    joined.append(tail, vx_delta_tail(tail, whole));
    vx_verify_free(whole);
    vx_mem_basis mem;
    mem.data = basis;
    vx_job_t *patch = vx_patch_begin_checked(vx_mem_copy_cb, &mem);
    vx_run_result back = vx_test_run(patch, joined, 3, 5);
    EXPECT_EQ(back.result, VX_DONE);
    EXPECT_EQ(vx_patch_was_checked(patch), 1);
    vx_job_free(patch);
    EXPECT_EQ(back.out, newfile);
    EXPECT_LE(delta_by_ranges(dir, sig.get(), dir.file("new"), c.range_len, 1, 2).size(),
              joined.size());

    // And the signature's: header, then each range's records.
    std::string sig_joined(VX_SIG_HEADER_LEN, '\0');
    vx_sig_header(&sig_joined[0], static_cast<size_t>(c.block_len), 8);
    const size_t sig_range =
        (static_cast<size_t>(c.range_len) + c.block_len - 1) / c.block_len * c.block_len;
    for (size_t at = 0; at < basis.size(); at += sig_range) {
        vx_job_t *job = vx_sig_begin_range(static_cast<size_t>(c.block_len), 8);
        vx_run_result r = vx_test_run(job, basis.substr(at, sig_range), 7, 1);
        vx_job_free(job);
        ASSERT_EQ(r.result, VX_DONE);
        sig_joined += r.out;
    }
    EXPECT_EQ(vx_bytes_hex(sig_joined), vx_bytes_hex(vx_test_signature(basis, c.block_len, 8)));
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RangeCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A slack signature (block length 0) takes the new file as literals range
// by range: still a delta of the whole file, the same on every thread count.
TEST(RangeSlackTest, BlockLengthZeroJoinsLiterals) {
    TempDir dir;
    const std::string newfile = vx_test_bytes(50000, 3);
    write_file(dir.file("new"), newfile);
    vx_sumset_ptr sig = vx_test_bare_sumset(0, 8);
    const std::string first = delta_by_ranges(dir, sig.get(), dir.file("new"), 7000, 0, 1);
    for (int threads : kThreads)
        EXPECT_EQ(delta_by_ranges(dir, sig.get(), dir.file("new"), 7000, 0, threads), first);
    expect_patches_to(std::string(), first, newfile, 1000, 1000);
}

// With a vx_outbuflen far above the range length, every range of an
// unrelated file is one LITERAL; the one held back for the next seam must
// not grow by a range at every seam (each seam is delta'd again, so that
// would cost time as the square of the input).  Every LITERAL of the
// joined delta stays within what one seam holds: the carry's cap (64 KiB,
// or the range length) and one range.
TEST(RangeSeamTest, LiteralRunsStayWithinASeam) {
    struct Case {
        const char *what;
        size_t new_len;
        vx_long_t range_len;
    };
    const Case cases[] = {
        {"ranges far shorter than the cap", 600000, 4096},
        {"ranges longer than the cap", 1200000, 100000},
    };
    const int saved = vx_outbuflen;
    vx_outbuflen = 1 << 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string basis = vx_test_bytes(20000, 21);
        const std::string newfile = vx_test_bytes(c.new_len, 22);
        write_file(dir.file("new"), newfile);
        vx_sumset_ptr sig = vx_test_sumset(basis, 512, 8);
        const std::string delta = delta_by_ranges(dir, sig.get(), dir.file("new"), c.range_len, 0, 3);
        const vx_long_t cap = c.range_len > 65536 ? c.range_len : 65536;
        vx_long_t longest = 0;
        for (size_t at = 4; at < delta.size() - 1;) {
            bool literal;
            vx_long_t where, len;
            at += vx_range_command(delta.data() + at, delta.size() - 1 - at, &literal, &where, &len);
            if (literal && len > longest)
                longest = len;
        }
        EXPECT_GT(longest, 0);
        EXPECT_LE(longest, cap + c.range_len);
        expect_patches_to(basis, delta, newfile, 65536, 65536);
    }
    vx_outbuflen = saved;
}

TEST(RangeRefusalTest, InputThatIsNoRegularFile) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *in = fdopen(fds[0], "rb");
    FILE *out = tmpfile();
    vx_result why = VX_DONE;
    EXPECT_EQ(vx_sig_ranges_new(in, out, 64, 8, 0, &why), nullptr);
    EXPECT_EQ(why, VX_PARAM_ERROR);
    vx_sumset_ptr sig = vx_test_sumset("abc", 64, 8);
    why = VX_DONE;
    EXPECT_EQ(vx_delta_ranges_new(sig.get(), in, out, 0, 1, &why), nullptr);
    EXPECT_EQ(why, VX_PARAM_ERROR);
    fclose(in);
    close(fds[1]);
    fclose(out);
}

TEST(RangeRefusalTest, ParametersOutOfRange) {
    TempDir dir;
    write_file(dir.file("in"), "some bytes");
    FILE *in = fopen(dir.file("in").c_str(), "rb");
    FILE *out = tmpfile();
    struct {
        int block_len, strong_len;
        vx_long_t range_len;
    } bad[] = {{0, 8, 0}, {64, 0, 0}, {64, 17, 0}, {64, 8, -1}};
    for (const auto &p : bad) {
        vx_result why = VX_DONE;
        EXPECT_EQ(vx_sig_ranges_new(in, out, p.block_len, p.strong_len, p.range_len, &why),
                  nullptr);
        EXPECT_EQ(why, VX_PARAM_ERROR);
    }
    vx_result why = VX_DONE;
    EXPECT_EQ(vx_delta_ranges_new(nullptr, in, out, 0, 0, &why), nullptr);
    EXPECT_EQ(why, VX_PARAM_ERROR);
    vx_sumset_ptr bogus = vx_test_bare_sumset(-1, 8);
    why = VX_DONE;
    EXPECT_EQ(vx_delta_ranges_new(bogus.get(), in, out, 0, 0, &why), nullptr);
    EXPECT_EQ(why, VX_PARAM_ERROR);
    // One byte a range: more ranges than a 32-bit count of tasks is no
    // concern here, but the tasks still run.
    vx_sumset_ptr sig = vx_test_sumset("some bytes", 4, 8);
    vx_ranges_t *r = vx_delta_ranges_new(sig.get(), in, out, 1, 0, &why);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(vx_ranges_tasks(r), 10);
    EXPECT_EQ(vx_test_run_tasks(r, 3), VX_DONE);
    fclose(in);
    fclose(out);
}

// vx_ranges_done counts the input of the ranges written, in order: a range
// done ahead of an unwritten one counts only once that one is written.
TEST(RangeProgressTest, DoneCountsTheRangesWritten) {
    TempDir dir;
    write_file(dir.file("in"), "0123456789");
    vx_sumset_ptr sig = vx_test_sumset("0123456789", 4, 8);
    for (int checked : {0, 1}) {
        SCOPED_TRACE(checked);
        FILE *in = fopen(dir.file("in").c_str(), "rb");
        FILE *out = tmpfile();
        vx_result why;
        vx_ranges_t *r = vx_delta_ranges_new(sig.get(), in, out, 3, checked, &why);
        ASSERT_NE(r, nullptr);
        const int ranges = 4, first = vx_ranges_tasks(r) - ranges;
        for (int k = 0; k < first; k++)
            vx_ranges_run(r, k);
        EXPECT_EQ(vx_ranges_done(r), 0);
        vx_ranges_run(r, first + 2);
        vx_ranges_run(r, first + 1);
        EXPECT_EQ(vx_ranges_done(r), 0);
        vx_ranges_run(r, first);
        EXPECT_EQ(vx_ranges_done(r), 9);
        vx_ranges_run(r, first + 3);
        EXPECT_EQ(vx_ranges_done(r), 10);
        EXPECT_EQ(vx_ranges_end(r, nullptr), VX_DONE);
        fclose(in);
        fclose(out);
    }
}

// Tasks taken in any order, by any number of threads, never wait for a
// range that no thread runs, and join to the same bytes.
TEST(RangeOrderTest, TasksOutOfOrder) {
    TempDir dir;
    const std::string basis = vx_test_bytes(60000, 5);
    const std::string newfile = edited(basis);
    write_file(dir.file("new"), newfile);
    vx_sumset_ptr sig = vx_test_sumset(basis, 64, 8);
    const std::string in_order = delta_by_ranges(dir, sig.get(), dir.file("new"), 1000, 1, 1);
    for (int threads : {1, 3}) {
        FILE *in = fopen(dir.file("new").c_str(), "rb");
        FILE *out = fopen(dir.file("delta.order").c_str(), "wb");
        vx_result why;
        vx_ranges_t *r = vx_delta_ranges_new(sig.get(), in, out, 1000, 1, &why);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(vx_test_run_tasks(r, threads, nullptr, /*last_first=*/true), VX_DONE);
        fclose(in);
        fclose(out);
        EXPECT_EQ(vx_test_read_file(dir.file("delta.order")), in_order) << threads;
    }
}

// The checked run's hash is fed in pieces by reader tasks side by side: on
// any number of threads taking the tasks in either order, the record is
// the one-job delta's, a file shorter than the ring or than a piece, empty,
// or cut at a piece end alike, and a run that finds the ring full (the
// readers before the hash task) ends too.  A copy of the basis, whose
// delta by ranges is the one-job delta byte for byte.
TEST(RangeHashTest, CheckedRecordOnAnyThreadsAndOrder) {
    const size_t piece = VX_RANGE_HASH_PIECE;
    const size_t ring = VX_RANGE_HASH_SLOTS * piece;
    const struct {
        const char *name;
        size_t len;
    } sizes[] = {
        {"empty", 0},
        {"shorter than a piece", 1000},
        {"exactly one piece", piece},
        {"exactly three pieces", 3 * piece},
        {"a byte past the ring", ring + 1},
        {"exactly the ring and three pieces", ring + 3 * piece},
    };
    TempDir dir;
    for (const auto &size : sizes) {
        SCOPED_TRACE(size.name);
        const std::string basis = vx_test_bytes(size.len, 11);
        write_file(dir.file("new"), basis);
        vx_sumset_ptr sig = vx_test_sumset(basis, 1024, 8);
        FILE *in = fopen(dir.file("new").c_str(), "rb");
        FILE *out = fopen(dir.file("delta.one").c_str(), "wb");
        ASSERT_EQ(vx_delta_file_checked(sig.get(), in, out, nullptr), VX_DONE);
        fclose(in);
        fclose(out);
        const std::string one = vx_test_read_file(dir.file("delta.one"));
        for (int threads : kThreads) {
            for (bool last_first : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + (last_first ? " threads, last first"
                                                                   : " threads, in order"));
                in = fopen(dir.file("new").c_str(), "rb");
                out = fopen(dir.file("delta.ranges").c_str(), "wb");
                vx_result why;
                vx_ranges_t *r =
                    vx_delta_ranges_new(sig.get(), in, out, 3 * piece / 2 + 1, 1, &why);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(vx_test_run_tasks(r, threads, nullptr, last_first), VX_DONE);
                fclose(in);
                fclose(out);
                EXPECT_EQ(vx_bytes_hex(vx_test_read_file(dir.file("delta.ranges"))),
                          vx_bytes_hex(one));
            }
        }
    }
}

// A file cut short after the run began fails it with VX_IO_ERROR, and the
// run still ends, whichever task meets the end first: a reader (whose piece
// the hash then reports), the hash task itself, or a range.
TEST(RangeHashTest, InputCutShortFailsEveryOrder) {
    const size_t piece = VX_RANGE_HASH_PIECE;
    const size_t len = (VX_RANGE_HASH_SLOTS + 3) * piece;
    const std::string basis = vx_test_bytes(len, 12);
    vx_sumset_ptr sig = vx_test_sumset(basis, 1024, 8);
    TempDir dir;
    for (size_t cut : {size_t{0}, piece / 2, 4 * piece, len - 1}) {
        for (int threads : kThreads) {
            for (bool last_first : {false, true}) {
                SCOPED_TRACE("cut at " + std::to_string(cut) + ", " + std::to_string(threads) +
                             (last_first ? " threads, last first" : " threads, in order"));
                write_file(dir.file("new"), basis);
                FILE *in = fopen(dir.file("new").c_str(), "rb");
                FILE *out = tmpfile();
                vx_result why;
                vx_ranges_t *r = vx_delta_ranges_new(sig.get(), in, out, 0, 1, &why);
                ASSERT_NE(r, nullptr);
                ASSERT_EQ(truncate(dir.file("new").c_str(), static_cast<off_t>(cut)), 0);
                EXPECT_EQ(vx_test_run_tasks(r, threads, nullptr, last_first), VX_IO_ERROR);
                fclose(in);
                fclose(out);
            }
        }
    }
}

// Ending before every task ran, or running one that does not exist, fails
// the run instead of writing a delta that lacks ranges.
TEST(RangeRefusalTest, TasksMissingOrUnknown) {
    TempDir dir;
    write_file(dir.file("in"), vx_test_bytes(10000, 5));
    vx_sumset_ptr sig = vx_test_sumset(vx_test_bytes(10000, 5), 64, 8);
    for (int checked = 0; checked < 2; checked++) {
        FILE *in = fopen(dir.file("in").c_str(), "rb");
        FILE *out = tmpfile();
        vx_result why;
        vx_ranges_t *r = vx_delta_ranges_new(sig.get(), in, out, 1000, checked, &why);
        ASSERT_NE(r, nullptr);
        // A checked run adds the hash (task 0, skipped below) and its readers.
        if (checked)
            ASSERT_GT(vx_ranges_tasks(r), 10);
        else
            ASSERT_EQ(vx_ranges_tasks(r), 10);
        for (int k = 1; k < vx_ranges_tasks(r); k++)
            vx_ranges_run(r, k);
        EXPECT_EQ(vx_ranges_end(r, nullptr), VX_PARAM_ERROR);

        r = vx_delta_ranges_new(sig.get(), in, out, 1000, checked, &why);
        ASSERT_NE(r, nullptr);
        vx_ranges_run(r, vx_ranges_tasks(r));
        vx_ranges_run(r, -1);
        EXPECT_EQ(vx_test_run_tasks(r, 2), VX_PARAM_ERROR);
        fclose(in);
        fclose(out);
    }
}

// A delta's ranges keep their commands without the LITERAL data, which the
// join reads back from the new file.  These run a delta's tasks by hand so
// that the file can be cut or changed between the range jobs' reads and
// the join's: every range but the first runs its job first (last to
// second) and waits in memory, then `between` runs, then the hash's tasks
// (checked, unless hash_first ran them before everything), then range 0,
// whose task joins them all.
vx_result run_around(vx_ranges_t *r, vx_long_t ranges, bool hash_first,
                     const std::function<void()> &between) {
    const int tasks = vx_ranges_tasks(r);
    const int hash_tasks = tasks - static_cast<int>(ranges);
    if (hash_first)
        for (int t = 0; t < hash_tasks; t++)
            vx_ranges_run(r, t);
    for (int t = tasks - 1; t > hash_tasks; t--)
        vx_ranges_run(r, t);
    between();
    if (!hash_first)
        for (int t = 0; t < hash_tasks; t++)
            vx_ranges_run(r, t);
    vx_ranges_run(r, hash_tasks);
    return vx_ranges_end(r, nullptr);
}

// Overwrites len bytes of the file at `at` with bytes of its own (the
// file's length stays).
void overwrite(const std::string &path, size_t at, size_t len) {
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string bytes = vx_test_bytes(len, 77);
    ASSERT_EQ(fseek(f, static_cast<long>(at), SEEK_SET), 0);
    ASSERT_EQ(fwrite(bytes.data(), 1, len, f), len);
    ASSERT_EQ(fclose(f), 0);
}

class RangeRereadTest : public LogCapture {};

// A file cut short after its ranges read it, before the join reads their
// LITERAL data back: the run fails with VX_IO_ERROR and says so, checked
// or not, and whether the hash read the file before the cut or meets it.
TEST_F(RangeRereadTest, InputCutBeforeTheJoinFails) {
    const vx_long_t range_len = 10000;
    const std::string basis = vx_test_bytes(20000, 31);
    const std::string newfile = vx_test_bytes(5 * static_cast<size_t>(range_len), 32);
    vx_sumset_ptr sig = vx_test_sumset(basis, 256, 8);
    TempDir dir;
    for (int checked = 0; checked < 2; checked++)
        for (bool hash_first : {false, true})
            for (vx_long_t cut : {range_len + 1, 3 * range_len + 500}) {
                SCOPED_TRACE(std::string(checked ? "checked" : "unchecked") +
                             (hash_first ? ", hashed before the cut" : "") + ", cut at " +
                             std::to_string(cut));
                write_file(dir.file("new"), newfile);
                Clear();
                FILE *in = fopen(dir.file("new").c_str(), "rb");
                FILE *out = tmpfile();
                vx_result why;
                vx_ranges_t *r =
                    vx_delta_ranges_new(sig.get(), in, out, range_len, checked, &why);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(run_around(r, 5, hash_first,
                                     [&] {
                                         ASSERT_EQ(truncate(dir.file("new").c_str(),
                                                            static_cast<off_t>(cut)),
                                                   0);
                                     }),
                          VX_IO_ERROR);
                fclose(in);
                fclose(out);
                bool said = false;
                for (const std::string &line : Texts())
                    said = said || line.find("shorter than when the run began") != std::string::npos;
                EXPECT_TRUE(said);
            }
}

// A file changed in place (not shortened) after its ranges read it: the
// run succeeds, and its delta describes each COPY as the range job read
// the file and each LITERAL's data as the join read it back.  Unchecked,
// the patch makes that mixture; checked, the record holds the file as the
// hash read it, and the patch's check fails where the two reads disagree.
// The new file is the basis with a stretch of bytes of its own in range 1
// (LITERALs) and range 2 left as the basis (a COPY); one of them changes.
TEST_F(RangeRereadTest, InputChangedBeforeTheJoin) {
    const size_t range_len = 8192;
    const std::string basis = vx_test_bytes(4 * range_len, 41);
    std::string newfile = basis;
    const std::string own = vx_test_bytes(range_len / 2, 42);
    newfile.replace(range_len + range_len / 4, own.size(), own);
    const size_t in_literal = range_len + range_len / 2;  // inside the stretch
    const size_t in_copy = 2 * range_len + range_len / 2;
    vx_sumset_ptr sig = vx_test_sumset(basis, 64, 8);
    struct Case {
        const char *what;
        size_t at;
        int checked;
        bool hash_first;
        bool makes_changed;  // the patch makes the changed file, else the file as it was
        vx_result check;     // the checking patch's result
    };
    const Case cases[] = {
        {"literal changed, unchecked", in_literal, 0, false, true, VX_DONE},
        {"copy changed, unchecked", in_copy, 0, false, false, VX_DONE},
        {"literal changed, hashed before", in_literal, 1, true, true, VX_CORRUPT},
        {"copy changed, hashed before", in_copy, 1, true, false, VX_DONE},
        {"literal changed, hashed after", in_literal, 1, false, true, VX_DONE},
        {"copy changed, hashed after", in_copy, 1, false, false, VX_CORRUPT},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("new"), newfile);
        FILE *in = fopen(dir.file("new").c_str(), "rb");
        FILE *out = fopen(dir.file("delta").c_str(), "wb");
        vx_result why;
        vx_ranges_t *r = vx_delta_ranges_new(sig.get(), in, out, static_cast<vx_long_t>(range_len),
                                             c.checked, &why);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(run_around(r, 4, c.hash_first, [&] { overwrite(dir.file("new"), c.at, 16); }),
                  VX_DONE);
        fclose(in);
        fclose(out);
        const std::string changed = vx_test_read_file(dir.file("new"));
        ASSERT_NE(changed, newfile);
        vx_mem_basis mem;
        mem.data = basis;
        vx_job_t *patch = vx_patch_begin_checked(vx_mem_copy_cb, &mem);
        vx_run_result back = vx_test_run(patch, vx_test_read_file(dir.file("delta")), 4096, 4096);
        vx_job_free(patch);
        EXPECT_EQ(back.result, c.check);
        EXPECT_TRUE(back.out == (c.makes_changed ? changed : newfile));
    }
}

// The join writes the output's descriptor itself: the delta follows what
// the caller's stream already held (written but not yet flushed, or in
// append mode) and a seekable stream stands at its end afterwards; a pipe,
// which has no offset, and a memory stream, which has no descriptor, take
// the same bytes.
TEST(RangeOutputTest, StreamsOfEveryKind) {
    TempDir dir;
    const std::string basis = vx_test_bytes(30000, 51);
    std::string newfile = edited(basis) + vx_test_bytes(300000, 52);
    write_file(dir.file("new"), newfile);
    vx_sumset_ptr sig = vx_test_sumset(basis, 256, 8);
    const std::string plain = delta_by_ranges(dir, sig.get(), dir.file("new"), 7000, 1, 3);
    const std::string prefix = "bytes of the caller's own";
    for (const char *kind : {"after the caller's bytes", "append mode", "pipe", "memory"}) {
        SCOPED_TRACE(kind);
        const bool pipe_out = strcmp(kind, "pipe") == 0;
        const bool mem_out = strcmp(kind, "memory") == 0;
        FILE *out;
        int fds[2] = {-1, -1};
        std::string piped;
        std::thread reader;
        char *mem = nullptr;
        size_t mem_len = 0;
        if (mem_out) {
            out = open_memstream(&mem, &mem_len);
        } else if (pipe_out) {
            ASSERT_EQ(pipe(fds), 0);
            out = fdopen(fds[1], "wb");
            reader = std::thread([&] {
                char buf[4096];
                ssize_t got;
                while ((got = read(fds[0], buf, sizeof buf)) > 0)
                    piped.append(buf, static_cast<size_t>(got));
            });
        } else {
            write_file(dir.file("out"), strcmp(kind, "append mode") == 0 ? prefix : "");
            out = fopen(dir.file("out").c_str(), "ab");
            if (strcmp(kind, "append mode") != 0) {
                fclose(out);
                out = fopen(dir.file("out").c_str(), "wb");
                fputs(prefix.c_str(), out);  // still in stdio's buffer
            }
        }
        ASSERT_NE(out, nullptr);
        // A caller that has placed its stream itself.
        if (!pipe_out && !mem_out) {
            EXPECT_EQ(fseeko(out, 0, SEEK_END), 0);
        }
        FILE *in = fopen(dir.file("new").c_str(), "rb");
        vx_result why;
        vx_ranges_t *r = vx_delta_ranges_new(sig.get(), in, out, 7000, 1, &why);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(vx_test_run_tasks(r, 3), VX_DONE);
        fclose(in);
        if (mem_out) {
            fclose(out);
            EXPECT_TRUE(std::string(mem, mem_len) == plain);
            free(mem);
            continue;
        }
        if (pipe_out) {
            fclose(out);
            reader.join();
            close(fds[0]);
            EXPECT_TRUE(piped == plain);
            continue;
        }
        EXPECT_EQ(ftello(out), static_cast<off_t>(prefix.size() + plain.size()));
        fclose(out);
        EXPECT_TRUE(vx_test_read_file(dir.file("out")) == prefix + plain);
    }
}

// Output buffers of a few bytes: the range job writes a command's head and
// its data over several steps, and the data is taken out of heads cut
// anywhere.  The delta is the same on every thread count, the one-job
// delta when the file is one range, and patches back.
TEST(RangeOutputTest, TinyOutputBuffers) {
    TempDir dir;
    const std::string basis = vx_test_bytes(6000, 61);
    const std::string newfile = edited(basis) + vx_test_bytes(2000, 62);
    write_file(dir.file("new"), newfile);
    vx_sumset_ptr sig = vx_test_sumset(basis, 64, 8);
    const int saved = vx_outbuflen;
    for (int outbuf : {1, 2, 3, 17, 100}) {
        SCOPED_TRACE(std::to_string(outbuf) + " bytes of output a step");
        vx_outbuflen = outbuf;
        for (vx_long_t range_len : {static_cast<vx_long_t>(newfile.size()), vx_long_t{999}}) {
            const std::string first =
                delta_by_ranges(dir, sig.get(), dir.file("new"), range_len, 0, 1);
            EXPECT_EQ(delta_by_ranges(dir, sig.get(), dir.file("new"), range_len, 0, 3), first);
            if (range_len == static_cast<vx_long_t>(newfile.size())) {
                vx_run_result one = vx_test_delta(sig.get(), newfile, 4096, 4096);
                EXPECT_EQ(vx_bytes_hex(first), vx_bytes_hex(one.out));
            }
            expect_patches_to(basis, first, newfile, 4096, 4096);
        }
    }
    vx_outbuflen = saved;
}

}  // namespace
