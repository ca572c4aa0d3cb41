// The loadsig job and the signature set: round trips of generated
// signatures under every input split, every truncation point, and each
// refused header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deltatest.h"
#include "job.h"
#include "jobdriver.h"
#include "libvexa.h"
#include "logcapture.h"
#include "sumset.h"

namespace {

std::string header(uint32_t magic, uint32_t block_len, uint32_t strong_len) {
    return vx_test_be32(magic) + vx_test_be32(block_len) + vx_test_be32(strong_len);
}

struct Loaded {
    vx_result result;
    vx_signature_t *sig;  // the caller's even after a failure
    vx_stats_t stats;
};

// Loads `bytes` fed in_chunk bytes at a time; `expect` > 0 is passed to
// vx_loadsig_expect first.
Loaded load(const std::string &bytes, size_t in_chunk, vx_long_t expect = 0) {
    Loaded l{VX_BLOCKED, nullptr, {}};
    vx_job_t *job = vx_loadsig_begin(&l.sig);
    EXPECT_NE(l.sig, nullptr);
    if (expect != 0)
        vx_loadsig_expect(job, expect);
    vx_run_result rr = vx_test_run(job, bytes, in_chunk, 64);
    EXPECT_EQ(rr.out, "") << "loadsig produces no output";
    l.result = rr.result;
    l.stats = *vx_job_statistics(job);
    vx_job_free(job);
    return l;
}

// The set must hold exactly the blocks of `basis`, in order.
void expect_records(const vx_signature_t *sig, const std::string &basis, size_t block_len,
                    size_t strong_len) {
    size_t blocks = (basis.size() + block_len - 1) / block_len;
    ASSERT_EQ(sig->count, static_cast<int>(blocks));
    EXPECT_EQ(sig->block_len, static_cast<int>(block_len));
    EXPECT_EQ(sig->strong_sum_len, static_cast<int>(strong_len));
    EXPECT_EQ(sig->flength, 0);
    EXPECT_EQ(sig->remainder, 0);
    EXPECT_EQ(sig->tag_table, nullptr);
    EXPECT_EQ(sig->targets, nullptr);
    for (size_t k = 0; k < blocks; k++) {
        std::string block = basis.substr(k * block_len, block_len);
        vx_strong_sum_t d;
        vx_calc_strong_sum(block.data(), block.size(), &d);
        EXPECT_EQ(sig->weak_sums[k],
                  vx_calc_weak_sum(block.data(), static_cast<int>(block.size())));
        EXPECT_TRUE(vx_sumset_strong_equal(sig, static_cast<int>(k), d)) << "record " << k;
    }
}

struct RoundTrip {
    size_t basis_len, block_len, strong_len;
};

TEST(LoadSig, GivesBackTheRecordsUnderEverySplit) {
    const RoundTrip cases[] = {{0, 2048, 8},  {5000, 2048, 8}, {3 * 64, 64, 16},
                               {300, 128, 1}, {17, 1, 4},      {1000, 100, 8}};
    for (const RoundTrip &c : cases) {
        std::string basis = vx_test_bytes(c.basis_len, 7);
        std::string sig_bytes = vx_test_signature(basis, c.block_len, c.strong_len);
        for (size_t chunk : {1, 2, 3, 7, 16000}) {
            SCOPED_TRACE("basis " + std::to_string(c.basis_len) + ", B " +
                         std::to_string(c.block_len) + ", S " + std::to_string(c.strong_len) +
                         ", chunk " + std::to_string(chunk));
            Loaded l = load(sig_bytes, chunk);
            EXPECT_EQ(l.result, VX_DONE);
            expect_records(l.sig, basis, c.block_len, c.strong_len);
            EXPECT_STREQ(l.stats.op, "loadsig");
            EXPECT_EQ(l.stats.sig_blocks, l.sig->count);
            EXPECT_EQ(l.stats.block_len, c.block_len);
            vx_free_sumset(l.sig);
        }
    }
}

TEST(LoadSig, HeaderAloneIsAnEmptySet) {
    Loaded l = load(header(0x76780136, 2048, 8), 16000);
    EXPECT_EQ(l.result, VX_DONE);
    EXPECT_EQ(l.sig->count, 0);
    EXPECT_EQ(l.sig->weak_sums, nullptr);
    EXPECT_EQ(l.sig->strong_sums, nullptr);
    EXPECT_EQ(l.stats.sig_blocks, 0);
    vx_free_sumset(l.sig);
}

TEST(LoadSig, StrongLengthZeroMakesFourByteRecords) {
    Loaded l = load(header(0x76780136, 512, 0) + vx_test_be32(0x01020304) + vx_test_be32(0xfffffffe), 1);
    ASSERT_EQ(l.result, VX_DONE);
    ASSERT_EQ(l.sig->count, 2);
    EXPECT_EQ(l.sig->weak_sums[0], 0x01020304u);
    EXPECT_EQ(l.sig->weak_sums[1], 0xfffffffeu);
    EXPECT_EQ(l.sig->strong_sums, nullptr);
    vx_free_sumset(l.sig);
}

using LoadSigLog = LogCapture;

// Cut a valid signature at every byte: a cut on a record boundary after
// the header is a shorter valid signature, any other ends the load with
// VX_INPUT_ENDED, and none may wait for input that will not come.
TEST_F(LoadSigLog, EveryTruncationPoint) {
    struct Trunc {
        size_t strong_len;
    };
    for (Trunc t : {Trunc{8}, Trunc{0}, Trunc{16}}) {
        std::string full;
        if (t.strong_len == 0)
            full = header(0x76780136, 64, 0) + vx_test_be32(1) + vx_test_be32(2) + vx_test_be32(3);
        else
            full = vx_test_signature(vx_test_bytes(3 * 64 - 5, 3), 64, t.strong_len);
        const size_t record = 4 + t.strong_len;
        for (size_t cut = 0; cut <= full.size(); cut++) {
            bool boundary = cut >= 12 && (cut - 12) % record == 0;
            for (size_t chunk : {1, 5, 16000}) {
                SCOPED_TRACE("S " + std::to_string(t.strong_len) + ", cut at " +
                             std::to_string(cut) + ", chunk " + std::to_string(chunk));
                Clear();
                Loaded l = load(full.substr(0, cut), chunk);
                if (boundary) {
                    EXPECT_EQ(l.result, VX_DONE);
                    EXPECT_EQ(l.sig->count, static_cast<int>((cut - 12) / record));
                    EXPECT_TRUE(Texts().empty());
                } else {
                    EXPECT_EQ(l.result, VX_INPUT_ENDED);
                    EXPECT_EQ(Texts(), std::vector<std::string>{
                                           "libvexa: ERROR: (vx_job_complete) loadsig job "
                                           "failed: unexpected end of input\n"});
                }
                vx_free_sumset(l.sig);
            }
        }
    }
}


struct BadHeader {
    const char *name;
    std::string bytes;
    vx_result result;
    const char *line;  // the error line, or null for an accepted header
};

TEST_F(LoadSigLog, HeaderChecks) {
    const BadHeader cases[] = {
        {"delta magic", header(0x76780236, 2048, 8), VX_BAD_MAGIC,
         "libvexa: ERROR: (vx_loadsig_s_magic) wrong magic number 0x76780236 for signature\n"},
        {"byte-swapped magic", header(0x36017876, 2048, 8), VX_BAD_MAGIC,
         "libvexa: ERROR: (vx_loadsig_s_magic) wrong magic number 0x36017876 for signature\n"},
        {"small magic is padded to ten", header(0x12, 2048, 8), VX_BAD_MAGIC,
         "libvexa: ERROR: (vx_loadsig_s_magic) wrong magic number       0x12 for signature\n"},
        {"block length 0", header(0x76780136, 0, 8), VX_CORRUPT,
         "libvexa: ERROR: (vx_loadsig_s_blocklen) block length of 0 is bogus\n"},
        {"block length 0x80000000", header(0x76780136, 0x80000000u, 8), VX_CORRUPT,
         "libvexa: ERROR: (vx_loadsig_s_blocklen) block length of -2147483648 is bogus\n"},
        {"block length 1", header(0x76780136, 1, 8), VX_DONE, nullptr},
        {"block length 0x7fffffff", header(0x76780136, 0x7fffffffu, 8), VX_DONE, nullptr},
        {"strong length 0", header(0x76780136, 2048, 0), VX_DONE, nullptr},
        {"strong length 16", header(0x76780136, 2048, 16), VX_DONE, nullptr},
        {"strong length 17", header(0x76780136, 2048, 17), VX_CORRUPT,
         "libvexa: ERROR: (vx_loadsig_s_stronglen) strong sum length 17 is implausible\n"},
        {"strong length 0xffffffff", header(0x76780136, 2048, 0xffffffffu), VX_CORRUPT,
         "libvexa: ERROR: (vx_loadsig_s_stronglen) strong sum length -1 is implausible\n"},
        {"strong length 0x80000000", header(0x76780136, 2048, 0x80000000u), VX_CORRUPT,
         "libvexa: ERROR: (vx_loadsig_s_stronglen) strong sum length -2147483648 is implausible\n"},
    };
    for (const BadHeader &c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        Loaded l = load(c.bytes, 3);
        EXPECT_EQ(l.result, c.result);
        std::vector<std::string> want;
        if (c.line) {
            want.push_back(c.line);
            want.push_back(std::string("libvexa: ERROR: (vx_job_complete) loadsig job failed: ") +
                           vx_strerror(c.result) + "\n");
        }
        EXPECT_EQ(Texts(), want);
        EXPECT_EQ(l.sig->count, 0);
        vx_free_sumset(l.sig);  // a failed load still leaves a freeable set
    }
}

TEST_F(LoadSigLog, DebugTraceAndDump) {
    vx_trace_set_level(VX_LOG_DEBUG);
    Loaded l = load(vx_test_signature("abc", 2048, 8), 16000);
    ASSERT_EQ(l.result, VX_DONE);
    std::vector<std::string> got;
    for (const std::string &t : Texts())
        if (t.find("(vx_loadsig_") != std::string::npos)
            got.push_back(t);
    std::vector<std::string> want = {
        "libvexa: (vx_loadsig_s_magic) got signature magic 0x76780136\n",
        "libvexa: (vx_loadsig_s_stronglen) allocated sigset_t (strong_sum_len=8, block_len=2048)\n",
        "libvexa: (vx_loadsig_add_sum) read in checksum: weak=0x3040183, strong=a448017aaf21d852\n",
    };
    EXPECT_EQ(got, want);

    Clear();
    vx_trace_set_level(VX_LOG_INFO);
    vx_sumset_dump(l.sig);
    want = {
        "libvexa: (vx_sumset_dump) sumset info: block_len=2048, file length=0, number of "
        "chunks=1, remainder=0\n",
        "libvexa: (vx_sumset_dump) sum      0: weak=03040183, strong=a448017aaf21d852\n",
    };
    EXPECT_EQ(Texts(), want);
    vx_free_sumset(l.sig);
}

TEST(LoadSig, ManyRecordsKeepTheirOrder) {
    // Enough records to grow the arrays many times over; the larger sets
    // grow past 2 MiB, where the arrays move into huge pages.
    struct Case {
        int n, strong_len;
    };
    for (const Case c : {Case{100000, 4}, Case{600000, 4}, Case{300000, 8}}) {
        SCOPED_TRACE(testing::Message() << c.n << " records, S " << c.strong_len);
        std::string bytes = header(0x76780136, 4096, c.strong_len);
        for (int k = 0; k < c.n; k++)
            bytes += vx_test_be32(static_cast<uint32_t>(k) * 2654435761u) +
                     std::string(static_cast<size_t>(c.strong_len - 4), 's') +
                     vx_test_be32(static_cast<uint32_t>(k));
        Loaded l = load(bytes, 16000);
        ASSERT_EQ(l.result, VX_DONE);
        ASSERT_EQ(l.sig->count, c.n);
        EXPECT_GE(l.sig->records_alloc, c.n);
        bool all_ok = true;
        for (int k = 0; k < c.n && all_ok; k++) {
            const std::string strong(reinterpret_cast<const char *>(vx_sumset_strong(l.sig, k)),
                                     static_cast<size_t>(c.strong_len));
            all_ok = l.sig->weak_sums[k] == static_cast<uint32_t>(k) * 2654435761u &&
                     strong == std::string(static_cast<size_t>(c.strong_len - 4), 's') +
                                   vx_test_be32(static_cast<uint32_t>(k));
            EXPECT_TRUE(all_ok) << "record " << k;
        }
        vx_free_sumset(l.sig);
    }
}

// The length a loadsig job is told only sizes the record arrays: right, the
// arrays are made once at their size; wrong either way, or absurd, the
// same records load, and room is never made for more records than the
// length said there would be, nor for fewer than those read.
TEST(LoadSig, ExpectedLengthOnlySizesTheArrays) {
    const size_t block_len = 64, strong_len = 8, record = 4 + strong_len;
    const std::string basis = vx_test_bytes(3000 * block_len + 5, 9);
    const std::string bytes = vx_test_signature(basis, block_len, strong_len);
    const vx_long_t exact = static_cast<vx_long_t>(bytes.size());
    const int count = 3001;
    struct Case {
        const char *what;
        vx_long_t expect;
        int most_alloc;  // records_alloc at most; 0: as growth alone makes it
    };
    const Case cases[] = {
        {"the length", exact, count},
        {"nothing told", 0, 0},
        {"negative", -100, 0},
        {"less than the header", 5, 0},
        {"the header and half a record", 12 + 6, 0},
        {"half the records", 12 + (count / 2) * static_cast<vx_long_t>(record), 0},
        {"three times the length", 3 * exact, static_cast<int>((3 * exact - 12) / record)},
        {"more records than an int counts", vx_long_t(1) << 62, 0},
    };
    for (const Case &c : cases) {
        for (size_t chunk : {size_t(7), size_t(16000), bytes.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            Loaded l = load(bytes, chunk, c.expect);
            ASSERT_EQ(l.result, VX_DONE);
            expect_records(l.sig, basis, block_len, strong_len);
            EXPECT_GE(l.sig->records_alloc, count);
            if (c.most_alloc > 0)
                EXPECT_LE(l.sig->records_alloc, c.most_alloc);
            else
                EXPECT_LE(l.sig->records_alloc, 2 * count) << "only grown, by doubling";
            vx_free_sumset(l.sig);
        }
    }
}

// vx_sumset_save into a buffer of `size` bytes (null for none) with a
// guard past it: what it returned and the bytes it wrote.  The call is made
// twice, over buffers filled with 0xa5 and with 0x5a, so that a byte
// written with the fill's own value still shows.  A call that writes
// anything but the whole file, or writes past `size`, fails the test.
struct Saved {
    size_t need;
    std::string bytes;  // "" when the call wrote nothing
};

Saved save(const vx_signature_t *sig, size_t size, bool null_buf = false) {
    const size_t guard = 16;
    Saved s{0, ""};
    size_t written = 0;
    for (char fill : {'\xa5', '\x5a'}) {
        std::string buf(size + guard, fill);
        s.need = vx_sumset_save(sig, null_buf ? nullptr : &buf[0], size);
        size_t last = buf.find_last_not_of(fill);
        if (last != std::string::npos && last + 1 > written) {
            written = last + 1;
            s.bytes = buf.substr(0, written);
        }
    }
    EXPECT_LE(written, size) << "wrote past the size it was given";
    if (written != 0 && written != s.need)
        ADD_FAILURE() << written << " bytes written for a file of " << s.need;
    return s;
}

// A signature file whose records are given: weak sums, and strong sums
// made of one repeated byte each.
std::string sigfile(uint32_t block_len, uint32_t strong_len,
                    const std::vector<std::pair<uint32_t, char>> &records) {
    std::string s = header(0x76780136, block_len, strong_len);
    for (const auto &r : records)
        s += vx_test_be32(r.first) + std::string(strong_len, r.second);
    return s;
}

// Saving a loaded set gives back the file it was loaded from, whatever the
// index made of it; a buffer short by any amount gets the length and no
// byte, and one of exactly that length is enough.
TEST(SumsetSave, WritesBackTheLoadedFile) {
    const std::string repeats = std::string(5 * 64, 'a') + std::string(64, 'b') +
                                std::string(3 * 64, 'a');  // equal records, weak and strong
    struct Case {
        const char *what;
        std::string file;
    };
    const Case cases[] = {
        {"empty basis", vx_test_signature("", 2048, 8)},
        {"empty basis, S 0", header(0x76780136, 2048, 0)},
        {"one short block", vx_test_signature("abcde", 2048, 8)},
        {"B 2048, S 8, short last block", vx_test_signature(vx_test_bytes(5000, 1), 2048, 8)},
        {"B 64, S 16, whole blocks", vx_test_signature(vx_test_bytes(3 * 64, 2), 64, 16)},
        {"B 128, S 1", vx_test_signature(vx_test_bytes(300, 3), 128, 1)},
        {"B 1, S 4", vx_test_signature(vx_test_bytes(17, 4), 1, 4)},
        {"B 0x7fffffff", sigfile(0x7fffffff, 8, {{0xdeadbeef, 'x'}})},
        {"S 0: weak sums alone", header(0x76780136, 512, 0) + vx_test_be32(0xfffffffe) +
                                     vx_test_be32(0) + vx_test_be32(0xfffffffe)},
        {"repeated blocks: equal weak and strong sums", vx_test_signature(repeats, 64, 8)},
        // Equal weak sums whose strong sums the index sorts against file
        // order, and a weak sum of another tag between them.
        {"equal weak sums, strong sums out of order",
         sigfile(700, 3, {{0x00010002, 'z'}, {0x00010002, 'a'}, {0x12345678, 'q'},
                          {0x00010002, 'm'}, {0x00010002, 'a'}})},
        {"equal weak sums, S 0",
         sigfile(700, 0, {{7, 0}, {0x00070000, 0}, {7, 0}, {7, 0}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = c.file.size();
        Loaded l = load(c.file, 5);
        ASSERT_EQ(l.result, VX_DONE);
        for (bool indexed : {false, true}) {
            SCOPED_TRACE(indexed ? "indexed" : "not indexed");
            if (indexed) {
                ASSERT_EQ(vx_build_hash_table(l.sig), VX_DONE);
            }
            Saved sized = save(l.sig, 0, true);
            EXPECT_EQ(sized.need, n);
            sized = save(l.sig, 1 << 20, true);  // a null buffer of any size is sized only
            EXPECT_EQ(sized.need, n);
            EXPECT_EQ(sized.bytes, "");
            for (size_t size : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, n - 1}) {
                if (size >= n)
                    continue;
                SCOPED_TRACE("size " + std::to_string(size));
                Saved s = save(l.sig, size);
                EXPECT_EQ(s.need, n);
                EXPECT_EQ(s.bytes, "");
            }
            for (size_t size : {n, n + 1, n + 100}) {
                SCOPED_TRACE("size " + std::to_string(size));
                Saved s = save(l.sig, size);
                EXPECT_EQ(s.need, n);
                EXPECT_EQ(vx_bytes_hex(s.bytes), vx_bytes_hex(c.file));
            }
        }
        vx_free_sumset(l.sig);
    }
}

// A set is the caller's even when its load fails.  One that never got a
// whole header has no signature file: saving it gives 0 and writes
// nothing, rather than a header the loader would refuse.  One whose header
// came gives the file of the records it holds, which loads again.
using SumsetSaveLog = LogCapture;

TEST_F(SumsetSaveLog, FailedLoads) {
    const std::string file = vx_test_signature(vx_test_bytes(3 * 64 - 5, 6), 64, 8);
    struct Case {
        const char *what;
        std::string in;
        std::string saved;  // the file saving the set gives, "" for none
    };
    const Case cases[] = {
        {"empty input", "", ""},
        {"cut inside the magic", file.substr(0, 3), ""},
        {"cut after the block length", file.substr(0, 8), ""},
        {"cut inside the strong length", file.substr(0, 11), ""},
        {"wrong magic", header(0x76780236, 64, 8), ""},
        {"block length 0", header(0x76780136, 0, 8), ""},
        {"strong length 17", header(0x76780136, 64, 17), ""},
        {"cut inside the second record", file.substr(0, 12 + 12 + 5), file.substr(0, 12 + 12)},
        {"cut inside the first record", file.substr(0, 12 + 3), file.substr(0, 12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load(c.in, 4);
        ASSERT_NE(l.result, VX_DONE);
        Saved s = save(l.sig, 0, true);
        EXPECT_EQ(s.need, c.saved.size());
        s = save(l.sig, 64);
        EXPECT_EQ(s.need, c.saved.size());
        EXPECT_EQ(vx_bytes_hex(s.bytes), vx_bytes_hex(c.saved));
        if (!c.saved.empty()) {
            Loaded again = load(s.bytes, 64);
            EXPECT_EQ(again.result, VX_DONE);
            EXPECT_EQ(again.sig->count, l.sig->count);
            vx_free_sumset(again.sig);
        }
        vx_free_sumset(l.sig);
    }
    EXPECT_EQ(vx_sumset_save(nullptr, nullptr, 0), 0u);
    char buf[16];
    EXPECT_EQ(vx_sumset_save(nullptr, buf, sizeof buf), 0u);
}

TEST(FreeSumset, NeverIndexedEmptyAndNull) {
    Loaded l = load(header(0x76780136, 2048, 8), 16000);
    vx_free_sumset(l.sig);  // count 0, no index
    l = load(vx_test_signature("some basis bytes", 4, 8), 16000);
    ASSERT_GT(l.sig->count, 0);
    vx_free_sumset(l.sig);  // records, no index
    vx_free_sumset(nullptr);
}

}  // namespace
