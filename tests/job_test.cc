// The engine: job creation and release, vx_job_iter's work loop, completion
// and its no-progress check, and vx_job_drive's callbacks and guard.
#include "libvexa.h"

#include <string.h>

#include <string>
#include <vector>

#include "job.h"
#include "jobdriver.h"
#include "logcapture.h"

namespace {

using JobTest = LogCapture;

// Queues "hello" and finishes at once.
vx_result QueueAndFinish(vx_job_t *job) {
    // The bytes go into the tube, not straight to the output, so the state reports success while
    // five bytes are still pending.
    vx_tube_write(job, "hello", 5);
    return VX_DONE;
}

// Consumes nothing, queues nothing and keeps asking to be called again, which makes it the
// plainest stuck job for the no-progress checks.
vx_result AlwaysBlocked(vx_job_t *) { return VX_BLOCKED; }

// Succeeds on its first run without reading or queueing, for tests that need a job but no work
// from it.
vx_result Finish(vx_job_t *) { return VX_DONE; }

// Echoes its input a byte at a time; done at the end of input.
vx_result EchoByte(vx_job_t *job) {
    unsigned char b;
    vx_result r = vx_suck_byte(job, &b);
    // Running out of input is the normal end here, so it is turned into success and not passed on
    // as an error.
    if (r == VX_INPUT_ENDED)
        return VX_DONE;
    // A blocked result also leaves here, so the engine can enter this state again once more input
    // has arrived.
    if (r != VX_DONE)
        return r;
    vx_squirt_byte(job, b);
    return VX_RUNNING;
}

// A length byte, then that many bytes passed through.
vx_result PassLength(vx_job_t *job) {
    unsigned char n;
    vx_result r = vx_suck_byte(job, &n);
    if (r == VX_INPUT_ENDED)
        return VX_DONE;
    if (r != VX_DONE)
        return r;
    // This only schedules the copy. The data moves later, when the tube is drained, so input that
    // ends too early is reported by the tube and not by this state.
    vx_tube_copy(job, n);
    return VX_RUNNING;
}

// Returns the error stored in param1 on its first run.
vx_result FailWith(vx_job_t *job) { return static_cast<vx_result>(job->patch.param1); }

// The buffers for one vx_job_iter call. The record points into the two strings of the same object,
// so a copy of it would still point at the first one. The output string has eight bytes more than
// the job is told about, all prefilled with 0xa5, so that a write past the offered space can be
// seen.
struct Buffers {
    std::string in;
    std::string out;
    vx_buffers_t b;
    Buffers(const std::string &input, int eof, size_t space) : in(input), out(space + 8, '\xa5') {
        // Empty input is presented as a null pointer with a zero count.
        b.next_in = in.empty() ? nullptr : &in[0];
        b.avail_in = in.size();
        b.eof_in = eof;
        b.next_out = &out[0];
        b.avail_out = space;
    }
    // The job advances next_out as it writes, so its distance from the start of the string is the
    // number of bytes written.
    std::string Written() const { return out.substr(0, b.next_out - out.data()); }
};

}  // namespace

TEST_F(JobTest, NewJobIsZeroedAndTagged) {
    // The line about the job's start is logged at debug level and would not be captured otherwise.
    vx_trace_set_level(VX_LOG_DEBUG);
    vx_job_t *job = vx_job_new("signature", Finish);
    EXPECT_EQ(Texts(), std::vector<std::string>{"libvexa: (vx_job_new) start signature job\n"});
    EXPECT_EQ(job->dogtag, 0x13154f1);
    EXPECT_STREQ(job->job_name, "signature");
    EXPECT_EQ(job->statefn, &Finish);
    // The statistics are a member of the job and not a copy, so this pointer is good only until
    // the job is freed.
    const vx_stats_t *st = vx_job_statistics(job);
    EXPECT_EQ(st, &job->stats);
    EXPECT_STREQ(st->op, "signature");
    EXPECT_EQ(st->lit_cmds, 0);
    EXPECT_EQ(st->sig_blocks, 0);
    EXPECT_EQ(job->stream, nullptr);
    EXPECT_EQ(job->scoop_buf, nullptr);
    EXPECT_EQ(job->write_len, 0);
    EXPECT_EQ(job->copy_len, 0);
    EXPECT_TRUE(vx_tube_is_idle(job));
    EXPECT_EQ(vx_job_free(job), VX_DONE);
}

