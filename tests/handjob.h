// A job whose buffers a test sets by hand, for calling scoop, tube and
// integer operations directly, outside vx_job_iter.  Log capture included.
#ifndef VX_TESTS_HANDJOB_H
#define VX_TESTS_HANDJOB_H

#include <string.h>

#include <string>

#include "job.h"
#include "logcapture.h"

class HandJob : public LogCapture {
  protected:
    void SetUp() override {
        LogCapture::SetUp();
        job_ = vx_job_new("test", NeverRun);
        memset(&buf_, 0, sizeof buf_);
        job_->stream = &buf_;
    }
    void TearDown() override {
        vx_job_free(job_);
        LogCapture::TearDown();
    }

    // Presents `in` as the whole input buffer (a copy the fixture keeps
    // alive until the next call).
    void Offer(const std::string &in, int eof) {
        in_ = in;
        buf_.next_in = in_.empty() ? nullptr : &in_[0];
        buf_.avail_in = in_.size();
        buf_.eof_in = eof;
    }
    // Output space of `n` bytes, prefilled with 0xa5.
    void Space(size_t n) {
        out_.assign(n + 8, '\xa5');
        buf_.next_out = &out_[0];
        buf_.avail_out = n;
    }
    // What was written into the space given by Space().
    std::string Written() const { return out_.substr(0, buf_.next_out - out_.data()); }

    static vx_result NeverRun(vx_job_t *) { return VX_INTERNAL_ERROR; }

    vx_job_t *job_ = nullptr;
    vx_buffers_t buf_;
    std::string in_;
    std::string out_;
};

#endif
