// The output tube: queued writes, pass-through copies from scoop and
// input, the end of input inside a copy (with its error line), and direct
// copies between the caller's buffers.
#include "libvexa.h"

#include <string>
#include <vector>

#include "handjob.h"
#include "jobdriver.h"

namespace {

class TubeTest : public HandJob {
  protected:
    std::string Queued() const { return std::string(job_->write_buf, job_->write_len); }
    // Puts `bytes` in the scoop as a split read would have left them.
    void Prescoop(const std::string &bytes) {
        Offer(bytes, 0);
        vx_scoop_input(job_, bytes.size() + 1);
        ASSERT_EQ(job_->scoop_avail, bytes.size());
    }
};

const std::string kTwenty = "ABCDEFGHIJKLMNOPQRST";

}  // namespace

// Twenty queued bytes drain over as many catch-ups as the space requires,
// in order, and nothing is written past the space given.
TEST_F(TubeTest, FullQueueDrainsInOrder) {
    for (size_t space = 1; space <= 21; space++) {
        SCOPED_TRACE(space);
        job_->write_len = 0;
        vx_tube_write(job_, kTwenty.data(), 20);
        EXPECT_EQ(job_->write_len, 20);
        std::string got;
        int rounds = 0;
        for (;;) {
            Space(space);
            int r = vx_tube_catchup(job_);
            EXPECT_EQ(out_.substr(space), std::string(8, '\xa5'));
            got += Written();
            rounds++;
            if (r == VX_DONE)
                break;
            ASSERT_EQ(r, VX_BLOCKED);
            ASSERT_LT(rounds, 30);
        }
        EXPECT_EQ(got, kTwenty);
        EXPECT_EQ(rounds, static_cast<int>((20 + space - 1) / space));
        EXPECT_TRUE(vx_tube_is_idle(job_));
    }
}

TEST_F(TubeTest, PartialDrainKeepsRestAtFront) {
    vx_tube_write(job_, "12345", 5);
    Space(3);
    EXPECT_EQ(vx_tube_catchup(job_), VX_BLOCKED);
    EXPECT_EQ(Written(), "123");
    EXPECT_EQ(Queued(), "45");

    Space(0);
    EXPECT_EQ(vx_tube_catchup(job_), VX_BLOCKED);
    EXPECT_EQ(Queued(), "45");

    Space(10);
    EXPECT_EQ(vx_tube_catchup(job_), VX_DONE);
    EXPECT_EQ(Written(), "45");
    EXPECT_TRUE(vx_tube_is_idle(job_));
}

TEST_F(TubeTest, ZeroCopyLeavesTubeIdle) {
    vx_tube_copy(job_, 0);
    EXPECT_TRUE(vx_tube_is_idle(job_));
    Offer("abc", 1);
    Space(4);
    EXPECT_EQ(vx_tube_catchup(job_), VX_DONE);
    EXPECT_EQ(Written(), "");
    EXPECT_EQ(buf_.avail_in, 3u);
}

// A command's bytes and its pass-through data, with the data partly in the
// scoop and partly in the input: every output size gives command, scoop
// bytes, input bytes, in that order, and the copy stops at its count.
TEST_F(TubeTest, WritesThenScoopThenInputInStreamOrder) {
    for (size_t space = 1; space <= 16; space++) {
        for (size_t in_scoop : {0, 1, 4}) {
            SCOPED_TRACE(::testing::Message() << "space " << space << ", scoop " << in_scoop);
            vx_job_free(job_);
            job_ = vx_job_new("test", NeverRun);
            job_->stream = &buf_;
            std::string data = "abcdefghij";  // 10 bytes to pass through
            if (in_scoop)
                Prescoop(data.substr(0, in_scoop));
            Offer(data.substr(in_scoop) + "XYZ", 0);  // XYZ: not part of the copy
            vx_tube_write(job_, "<cmd>", 5);
            vx_tube_copy(job_, 10);
            EXPECT_FALSE(vx_tube_is_idle(job_));
            std::string got;
            int r;
            int rounds = 0;
            do {
                Space(space);
                r = vx_tube_catchup(job_);
                got += Written();
                ASSERT_LT(++rounds, 40);
            } while (r == VX_BLOCKED);
            EXPECT_EQ(r, VX_DONE);
            EXPECT_EQ(got, "<cmd>" + data);
            EXPECT_EQ(std::string(buf_.next_in, buf_.avail_in), "XYZ");
            EXPECT_EQ(job_->scoop_avail, 0u);
            EXPECT_EQ(rounds, static_cast<int>((15 + space - 1) / space));
        }
    }
}

