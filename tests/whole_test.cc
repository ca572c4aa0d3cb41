// Whole-file driving: jobs run between real stdio streams with every
// buffer size down to 1, and each way a file can fail (full device,
// directory, pipe for the basis, basis too short).  The file buffers under
// the driver (read-ahead, write-behind, holes) are tested in buf_test.cc.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deltatest.h"
#include "filetest.h"
#include "jobdriver.h"
#include "libvexa.h"
#include "sumset.h"

namespace {

// The scratch files of FileTest, and the streams the driver's tests make.
class Whole : public FileTest {
  protected:
    // A stream reading `bytes` through a pipe: not seekable.
    static FILE *PipeWith(const std::string &bytes) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        return fdopen(fds[0], "rb");
    }

    // Signature of the file at `in` into `out` through vx_sig_file.
    static vx_result SigFile(const std::string &in, const std::string &out, int block_len,
                             int strong_len, vx_stats_t *stats) {
        FILE *fi = fopen(in.c_str(), "rb");
        FILE *fo = fopen(out.c_str(), "wb");
        vx_result r = vx_sig_file(fi, fo, block_len, strong_len, stats);
        fclose(fo);
        fclose(fi);
        return r;
    }
};

const vx_buf_sizes kSizes[] = {{1, 1}, {1, 16000}, {16000, 1}, {1000, 7}, {16000, 16000}};

TEST_F(Whole, SigFileUnderEveryBufferSize) {
    struct Case {
        size_t basis_len;
        int block_len;
    };
    const Case cases[] = {
        {0, 2048},      // empty: eof on the first read
        {3000, 2048},   // a multiple of the 1000-byte input buffer
        {16000, 2048},  // a multiple of the default input buffer
        {32000, 2048},  // and of its double
        {5000, 2048},   // short last block
        {9000, 4096},   // blocks larger than the 1000-byte input buffer
    };
    for (const Case &c : cases) {
        std::string basis = vx_test_bytes(c.basis_len, 11);
        std::string in = Write("basis", basis);
        std::string want = vx_test_signature(basis, static_cast<size_t>(c.block_len), 8);
        for (const vx_buf_sizes &s : kSizes) {
            SCOPED_TRACE("basis " + std::to_string(c.basis_len) + ", B " +
                         std::to_string(c.block_len) + ", in " + std::to_string(s.in) +
                         ", out " + std::to_string(s.out));
            vx_inbuflen = s.in;
            vx_outbuflen = s.out;
            vx_stats_t stats;
            memset(&stats, 0x5a, sizeof stats);
            EXPECT_EQ(SigFile(in, Path("sig"), c.block_len, 8, &stats), VX_DONE);
            EXPECT_EQ(Read(Path("sig")), want);
            EXPECT_STREQ(stats.op, "signature");
            EXPECT_EQ(stats.sig_blocks, static_cast<vx_long_t>((c.basis_len + c.block_len - 1) /
                                                               c.block_len));
            EXPECT_EQ(stats.block_len, static_cast<size_t>(c.block_len));
        }
    }
    EXPECT_TRUE(Texts().empty());
}

TEST_F(Whole, LoadSigFileHasNoOutputSide) {
    std::string basis = vx_test_bytes(10000, 3);
    std::string sig = Write("sig", vx_test_signature(basis, 1024, 4));
    for (const vx_buf_sizes &s : kSizes) {
        SCOPED_TRACE(std::to_string(s.in));
        vx_inbuflen = s.in;
        vx_outbuflen = 0;  // no output side: never used, so never refused
        FILE *f = fopen(sig.c_str(), "rb");
        vx_signature_t *set = nullptr;
        vx_stats_t stats;
        EXPECT_EQ(vx_loadsig_file(f, &set, &stats), VX_DONE);
        fclose(f);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->count, 10);
        EXPECT_EQ(set->block_len, 1024);
        EXPECT_EQ(set->strong_sum_len, 4);
        EXPECT_EQ(set->weak_sums[9], vx_calc_weak_sum(basis.data() + 9216, 784));
        EXPECT_STREQ(stats.op, "loadsig");
        EXPECT_EQ(stats.sig_blocks, 10);
        vx_free_sumset(set);
    }
}

