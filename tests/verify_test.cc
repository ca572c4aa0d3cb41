// Checked deltas: the checksum record a checked delta job writes after END,
// and the checking patch that compares it with what it wrote.
#include "libvexa.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "child.h"
#include "deltatest.h"
#include "logcapture.h"
#include "mdfour.h"
#include "sumpath.h"

namespace {

const int kBlock = 512;

std::string checked_delta(vx_signature_t *sig, const std::string &newfile, size_t in_chunk = 4096,
                          size_t out_chunk = 4096) {
    vx_job_t *job = vx_delta_begin_checked(sig);
    vx_run_result r = vx_test_run(job, newfile, in_chunk, out_chunk);
    vx_job_free(job);
    EXPECT_EQ(r.result, VX_DONE);
    return r.out;
}

std::string plain_delta(vx_signature_t *sig, const std::string &newfile) {
    return vx_test_delta(sig, newfile, 4096, 4096).out;
}

struct Patched {
    vx_result result;
    std::string out;
    int checked;
};

Patched checking_patch(const std::string &basis, const std::string &delta, size_t in_chunk = 4096,
                       size_t out_chunk = 4096) {
    vx_mem_basis b;
    b.data = basis;
    vx_job_t *job = vx_patch_begin_checked(vx_mem_copy_cb, &b);
    vx_run_result r = vx_test_run(job, delta, in_chunk, out_chunk);
    Patched p{r.result, r.out, vx_patch_was_checked(job)};
    vx_job_free(job);
    return p;
}

std::string edited(std::string s) {
    for (size_t k = 0; k < 20; k++)
        s[k * 7919 % s.size()] ^= 0x21;
    return s + "tail";
}

// A patch that stops at END, as the format has it, reads a checked delta
// as the plain one: the bytes up to END are the plain delta's, and the
// record is 29 bytes after them that name the new file.
TEST(Verify, CheckedDeltaIsThePlainOneAndARecord) {
    const std::string basis = vx_test_bytes(100 * kBlock + 33, 1);
    const std::string next = edited(basis);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    const std::string plain = plain_delta(set.get(), next);
    for (size_t chunk : {size_t(1), size_t(29), size_t(4096)}) {
        SCOPED_TRACE(chunk);
        const std::string checked = checked_delta(set.get(), next, chunk, chunk);
        ASSERT_EQ(checked.size(), plain.size() + VX_CHECKSUM_RECORD_LEN);
        EXPECT_EQ(checked.substr(0, plain.size()), plain);
        const std::string record = checked.substr(plain.size());
        EXPECT_EQ(vx_bytes_hex(record.substr(0, 5)), "76 78 03 36 01");
        EXPECT_EQ(record.substr(5, 8), vx_test_be32(0) + vx_test_be32(next.size()));
    }
    vx_mem_basis b;
    b.data = basis;
    vx_run_result r = vx_test_patch(&b, checked_delta(set.get(), next), 4096, 4096);
    EXPECT_EQ(r.result, VX_DONE);
    EXPECT_EQ(r.out, next);
}

// The record's hash is the same on every checksum path as on the portable
// one, whatever pieces the input comes in: a hash begun with one vector
// width goes on with another.  An instance per vector path, skipped where
// the CPU lacks it.
using VerifyPath = VxSumPathTest;

TEST_P(VerifyPath, HashesAsThePortablePathDoes) {
    const std::string basis = vx_test_bytes(100 * kBlock + 33, 12);
    const std::string next = edited(basis) + vx_test_bytes(100000, 13);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    ASSERT_TRUE(vx_sum_path_force(VX_SUM_SCALAR));
    const std::string ref = checked_delta(set.get(), next);
    ASSERT_TRUE(vx_sum_path_force(GetParam()));
    for (size_t chunk : {size_t(1) << 16, size_t(777)}) {
        EXPECT_EQ(vx_bytes_hex(checked_delta(set.get(), next, chunk, 4096)), vx_bytes_hex(ref));
    }
    Patched p = checking_patch(basis, ref);
    EXPECT_EQ(p.result, VX_DONE);
    EXPECT_EQ(p.checked, 1);
}

VX_FOR_SUM_PATHS(VerifyPath, VX_SUM_SSE2, VX_SUM_AVX2, VX_SUM_AVX512);

using VerifyLog = LogCapture;

// Only the basis the signature was made from rebuilds the new file, and
// only then does the checking patch succeed; the other cases fail with
// VX_CORRUPT and say what the mismatch means.
TEST_F(VerifyLog, OnlyTheRightBasisPasses) {
    const std::string basis = vx_test_bytes(100 * kBlock + 33, 2);
    const std::string next = edited(basis);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    const std::string other = vx_test_bytes(basis.size(), 3);
    // Another file with the basis's blocks at other offsets: the delta
    // copies them from where that file has them.
    const std::string rotated = basis.substr(10 * kBlock) + basis.substr(0, 10 * kBlock);
    vx_sumset_ptr other_set = vx_test_sumset(rotated, kBlock, 8);
    std::string one_byte = basis;
    one_byte[40 * kBlock + 5] ^= 1;
    struct Case {
        const char *what;
        std::string basis;
        vx_signature_t *sig;
        vx_result result;
    };
    const Case cases[] = {
        {"the right basis", basis, set.get(), VX_DONE},
        {"another basis of the same length", other, set.get(), VX_CORRUPT},
        {"the basis changed in one byte", one_byte, set.get(), VX_CORRUPT},
        {"a signature of another file", basis, other_set.get(), VX_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        Patched p = checking_patch(c.basis, checked_delta(c.sig, next));
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.checked, c.result == VX_DONE ? 1 : 0);
        if (c.result == VX_DONE) {
            EXPECT_EQ(p.out, next);
            continue;
        }
        bool said = false;
        for (const std::string &line : Texts())
            said |= line.find("the basis is not the one the signature was made from, or it "
                              "changed since") != std::string::npos;
        EXPECT_TRUE(said);
    }
}

// A record is read only when it begins with its magic: every other byte
// after END is ignored, as before.  One that begins with it and is cut
// short, names another algorithm or another length, or carries another
// hash fails the patch.
TEST(Verify, DamagedRecords) {
    const std::string basis = vx_test_bytes(30 * kBlock, 4);
    const std::string next = edited(basis);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    const std::string delta = checked_delta(set.get(), next);
    const size_t end = delta.size() - VX_CHECKSUM_RECORD_LEN;
    struct Case {
        std::string what;
        std::string delta;
        vx_result result;
        int checked;
    };
    std::vector<Case> cases;
    cases.push_back({"no record", delta.substr(0, end), VX_DONE, 0});
    for (size_t k = 1; k < VX_CHECKSUM_RECORD_LEN; k++)
        cases.push_back({"cut to " + std::to_string(k) + " bytes", delta.substr(0, end + k),
                         VX_INPUT_ENDED, 0});
    for (size_t k = 0; k < 4; k++) {
        std::string d = delta;
        d[end + k] ^= 0x40;
        cases.push_back({"magic byte " + std::to_string(k) + " changed", d, VX_DONE, 0});
    }
    const struct {
        const char *what;
        size_t at;
    } fields[] = {{"algorithm", 4}, {"length's high byte", 5}, {"length's low byte", 12},
                  {"hash's first byte", 13}, {"hash's last byte", 28}};
    for (const auto &f : fields) {
        std::string d = delta;
        d[end + f.at] ^= 0x01;
        cases.push_back({std::string(f.what) + " changed", d, VX_CORRUPT, 0});
    }
    cases.push_back({"the whole record, then more", delta + "more", VX_DONE, 1});
    cases.push_back({"garbage after END", delta.substr(0, end) + "garbage", VX_DONE, 0});
    for (const Case &c : cases) {
        // In one piece, a byte at a time, and with END the last byte of
        // the first piece, so that what follows comes in a later call.
        for (size_t chunk : {size_t(65536), size_t(1), end}) {
            SCOPED_TRACE(c.what + ", pieces of " + std::to_string(chunk));
            Patched p = checking_patch(basis, c.delta, chunk);
            EXPECT_EQ(p.result, c.result);
            EXPECT_EQ(p.checked, c.checked);
            if (c.result == VX_DONE) {
                EXPECT_EQ(p.out, next);
            }
        }
    }
}

// Deltas one after another: the patch applies the first, checks its record
// if it has one, and ignores the next (whose magic is no record's).
TEST(Verify, ConcatenatedDeltas) {
    const std::string basis = vx_test_bytes(30 * kBlock, 5);
    const std::string next = edited(basis);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    const std::string checked = checked_delta(set.get(), next);
    const std::string plain = plain_delta(set.get(), basis);
    struct Case {
        const char *what;
        std::string delta;
        int checked;
    };
    const Case cases[] = {
        {"checked, then plain", checked + plain, 1},
        {"checked, then checked", checked + checked_delta(set.get(), basis), 1},
        {"plain, then checked", plain_delta(set.get(), next) + checked, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Patched p = checking_patch(basis, c.delta);
        EXPECT_EQ(p.result, VX_DONE);
        EXPECT_EQ(p.out, next);
        EXPECT_EQ(p.checked, c.checked);
    }
}

// The record is read and checked however the delta and the output space
// come, down to a byte at a time across it; an empty new file, one of
// literals alone (block length 0) and the ones above included.
TEST(Verify, PiecesOfEverySize) {
    const std::string basis = vx_test_bytes(4 * kBlock + 7, 6);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    vx_sumset_ptr slack = vx_test_bare_sumset(0, 8);
    ASSERT_EQ(vx_build_hash_table(slack.get()), VX_DONE);
    struct Case {
        const char *what;
        vx_signature_t *sig;
        std::string next;
    };
    const Case cases[] = {
        {"edited", set.get(), edited(basis)},
        {"empty", set.get(), ""},
        {"literals alone", slack.get(), vx_test_bytes(700, 7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string delta = checked_delta(c.sig, c.next);
        for (size_t in = 1; in <= VX_CHECKSUM_RECORD_LEN + 2; in++) {
            for (size_t out : {size_t(1), size_t(65536)}) {
                SCOPED_TRACE(std::to_string(in) + " in, " + std::to_string(out) + " out");
                Patched p = checking_patch(basis, delta, in, out);
                ASSERT_EQ(p.result, VX_DONE);
                EXPECT_EQ(p.out, c.next);
                EXPECT_EQ(p.checked, 1);
            }
        }
    }
}

class VerifyFiles : public LogCapture {
  protected:
    static std::string Temp(const std::string &bytes) {
        char name[] = "/tmp/vx_verify_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        FILE *f = fdopen(fd, "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        paths().push_back(name);
        return name;
    }
    static std::string Read(const std::string &path) { return vx_test_read_file(path); }
    static std::vector<std::string> &paths() {
        static std::vector<std::string> p;
        return p;
    }
    void TearDown() override {
        for (const std::string &p : paths())
            remove(p.c_str());
        paths().clear();
        LogCapture::TearDown();
    }
};

// The whole-file delta writes the record when asked, and every whole-file
// patch checks it: vx_patch_file fails on the wrong basis, and
// vx_patch_file_checked says whether it checked one.
TEST_F(VerifyFiles, WholeFiles) {
    const std::string basis = vx_test_bytes(50 * kBlock, 8);
    const std::string next = edited(basis);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    const std::string new_path = Temp(next), delta_path = Temp(""), out_path = Temp("");
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked delta" : "plain delta");
        FILE *fn = fopen(new_path.c_str(), "rb");
        FILE *fd = fopen(delta_path.c_str(), "wb");
        vx_result r = checked ? vx_delta_file_checked(set.get(), fn, fd, nullptr)
                              : vx_delta_file(set.get(), fn, fd, nullptr);
        fclose(fn);
        fclose(fd);
        ASSERT_EQ(r, VX_DONE);
        const struct {
            const char *what;
            std::string basis;
            vx_result result;
        } cases[] = {{"right basis", basis, VX_DONE},
                     {"wrong basis", vx_test_bytes(basis.size(), 9),
                      checked ? VX_CORRUPT : VX_DONE}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string basis_path = Temp(c.basis);
            for (bool ask : {true, false}) {
                FILE *fb = fopen(basis_path.c_str(), "rb");
                FILE *fd2 = fopen(delta_path.c_str(), "rb");
                FILE *fo = fopen(out_path.c_str(), "wb");
                int was = -1;
                vx_result pr = ask ? vx_patch_file_checked(fb, fd2, fo, nullptr, &was)
                                   : vx_patch_file(fb, fd2, fo, nullptr);
                fclose(fb);
                fclose(fd2);
                fclose(fo);
                EXPECT_EQ(pr, c.result);
                if (ask) {
                    EXPECT_EQ(was, pr == VX_DONE && checked ? 1 : 0);
                }
                if (c.result == VX_DONE && std::string(c.what) == "right basis") {
                    EXPECT_EQ(Read(out_path), next);
                }
            }
        }
    }
}

// mivra patch reads the delta to its end and checks a record it finds: the
// wrong basis fails with status 106 and says why; the right one passes.
TEST_F(VerifyFiles, MivraPatchChecks) {
    const std::string basis = vx_test_bytes(50 * kBlock, 10);
    const std::string next = edited(basis);
    vx_sumset_ptr set = vx_test_sumset(basis, kBlock, 8);
    const std::string delta_path = Temp(checked_delta(set.get(), next));
    const std::string out_path = Temp("");
    const struct {
        const char *what;
        std::string basis;
        int status;
    } cases[] = {{"right basis", basis, 0},
                 {"wrong basis", vx_test_bytes(basis.size(), 11), VX_CORRUPT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const vx_child_result r =
            vx_test_run_mivra("/tmp", {{"patch", Temp(c.basis), delta_path, out_path}, "", "", ""});
        EXPECT_EQ(r.status, c.status);
        const std::string &err = r.err;
        if (c.status == 0) {
            EXPECT_EQ(Read(out_path), next);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find("(vx_patch_s_record) the new file does not match its checksum "
                               "record: the basis is not the one the signature was made from, "
                               "or it changed since"),
                      std::string::npos)
                << err;
        }
    }
}

}  // namespace