// A copy takes the scoop's bytes first, then the input's, and stops at its
// count; with the output full part way the rest of it waits, in order.
TEST_F(TubeTest, CopyFromScoopThenInput) {
    Prescoop("ab");
    Offer("cdefgh", 0);
    vx_tube_copy(job_, 5);
    Space(100);
    EXPECT_EQ(vx_tube_catchup(job_), VX_DONE);
    EXPECT_EQ(Written(), "abcde");
    EXPECT_EQ(job_->scoop_avail, 0u);
    EXPECT_EQ(std::string(buf_.next_in, buf_.avail_in), "fgh");

    Prescoop("pq");
    Offer("rs", 0);
    vx_tube_copy(job_, 4);
    Space(1);
    EXPECT_EQ(vx_tube_catchup(job_), VX_BLOCKED);
    EXPECT_EQ(Written(), "p");
    EXPECT_EQ(job_->copy_len, 3);
    EXPECT_EQ(job_->scoop_avail, 1u);
    EXPECT_EQ(buf_.avail_in, 2u);
    Space(100);
    EXPECT_EQ(vx_tube_catchup(job_), VX_DONE);
    EXPECT_EQ(Written(), "qrs");
    EXPECT_TRUE(vx_tube_is_idle(job_));
}

// Output full with a copy pending: blocked, count kept, nothing consumed.
TEST_F(TubeTest, PendingCopyWaitsForSpace) {
    Offer("abcdef", 1);
    vx_tube_copy(job_, 4);
    Space(0);
    EXPECT_EQ(vx_tube_catchup(job_), VX_BLOCKED);
    EXPECT_EQ(job_->copy_len, 4);
    EXPECT_EQ(buf_.avail_in, 6u);
    Space(3);
    EXPECT_EQ(vx_tube_catchup(job_), VX_BLOCKED);
    EXPECT_EQ(Written(), "abc");
    EXPECT_EQ(job_->copy_len, 1);
    Space(3);
    EXPECT_EQ(vx_tube_catchup(job_), VX_DONE);
    EXPECT_EQ(Written(), "d");
}

