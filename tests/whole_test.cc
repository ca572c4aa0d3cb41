// Whole-file driving: jobs run between real stdio streams with every
// buffer size down to 1, and each way a file can fail (full device,
// directory, pipe for the basis, basis too short); output written past
// stdio and left with holes where it is zeros.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "deltatest.h"
#include "jobdriver.h"
#include "libvexa.h"
#include "logcapture.h"
#include "sumset.h"

namespace {

// A scratch directory and the process-wide buffer sizes, both restored
// after each test; log lines are captured.
class Whole : public LogCapture {
  protected:
    void SetUp() override {
        LogCapture::SetUp();
        char tmpl[] = "/tmp/vx_whole_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        vx_inbuflen = 16000;
        vx_outbuflen = 16000;
        std::filesystem::remove_all(dir_);
        LogCapture::TearDown();
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    std::string Write(const std::string &name, const std::string &bytes) const {
        std::string p = Path(name);
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        return p;
    }
    static std::string Read(const std::string &path) {
        FILE *f = fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        std::string s;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0)
            s.append(b, n);
        fclose(f);
        return s;
    }
    // True when some captured line contains `text`.
    static bool Logged(const std::string &text) {
        for (const std::string &t : Texts())
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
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

    std::string dir_;
};

struct Sizes {
    int in, out;
};

const Sizes kSizes[] = {{1, 1}, {1, 16000}, {16000, 1}, {1000, 7}, {16000, 16000}};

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
        for (const Sizes &s : kSizes) {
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
    for (const Sizes &s : kSizes) {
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
        for (const Sizes &s : {Sizes{1, 1}, Sizes{7, 13}, Sizes{16000, 16000}}) {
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
    for (const Sizes &s : kSizes) {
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
    vx_result result;
    const char *line;    // expected in the log
};

TEST_F(Whole, PatchFileBasisFaults) {
    std::string delta = Write("delta", kDeltaBytes);
    const BasisFault cases[] = {
        {"basis on a pipe", true, "0123456789", VX_IO_ERROR,
         "libvexa: ERROR: (vx_file_copy_cb) seek failed: Illegal seek\n"},
        {"basis ends inside the COPY", false, "0123", VX_INPUT_ENDED,
         "libvexa: ERROR: (vx_file_copy_cb) unexpected eof on fd%d\n"},
        {"basis ends before the COPY", false, "01", VX_INPUT_ENDED,
         "libvexa: ERROR: (vx_file_copy_cb) unexpected eof on fd%d\n"},
    };
    for (const BasisFault &c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        FILE *fb = c.pipe ? PipeWith(c.basis) : fopen(Write("basis", c.basis).c_str(), "rb");
        FILE *fd = fopen(delta.c_str(), "rb");
        FILE *fo = fopen(Path("out").c_str(), "wb");
        char line[200];
        snprintf(line, sizeof line, c.line, fileno(fb));
        EXPECT_EQ(vx_patch_file(fb, fd, fo, nullptr), c.result);
        fclose(fo);
        fclose(fd);
        fclose(fb);
        EXPECT_TRUE(Logged(line)) << line;
    }
}

TEST_F(Whole, FileCopyCallback) {
    std::string basis = Write("basis", "0123456789");
    struct Case {
        vx_long_t pos;
        size_t len;
        vx_result result;
        std::string got;
    };
    const Case cases[] = {
        {0, 10, VX_DONE, "0123456789"},
        {2, 4, VX_DONE, "2345"},
        {8, 4, VX_DONE, "89"},  // a short read is delivered as it is
        {9, 1, VX_DONE, "9"},
        {10, 1, VX_INPUT_ENDED, ""},
        {1000, 5, VX_INPUT_ENDED, ""},
    };
    FILE *f = fopen(basis.c_str(), "rb");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.len));
        char buf[16];
        void *p = buf;
        size_t len = c.len;
        EXPECT_EQ(vx_file_copy_cb(f, c.pos, &len, &p), c.result);
        EXPECT_EQ(p, static_cast<void *>(buf)) << "reads into the buffer it was given";
        if (c.result == VX_DONE) {
            EXPECT_EQ(std::string(buf, len), c.got);
        }
    }
    fclose(f);

    // A stream that cannot be read: the system's error text alone.
    Clear();
    FILE *d = fopen(dir_.c_str(), "rb");
    ASSERT_NE(d, nullptr);
    char buf[4];
    void *p = buf;
    size_t len = sizeof buf;
    EXPECT_EQ(vx_file_copy_cb(d, 0, &len, &p), VX_IO_ERROR);
    fclose(d);
    EXPECT_EQ(Texts(),
              std::vector<std::string>{"libvexa: ERROR: (vx_file_copy_cb) Is a directory\n"});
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
        Sizes sizes;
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
    for (const Sizes &s : {Sizes{0, 16000}, Sizes{16000, 0}, Sizes{-1, 16000}}) {
        SCOPED_TRACE(std::to_string(s.in) + ", " + std::to_string(s.out));
        vx_inbuflen = s.in;
        vx_outbuflen = s.out;
        EXPECT_EQ(SigFile(basis, Path("sig"), 2048, 8, nullptr), VX_PARAM_ERROR);
    }
}

// ---- Output past stdio, and holes -----------------------------------------

// One piece of a hand-made delta: literal bytes, or a COPY from the basis.
struct Piece {
    std::string literal;
    vx_long_t copy_pos, copy_len;
};
Piece Lit(const std::string &bytes) { return {bytes, 0, 0}; }
Piece Copy(vx_long_t pos, vx_long_t len) { return {"", pos, len}; }

// LITERAL_N4 and COPY_N4_N4 commands for the pieces, then END.
std::string MakeDelta(const std::vector<Piece> &pieces) {
    std::string d = vx_test_be32(0x76780236);
    for (const Piece &p : pieces) {
        if (p.copy_len > 0)
            d += "\x4f" + vx_test_be32(static_cast<uint32_t>(p.copy_pos)) +
                 vx_test_be32(static_cast<uint32_t>(p.copy_len));
        else
            d += "\x43" + vx_test_be32(static_cast<uint32_t>(p.literal.size())) + p.literal;
    }
    return d + std::string(1, '\0');
}

std::string Zeros(size_t n) { return std::string(n, '\0'); }

// What the file system under a directory does with holes and with zeros.
struct FsTraits {
    bool holes;        // a file lengthened past its data stays unallocated
    bool keeps_zeros;  // written zeros are allocated (no compression)
    size_t unit;       // the hole unit: st_blksize doubled up to 4096
};

off_t Allocated(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<off_t>(st.st_blocks) * 512;
}

FsTraits ProbeFs(const std::string &dir) {
    const off_t mib = 1 << 20;
    FsTraits t{false, false, 0};
    std::string p = dir + "/probe";
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, mib - 1), 0);
    EXPECT_EQ(pwrite(fd, "x", 1, mib - 1), 1);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    t.unit = static_cast<size_t>(st.st_blksize);
    while (t.unit < 4096)
        t.unit *= 2;
    close(fd);
    t.holes = Allocated(p) < mib / 2;
    std::string zeros = Zeros(static_cast<size_t>(mib));
    fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_EQ(write(fd, zeros.data(), zeros.size()), mib);
    close(fd);
    t.keeps_zeros = Allocated(p) >= mib;
    unlink(p.c_str());
    return t;
}

