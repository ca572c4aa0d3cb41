// Big-endian integers: the byte codec, the tube writers and scoop readers,
// and width selection.
#include "libvexa.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "job.h"
#include "handjob.h"
#include "jobdriver.h"
#include "logcapture.h"
#include "testbytes.h"

namespace {

// The codecs called outside a state function.
class NetintJob : public HandJob {
  protected:
    // The explicit length keeps zero bytes in the string. Setting write_len to 0 makes this return
    // an empty string, which is how the tests start a fresh comparison.
    std::string Queued() const { return vx_bytes_hex(std::string(job_->write_buf, job_->write_len)); }
};

}  // namespace

// Each width keeps the low bytes of the two's complement form, so negative values need no case of
// their own: -2 at width 2 becomes ff fe. Width 3 works the same way and keeps 06 07 08.
TEST(BigEndianCodecTest, WireBytes) {
    struct Case {
        vx_long_t v;
        int len;
        const char *bytes;
    } cases[] = {
        {0x12345678, 4, "12 34 56 78"},
        {300, 2, "01 2c"},
        {0x1234, 1, "34"},  // the high byte is dropped
        {0, 8, "00 00 00 00 00 00 00 00"},
        {-1, 4, "ff ff ff ff"},
        {-1, 8, "ff ff ff ff ff ff ff ff"},
        {-2, 2, "ff fe"},
        {0x0102030405060708LL, 8, "01 02 03 04 05 06 07 08"},
        {0x0102030405060708LL, 3, "06 07 08"},
        {INT64_MIN, 8, "80 00 00 00 00 00 00 00"},
        {0xfedcba98LL, 4, "fe dc ba 98"},
        {0x80, 1, "80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.v << "/" << c.len);
        // One byte longer than the widest field, so that p[c.len] is still inside the array when
        // c.len is 8; the 0xa5 fill lets the last check see a write past the field.
        unsigned char p[9];
        memset(p, 0xa5, sizeof p);
        vx_put_be(p, c.v, c.len);
        EXPECT_EQ(vx_bytes_hex(std::string(reinterpret_cast<const char *>(p), c.len)), c.bytes);
        EXPECT_EQ(p[c.len], 0xa5) << "wrote past the field";
    }
}

// Fields narrower than eight bytes are read as unsigned: ff gives 255 and four ff bytes give
// 4294967295. Only at width 8 does the top bit reach the sign bit of vx_long_t, so eight ff bytes
// give -1.
TEST(BigEndianCodecTest, ReadValues) {
    struct Case {
        const char *bytes;
        int len;
        vx_long_t v;
    } cases[] = {
        {"ff ff ff ff", 4, 4294967295LL},
        {"01 2c", 2, 300},
        {"80", 1, 128},
        {"ff", 1, 255},
        {"80 00 00 00 00 00 00 00", 8, INT64_MIN},
        {"ff ff ff ff ff ff ff ff", 8, -1},
        {"7f ff ff ff ff ff ff ff", 8, INT64_MAX},
        {"00 00 00 01 00 00 00 00", 8, 4294967296LL},
        {"ff ff ff ff ff ff ff", 7, 0xffffffffffffffLL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string b = vx_hex_bytes(c.bytes);
        EXPECT_EQ(vx_get_be(reinterpret_cast<const unsigned char *>(b.data()), c.len), c.v);
    }
}

// Each power of two, one less and one more, positive and negated, through
// every width: a width keeps exactly the low bytes, and the most
// significant byte comes first.
TEST(BigEndianCodecTest, PowerOfTwoSweep) {
    std::vector<vx_long_t> values;
    for (int k = 0; k < 64; k++) {
        // Unsigned arithmetic makes the edges well defined: for k = 0 the value p - 1 is 0, and 0
        // - u wraps to the negated bit pattern instead of overflowing a signed type.
        uint64_t p = uint64_t{1} << k;
        for (uint64_t u : {p - 1, p, p + 1}) {
            values.push_back(static_cast<vx_long_t>(u));
            values.push_back(static_cast<vx_long_t>(0 - u));
        }
    }
    for (vx_long_t v : values) {
        for (int len = 1; len <= 8; len++) {
            SCOPED_TRACE(::testing::Message() << v << "/" << len);
            unsigned char p[8];
            vx_put_be(p, v, len);
            uint64_t u = static_cast<uint64_t>(v);
            for (int i = 0; i < len; i++)
                ASSERT_EQ(p[i], static_cast<unsigned char>(u >> (8 * (len - 1 - i)))) << i;
            // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. At len
            // 2 the mask is 0xffff, so -2 must read back as 65534.
            uint64_t mask = len == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
            ASSERT_EQ(static_cast<uint64_t>(vx_get_be(p, len)), u & mask);
        }
    }
}

// The result is one of 1, 2, 4 and 8, so 65536 takes 4 although three bytes would hold it.
// Negative values take 8, since the narrower reads never give a negative number.
TEST(IntLenTest, ShortestWidth) {
    struct Case {
        vx_long_t v;
        int len;
    } cases[] = {
        {0, 1},           {255, 1},         {256, 2},          {65535, 2},
        {65536, 4},       {4294967295LL, 4}, {4294967296LL, 8}, {INT64_MAX, 8},
        {-1, 8},          {-256, 8},        {INT64_MIN, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(vx_int_len(c.v), c.len);
    }
    // Against the definition: the smallest width whose round trip keeps v.
    for (int k = 0; k < 64; k++) {
        uint64_t p = uint64_t{1} << k;
        for (uint64_t u : {p - 1, p, p + 1, 0 - p}) {
            vx_long_t v = static_cast<vx_long_t>(u);
            // Eight is the fallback when no narrower width survives the round trip. For 256, width
            // 1 stores 00 and reads back 0, while width 2 stores 01 00 and reads back 256, so the
            // search stops at 2.
            int want = 8;
            for (int len : {1, 2, 4}) {
                unsigned char b[8];
                vx_put_be(b, v, len);
                if (vx_get_be(b, len) == v) {
                    want = len;
                    break;
                }
            }
            ASSERT_EQ(vx_int_len(v), want) << v;
        }
    }
}

using SquirtTest = NetintJob;

TEST_F(SquirtTest, QueuesWireBytesInTube) {
    struct Case {
        const char *what;
        vx_result (*write)(vx_job_t *);
        const char *queued;
    } cases[] = {
        {"netint 4", [](vx_job_t *j) { return vx_squirt_netint(j, 0x12345678, 4); }, "12 34 56 78"},
        {"netint 2", [](vx_job_t *j) { return vx_squirt_netint(j, 300, 2); }, "01 2c"},
        {"netint 1 drops high", [](vx_job_t *j) { return vx_squirt_netint(j, 0x1234, 1); }, "34"},
        {"netint 8 negative", [](vx_job_t *j) { return vx_squirt_netint(j, -2, 8); },
         "ff ff ff ff ff ff ff fe"},
        {"n4 -1", [](vx_job_t *j) { return vx_squirt_n4(j, -1); }, "ff ff ff ff"},
        {"n4 min", [](vx_job_t *j) { return vx_squirt_n4(j, INT32_MIN); }, "80 00 00 00"},
        {"byte low 8 bits", [](vx_job_t *j) { return vx_squirt_byte(j, 0x1ab); }, "ab"},
        {"byte negative", [](vx_job_t *j) { return vx_squirt_byte(j, -1); }, "ff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        job_->write_len = 0;
        EXPECT_EQ(c.write(job_), VX_DONE);
        EXPECT_EQ(Queued(), c.queued);
    }
    // Successive writes append behind what is queued.
    job_->write_len = 0;
    vx_squirt_byte(job_, 0x45);
    vx_squirt_n4(job_, 0x01020304);
    vx_squirt_netint(job_, 0x0a0b, 2);
    EXPECT_EQ(Queued(), "45 01 02 03 04 0a 0b");
}

using IllegalLengthTest = NetintJob;

TEST_F(IllegalLengthTest, BothDirectionsRefuseWithoutSideEffects) {
    for (int len : {0, 9, -1, 16}) {
        SCOPED_TRACE(len);
        Clear();
        job_->write_len = 0;
        // A byte already queued shows that the refused write neither adds to the tube nor clears
        // it.
        vx_squirt_byte(job_, 0x77);
        Offer("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 0);
        EXPECT_EQ(vx_squirt_netint(job_, 5, len), VX_INTERNAL_ERROR);
        vx_long_t v = 1234;
        EXPECT_EQ(vx_suck_netint(job_, &v, len), VX_INTERNAL_ERROR);
        EXPECT_EQ(v, 1234);
        EXPECT_EQ(Queued(), "77");
        // The refused read takes nothing: all ten bytes remain, next_in has not moved and nothing
        // was copied to the scoop.
        EXPECT_EQ(buf_.avail_in, 10u);
        EXPECT_EQ(buf_.next_in, &in_[0]);
        EXPECT_EQ(job_->scoop_avail, 0u);
        std::string n = std::to_string(len);
        std::vector<std::string> want = {
            "libvexa: ERROR: (vx_squirt_netint) Illegal integer length " + n + "\n",
            "libvexa: ERROR: (vx_suck_netint) Illegal integer length " + n + "\n",
        };
        EXPECT_EQ(Texts(), want);
        EXPECT_EQ(vx_captured_lines()[0].level, VX_LOG_ERR);
    }
}

using SuckTest = NetintJob;

TEST_F(SuckTest, Values) {
    // The two readers differ on the same bytes: vx_suck_netint turns ff ff ff ff into 4294967295,
    // while vx_suck_n4 gives -1 because its result is a 32-bit int. The reads below must follow
    // the order of the bytes here.
    Offer(vx_hex_bytes("ff ff ff ff  ff ff ff ff  80 00 00 00 00 00 00 01  7f ff ff ff  "
                "80 00 00 00  9c  01 2c"),
          1);
    vx_long_t v = 0;
    int n4 = 0;
    unsigned char b = 0;
    ASSERT_EQ(vx_suck_netint(job_, &v, 4), VX_DONE);
    EXPECT_EQ(v, 4294967295LL);
    ASSERT_EQ(vx_suck_n4(job_, &n4), VX_DONE);
    EXPECT_EQ(n4, -1);
    ASSERT_EQ(vx_suck_netint(job_, &v, 8), VX_DONE);
    EXPECT_EQ(v, INT64_MIN + 1);
    ASSERT_EQ(vx_suck_n4(job_, &n4), VX_DONE);
    EXPECT_EQ(n4, INT32_MAX);
    ASSERT_EQ(vx_suck_n4(job_, &n4), VX_DONE);
    EXPECT_EQ(n4, INT32_MIN);
    ASSERT_EQ(vx_suck_byte(job_, &b), VX_DONE);
    EXPECT_EQ(b, 0x9c);
    ASSERT_EQ(vx_suck_netint(job_, &v, 2), VX_DONE);
    EXPECT_EQ(v, 300);
    EXPECT_EQ(buf_.avail_in, 0u);
    EXPECT_EQ(job_->scoop_buf, nullptr) << "whole items are read in place";

    // At the end: the scoop's result, and the outputs untouched.
    v = 42;
    n4 = 43;
    b = 44;
    EXPECT_EQ(vx_suck_netint(job_, &v, 4), VX_INPUT_ENDED);
    EXPECT_EQ(vx_suck_n4(job_, &n4), VX_INPUT_ENDED);
    EXPECT_EQ(vx_suck_byte(job_, &b), VX_INPUT_ENDED);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(n4, 43);
    EXPECT_EQ(b, 44);
}

// A 4-byte integer split at each position between two buffers: blocked
// with the first part held in the scoop, whole on the call after the
// refill.
TEST_F(SuckTest, SplitAcrossBuffers) {
    const std::string wire = vx_hex_bytes("de ad be ef");
    for (size_t cut = 1; cut < 4; cut++) {
        SCOPED_TRACE(cut);
        // The loop reuses one job, so the scoop is emptied first and its read position put back to
        // the start of its buffer.
        job_->scoop_avail = 0;
        job_->scoop_next = job_->scoop_buf;
        Offer(wire.substr(0, cut), 0);
        int v = 7;
        EXPECT_EQ(vx_suck_n4(job_, &v), VX_BLOCKED);
        EXPECT_EQ(v, 7);
        EXPECT_EQ(job_->scoop_avail, cut);
        EXPECT_EQ(buf_.avail_in, 0u);
        // The extra 0x11 stands behind the missing bytes, so a read that took the whole refill
        // would leave avail_in at 0 instead of 1.
        Offer(wire.substr(cut) + "\x11", 0);
        EXPECT_EQ(vx_suck_n4(job_, &v), VX_DONE);
        EXPECT_EQ(static_cast<uint32_t>(v), 0xdeadbeefu);
        EXPECT_EQ(job_->scoop_avail, 0u);
        EXPECT_EQ(buf_.avail_in, 1u) << "only the missing bytes are taken";
    }
}

namespace {

// Echo job: reads (width byte, integer of that width) pairs and writes
// each back through the tube.  Clean end of input between pairs is done;
// an end inside a pair is VX_INPUT_ENDED.
vx_result EchoWidth(vx_job_t *job);

// Second half of a pair. The width read by EchoWidth arrives in job->patch.op, which outlives a
// VX_BLOCKED return; a resumed call starts from the top and asks for the integer again.
vx_result EchoValue(vx_job_t *job) {
    vx_long_t v;
    vx_result r = vx_suck_netint(job, &v, job->patch.op);
    // With the input ending, no refill can complete the integer, so waiting is turned into a
    // failure.
    if (r == VX_BLOCKED && vx_job_input_is_ending(job))
        return VX_INPUT_ENDED;
    if (r != VX_DONE)
        return r;
    // Nothing is written until the whole integer has been read, so a cut pair leaves no width byte
    // in the output.
    vx_squirt_byte(job, job->patch.op);
    if ((r = vx_squirt_netint(job, v, job->patch.op)) != VX_DONE)
        return r;
    job->statefn = EchoWidth;
    return VX_RUNNING;
}

vx_result EchoWidth(vx_job_t *job) {
    unsigned char w;
    vx_result r = vx_suck_byte(job, &w);
    // A single byte can't be split, so the end of input seen here falls between pairs.
    if (r == VX_INPUT_ENDED)
        return VX_DONE;
    if (r != VX_DONE)
        return r;
    job->patch.op = w;
    job->statefn = EchoValue;
    return VX_RUNNING;
}

}  // namespace

// Pairs of two to nine bytes are cut at every regular chunk size, so integers straddle input
// buffers, and output chunks below nine bytes force the longest pairs to leave in several pieces.
// Each combination gets a new job, starting in EchoWidth.
TEST(NetintJobTest, EchoAtEverySplit) {
    const std::string wire = vx_hex_bytes("01 ff  02 01 2c  04 80 00 00 01  08 ff 00 ff 00 ff 00 ff 00 "
                                   "01 00  04 12 34 56 78  08 00 00 00 01 00 00 00 00");
    for (size_t in_chunk = 1; in_chunk <= wire.size(); in_chunk++) {
        for (size_t out_chunk : {1, 2, 3, 5, 8, 9, 64}) {
            SCOPED_TRACE(::testing::Message() << in_chunk << "/" << out_chunk);
            vx_job_t *job = vx_job_new("echo", EchoWidth);
            vx_run_result rr = vx_test_run(job, wire, in_chunk, out_chunk);
            EXPECT_EQ(rr.result, VX_DONE);
            EXPECT_EQ(vx_bytes_hex(rr.out), vx_bytes_hex(wire));
            vx_job_free(job);
        }
    }
}

using NetintJobLogTest = LogCapture;

TEST_F(NetintJobLogTest, TruncatedInsideAnIntegerIsInputEnded) {
    const std::string wire = vx_hex_bytes("04 12 34 56 78  02 ab cd");
    for (size_t len = 0; len <= wire.size(); len++) {
        // The pairs take 1 + 4 and 1 + 2 bytes, so whole pairs end at 5 and 8; length 0 holds no
        // pair and also counts as a clean end.
        bool at_boundary = len == 0 || len == 5 || len == 8;
        for (size_t in_chunk : {1, 2, 3, 100}) {
            SCOPED_TRACE(::testing::Message() << len << "/" << in_chunk);
            Clear();
            vx_job_t *job = vx_job_new("echo", EchoWidth);
            vx_run_result rr = vx_test_run(job, wire.substr(0, len), in_chunk, 4);
            EXPECT_EQ(rr.result, at_boundary ? VX_DONE : VX_INPUT_ENDED);
            // Only complete pairs come back: at len 7 the first five bytes are echoed and the
            // started second pair is dropped.
            EXPECT_EQ(rr.out, wire.substr(0, len < 5 ? 0 : len < 8 ? 5 : 8));
            if (!at_boundary) {
                EXPECT_EQ(Texts(), std::vector<std::string>{
                                       "libvexa: ERROR: (vx_job_complete) echo job failed: "
                                       "unexpected end of input\n"});
            }
            vx_job_free(job);
        }
    }
}