TEST_F(JobTest, NullBuffersAreAParameterError) {
    vx_job_t *job = vx_job_new("test", Finish);
    EXPECT_EQ(vx_job_iter(job, nullptr), VX_PARAM_ERROR);
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "libvexa: ERROR: (vx_job_work) NULL buffer passed to vx_job_iter\n"});
    // A missing record is the caller's mistake and not a failure of the job, so the job must not
    // be completed by it and could still be run with proper buffers.
    EXPECT_EQ(job->statefn, &Finish) << "the job is untouched";
    EXPECT_EQ(job->stream, nullptr);
    vx_job_free(job);
}

// Finished with output still queued: blocked until the output is placed.
TEST_F(JobTest, CompletionWaitsForQueuedOutput) {
    vx_job_t *job = vx_job_new("test", QueueAndFinish);
    Buffers a("", 0, 10);
    // Ten bytes of space are offered, yet nothing is written: what the state queued in this call
    // stays in the tube. The job has already moved to its completed state, with the result kept in
    // final_result until the tube is empty. No input was offered, so the no-progress check does
    // not apply.
    EXPECT_EQ(vx_job_iter(job, &a.b), VX_BLOCKED);
    EXPECT_EQ(a.Written(), "");
    EXPECT_EQ(job->statefn, &vx_job_s_complete);
    EXPECT_EQ(job->final_result, VX_DONE);

    Buffers b("", 0, 3);
    // Three bytes of space take "hel" and leave two in the tube, so the job is still blocked. The
    // next call places "lo" and only then hands out the stored result.
    EXPECT_EQ(vx_job_iter(job, &b.b), VX_BLOCKED);
    EXPECT_EQ(b.Written(), "hel");
    Buffers c("", 0, 3);
    EXPECT_EQ(vx_job_iter(job, &c.b), VX_DONE);
    EXPECT_EQ(c.Written(), "lo");
    // The string has 3 + 8 = 11 bytes and two were written, so the other nine must still hold the
    // fill byte.
    EXPECT_EQ(c.out.substr(2), std::string(9, '\xa5'));

    // Completed and drained: done again with nothing to read...
    Buffers d("", 1, 5);
    EXPECT_EQ(vx_job_iter(job, &d.b), VX_DONE);
    // ... but offered input and space it uses neither: no progress.
    Clear();
    Buffers e("abc", 0, 7);
    EXPECT_EQ(vx_job_iter(job, &e.b), VX_INTERNAL_ERROR);
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "libvexa: ERROR: (vx_job_iter) internal error: job made no progress "
                           "[orig_in=3, orig_out=7, final_in=3, final_out=7]\n"});
    vx_job_free(job);
}

// The check fires only if both input and space were offered and neither count changed. With either
// one missing, a job may rightly have to wait, and it stays merely blocked.
TEST_F(JobTest, NoProgressCheck) {
    struct Case {
        const char *what;
        const char *in;
        size_t space;
        vx_result r;
    } cases[] = {
        {"input and space: internal error", "abc", 7, VX_INTERNAL_ERROR},
        {"no input: may change nothing", "", 7, VX_BLOCKED},
        {"no space: may change nothing", "abc", 0, VX_BLOCKED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        vx_job_t *job = vx_job_new("test", AlwaysBlocked);
        Buffers b(c.in, 0, c.space);
        EXPECT_EQ(vx_job_iter(job, &b.b), c.r);
        EXPECT_EQ(job->statefn, &AlwaysBlocked) << "the check does not complete the job";
        EXPECT_EQ(vx_captured_lines().size(), c.r == VX_INTERNAL_ERROR ? 1u : 0u);
        vx_job_free(job);
    }
    // All four numbers, as 64-bit values.
    Clear();
    vx_job_t *job = vx_job_new("test", AlwaysBlocked);
    std::string big(70000, 'x');
    Buffers b(big, 0, 1);
    // The count is above 4294967296, so a message that cut it to 32 bits would show 705032704
    // instead.
    b.b.avail_out = static_cast<size_t>(5000000000ULL);  // never written: the job is stuck
    EXPECT_EQ(vx_job_iter(job, &b.b), VX_INTERNAL_ERROR);
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "libvexa: ERROR: (vx_job_iter) internal error: job made no progress "
                           "[orig_in=70000, orig_out=5000000000, final_in=70000, "
                           "final_out=5000000000]\n"});
    vx_job_free(job);
}