TEST_F(TubeTest, InputEndsInsideCopy) {
    struct Case {
        const char *what;
        const char *scoop;
        const char *in;
        int eof;
        size_t space;
        int result;
        const char *written;
    } cases[] = {
        {"ended, nothing left", "", "", 1, 8, VX_INPUT_ENDED, ""},
        {"ended after the last bytes", "", "ab", 1, 8, VX_INPUT_ENDED, "ab"},
        {"ended after scoop bytes", "ab", "", 1, 8, VX_INPUT_ENDED, "ab"},
        {"not ended: wait for input", "", "", 0, 8, VX_BLOCKED, ""},
        {"ended, input bytes wait for space", "", "ab", 1, 0, VX_BLOCKED, ""},
        {"ended, scoop bytes wait for space", "ab", "", 1, 0, VX_BLOCKED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vx_job_free(job_);
        job_ = vx_job_new("test", NeverRun);
        job_->stream = &buf_;
        if (*c.scoop)
            Prescoop(c.scoop);
        Offer(c.in, c.eof);
        vx_tube_copy(job_, 5);
        Clear();
        Space(c.space);
        EXPECT_EQ(vx_tube_catchup(job_), c.result);
        EXPECT_EQ(Written(), c.written);
        if (c.result == VX_INPUT_ENDED) {
            EXPECT_EQ(Texts(), std::vector<std::string>{
                                   "libvexa: ERROR: (vx_tube_catchup) reached end of file while "
                                   "copying literal data through buffers\n"});
        } else {
            EXPECT_TRUE(vx_captured_lines().empty());
        }
    }
}

TEST_F(TubeTest, BuffersCopyTakesTheSmallest) {
    struct Case {
        int max_len;
        size_t in, out;
        int n;
    } cases[] = {
        {3, 10, 10, 3}, {10, 4, 10, 4}, {10, 10, 2, 2}, {10, 5, 3, 3},
        {10, 0, 5, 0},  {10, 5, 0, 0},  {4, 5, 0, 0},   {1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.max_len << " " << c.in << " " << c.out);
        std::string src = std::string("0123456789").substr(0, c.in);
        Offer(src, 0);
        Space(c.out);
        EXPECT_EQ(vx_buffers_copy(&buf_, c.max_len), c.n);
        EXPECT_EQ(Written(), src.substr(0, c.n));
        EXPECT_EQ(buf_.avail_in, c.in - c.n);
        EXPECT_EQ(buf_.avail_out, c.out - c.n);
        EXPECT_EQ(out_.substr(c.out), std::string(8, '\xa5'));
    }
}

using TubeDeathTest = TubeTest;

TEST_F(TubeDeathTest, BrokenInvariantsAbort) {
    vx_trace_to(vx_trace_stderr);
    vx_tube_write(job_, kTwenty.data(), 15);
    EXPECT_DEATH(vx_tube_write(job_, kTwenty.data(), 6),
                 "^libvexa: CRITICAL! \\(vx_tube_write\\) tube popped when trying to write 6 "
                 "bytes!\n$");
    job_->write_len = 0;
    vx_tube_copy(job_, 3);
    EXPECT_DEATH(vx_tube_write(job_, "x", 1),
                 "\\(vx_tube_write\\) assertion failed: job->copy_len == 0");
    EXPECT_DEATH(vx_tube_copy(job_, 1), "\\(vx_tube_copy\\) assertion failed: job->copy_len == 0");
    EXPECT_DEATH(vx_buffers_copy(&buf_, 0),
                 "\\(vx_buffers_copy\\) assertion failed: max_len > 0");
}

namespace {

// A literal-style job: a length byte, then that many bytes passed through
// behind a one-byte marker; the marker and the data must arrive in order
// whatever the splits.
vx_result PassLength(vx_job_t *job) {
    unsigned char n;
    vx_result r = vx_suck_byte(job, &n);
    if (r == VX_INPUT_ENDED)
        return VX_DONE;
    if (r != VX_DONE)
        return r;
    vx_squirt_byte(job, '[');
    vx_tube_copy(job, n);
    return VX_RUNNING;
}

}  // namespace

TEST(TubeJobTest, PassThroughAtEverySplit) {
    std::string in, want;
    for (int n : {0, 1, 3, 17, 40, 2}) {
        in += static_cast<char>(n);
        want += '[';
        for (int i = 0; i < n; i++) {
            char c = static_cast<char>('a' + (i + n) % 26);
            in += c;
            want += c;
        }
    }
    for (size_t in_chunk = 1; in_chunk <= in.size(); in_chunk++) {
        for (size_t out_chunk : {1, 2, 5, 16, 200}) {
            SCOPED_TRACE(::testing::Message() << in_chunk << "/" << out_chunk);
            vx_job_t *job = vx_job_new("pass", PassLength);
            vx_run_result rr = vx_test_run(job, in, in_chunk, out_chunk);
            EXPECT_EQ(rr.result, VX_DONE);
            EXPECT_EQ(rr.out, want);
            EXPECT_EQ(job->scoop_buf, nullptr) << "single-byte reads never need the scoop";
            vx_job_free(job);
        }
    }
}
