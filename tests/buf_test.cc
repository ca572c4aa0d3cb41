// The file buffers between a job and its streams: the basis readers
// (vx_file_copy_cb and the read-ahead record), which must deliver what the
// stream holds for every order of COPY commands and read ahead only as far
// as the bytes served earn it; and the output side, written past stdio,
// gathered for larger writes and left with holes where it is zeros, with
// the stream's position right for what the caller writes next.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "buf.h"
#include "filetest.h"
#include "libvexa.h"

namespace {

using FileBuf = FileTest;

// ---- The basis readers ----------------------------------------------------

// The readers: vx_file_copy_cb itself, and the whole-file run's
// read-ahead record with windows below, between and above the requests.
struct Reader {
    const char *name;
    size_t window;  // 0: vx_file_copy_cb on the stream
};
const Reader kReaders[] = {{"plain", 0}, {"window 1", 1}, {"window 3", 3}, {"window 7", 7},
                           {"window 64", 64}, {"default window", VX_READ_AHEAD}};

// One reader on one stream; read() has vx_copy_cb's signature.
class BasisReader {
  public:
    BasisReader(FILE *f, const Reader &r)
        : f_(f), b_(r.window ? vx_basis_new(f, r.window) : nullptr) {}
    ~BasisReader() {
        if (b_)
            vx_basis_free(b_);
    }
    vx_result read(vx_long_t pos, size_t *len, void **buf) {
        return b_ ? vx_basis_copy_cb(b_, pos, len, buf) : vx_file_copy_cb(f_, pos, len, buf);
    }
    const vx_basis_t *record() const { return b_; }

  private:
    FILE *f_;
    vx_basis_t *b_;
};

TEST_F(FileBuf, FileCopyCallback) {
    std::string basis = Write("basis", "0123456789");
    struct Case {
        vx_long_t pos;
        size_t len;
        vx_result result;
        std::string got;  // what vx_file_copy_cb delivers; read-ahead may deliver a prefix
    };
    // In this order: what was read ahead serves some of the later ones.
    const Case cases[] = {
        {0, 10, VX_DONE, "0123456789"},
        {2, 4, VX_DONE, "2345"},
        {8, 4, VX_DONE, "89"},  // a short read is delivered as it is
        {9, 1, VX_DONE, "9"},
        {10, 1, VX_INPUT_ENDED, ""},
        {1000, 5, VX_INPUT_ENDED, ""},
        {1, 3, VX_DONE, "123"},  // back after the end
    };
    for (const Reader &reader : kReaders) {
        FILE *f = fopen(basis.c_str(), "rb");
        BasisReader r(f, reader);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(reader.name) + ", " + std::to_string(c.pos) + "+" +
                         std::to_string(c.len));
            Clear();
            char buf[16];
            void *p = buf;
            size_t len = c.len;
            ASSERT_EQ(r.read(c.pos, &len, &p), c.result);
            if (c.result != VX_DONE) {
                char line[100];
                snprintf(line, sizeof line,
                         "libvexa: ERROR: (vx_file_copy_cb) unexpected eof on fd%d\n", fileno(f));
                EXPECT_EQ(Texts(), std::vector<std::string>{line});
                continue;
            }
            if (reader.window == 0) {
                EXPECT_EQ(p, static_cast<void *>(buf)) << "reads into the buffer it was given";
            }
            ASSERT_GE(len, 1u);
            EXPECT_EQ(std::string(static_cast<char *>(p), len), c.got.substr(0, len));
        }
        fclose(f);
    }

    // A stream that cannot be read: the system's error text alone.
    for (const Reader &reader : kReaders) {
        SCOPED_TRACE(reader.name);
        Clear();
        FILE *d = fopen(dir_.c_str(), "rb");
        ASSERT_NE(d, nullptr);
        char buf[4];
        void *p = buf;
        size_t len = sizeof buf;
        {
            BasisReader r(d, reader);
            EXPECT_EQ(r.read(0, &len, &p), VX_IO_ERROR);
        }
        fclose(d);
        EXPECT_EQ(Texts(),
                  std::vector<std::string>{"libvexa: ERROR: (vx_file_copy_cb) Is a directory\n"});
    }
}

