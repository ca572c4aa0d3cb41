// The input scoop: reads in place or gathered across buffers, its block's
// growth and compaction, the end of input, and its silence at the default
// log level.
#include "libvexa.h"

#include <string>
#include <vector>

#include "handjob.h"
#include "jobdriver.h"

namespace {

// One operation on the scoop, with the state expected after it.
struct Step {
    const char *in;  // non-null: offer this as the new input buffer first
    int eof;
    char op;         // 'h' readahead, 'r' read, 'R' read_rest, 'a' advance, 'o' offer only
    size_t len;      // request
    vx_result r;
    const char *got;  // bytes returned on VX_DONE
    char where;       // 'i' input buffer, 's' scoop, '-' no pointer expected
    size_t scoop_avail, scoop_alloc, avail_in;
};

struct Scenario {
    const char *what;
    std::vector<Step> steps;
};

const vx_result D = VX_DONE, B = VX_BLOCKED, E = VX_INPUT_ENDED;

std::vector<Scenario> Scenarios() {
    return {
        {"whole item in input: read in place, no block",
         {{"abcdef", 0, 'r', 4, D, "abcd", 'i', 0, 0, 2},
          {nullptr, 0, 'h', 2, D, "ef", 'i', 0, 0, 2}}},
        {"4-byte item with 3 bytes left, then a refill",
         {{"abc", 0, 'r', 4, B, "", '-', 3, 8, 0},
          {"defg", 0, 'r', 4, D, "abcd", 's', 0, 8, 3},
          {nullptr, 0, 'r', 3, D, "efg", 'i', 0, 8, 0}}},
        {"item over three buffers",
         {{"a", 0, 'r', 3, B, "", '-', 1, 6, 0},
          {"b", 0, 'r', 3, B, "", '-', 2, 6, 0},
          {"cd", 0, 'r', 3, D, "abc", 's', 0, 6, 1}}},
        {"look-ahead of 8 gathered, then two reads of 4 from the scoop",
         {{"abc", 0, 'h', 8, B, "", '-', 3, 16, 0},
          {"defghij", 0, 'h', 8, D, "abcdefgh", 's', 8, 16, 2},
          {nullptr, 0, 'r', 4, D, "abcd", 's', 4, 16, 2},
          {nullptr, 0, 'r', 4, D, "efgh", 's', 0, 16, 2},
          {nullptr, 0, 'r', 2, D, "ij", 'i', 0, 16, 0}}},
        {"zero-length request and advance change nothing",
         {{"", 0, 'h', 0, D, "", '-', 0, 0, 0},
          {nullptr, 0, 'a', 0, D, "", '-', 0, 0, 0}}},
        {"request beyond the block while it holds bytes: twice the request, order kept",
         {{"ab", 0, 'h', 3, B, "", '-', 2, 6, 0},
          {"cdefghijkl", 0, 'h', 10, D, "abcdefghij", 's', 10, 20, 2}}},
        {"compaction makes room inside the block",
         {{"abc", 0, 'h', 4, B, "", '-', 3, 8, 0},
          {"d", 0, 'h', 4, D, "abcd", 's', 4, 8, 0},
          {nullptr, 0, 'r', 1, D, "a", 's', 3, 8, 0},
          {"efghij", 0, 'r', 8, D, "bcdefghi", 's', 0, 8, 1}}},
        {"read_rest with nothing available",
         {{"", 0, 'R', 0, D, "", '-', 0, 0, 0}}},
        {"read_rest joins scoop and input in one piece",
         {{"ab", 0, 'h', 4, B, "", '-', 2, 8, 0},
          {"cde", 1, 'o', 0, D, "", '-', 2, 8, 3},
          {nullptr, 1, 'R', 5, D, "abcde", 's', 0, 8, 0}}},
        {"read_rest of input alone is in place",
         {{"xyz", 1, 'R', 3, D, "xyz", 'i', 0, 0, 0}}},
        {"nothing left: ended or blocked",
         {{"", 0, 'h', 4, B, "", '-', 0, 0, 0},
          {"", 1, 'r', 4, E, "", '-', 0, 0, 0}}},
        {"input ends inside an item: blocked every time, rest readable",
         {{"ab", 1, 'r', 4, B, "", '-', 2, 8, 0},
          {nullptr, 1, 'r', 4, B, "", '-', 2, 8, 0},
          {nullptr, 1, 'r', 4, B, "", '-', 2, 8, 0},
          {nullptr, 1, 'o', 0, D, "", '-', 2, 8, 0},
          {nullptr, 1, 'R', 2, D, "ab", 's', 0, 8, 0},
          {nullptr, 1, 'r', 1, E, "", '-', 0, 8, 0}}},
    };
}

class ScoopTest : public HandJob {};

}  // namespace