// The bytes of `s` in blocks of `unit` that hold anything but zeros.
off_t DataBlocksBytes(const std::string &s, size_t unit) {
    off_t total = 0;
    for (size_t at = 0; at < s.size(); at += unit) {
        std::string block = s.substr(at, unit);
        if (block.find_first_not_of('\0') != std::string::npos)
            total += static_cast<off_t>(unit);
    }
    return total;
}

// How the caller prepared the output stream before the run.
enum OutSetup {
    kFresh,      // created by "wb"
    kHeld,       // "wb", 10 bytes written and still held by stdio
    kSeeked,     // "wb", 10 bytes written, then a seek: stdio knows its position
    kAppend,     // "ab" on a file that already holds bytes
    kOverwrite,  // "r+" on a longer file of 0xff bytes
    kMemory,     // open_memstream: no descriptor at all
};

const char *SetupName(OutSetup s) {
    const char *names[] = {"fresh", "held header", "seeked header", "append", "overwrite",
                           "memory"};
    return names[s];
}

// Patched output is the same whether written through stdio, past it or
// with holes; holes appear only where the file held nothing, and the
// stream's position is right for what the caller writes next.
TEST_F(Whole, OutputPastStdioAndHoles) {
    const FsTraits fs = ProbeFs(dir_);
    const std::string basis = Write("basis", Zeros(250000) + "tail of the basis");
    struct Case {
        const char *name;
        std::vector<Piece> pieces;
    };
    const std::string d1 = vx_test_bytes(5000, 1), d2 = vx_test_bytes(7000, 2);
    std::vector<Piece> short_runs;
    for (int i = 0; i < 50; i++) {
        short_runs.push_back(Lit(vx_test_bytes(100, static_cast<uint32_t>(i))));
        short_runs.push_back(Lit(Zeros(3000)));
    }
    const Case cases[] = {
        {"zeros only", {Lit(Zeros(300000))}},
        {"data, zeros, data", {Lit(d1), Lit(Zeros(200000)), Lit(d2)}},
        {"zeros, then a short data tail", {Lit(Zeros(100000)), Lit("end")}},
        {"ends in zeros shorter than a block", {Lit(d2), Lit(d1), Lit(Zeros(1000))}},
        {"zero runs shorter than a block", short_runs},
        {"nothing", {}},
        {"zeros copied from the basis",
         {Lit(d1), Copy(0, 250000), Lit("!"), Copy(249990, 27)}},
    };
    // A 1000-byte input makes small drains that stdio gathers between the
    // large ones of the COPY commands.
    const Sizes sizes[] = {{16000, 7}, {16000, 4095}, {16000, 16000}, {1000, 16000},
                           {16000, 1 << 20}};
    const std::string header = "HEADER-10b";
    const std::string old = "old bytes, kept";
    const std::string trailer = "TRAILER";

    for (const Case &c : cases) {
        std::string want_new;
        for (const Piece &p : c.pieces) {
            want_new += p.copy_len > 0
                            ? Read(basis).substr(static_cast<size_t>(p.copy_pos),
                                                 static_cast<size_t>(p.copy_len))
                            : p.literal;
        }
        std::string delta = Write("delta", MakeDelta(c.pieces));
        for (const Sizes &size : sizes) {
            for (OutSetup setup : {kFresh, kHeld, kSeeked, kAppend, kOverwrite, kMemory}) {
                for (int sparse = 0; sparse <= 1; sparse++) {
                    SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(size.in) +
                                 ", out " + std::to_string(size.out) + ", " + SetupName(setup) +
                                 (sparse ? ", sparse" : ""));
                    Clear();
                    vx_inbuflen = size.in;
                    vx_outbuflen = size.out;
                    std::string out = Path("out");
                    std::string prefix, suffix;
                    char *mem = nullptr;
                    size_t mem_len = 0;
                    FILE *fo = nullptr;
                    switch (setup) {
                    case kFresh:
                        fo = fopen(out.c_str(), "wb");
                        break;
                    case kHeld:
                    case kSeeked:
                        fo = fopen(out.c_str(), "wb");
                        fwrite(header.data(), 1, header.size(), fo);
                        if (setup == kSeeked)
                            fseeko(fo, 0, SEEK_END);
                        prefix = header;
                        break;
                    case kAppend:
                        Write("out", old);
                        fo = fopen(out.c_str(), "ab");
                        prefix = old;
                        break;
                    case kOverwrite:
                        Write("out", std::string(want_new.size() + trailer.size() + 5000, '\xff'));
                        fo = fopen(out.c_str(), "r+b");
                        suffix = std::string(5000, '\xff');
                        break;
                    case kMemory:
                        fo = open_memstream(&mem, &mem_len);
                        break;
                    }
                    ASSERT_NE(fo, nullptr);
                    FILE *fb = fopen(basis.c_str(), "rb");
                    FILE *fd = fopen(delta.c_str(), "rb");
                    vx_result r = sparse ? vx_patch_file_sparse(fb, fd, fo, nullptr)
                                         : vx_patch_file(fb, fd, fo, nullptr);
                    EXPECT_EQ(r, VX_DONE);
                    const off_t end = static_cast<off_t>(prefix.size() + want_new.size());
                    EXPECT_EQ(ftello(fo), end);
                    struct stat st;
                    if (setup != kMemory && setup != kOverwrite) {
                        ASSERT_EQ(fstat(fileno(fo), &st), 0);
                        EXPECT_EQ(st.st_size, end) << "exact size, also after a final hole";
                    }
                    // A relative seek trusts the position stdio keeps.
                    EXPECT_EQ(fseeko(fo, 0, SEEK_CUR), 0);
                    fwrite(trailer.data(), 1, trailer.size(), fo);
                    EXPECT_EQ(fclose(fo), 0);
                    fclose(fd);
                    fclose(fb);
                    EXPECT_TRUE(Texts().empty());

                    std::string want = prefix + want_new + trailer + suffix;
                    std::string got = setup == kMemory ? std::string(mem, mem_len) : Read(out);
                    free(mem);
                    ASSERT_EQ(got.size(), want.size());
                    EXPECT_TRUE(got == want) << "content differs";
                    if (setup == kMemory)
                        continue;
                    // Allocation: the bound allows for the file system's own
                    // blocks; the checks only run where they can tell.
                    off_t allocated = Allocated(out);
                    bool holes = sparse && (setup == kFresh || setup == kHeld || setup == kSeeked);
                    if (holes && fs.holes && fs.unit <= (1u << 20)) {
                        EXPECT_LE(allocated, DataBlocksBytes(want, fs.unit) + 65536);
                    } else if (!holes && fs.keeps_zeros && want.size() >= 65536) {
                        EXPECT_GE(allocated, static_cast<off_t>(want.size()));
                    }
                }
            }
        }
    }
}