// A regular file's length, from the stream's position on, sizes the set's
// arrays once; a pipe's is not known, and they grow.  Either way the same
// set loads.
TEST_F(Whole, LoadSigFileSizesTheSetByTheFile) {
    const std::string basis = vx_test_bytes(1000 * 512 + 3, 4);
    const std::string sig = vx_test_signature(basis, 512, 8);
    const std::string junk = "not a signature";
    const std::string path = Write("sig", junk + sig);
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file past some other bytes");
        FILE *f = pipe ? PipeWith(sig) : fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        if (!pipe) {
            ASSERT_EQ(fseek(f, static_cast<long>(junk.size()), SEEK_SET), 0);
        }
        vx_signature_t *set = nullptr;
        EXPECT_EQ(vx_loadsig_file(f, &set, nullptr), VX_DONE);
        fclose(f);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->count, 1001);
        EXPECT_EQ(set->weak_sums[1000], vx_calc_weak_sum(basis.data() + 1000 * 512, 3));
        if (pipe)
            EXPECT_EQ(set->records_alloc, 1024) << "grown by doubling from 64";
        else
            EXPECT_EQ(set->records_alloc, 1001) << "made once at the file's size";
        vx_free_sumset(set);
    }
}

TEST_F(Whole, FailedLoadStillGivesTheSetAndItsStatistics) {
    std::string sig = vx_test_signature(vx_test_bytes(5000, 1), 2048, 8);
    FILE *f = fopen(Write("sig", sig.substr(0, sig.size() - 3)).c_str(), "rb");
    vx_signature_t *set = nullptr;
    vx_stats_t stats;
    EXPECT_EQ(vx_loadsig_file(f, &set, &stats), VX_INPUT_ENDED);
    fclose(f);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(stats.sig_blocks, 2) << "counts up to the failure";
    vx_free_sumset(set);
}

// Signature, delta and patch through files come back byte for byte.
TEST_F(Whole, RoundTripThroughFiles) {
    struct Case {
        const char *name;
        std::string basis, next;
    };
    std::string base = vx_test_bytes(20000, 21);
    std::string edited = base.substr(0, 7000) + "inserted text" + base.substr(7000, 9000) +
                         vx_test_bytes(333, 4) + base.substr(16100);
    const Case cases[] = {
        {"edited", base, edited},
        {"empty new file", base, ""},
        {"empty basis", "", edited.substr(0, 5000)},
        {"identical", base, base},
        {"shorter than a block", "tiny", "tinier"},
    };
    for (const Case &c : cases) {
        std::string basis = Write("basis", c.basis);
        std::string next = Write("new", c.next);
        for (const vx_buf_sizes &s :
             {vx_buf_sizes{1, 1}, vx_buf_sizes{7, 13}, vx_buf_sizes{16000, 16000}}) {
            SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(s.in) + ", out " +
                         std::to_string(s.out));
            vx_inbuflen = s.in;
            vx_outbuflen = s.out;
            ASSERT_EQ(SigFile(basis, Path("sig"), 512, 8, nullptr), VX_DONE);

            FILE *fs = fopen(Path("sig").c_str(), "rb");
            vx_signature_t *set = nullptr;
            ASSERT_EQ(vx_loadsig_file(fs, &set, nullptr), VX_DONE);
            fclose(fs);
            ASSERT_EQ(vx_build_hash_table(set), VX_DONE);
            FILE *fn = fopen(next.c_str(), "rb");
            FILE *fd = fopen(Path("delta").c_str(), "wb");
            vx_stats_t stats;
            EXPECT_EQ(vx_delta_file(set, fn, fd, &stats), VX_DONE);
            EXPECT_STREQ(stats.op, "delta");
            fclose(fd);
            fclose(fn);
            vx_free_sumset(set);

            FILE *fb = fopen(basis.c_str(), "rb");
            fd = fopen(Path("delta").c_str(), "rb");
            FILE *fo = fopen(Path("out").c_str(), "wb");
            EXPECT_EQ(vx_patch_file(fb, fd, fo, &stats), VX_DONE);
            EXPECT_STREQ(stats.op, "patch");
            fclose(fo);
            fclose(fd);
            fclose(fb);
            EXPECT_EQ(Read(Path("out")), c.next);
        }
    }
}

