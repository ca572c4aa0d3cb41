// The statistics line: which sections appear, in what order and form, and
// how a short buffer cuts it.
#include "libvexa.h"

#include <string.h>

#include <string>

#include "logcapture.h"

namespace {

// Checks the exact text that vx_format_stats writes for a set of counters, and how vx_log_stats
// hands that text to the log. One table pairs filled-in counters with their expected line and
// drives two tests: the first formats into a roomy buffer, the second repeats each case at every
// buffer size up to one past the text. A case added to the table is therefore covered by both. The
// log test builds its own counters and compares captured lines, which add a prefix and a newline
// to the formatted text.
struct StatsCase {
    const char *what;
    vx_stats_t stats;
    const char *text;
};

// Zeroes every counter, so a case sets only those it is about. The op pointer is stored as given
// and must outlive the case; the callers pass literals or null.
vx_stats_t Stats(const char *op) {
    vx_stats_t s;
    memset(&s, 0, sizeof s);
    s.op = op;
    return s;
}

std::vector<StatsCase> Cases() {
    std::vector<StatsCase> v;
    v.push_back({"noop, all zero: first section alone, trailing space kept", Stats(nullptr),
                 "noop statistics: "});
    v.push_back({"named, all zero", Stats("patch"), "patch statistics: "});

    vx_stats_t sig = Stats("signature");
    sig.sig_blocks = 4;
    sig.block_len = 2048;
    v.push_back({"signature", sig,
                 "signature statistics: signature[4 blocks, 2048 bytes per block]"});

    // The values all differ, so two counters printed in each other's place would show up.
    vx_stats_t delta = Stats("delta");
    delta.lit_cmds = 2;
    delta.lit_bytes = 300;
    delta.lit_cmdbytes = 4;
    delta.copy_cmds = 3;
    delta.copy_bytes = 6144;
    delta.copy_cmdbytes = 14;
    delta.false_matches = 1;
    v.push_back({"delta", delta,
                 "delta statistics: literal[2 cmds, 300 bytes, 4 cmdbytes] "
                 "copy[3 cmds, 6144 bytes, 1 false, 14 cmdbytes]"});

    // The literal section brings its own trailing space and the copy section has none, so the last
    // section decides how the line ends.
    vx_stats_t lit_only = Stats("delta");
    lit_only.lit_cmds = 1;
    lit_only.lit_bytes = 5;
    lit_only.lit_cmdbytes = 2;
    v.push_back({"literal last: ends with a space", lit_only,
                 "delta statistics: literal[1 cmds, 5 bytes, 2 cmdbytes] "});

    vx_stats_t false_only = Stats("delta");
    false_only.false_matches = 1;
    v.push_back({"false match alone brings the copy section", false_only,
                 "delta statistics: copy[0 cmds, 0 bytes, 1 false, 0 cmdbytes]"});

    vx_stats_t bytes_no_cmds = Stats("delta");
    bytes_no_cmds.lit_bytes = 99;
    bytes_no_cmds.lit_cmdbytes = 9;
    bytes_no_cmds.copy_bytes = 77;
    bytes_no_cmds.sig_bytes = 5;
    bytes_no_cmds.block_len = 2048;
    bytes_no_cmds.in_bytes = 10;
    bytes_no_cmds.out_bytes = 20;
    v.push_back({"only the command and block counts decide", bytes_no_cmds, "delta statistics: "});

    vx_stats_t copy_sig = Stats("x");
    copy_sig.copy_cmds = 1;
    copy_sig.copy_bytes = 2;
    copy_sig.copy_cmdbytes = 3;
    copy_sig.sig_blocks = 5;
    copy_sig.block_len = 6;
    v.push_back({"signature right after the copy bracket", copy_sig,
                 "x statistics: copy[1 cmds, 2 bytes, 0 false, 3 cmdbytes]"
                 "signature[5 blocks, 6 bytes per block]"});

    vx_stats_t inplace = Stats("delta");
    inplace.lit_cmds = 1;
    inplace.lit_bytes = 2;
    inplace.lit_cmdbytes = 3;
    inplace.sig_cmds = 4;
    inplace.sig_bytes = 5;
    inplace.copy_cmds = 6;
    v.push_back({"in-place-signature between literal and copy", inplace,
                 "delta statistics: literal[1 cmds, 2 bytes, 3 cmdbytes] "
                 "in-place-signature[4 cmds, 5 bytes] copy[6 cmds, 0 bytes, 0 false, 0 cmdbytes]"});

    vx_stats_t inplace_last = Stats("delta");
    inplace_last.sig_cmds = 1;
    v.push_back({"in-place-signature last: ends with a space", inplace_last,
                 "delta statistics: in-place-signature[1 cmds, 0 bytes] "});

    // Values past 32 bits reveal a narrowed counter: 4294967297 is 2^32 + 1 and would print as 1.
    vx_stats_t big = Stats("patch");
    big.lit_cmds = 2147483647;
    big.lit_bytes = 0x123456789LL;
    big.lit_cmdbytes = 4294967296LL;
    big.copy_cmds = 4294967297LL;
    big.copy_bytes = 9223372036854775807LL;
    big.copy_cmdbytes = 1099511627776LL;
    big.false_matches = 2147483647;
    big.sig_blocks = 8589934592LL;
    // Needs a 64-bit size_t; a 32-bit one would turn 2^32 into 0 and the expected text would not
    // match.
    big.block_len = static_cast<size_t>(4294967296ULL);
    v.push_back({"64-bit counters print in full", big,
                 "patch statistics: "
                 "literal[2147483647 cmds, 4886718345 bytes, 4294967296 cmdbytes] "
                 "copy[4294967297 cmds, 9223372036854775807 bytes, 2147483647 false, "
                 "1099511627776 cmdbytes]"
                 "signature[8589934592 blocks, 4294967296 bytes per block]"});
    return v;
}

}  // namespace

