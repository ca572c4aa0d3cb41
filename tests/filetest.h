// A fixture for tests on real files: a scratch directory made for each test
// (under $TMPDIR, else /tmp) and removed after it, the whole-file driver's
// process-wide buffer sizes put back as they were, and log lines captured.
// With it, what the file system under a directory does with holes, so that
// allocation is checked only where the file system can tell.
#ifndef VX_TESTS_FILETEST_H
#define VX_TESTS_FILETEST_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libvexa.h"
#include "logcapture.h"
#include "testbytes.h"

// The whole-file driver's buffer sizes for one run: vx_inbuflen, vx_outbuflen.
struct vx_buf_sizes {
    int in, out;
};

class FileTest : public LogCapture {
  protected:
    void SetUp() override {
        LogCapture::SetUp();
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx_files_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        vx_inbuflen = saved_in_;
        vx_outbuflen = saved_out_;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
        LogCapture::TearDown();
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // Creates or truncates the file `name` with `bytes`; returns its path.
    std::string Write(const std::string &name, const std::string &bytes) const {
        std::string p = Path(name);
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr) << p;
        if (f == nullptr)
            return p;
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        return p;
    }
    static std::string Read(const std::string &path) { return vx_test_read_file(path); }
    // True when some captured line contains `text`.
    static bool Logged(const std::string &text) {
        for (const std::string &t : Texts())
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::string dir_;

  private:
    // The buffer sizes as the test found them, taken when it is made.
    const int saved_in_ = vx_inbuflen, saved_out_ = vx_outbuflen;
};

// What the file system under a directory does with holes and with zeros.
struct vx_fs_traits {
    bool holes;        // a file lengthened past its data stays unallocated
    bool keeps_zeros;  // written zeros are allocated (no compression)
    size_t unit;       // the hole unit: st_blksize doubled up to 4096
};

// The bytes the file system has allocated to the file at `path`.
inline off_t vx_test_allocated(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<off_t>(st.st_blocks) * 512;
}

inline vx_fs_traits vx_test_probe_fs(const std::string &dir) {
    const off_t mib = 1 << 20;
    vx_fs_traits t{false, false, 0};
    std::string p = dir + "/probe";
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, mib - 1), 0);
    EXPECT_EQ(pwrite(fd, "x", 1, mib - 1), 1);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    t.unit = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : 4096;
    while (t.unit < 4096)
        t.unit *= 2;
    close(fd);
    t.holes = vx_test_allocated(p) < mib / 2;
    std::string zeros(static_cast<size_t>(mib), '\0');
    fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_EQ(write(fd, zeros.data(), zeros.size()), mib);
    close(fd);
    t.keeps_zeros = vx_test_allocated(p) >= mib;
    unlink(p.c_str());
    return t;
}

#endif