// A COPY delivered as the patch job asks for it: chunks of at most `step`
// bytes, each asked again from where the last delivery stopped.
vx_result CopyAsThePatcher(BasisReader &r, vx_long_t pos, vx_long_t len, size_t step,
                           std::string *out) {
    while (len > 0) {
        size_t want = std::min(step, static_cast<size_t>(len));
        std::vector<char> chunk(want);
        void *p = chunk.data();
        size_t got = want;
        vx_result res = r.read(pos, &got, &p);
        if (res != VX_DONE)
            return res;
        if (got < 1 || got > want) {
            ADD_FAILURE() << "delivered " << got << " bytes for " << want;
            return VX_INTERNAL_ERROR;
        }
        out->append(static_cast<char *>(p), got);
        pos += static_cast<vx_long_t>(got);
        len -= static_cast<vx_long_t>(got);
    }
    return VX_DONE;
}

struct CopyCmd {
    vx_long_t pos, len;
};

// Read-ahead delivers what vx_file_copy_cb delivers, with its result and
// message, for every order of COPY commands; a sequential run is read a
// window at a time.
TEST_F(FileBuf, ReadAheadServesEveryPattern) {
    const std::string bytes = vx_test_bytes(1000, 5);
    const std::string basis = Write("basis", bytes);
    struct Case {
        const char *name;
        std::vector<CopyCmd> cmds;
        bool sequential;
    };
    std::vector<CopyCmd> backwards, scattered;
    for (vx_long_t at = 900; at >= 0; at -= 100)
        backwards.push_back({at, 100});
    uint32_t x = 7;
    for (int i = 0; i < 60; i++) {
        x = x * 1103515245u + 12345u;
        scattered.push_back({(x >> 8) % 998, 1 + (x >> 4) % 3});
    }
    const Case cases[] = {
        {"one COPY", {{0, 1000}}, true},
        {"consecutive COPYs", {{0, 100}, {100, 250}, {350, 650}}, true},
        {"backwards", backwards, false},
        {"overlapping", {{0, 300}, {150, 300}, {100, 50}, {299, 2}, {0, 1000}}, false},
        {"forward and back", {{0, 10}, {500, 10}, {20, 10}, {990, 10}, {30, 5}}, false},
        {"scattered", scattered, false},
        {"past the end after reading ahead", {{0, 10}, {995, 10}}, false},
        {"past the end from the start", {{950, 100}}, false},
        {"at the end", {{0, 1000}, {1000, 1}}, false},
        {"far past the end", {{10, 5}, {1 << 30, 5}}, false},
        {"at the largest offsets", {{0, 5}, {INT64_MAX - 3, 2}}, false},
    };
    for (const Case &c : cases) {
        for (size_t step : {1, 4, 100, 16000}) {
            // The reference: vx_file_copy_cb.
            FILE *f = fopen(basis.c_str(), "rb");
            Clear();
            std::string want_out;
            vx_result want_result = VX_DONE;
            {
                BasisReader plain(f, kReaders[0]);
                for (const CopyCmd &cmd : c.cmds) {
                    want_result = CopyAsThePatcher(plain, cmd.pos, cmd.len, step, &want_out);
                    if (want_result != VX_DONE)
                        break;
                }
            }
            const std::vector<std::string> want_log = Texts();
            for (const Reader &reader : kReaders) {
                if (reader.window == 0)
                    continue;
                SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step) + ", " +
                             reader.name);
                Clear();
                BasisReader r(f, reader);
                std::string out;
                vx_result result = VX_DONE;
                for (const CopyCmd &cmd : c.cmds) {
                    result = CopyAsThePatcher(r, cmd.pos, cmd.len, step, &out);
                    if (result != VX_DONE)
                        break;
                }
                EXPECT_EQ(result, want_result);
                EXPECT_TRUE(out == want_out) << "delivered bytes differ";
                EXPECT_EQ(Texts(), want_log);
                const vx_basis_t *b = r.record();
                const vx_long_t served = static_cast<vx_long_t>(out.size());
                EXPECT_LE(b->read_bytes, 2 * served + static_cast<vx_long_t>(reader.window))
                    << "reading ahead beyond what is served";
                if (c.sequential && reader.window > step) {
                    EXPECT_LE(b->reads, served / static_cast<vx_long_t>(reader.window) + 2);
                }
            }
            fclose(f);
        }
    }
}

