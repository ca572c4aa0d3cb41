// Runs the built mivra as a child process for the tests that drive the
// command line: in a given working directory, with its standard streams set
// up as a shell line would (files, a pipe, a socket, a terminal, closed
// descriptors), its standard output and error captured, its exit status or
// signal reported, and a run that hangs killed rather than waited for.
#ifndef VX_TESTS_CHILD_H
#define VX_TESTS_CHILD_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testbytes.h"

// How one run of mivra is set up: its arguments and standard streams.
// Paths are relative to the run's working directory.
struct vx_child_how {
    std::vector<std::string> args;
    std::string stdin_file;   // opened as standard input (seekable); "" for none
    std::string stdin_pipe;   // a file whose bytes are fed through a pipe; "" for none
    std::string stdout_file;  // opened as standard output; "" to capture through a pipe
    bool stdout_append = false;  // stdout_file is appended to (`>>`), not truncated
    int closed = 0;              // bit n: descriptor n is closed when the program starts
    bool stdin_socket = false;   // stdin_pipe's bytes come through a Unix stream socket
    bool stdin_tty = false;      // standard input is a terminal nobody types on
};

struct vx_child_result {
    int status;       // exit status, or 1000 + signal number
    std::string out;  // standard output, when it was captured
    std::string err;  // standard error, always captured
};

// For the child between fork and exec: says what failed and exits with the
// status a shell gives a command it could not run.
[[noreturn]] inline void vx_child_fail(const char *what) {
    dprintf(2, "test child: %s: %s\n", what, strerror(errno));
    _exit(127);
}

// Runs mivra as `how` says in `dir`.  Standard input is /dev/null unless
// `how` names a file, pipe, socket or terminal source.
inline vx_child_result vx_test_run_mivra(const std::string &dir, const vx_child_how &how) {
    // A program that stops reading its input must not end the test with
    // SIGPIPE; the child gets the default back before exec.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2];
    std::string feed;
    if (!how.stdin_pipe.empty()) {
        feed = vx_test_read_file(dir + "/" + how.stdin_pipe);
        if (how.stdin_socket) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe), 0);
        } else {
            EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
        }
    }
    // The terminal's master side stays open, unwritten, until the run ends.
    int tty_master = -1;
    std::string tty_name;
    if (how.stdin_tty) {
        tty_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(tty_master, 0);
        EXPECT_EQ(grantpt(tty_master), 0);
        EXPECT_EQ(unlockpt(tty_master), 0);
        const char *n = ptsname(tty_master);
        tty_name = n ? n : "";
    }
    if (how.stdout_file.empty()) {
        EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    }
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);

    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0)
            vx_child_fail("chdir");
        int in_fd = in_pipe[0];
        if (!how.stdin_file.empty())
            in_fd = open(how.stdin_file.c_str(), O_RDONLY);
        else if (how.stdin_tty)
            in_fd = open(tty_name.c_str(), O_RDONLY | O_NOCTTY);
        else if (how.stdin_pipe.empty())
            in_fd = open("/dev/null", O_RDONLY);
        int out_fd = out_pipe[1];
        if (!how.stdout_file.empty())
            out_fd = open(how.stdout_file.c_str(),
                          O_WRONLY | O_CREAT | (how.stdout_append ? O_APPEND : O_TRUNC), 0644);
        if (in_fd < 0 || out_fd < 0)
            vx_child_fail("open");
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_pipe[1], 2) < 0)
            vx_child_fail("dup2");
        for (int fd = 0; fd <= 2; fd++)
            if (how.closed & (1 << fd))
                close(fd);
        // Only the three standard streams reach the program, so the basis
        // it opens first is descriptor 3, as the messages show.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("mivra"));
        for (const std::string &a : how.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(VX_MIVRA_PATH, argv.data());
        vx_child_fail("execv");
    }
    EXPECT_GT(pid, 0);

    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    close(err_pipe[1]);

    // Feed the input and drain both outputs together, so that neither side
    // waits on a full pipe the other should empty.
    vx_child_result rr{-1, std::string(), std::string()};
    size_t fed = 0;
    int in_w = in_pipe[1], out_r = out_pipe[0], err_r = err_pipe[0];
    if (in_w >= 0 && feed.empty()) {
        close(in_w);
        in_w = -1;
    }
    while (in_w >= 0 || out_r >= 0 || err_r >= 0) {
        struct pollfd pfd[3];
        int n = 0;
        if (in_w >= 0)
            pfd[n++] = {in_w, POLLOUT, 0};
        if (out_r >= 0)
            pfd[n++] = {out_r, POLLIN, 0};
        if (err_r >= 0)
            pfd[n++] = {err_r, POLLIN, 0};
        if (poll(pfd, n, 60000) <= 0) {
            ADD_FAILURE() << "mivra hangs";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!pfd[i].revents)
                continue;
            int fd = pfd[i].fd;
            if (fd == in_w) {
                ssize_t w = write(in_w, feed.data() + fed, feed.size() - fed);
                if (w > 0)
                    fed += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN) || fed == feed.size()) {
                    close(in_w);  // done, or the program stopped reading
                    in_w = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                (fd == out_r ? rr.out : rr.err).append(buf, static_cast<size_t>(r));
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                close(fd);
                (fd == out_r ? out_r : err_r) = -1;
            }
        }
    }
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    rr.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    if (tty_master >= 0)
        close(tty_master);
    // After a kill the descriptors the loop left open are closed here.
    for (int fd : {in_w, out_r, err_r})
        if (fd >= 0)
            close(fd);
    return rr;
}

#endif