// A state's error completes the job with it; the failed job then stays
// failed instead of reporting done.
TEST_F(JobTest, StateErrorCompletesJob) {
    // The last two results share one fallback text, so the caller can tell them apart only by the
    // returned code.
    struct Case {
        vx_result r;
        const char *msg;
    } cases[] = {
        {VX_CORRUPT, "stream corrupt"},
        {VX_BAD_MAGIC, "bad magic number at start of stream"},
        {VX_INPUT_ENDED, "unexpected end of input"},
        {VX_MEM_ERROR, "out of memory"},
        {VX_PARAM_ERROR, "unexplained problem"},
        {VX_TEST_SKIPPED, "unexplained problem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.r);
        Clear();
        vx_job_t *job = vx_job_new("delta", FailWith);
        // FailWith reads its result from here, so one state function serves the whole table.
        job->patch.param1 = c.r;
        Buffers b("abc", 0, 5);
        EXPECT_EQ(vx_job_iter(job, &b.b), c.r);
        EXPECT_EQ(job->statefn, &vx_job_s_complete);
        EXPECT_EQ(job->final_result, c.r);
        EXPECT_EQ(Texts(), std::vector<std::string>{
                               std::string("libvexa: ERROR: (vx_job_complete) delta job failed: ") +
                               c.msg + "\n"});
        EXPECT_EQ(vx_captured_lines()[0].level, VX_LOG_ERR);
        Clear();
        // The second call offers no input and must return the stored result without logging it
        // again.
        Buffers again("", 1, 5);
        EXPECT_EQ(vx_job_iter(job, &again.b), c.r);
        EXPECT_TRUE(vx_captured_lines().empty()) << "the failure is reported once";
        vx_job_free(job);
    }
}

// The tube's end-of-input error inside a pass-through fails the job.
TEST_F(JobTest, TubeErrorCompletesJob) {
    // The chunk sizes put the break between the length byte and its data in different places, and
    // the outcome must not depend on it.
    for (size_t chunk : {1, 2, 100}) {
        SCOPED_TRACE(chunk);
        Clear();
        vx_job_t *job = vx_job_new("patch", PassLength);
        // The length byte promises five bytes but only two follow, so the tube still wants three
        // when the input ends. The literal is split because "\x05ab" would be read as a single hex
        // escape.
        vx_run_result rr = vx_test_run(job, std::string("\x05" "ab", 3), chunk, 4);
        EXPECT_EQ(rr.result, VX_INPUT_ENDED);
        // Data that was passed through before the failure remains in the output.
        EXPECT_EQ(rr.out, "ab");
        EXPECT_EQ(job->final_result, VX_INPUT_ENDED);
        std::vector<std::string> want = {
            "libvexa: ERROR: (vx_tube_catchup) reached end of file while copying literal data "
            "through buffers\n",
            "libvexa: ERROR: (vx_job_complete) patch job failed: unexpected end of input\n",
        };
        EXPECT_EQ(Texts(), want);
        vx_job_free(job);
    }
}

namespace {
// Notes what vx_job_input_is_ending reports and how often the state has run, then blocks so that
// the job stays alive for another call.
vx_result RecordEnding(vx_job_t *job) {
    job->patch.param1 = vx_job_input_is_ending(job);
    job->patch.param2++;
    return VX_BLOCKED;
}
}  // namespace

TEST_F(JobTest, InputIsEndingFollowsLatestBuffers) {
    vx_job_t *job = vx_job_new("test", RecordEnding);
    // With neither input nor space offered, blocking without any progress is allowed.
    Buffers a("", 0, 0);
    EXPECT_EQ(vx_job_iter(job, &a.b), VX_BLOCKED);
    EXPECT_EQ(job->patch.param1, 0);
    Buffers b("", 1, 0);
    EXPECT_EQ(vx_job_iter(job, &b.b), VX_BLOCKED);
    EXPECT_EQ(job->patch.param1, 1);
    // The job keeps a pointer to the caller's record and not a copy, and each call replaces it.
    // The answer therefore changed from 0 to 1 as soon as the second record was passed.
    EXPECT_EQ(job->stream, &b.b);
    EXPECT_EQ(job->patch.param2, 2);
    vx_job_free(job);
}

TEST_F(JobTest, FreeReleasesScoop) {
    // Run under the sanitizer build, a leak of the scoop block fails here.
    vx_job_t *job = vx_job_new("test", EchoByte);
    Buffers b("x", 0, 0);
    // Attaches the buffers by hand, because the scoop is called here directly and not through
    // vx_job_iter.
    job->stream = &b.b;
    // Four bytes are wanted but only one is on offer, so the scoop has to allocate a block of its
    // own to hold it.
    vx_scoop_input(job, 4);
    EXPECT_NE(job->scoop_buf, nullptr);
    EXPECT_EQ(vx_job_free(job), VX_DONE);
    // Freeing a null job is allowed and counts as success.
    EXPECT_EQ(vx_job_free(nullptr), VX_DONE);
}

using JobDeathTest = LogCapture;

TEST_F(JobDeathTest, ForeignRecordAndSentinelAbort) {
    // Death tests match what the child writes to stderr, so the log must go there and not to the
    // capture.
    vx_trace_to(vx_trace_stderr);
    vx_job_t *job = vx_job_new("test", Finish);
    Buffers b("", 0, 1);
    // A wrong tag stands for a record that is not a job. The aborting calls run in child
    // processes, so the job in this process survives them.
    job->dogtag = 0;
    EXPECT_DEATH(vx_job_iter(job, &b.b),
                 "^libvexa: CRITICAL! \\(vx_job_check\\) assertion failed: job->dogtag == "
                 "vx_job_tag\n$");
    EXPECT_DEATH(vx_job_complete(job, VX_DONE), "assertion failed: job->dogtag == vx_job_tag");
    // With the tag valid again, the next abort comes from entering the completed state directly
    // and not from the tag check.
    job->dogtag = vx_job_tag;
    EXPECT_DEATH(vx_job_s_complete(job),
                 "^libvexa: CRITICAL! \\(vx_job_s_complete\\) should not be reached\n$");
    vx_job_free(job);
}

// ---- vx_job_drive ----

namespace {

// A caller for vx_job_drive: feeds `input` in pieces of `in_chunk` and
// collects output from a buffer of `out_chunk`, recording each callback.
struct Driver {
    std::string input;
    size_t in_chunk = 3;
    size_t out_chunk = 2;
    // The offset in input of the next byte to hand out.
    size_t fed = 0;
    std::vector<char> outbuf;
    std::string collected;
    std::vector<std::string> events;
    // Holds at most one element: a copy of the record as the first input call saw it, before the
    // callback changed anything.
    std::vector<vx_buffers_t> first_in_seen;
    // Anything but VX_DONE here is returned by the matching callback at once, before it touches
    // the buffers.
    vx_result in_result = VX_DONE;
    vx_result out_result = VX_DONE;
    // When false, the output callback reports success but offers no room, which leaves the job
    // stuck.
    bool give_space = true;

    static vx_result In(vx_job_t *, vx_buffers_t *buf, void *opaque) {
        Driver *d = static_cast<Driver *>(opaque);
        if (d->first_in_seen.empty())
            d->first_in_seen.push_back(*buf);
        d->events.push_back(buf->eof_in ? "in(eof)" : "in");
        if (d->in_result != VX_DONE)
            return d->in_result;
        // Refills only once the last piece is used up, as replacing next_in earlier would lose
        // unread bytes. The end of input is set in a separate call after the last piece: ten bytes
        // in pieces of three take four refills, and the fifth call sets eof_in.
        if (buf->avail_in == 0) {
            if (d->fed == d->input.size()) {
                buf->eof_in = 1;
            } else {
                size_t n = std::min(d->in_chunk, d->input.size() - d->fed);
                buf->next_in = &d->input[d->fed];
                buf->avail_in = n;
                d->fed += n;
            }
        }
        return VX_DONE;
    }
    static vx_result Out(vx_job_t *, vx_buffers_t *buf, void *opaque) {
        Driver *d = static_cast<Driver *>(opaque);
        d->events.push_back("out");
        if (d->out_result != VX_DONE)
            return d->out_result;
        if (!d->give_space)
            return VX_DONE;
        // A null next_out marks the first call, since the drive starts from a zeroed record. There
        // is nothing to collect yet, only a buffer to create.
        if (buf->next_out == nullptr) {
            d->outbuf.assign(d->out_chunk, '\0');
        } else {
            // Counts the bytes the job has written since the buffer was last handed out in full.
            size_t present = buf->next_out - d->outbuf.data();
            if (present == 0)
                return VX_DONE;  // leave the buffers exactly as they are
            d->collected.append(d->outbuf.data(), present);
        }
        // What was written has been collected, so the whole buffer can be offered again from its
        // start.
        buf->next_out = d->outbuf.data();
        buf->avail_out = d->out_chunk;
        return VX_DONE;
    }
    vx_result Run(vx_job_t *job, bool with_in = true, bool with_out = true) {
        vx_buffers_t buf;
        // Fills the record with junk so that a field the drive failed to clear would show up in
        // first_in_seen.
        memset(&buf, 0x5a, sizeof buf);  // the drive zeroes it first
        return vx_job_drive(job, &buf, with_in ? In : nullptr, this, with_out ? Out : nullptr,
                            this);
    }
};

}  // namespace

using DriveTest = LogCapture;

TEST_F(DriveTest, RunsToTheEndThroughBothCallbacks) {
    for (size_t in_chunk : {1, 2, 3, 10}) {
        for (size_t out_chunk : {1, 2, 7}) {
            SCOPED_TRACE(::testing::Message() << in_chunk << "/" << out_chunk);
            Driver d;
            d.input = "abcdefghij";
            d.in_chunk = in_chunk;
            d.out_chunk = out_chunk;
            vx_job_t *job = vx_job_new("test", EchoByte);
            // Ten bytes go through each pairing of chunk sizes, including pieces larger than the
            // output buffer and the reverse, and must come out unchanged.
            EXPECT_EQ(d.Run(job), VX_DONE);
            EXPECT_EQ(d.collected, d.input);
            // Called first with the zeroed record.
            ASSERT_EQ(d.first_in_seen.size(), 1u);
            const vx_buffers_t &z = d.first_in_seen[0];
            EXPECT_TRUE(z.next_in == nullptr && z.avail_in == 0 && z.eof_in == 0 &&
                        z.next_out == nullptr && z.avail_out == 0);
            EXPECT_EQ(d.events.front(), "in");
            EXPECT_EQ(d.events.back(), "out") << "the last step's output is delivered";
            for (const std::string &e : d.events)
                EXPECT_NE(e, "in(eof)") << "not called again once eof_in is set";
            vx_job_free(job);
        }
    }
}

// Both callbacks may be null as long as the job needs neither input nor space.
TEST_F(DriveTest, WithoutCallbacks) {
    Driver d;
    vx_job_t *job = vx_job_new("test", Finish);
    EXPECT_EQ(d.Run(job, false, false), VX_DONE);
    EXPECT_TRUE(d.events.empty());
    vx_job_free(job);
}

// A job that swallows all it is given and writes nothing, fed the same
// buffer with the same count each time: the record looks the same at the
// start and end of every pass, yet the run progresses and must finish.
namespace {
vx_result Swallow(vx_job_t *job) {
    size_t len;
    void *p;
    // Takes whatever is available, however much that is, so each block is consumed whole in one
    // step.
    vx_result r = vx_scoop_read_rest(job, &len, &p);
    if (r != VX_DONE)
        return r;
    job->patch.param1 += static_cast<vx_long_t>(len);
    // Finishes only once the caller has marked the end of input; until then it asks for more.
    return vx_job_input_is_ending(job) ? VX_DONE : VX_BLOCKED;
}

struct SameBuffer {
    char block[4] = {'w', 'x', 'y', 'z'};
    int left = 50;
    static vx_result In(vx_job_t *, vx_buffers_t *buf, void *opaque) {
        SameBuffer *s = static_cast<SameBuffer *>(opaque);
        if (buf->avail_in != 0)
            return VX_DONE;
        // The test comes before the decrement, so 50 calls deliver a block and the next one sets
        // the end of input.
        if (s->left-- == 0) {
            buf->eof_in = 1;
            return VX_DONE;
        }
        // The same address and count every time. Comparing the record before and after a pass
        // would therefore show no change, although four bytes were read.
        buf->next_in = s->block;
        buf->avail_in = sizeof s->block;
        return VX_DONE;
    }
};
}  // namespace

TEST_F(DriveTest, RefillConsumedWholeIsProgress) {
    SameBuffer s;
    Driver d;
    vx_job_t *job = vx_job_new("loadsig", Swallow);
    vx_buffers_t buf;
    EXPECT_EQ(vx_job_drive(job, &buf, SameBuffer::In, &s, Driver::Out, &d), VX_DONE);
    // 50 blocks of 4 bytes, so none was skipped or counted twice.
    EXPECT_EQ(job->patch.param1, 200);
    EXPECT_TRUE(vx_captured_lines().empty());
    vx_job_free(job);
}

// Each row leaves the job waiting for something that no callback will supply, and the drive must
// notice this and stop with an error instead of looping. In the last row the job has finished, but
// its five queued bytes can never be placed, so it must not be reported as done.
TEST_F(DriveTest, NoProgressEndsTheRun) {
    struct Case {
        const char *what;
        bool with_in, with_out, give_space;
        vx_statefn_t state;
    } cases[] = {
        {"output never gets space", true, true, false, EchoByte},
        {"no input callback, job wants input", false, true, true, EchoByte},
        {"no callbacks at all", false, false, true, AlwaysBlocked},
        {"completed job whose output has nowhere to go", true, false, true, QueueAndFinish},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        Driver d;
        d.input = "abcdef";
        d.give_space = c.give_space;
        vx_job_t *job = vx_job_new("test", c.state);
        EXPECT_EQ(d.Run(job, c.with_in, c.with_out), VX_INTERNAL_ERROR);
        EXPECT_EQ(Texts(), std::vector<std::string>{"libvexa: ERROR: (vx_job_drive) job made no "
                                                    "progress: no input, output or work\n"});
        // A loose upper bound on the callback calls, which shows that the run gave up early.
        EXPECT_LT(d.events.size(), 40u);
        vx_job_free(job);
    }
}

namespace {
// Queues two bytes, then fails in the next state.
vx_result FailAfterOutput(vx_job_t *job);
vx_result QueueTwo(vx_job_t *job) {
    vx_tube_write(job, "ab", 2);
    // The state picks its successor itself, and VX_RUNNING makes the engine carry on with it.
    job->statefn = FailAfterOutput;
    return VX_RUNNING;
}
vx_result FailAfterOutput(vx_job_t *) { return VX_CORRUPT; }
}  // namespace

TEST_F(DriveTest, JobErrorSkipsTheOutputCallback) {
    Driver d;
    d.input = "x";
    // There is ample room for both bytes, so a lack of space cannot be why they go undelivered.
    d.out_chunk = 8;
    vx_job_t *job = vx_job_new("test", QueueTwo);
    EXPECT_EQ(d.Run(job), VX_CORRUPT);
    // First pass: no space yet, so "ab" waits in the tube; second pass
    // places it and fails, and that output is not delivered.
    EXPECT_EQ(d.events, (std::vector<std::string>{"in", "out", "in"}));
    EXPECT_EQ(d.collected, "");
    vx_job_free(job);
}

TEST_F(DriveTest, CallbackErrorEndsTheRun) {
    struct Case {
        const char *what;
        vx_result in_r, out_r;
        std::vector<std::string> events;
    } cases[] = {
        {"input", VX_IO_ERROR, VX_DONE, {"in"}},
        {"output", VX_DONE, VX_IO_ERROR, {"in", "out"}},
    };
    // The drive hands the callback's own error back to its caller. An input error stops the run
    // before the output callback is reached, while an output error comes after one input call.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        Driver d;
        d.input = "abc";
        d.in_result = c.in_r;
        d.out_result = c.out_r;
        vx_job_t *job = vx_job_new("test", EchoByte);
        EXPECT_EQ(d.Run(job), VX_IO_ERROR);
        EXPECT_EQ(d.events, c.events);
        EXPECT_NE(job->statefn, &vx_job_s_complete) << "the job itself did not fail";
        EXPECT_TRUE(vx_captured_lines().empty());
        vx_job_free(job);
    }
}