// Read-ahead is earned by the bytes it serves: scattered small COPYs over
// a large basis read about what they use, while one long COPY is read a
// whole window at a time.
TEST_F(FileBuf, ReadAheadIsEarned) {
    const size_t mib = 1 << 20;
    const std::string basis = Write("basis", vx_test_bytes(mib, 9));
    struct Case {
        const char *name;
        std::vector<CopyCmd> cmds;
        vx_long_t max_reads, max_read_bytes;
    };
    std::vector<CopyCmd> scattered, long_then_scattered{{0, static_cast<vx_long_t>(mib)}};
    uint32_t x = 3;
    for (int i = 0; i < 2000; i++) {
        x = x * 1103515245u + 12345u;
        const vx_long_t at = static_cast<vx_long_t>(x % mib);
        scattered.push_back({at, 1});
        long_then_scattered.push_back({at, 1});
    }
    const vx_long_t w = VX_READ_AHEAD;
    const Case cases[] = {
        {"one long COPY", {{0, static_cast<vx_long_t>(mib)}}, 5, static_cast<vx_long_t>(mib)},
        {"scattered bytes", scattered, 2000, 2 * 2000 + w},
        {"a long COPY, then scattered bytes", long_then_scattered, 2005,
         static_cast<vx_long_t>(mib) + 2 * 2000 + 2 * w},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *f = fopen(basis.c_str(), "rb");
        BasisReader r(f, kReaders[sizeof kReaders / sizeof kReaders[0] - 1]);
        std::string out;
        for (const CopyCmd &cmd : c.cmds)
            ASSERT_EQ(CopyAsThePatcher(r, cmd.pos, cmd.len, 16000, &out), VX_DONE);
        EXPECT_LE(r.record()->reads, c.max_reads);
        EXPECT_LE(r.record()->read_bytes, c.max_read_bytes);
        fclose(f);
    }
}