// The basis callback reads what the stream holds, however it was made.
TEST_F(Whole, FileCopyCallbackOnEveryKindOfStream) {
    const std::string bytes = "0123456789";
    // A stream the caller wrote and has not flushed: the bytes are still in
    // stdio, not yet in the file.
    FILE *unflushed = fopen(Path("rw").c_str(), "w+b");
    ASSERT_NE(unflushed, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), unflushed);
    FILE *memory = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    ASSERT_NE(memory, nullptr);
    FILE *plain = fopen(Write("basis", bytes).c_str(), "rb");
    struct Kind {
        const char *name;
        FILE *f;
    };
    for (const Kind &k : {Kind{"file", plain}, Kind{"unflushed", unflushed},
                          Kind{"memory", memory}}) {
        SCOPED_TRACE(k.name);
        for (vx_long_t pos : {7, 2, 0}) {
            char buf[16];
            void *p = buf;
            size_t len = 4;
            ASSERT_EQ(vx_file_copy_cb(k.f, pos, &len, &p), VX_DONE);
            EXPECT_EQ(std::string(static_cast<char *>(p), len),
                      bytes.substr(static_cast<size_t>(pos), 4));
        }
        char buf[4];
        void *p = buf;
        size_t len = sizeof buf;
        EXPECT_EQ(vx_file_copy_cb(k.f, 10, &len, &p), VX_INPUT_ENDED);
        fclose(k.f);
    }
}

}  // namespace