TEST_F(Whole, DeltaFileRefusesASetNoJobCanUse) {
    vx_signature_t *set = static_cast<vx_signature_t *>(calloc(1, sizeof(vx_signature_t)));
    set->block_len = 2048;
    set->strong_sum_len = 17;
    std::string next = Write("new", "some new bytes");
    FILE *fn = fopen(next.c_str(), "rb");
    FILE *fd = fopen(Path("delta").c_str(), "wb");
    vx_stats_t stats;
    memset(&stats, 0x5a, sizeof stats);
    EXPECT_EQ(vx_delta_file(set, fn, fd, &stats), VX_PARAM_ERROR);
    fclose(fd);
    EXPECT_EQ(ftell(fn), 0) << "nothing was read";
    fclose(fn);
    EXPECT_EQ(Read(Path("delta")), "") << "nothing was written";
    EXPECT_EQ(stats.op, nullptr);
    EXPECT_EQ(stats.lit_cmds, 0);
    vx_free_sumset(set);
}

// Hand-made delta: magic, a 3-byte immediate literal "xyz", COPY (1-byte
// offset 2, 1-byte length 3), END.
const char kDelta[] = "\x76\x78\x02\x36" "\x03xyz" "\x45\x02\x03" "\x00";
const std::string kDeltaBytes(kDelta, sizeof kDelta - 1);

TEST_F(Whole, PatchFileUnderEveryBufferSize) {
    std::string basis = Write("basis", "0123456789");
    std::string delta = Write("delta", kDeltaBytes);
    for (const vx_buf_sizes &s : kSizes) {
        SCOPED_TRACE(std::to_string(s.in) + ", " + std::to_string(s.out));
        vx_inbuflen = s.in;
        vx_outbuflen = s.out;
        FILE *fb = fopen(basis.c_str(), "rb");
        FILE *fd = fopen(delta.c_str(), "rb");
        FILE *fo = fopen(Path("out").c_str(), "wb");
        vx_stats_t stats;
        EXPECT_EQ(vx_patch_file(fb, fd, fo, &stats), VX_DONE);
        fclose(fo);
        fclose(fd);
        fclose(fb);
        EXPECT_EQ(Read(Path("out")), "xyz234");
        EXPECT_EQ(stats.lit_bytes, 3);
        EXPECT_EQ(stats.copy_bytes, 3);
    }
}

struct BasisFault {
    const char *name;
    bool pipe;           // basis read through a pipe
    std::string basis;
    std::string delta;
    vx_result result;
    const char *line;    // expected in the log
    size_t written;      // bytes of the output drained before the failing step
};

// LITERAL_N4 of `lit`, then COPY_N4_N4 (pos, len), END.
std::string LiteralThenCopy(const std::string &lit, uint32_t pos, uint32_t len) {
    return vx_test_be32(0x76780236) + "\x43" + vx_test_be32(static_cast<uint32_t>(lit.size())) +
           lit + "\x4f" + vx_test_be32(pos) + vx_test_be32(len) + std::string(1, '\0');
}

// What earlier steps drained stays written, also when it was still held
// for a larger write when the job failed; what the failing step placed in
// the buffer is not written.
TEST_F(Whole, PatchFileBasisFaults) {
    const std::string lit = vx_test_bytes(600000, 8);
    const char *eof = "libvexa: ERROR: (vx_file_copy_cb) unexpected eof on fd%d\n";
    const BasisFault cases[] = {
        {"basis on a pipe", true, "0123456789", kDeltaBytes, VX_IO_ERROR,
         "libvexa: ERROR: (vx_file_copy_cb) seek failed: Illegal seek\n", 0},
        {"basis ends inside the COPY", false, "0123", kDeltaBytes, VX_INPUT_ENDED, eof, 0},
        {"basis ends before the COPY", false, "01", kDeltaBytes, VX_INPUT_ENDED, eof, 0},
        // The 16000-byte steps before the one with the COPY are drained:
        // six, held for one write at the end; 37, two of their writes made.
        {"basis ends before a COPY after a literal", false, "0123456789",
         LiteralThenCopy(lit.substr(0, 100000), 100, 5), VX_INPUT_ENDED, eof, 96000},
        {"basis ends before a COPY after a long literal", false, "0123456789",
         LiteralThenCopy(lit, 100, 5), VX_INPUT_ENDED, eof, 592000},
    };
    vx_inbuflen = 1 << 20;  // the whole delta at once: steps end only when output is full
    vx_outbuflen = 16000;
    for (const BasisFault &c : cases) {
        std::string delta = Write("delta", c.delta);
        for (int sparse = 0; sparse <= 1; sparse++) {
            SCOPED_TRACE(std::string(c.name) + (sparse ? ", sparse" : ""));
            Clear();
            FILE *fb = c.pipe ? PipeWith(c.basis) : fopen(Write("basis", c.basis).c_str(), "rb");
            FILE *fd = fopen(delta.c_str(), "rb");
            FILE *fo = fopen(Path("out").c_str(), "wb");
            char line[200];
            snprintf(line, sizeof line, c.line, fileno(fb));
            EXPECT_EQ(sparse ? vx_patch_file_sparse(fb, fd, fo, nullptr)
                             : vx_patch_file(fb, fd, fo, nullptr),
                      c.result);
            fclose(fo);
            fclose(fd);
            fclose(fb);
            EXPECT_TRUE(Logged(line)) << line;
            std::string out = Read(Path("out"));
            EXPECT_EQ(out.size(), c.written);
            EXPECT_TRUE(out == lit.substr(0, c.written)) << "not the literal's first bytes";
        }
    }
}