TEST(FormatStatsTest, Sections) {
    for (const StatsCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        char buf[1000];
        EXPECT_EQ(vx_format_stats(&c.stats, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

// Every buffer size from 0 to one past the text: the result is the text's
// prefix that fits, terminated, and nothing is written past `size`.
TEST(FormatStatsTest, ShortBufferCutsAndTerminates) {
    for (const StatsCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::string full = c.text;
        for (size_t size = 0; size <= full.size() + 1; size++) {
            SCOPED_TRACE(size);
            // The filler byte occurs in no expected text, so a stray write is visible. At the
            // largest size tried, 15 filler bytes still follow the usable part.
            std::string buf(full.size() + 16, '\xa5');
            vx_format_stats(&c.stats, &buf[0], size);
            // With no room even for the terminator, the buffer must stay untouched. Skipping the
            // rest also keeps size - 1 below from wrapping around.
            if (size == 0) {
                EXPECT_EQ(buf, std::string(full.size() + 16, '\xa5'));
                continue;
            }
            // One byte goes to the terminator: for the 17 characters of "noop statistics: ", size
            // 17 keeps 16 and size 18 keeps them all.
            size_t kept = std::min(size - 1, full.size());
            // Reading through c_str() stops at the first NUL, so a missing terminator would pull
            // in filler bytes and fail the comparison.
            EXPECT_EQ(std::string(buf.c_str()), full.substr(0, kept));
            for (size_t i = size; i < buf.size(); i++)
                ASSERT_EQ(buf[i], '\xa5') << "written past the buffer at " << i;
        }
    }
}

using LogStatsTest = LogCapture;

TEST_F(LogStatsTest, InfoLineWithoutName) {
    vx_stats_t s = Stats("signature");
    s.sig_blocks = 4;
    s.block_len = 2048;
    EXPECT_EQ(vx_log_stats(&s), 0);
    ASSERT_EQ(vx_captured_lines().size(), 1u);
    EXPECT_EQ(vx_captured_lines()[0].level, VX_LOG_INFO);
    EXPECT_EQ(vx_captured_lines()[0].text,
              "libvexa: signature statistics: signature[4 blocks, 2048 bytes per block]\n");

    // Suppressed below info, still 0.
    Clear();
    vx_trace_set_level(VX_LOG_NOTICE);
    EXPECT_EQ(vx_log_stats(&s), 0);
    // Holds only because Clear dropped the line captured by the first call.
    EXPECT_TRUE(vx_captured_lines().empty());
}
