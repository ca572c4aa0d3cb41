// The patch action on an image-like file: a 64 MiB basis of zero and random
// regions and an edited copy of it.  Patched to a named file the result is
// the new file byte for byte, with its zero blocks left as holes; patched
// to a pipe, or to standard output that is a file, it is the same bytes.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testbytes.h"

namespace {

const size_t kMiB = 1 << 20;

// Where the child's standard output goes.
enum Out { kToNull, kToFile, kToPipe };

struct MivraRun {
    int status;        // exit status, or 1000 + signal number
    std::string out;   // what came through the pipe (kToPipe)
    std::string err;   // standard error
};

std::string ReadFile(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

void WriteAt(int fd, const std::string &bytes, off_t at) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

// Runs the built mivra in `dir` with `args`; standard error is kept in a
// file, standard output goes where `out` says (`out_file` for kToFile).
MivraRun RunMivra(const std::string &dir, const std::vector<std::string> &args, Out out,
             const std::string &out_file = "") {
    int fds[2] = {-1, -1};
    if (out == kToPipe) {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    std::string err_path = dir + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int o = out == kToPipe ? fds[1]
                : out == kToFile
                    ? open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                    : open("/dev/null", O_WRONLY);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int i = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || i < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        std::vector<char *> argv{const_cast<char *>("mivra")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(VX_MIVRA_PATH, argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    MivraRun r{-1, "", ""};
    if (out == kToPipe) {
        close(fds[1]);
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                r.out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
    }
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    r.err = ReadFile(err_path);
    return r;
}

off_t Allocated(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<off_t>(st.st_blocks) * 512;
}

// Whether the file system under `dir` leaves the unwritten part of a file
// unallocated, and whether it keeps written zeros allocated.
void ProbeFs(const std::string &dir, bool *holes, bool *keeps_zeros) {
    std::string p = dir + "/probe";
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 * kMiB), 0);
    WriteAt(fd, "x", 4 * kMiB - 1);
    close(fd);
    *holes = Allocated(p) < static_cast<off_t>(kMiB);
    fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    WriteAt(fd, std::string(kMiB, '\0'), 0);
    close(fd);
    *keeps_zeros = Allocated(p) >= static_cast<off_t>(kMiB);
    unlink(p.c_str());
}

class SparsePatch : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx_sparse_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(SparsePatch, ImageWithZeroRegions) {
    bool holes = false, keeps_zeros = false;
    ProbeFs(dir_, &holes, &keeps_zeros);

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

    MivraRun r = RunMivra(dir_, {"signature", "basis", "sig"}, kToNull);
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunMivra(dir_, {"delta", "sig", "new", "delta"}, kToNull);
    ASSERT_EQ(r.status, 0) << r.err;

    // A named output: the same bytes, the exact size, holes for the zeros.
    r = RunMivra(dir_, {"patch", "basis", "delta", "out"}, kToNull);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out = ReadFile(Path("out"));
    ASSERT_EQ(out.size(), next.size());
    EXPECT_TRUE(out == next) << "patched file differs from the new file";
    off_t allocated = Allocated(Path("out"));
    if (holes) {
        EXPECT_LE(allocated, static_cast<off_t>(random_bytes + kMiB))
            << "random data " << random_bytes << " bytes";
    } else {
        std::cout << "no holes on this file system: allocation not checked\n";
    }

    // A pipe, and standard output on a file: every byte written as it is.
    r = RunMivra(dir_, {"patch", "basis", "delta"}, kToPipe);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == next) << "patch through a pipe differs";

    r = RunMivra(dir_, {"patch", "basis", "delta"}, kToFile, Path("stdout"));
    ASSERT_EQ(r.status, 0) << r.err;
    out = ReadFile(Path("stdout"));
    EXPECT_TRUE(out == next) << "patch to standard output differs";
    if (keeps_zeros) {
        EXPECT_GE(Allocated(Path("stdout")), static_cast<off_t>(next.size()))
            << "standard output may hold earlier data: no holes there";
    }
}

}  // namespace