TEST_F(Whole, DirectoryAsInput) {
    FILE *d = fopen(dir_.c_str(), "rb");
    ASSERT_NE(d, nullptr) << "fopen of a directory for reading succeeds on Linux";
    FILE *fo = fopen(Path("sig").c_str(), "wb");
    EXPECT_EQ(vx_sig_file(d, fo, 2048, 8, nullptr), VX_IO_ERROR);
    fclose(fo);
    fclose(d);
    EXPECT_TRUE(Logged("libvexa: ERROR: (vx_infilebuf_fill) error filling buf from file: Is a "
                       "directory\n"));

    Clear();
    d = fopen(dir_.c_str(), "rb");
    vx_signature_t *set = nullptr;
    EXPECT_EQ(vx_loadsig_file(d, &set, nullptr), VX_IO_ERROR);
    fclose(d);
    EXPECT_TRUE(Logged("error filling buf from file: Is a directory"));
    vx_free_sumset(set);
}

// Linux's always-full device: every failed write must surface, whether
// stdio passes it on at once (much output) or only when flushed (a
// 12-byte signature).
TEST_F(Whole, FullDeviceIsAnError) {
    struct Case {
        const char *name;
        size_t basis_len;
        int block_len, strong_len;
        vx_buf_sizes sizes;
    };
    const Case cases[] = {
        {"header only, held by stdio", 0, 2048, 8, {16000, 16000}},
        {"a few records, held by stdio", 5000, 2048, 8, {16000, 16000}},
        {"much output", 200000, 16, 16, {16000, 16000}},
        {"much output, one byte per write", 20000, 16, 16, {16000, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        vx_inbuflen = c.sizes.in;
        vx_outbuflen = c.sizes.out;
        std::string basis = Write("basis", vx_test_bytes(c.basis_len, 2));
        FILE *fi = fopen(basis.c_str(), "rb");
        FILE *fo = fopen("/dev/full", "wb");
        ASSERT_NE(fo, nullptr);
        vx_stats_t stats;
        EXPECT_EQ(vx_sig_file(fi, fo, c.block_len, c.strong_len, &stats), VX_IO_ERROR);
        fclose(fo);
        fclose(fi);
        EXPECT_TRUE(Logged("error draining buf to file: No space left on device\n"));
    }
}

TEST_F(Whole, PatchToFullDevice) {
    std::string basis = Write("basis", "0123456789");
    std::string delta = Write("delta", kDeltaBytes);
    FILE *fb = fopen(basis.c_str(), "rb");
    FILE *fd = fopen(delta.c_str(), "rb");
    FILE *fo = fopen("/dev/full", "wb");
    EXPECT_EQ(vx_patch_file(fb, fd, fo, nullptr), VX_IO_ERROR);
    fclose(fo);
    fclose(fd);
    fclose(fb);
    EXPECT_TRUE(Logged("error draining buf to file: No space left on device\n"));
}

TEST_F(Whole, EmptyBuffersAreRefused) {
    std::string basis = Write("basis", "abc");
    for (const vx_buf_sizes &s :
         {vx_buf_sizes{0, 16000}, vx_buf_sizes{16000, 0}, vx_buf_sizes{-1, 16000}}) {
        SCOPED_TRACE(std::to_string(s.in) + ", " + std::to_string(s.out));
        vx_inbuflen = s.in;
        vx_outbuflen = s.out;
        EXPECT_EQ(SigFile(basis, Path("sig"), 2048, 8, nullptr), VX_PARAM_ERROR);
    }
}

}  // namespace