TEST_F(ScoopTest, Scenarios) {
    for (const Scenario &sc : Scenarios()) {
        SCOPED_TRACE(sc.what);
        vx_job_free(job_);
        job_ = vx_job_new("test", NeverRun);
        job_->stream = &buf_;
        Offer("", 0);
        int n = 0;
        for (const Step &st : sc.steps) {
            SCOPED_TRACE(::testing::Message() << "step " << n++);
            if (st.in)
                Offer(st.in, st.eof);
            buf_.eof_in = st.eof;
            void *p = nullptr;
            vx_result r = VX_DONE;
            size_t len = st.len;
            switch (st.op) {
            case 'h': r = vx_scoop_readahead(job_, len, &p); break;
            case 'r': r = vx_scoop_read(job_, len, &p); break;
            case 'R': r = vx_scoop_read_rest(job_, &len, &p); break;
            case 'a': vx_scoop_advance(job_, len); break;
            case 'o': break;
            }
            EXPECT_EQ(r, st.r);
            EXPECT_EQ(len, st.len);
            if (st.where != '-') {
                ASSERT_EQ(r, VX_DONE);
                EXPECT_EQ(std::string(static_cast<char *>(p), len), st.got);
                char *c = static_cast<char *>(p);
                if (st.where == 'i') {
                    EXPECT_TRUE(c >= in_.data() && c < in_.data() + in_.size())
                        << "expected a pointer into the input buffer";
                } else {
                    EXPECT_TRUE(c >= job_->scoop_buf && c < job_->scoop_buf + job_->scoop_alloc)
                        << "expected a pointer into the scoop";
                }
            }
            EXPECT_EQ(job_->scoop_avail, st.scoop_avail);
            EXPECT_EQ(job_->scoop_alloc, st.scoop_alloc);
            EXPECT_EQ(buf_.avail_in, st.avail_in);
            EXPECT_EQ(buf_.next_in, in_.empty() ? nullptr : &in_[0] + (in_.size() - buf_.avail_in));
            // The block's invariants.
            EXPECT_LE(job_->scoop_buf, job_->scoop_next);
            EXPECT_LE(job_->scoop_next + job_->scoop_avail, job_->scoop_buf + job_->scoop_alloc);
        }
    }
}

// Nothing is traced at the default level.
TEST_F(ScoopTest, QuietByDefault) {
    Offer("ab", 0);
    void *p;
    EXPECT_EQ(vx_scoop_read(job_, 4, &p), VX_BLOCKED);
    Offer("cd", 0);
    EXPECT_EQ(vx_scoop_read(job_, 4, &p), VX_DONE);
    EXPECT_TRUE(vx_captured_lines().empty());
}

namespace {

// Reads items whose lengths cycle through kLens and writes each back whole
// through the tube; a short last item is taken with read_rest.
const size_t kLens[] = {1, 5, 13, 20, 2, 7, 20, 3, 19, 4, 11};

vx_result CopyItem(vx_job_t *job) {
    size_t len = kLens[job->patch.param1 % (sizeof kLens / sizeof kLens[0])];
    void *p;
    vx_result r = vx_scoop_read(job, len, &p);
    if (r == VX_BLOCKED && vx_job_input_is_ending(job))
        r = vx_scoop_read_rest(job, &len, &p);  // blocked at the end: a partial item waits
    if (r == VX_INPUT_ENDED)
        return VX_DONE;
    if (r != VX_DONE)
        return r;
    vx_tube_write(job, p, len);
    job->patch.param1++;
    return VX_RUNNING;
}

}  // namespace

// Items split at every byte position: the output does not depend on how
// the input was cut or how small the output space is.
TEST(ScoopJobTest, ItemsSplitAtEveryPosition) {
    std::string in;
    for (int i = 0; i < 160; i++)
        in += static_cast<char>(i * 7 + 3);
    for (size_t total : {size_t{0}, size_t{1}, size_t{6}, size_t{40}, in.size()}) {
        std::string data = in.substr(0, total);
        for (size_t in_chunk = 1; in_chunk <= 41; in_chunk++) {
            for (size_t out_chunk : {1, 2, 7, 20, 100}) {
                SCOPED_TRACE(::testing::Message()
                             << total << " bytes, in " << in_chunk << ", out " << out_chunk);
                vx_job_t *job = vx_job_new("copy", CopyItem);
                vx_run_result rr = vx_test_run(job, data, in_chunk, out_chunk);
                EXPECT_EQ(rr.result, VX_DONE);
                EXPECT_EQ(rr.out, data);
                // Only the largest item ever needs gathering.
                EXPECT_LE(job->scoop_alloc, 2 * size_t{20});
                vx_job_free(job);
            }
        }
    }
}
