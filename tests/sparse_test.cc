// The patch action on an image-like file: a 64 MiB basis of zero and random
// regions and an edited copy of it.  Patched to a named file the result is
// the new file byte for byte, with its zero blocks left as holes; patched
// to a pipe, or to standard output that is a file, it is the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "child.h"
#include "filetest.h"
#include "testbytes.h"

namespace {

const size_t kMiB = 1 << 20;
const char kNull[] = "/dev/null";  // standard output that keeps nothing

void WriteAt(int fd, const std::string &bytes, off_t at) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

using SparsePatch = FileTest;

TEST_F(SparsePatch, ImageWithZeroRegions) {
    const vx_fs_traits fs = vx_test_probe_fs(dir_);

    // The basis: random regions (one off any block boundary) in 64 MiB of
    // zeros, itself made sparse; it ends in zeros.
    struct Region {
        size_t at, len;
    };
    const Region regions[] = {
        {0, kMiB}, {10 * kMiB + 123, 3 * kMiB}, {40 * kMiB, 2 * kMiB}, {60 * kMiB, kMiB / 2}};
    const size_t size = 64 * kMiB;
    std::string basis(size, '\0');
    size_t random_bytes = 0;
    for (const Region &r : regions) {
        basis.replace(r.at, r.len, vx_test_bytes(r.len, static_cast<uint32_t>(r.at)));
        random_bytes += r.len;
    }
    int fd = open(Path("basis").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const Region &r : regions)
        WriteAt(fd, basis.substr(r.at, r.len), static_cast<off_t>(r.at));
    close(fd);

    // The new file: an overwrite inside random data, 1000 bytes inserted
    // among zeros (everything after moves off its block boundaries), 5000
    // new bytes in the middle of a zero region, 333 bytes deleted.
    std::string next = basis;
    next.replace(kMiB / 2, 100, vx_test_bytes(100, 1));
    next.erase(40 * kMiB + 777, 333);
    next.replace(50 * kMiB, 5000, vx_test_bytes(5000, 2));
    next.insert(20 * kMiB + 7, vx_test_bytes(1000, 3));
    random_bytes += 1000 + 5000;
    fd = open(Path("new").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    WriteAt(fd, next, 0);
    close(fd);
    basis.clear();

    vx_child_result r = vx_test_run_mivra(dir_, {{"signature", "basis", "sig"}, "", "", kNull});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vx_test_run_mivra(dir_, {{"delta", "sig", "new", "delta"}, "", "", kNull});
    ASSERT_EQ(r.status, 0) << r.err;

    // A named output: the same bytes, the exact size, holes for the zeros.
    r = vx_test_run_mivra(dir_, {{"patch", "basis", "delta", "out"}, "", "", kNull});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out = vx_test_read_file(Path("out"));
    ASSERT_EQ(out.size(), next.size());
    EXPECT_TRUE(out == next) << "patched file differs from the new file";
    off_t allocated = vx_test_allocated(Path("out"));
    if (fs.holes) {
        EXPECT_LE(allocated, static_cast<off_t>(random_bytes + kMiB))
            << "random data " << random_bytes << " bytes";
    } else {
        std::cout << "no holes on this file system: allocation not checked\n";
    }

    // A pipe, and standard output on a file: every byte written as it is.
    r = vx_test_run_mivra(dir_, {{"patch", "basis", "delta"}, "", "", ""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == next) << "patch through a pipe differs";

    r = vx_test_run_mivra(dir_, {{"patch", "basis", "delta"}, "", "", "stdout"});
    ASSERT_EQ(r.status, 0) << r.err;
    out = vx_test_read_file(Path("stdout"));
    EXPECT_TRUE(out == next) << "patch to standard output differs";
    if (fs.keeps_zeros) {
        EXPECT_GE(vx_test_allocated(Path("stdout")), static_cast<off_t>(next.size()))
            << "standard output may hold earlier data: no holes there";
    }
}

}  // namespace