// The basis callback reads what the stream holds, however it was made.
TEST_F(FileBuf, FileCopyCallbackOnEveryKindOfStream) {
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
        for (const Reader &reader : kReaders) {
            SCOPED_TRACE(std::string(k.name) + ", " + reader.name);
            BasisReader r(k.f, reader);
            for (vx_long_t pos : {7, 2, 0}) {
                std::string got;
                while (got.size() < 3) {
                    char buf[16];
                    void *p = buf;
                    size_t len = 3 - got.size();
                    ASSERT_EQ(r.read(pos + static_cast<vx_long_t>(got.size()), &len, &p), VX_DONE);
                    got.append(static_cast<char *>(p), len);
                }
                EXPECT_EQ(got, bytes.substr(static_cast<size_t>(pos), 3));
            }
            char buf[4];
            void *p = buf;
            size_t len = sizeof buf;
            EXPECT_EQ(r.read(10, &len, &p), VX_INPUT_ENDED);
        }
        fclose(k.f);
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
TEST_F(FileBuf, OutputPastStdioAndHoles) {
    const vx_fs_traits fs = vx_test_probe_fs(dir_);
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
    const vx_buf_sizes sizes[] = {{16000, 7}, {16000, 4095}, {16000, 16000}, {1000, 16000},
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
        for (const vx_buf_sizes &size : sizes) {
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
                    off_t allocated = vx_test_allocated(out);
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

// The output side driven step by step as a job would use it: every step
// sees exactly its step_len bytes of space, however much earlier steps
// filled and while their bytes wait to be written together; the file gets
// every byte, holes (in sparse mode) wherever whole blocks are zeros,
// whichever way the zero runs, the block boundaries, the steps and the
// gathered writes fall against each other.
TEST_F(FileBuf, WriteBehindAtEveryAlignment) {
    const vx_fs_traits fs = vx_test_probe_fs(dir_);
    // Data and zero runs of lengths around the hole unit and the gathered
    // write, about 1.3 MB in all.
    std::string want;
    const size_t runs[] = {1, 4095, 4096, 4097, 9000, 12288, 100, 30000, 8191, 70000, 3, 16384};
    for (int round = 0; round < 12; round++) {
        for (size_t i = 0; i < sizeof runs / sizeof runs[0]; i++) {
            size_t n = runs[(i + static_cast<size_t>(round)) % (sizeof runs / sizeof runs[0])];
            want += (i + static_cast<size_t>(round)) % 2 ? Zeros(n)
                                                        : vx_test_bytes(n, static_cast<uint32_t>(i));
        }
    }
    // How much of its space a step fills, by turns: all of it, one byte,
    // nothing, a part.
    auto fill = [](size_t turn, size_t space) -> size_t {
        switch (turn % 4) {
        case 0: return space;
        case 1: return 1;
        case 2: return 0;
        default: return std::min(space, space / 3 + 7);
        }
    };
    for (size_t step : {size_t{1}, size_t{4095}, size_t{16000}, size_t{300000}}) {
        for (const std::string &header : {std::string(), std::string("HEADER-10b"),
                                          std::string(5000, 'h')}) {
            for (int mode = 0; mode < 4; mode++) {
                const int sparse = mode & 1;
                const size_t gather = mode & 2 ? VX_WRITE_BEHIND : 0;
                if (gather == 0 && step == 1)
                    continue;  // a write per byte: slow, and nothing new
                SCOPED_TRACE("step " + std::to_string(step) + ", header " +
                             std::to_string(header.size()) + (sparse ? ", sparse" : "") +
                             (gather ? ", gathered" : ""));
                std::string out = Path("out");
                FILE *fo = fopen(out.c_str(), "wb");
                ASSERT_NE(fo, nullptr);
                fwrite(header.data(), 1, header.size(), fo);  // held by stdio
                vx_filebuf_t *fb = vx_outfilebuf_new(fo, step, gather);
                ASSERT_EQ(vx_outfilebuf_begin(fb, sparse), VX_DONE);
                vx_buffers_t bufs;
                memset(&bufs, 0, sizeof bufs);
                ASSERT_EQ(vx_outfilebuf_drain(nullptr, &bufs, fb), VX_DONE);
                size_t at = 0;
                for (size_t turn = 0; at < want.size(); turn++) {
                    ASSERT_EQ(bufs.avail_out, step);
                    size_t k = std::min(fill(turn, bufs.avail_out), want.size() - at);
                    memcpy(bufs.next_out, want.data() + at, k);
                    bufs.next_out += k;
                    bufs.avail_out -= k;
                    at += k;
                    ASSERT_EQ(vx_outfilebuf_drain(nullptr, &bufs, fb), VX_DONE);
                }
                ASSERT_EQ(vx_outfilebuf_end(fb, VX_DONE), VX_DONE);
                const vx_long_t writes = fb->writes;
                vx_filebuf_free(fb);
                ASSERT_EQ(fflush(fo), 0);
                const off_t end = static_cast<off_t>(header.size() + want.size());
                EXPECT_EQ(ftello(fo), end);
                struct stat st;
                ASSERT_EQ(fstat(fileno(fo), &st), 0);
                EXPECT_EQ(st.st_size, end);
                EXPECT_EQ(fclose(fo), 0);

                std::string got = Read(out);
                ASSERT_EQ(got.size(), header.size() + want.size());
                EXPECT_TRUE(got == header + want) << "content differs";
                if (!sparse && gather) {
                    EXPECT_LE(writes, static_cast<vx_long_t>(want.size() / VX_WRITE_BEHIND) + 1)
                        << "drains written one by one";
                }
                if (sparse && fs.holes && fs.unit <= (1u << 20)) {
                    EXPECT_LE(vx_test_allocated(out),
                              DataBlocksBytes(header + want, fs.unit) + 65536);
                }
            }
        }
    }
}

}  // namespace
