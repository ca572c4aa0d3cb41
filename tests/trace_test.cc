// Results, the log formatter and sinks, and the allocators.
#include "libvexa.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "trace.h"

// The allocation-failure death tests ask for more than any allocator can
// give; under AddressSanitizer that must come back as null, as from malloc.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

TEST(StrerrorTest, MessagesAndFallback) {
    struct Case {
        int value;
        const char *msg;
    } cases[] = {
        {0, "OK"},
        {1, "blocked waiting for input or output buffers"},
        {2, "still running"},
        {3, "unexplained problem"},
        {77, "unexplained problem"},  // VX_TEST_SKIPPED has no text of its own
        {99, "unexplained problem"},
        {100, "IO error"},
        {101, "bad command line syntax"},
        {102, "out of memory"},
        {103, "unexpected end of input"},
        {104, "bad magic number at start of stream"},
        {105, "unimplemented case"},
        {106, "stream corrupt"},
        {107, "library internal error"},
        {108, "unexplained problem"},  // VX_PARAM_ERROR neither
        {109, "unexplained problem"},
        {-1, "unexplained problem"},
        {-100, "unexplained problem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(vx_strerror(static_cast<vx_result>(c.value)), c.msg);
    }
}

TEST(VersionTest, Constants) {
    EXPECT_STREQ(vx_libvexa_version, "libvexa " VX_VERSION);  // the project version
    EXPECT_EQ(vx_supports_trace(), 1);
}

// Every test that changes the settings puts them back, so outside a
// fixture they are the process's initial ones.
TEST(TraceDefaultsTest, InfoAndStderr) {
    EXPECT_EQ(vx_trace_level, VX_LOG_INFO);
    EXPECT_EQ(vx_trace_impl, &vx_trace_stderr);
}

using TraceTest = LogCapture;

TEST_F(TraceTest, LineFormatPerSeverity) {
    vx_trace_set_level(VX_LOG_DEBUG);
    struct Case {
        int level;
        const char *line;
    } cases[] = {
        {VX_LOG_EMERG, "libvexa: EMERGENCY! (f) m\n"},
        {VX_LOG_ALERT, "libvexa: ALERT! (f) m\n"},
        {VX_LOG_CRIT, "libvexa: CRITICAL! (f) m\n"},
        {VX_LOG_ERR, "libvexa: ERROR: (f) m\n"},
        {VX_LOG_WARNING, "libvexa: Warning: (f) m\n"},
        {VX_LOG_NOTICE, "libvexa: (f) m\n"},
        {VX_LOG_INFO, "libvexa: (f) m\n"},
        {VX_LOG_DEBUG, "libvexa: (f) m\n"},
        {VX_LOG_ERR | VX_LOG_NONAME, "libvexa: ERROR: m\n"},
        {VX_LOG_WARNING | VX_LOG_NONAME, "libvexa: Warning: m\n"},
        {VX_LOG_INFO | VX_LOG_NONAME, "libvexa: m\n"},
        {VX_LOG_DEBUG | VX_LOG_NONAME, "libvexa: m\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        Clear();
        vx_log0(c.level, "f", "%s", "m");
        ASSERT_EQ(vx_captured_lines().size(), 1u);
        // The sink gets the severity alone, without the flag.
        EXPECT_EQ(vx_captured_lines()[0].level, c.level & VX_LOG_PRIMASK);
        EXPECT_EQ(vx_captured_lines()[0].text, c.line);
    }
}

TEST_F(TraceTest, ThresholdDecidesWhatIsWritten) {
    struct Case {
        int threshold;
        int level;
        bool written;
    } cases[] = {
        {VX_LOG_INFO, VX_LOG_DEBUG, false},
        {VX_LOG_INFO, VX_LOG_INFO, true},
        {VX_LOG_INFO, VX_LOG_INFO | VX_LOG_NONAME, true},
        {VX_LOG_INFO, VX_LOG_DEBUG | VX_LOG_NONAME, false},
        {VX_LOG_EMERG, VX_LOG_EMERG, true},
        {VX_LOG_EMERG, VX_LOG_ALERT, false},
        {VX_LOG_ERR, VX_LOG_ERR, true},
        {VX_LOG_ERR, VX_LOG_WARNING, false},
        {VX_LOG_DEBUG, VX_LOG_DEBUG, true},
        // The threshold is compared whole: a stored value with a flag bit
        // lets every severity through (vx_trace_debug_on masks, this not).
        {VX_LOG_EMERG | VX_LOG_NONAME, VX_LOG_DEBUG, true},
        {-1, VX_LOG_EMERG, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threshold << " " << c.level);
        Clear();
        vx_trace_level = c.threshold;
        vx_log0(c.level, "f", "x");
        EXPECT_EQ(vx_captured_lines().size(), c.written ? 1u : 0u);
    }
}

TEST_F(TraceTest, DebugTestMasksTheLevel) {
    vx_trace_level = VX_LOG_DEBUG | VX_LOG_NONAME;
    EXPECT_TRUE(vx_trace_debug_on());
    vx_trace_level = VX_LOG_EMERG | VX_LOG_NONAME;
    EXPECT_FALSE(vx_trace_debug_on());
    vx_trace_set_level(VX_LOG_INFO);
    EXPECT_FALSE(vx_trace_debug_on());
    vx_trace_set_level(VX_LOG_DEBUG);
    EXPECT_TRUE(vx_trace_debug_on());
}

TEST_F(TraceTest, SuppressedCallFormatsNothing) {
    // An argument that would crash vsnprintf: a suppressed call must not
    // get as far as formatting.
    const char *bad = reinterpret_cast<const char *>(uintptr_t{1});
    vx_trace_set_level(VX_LOG_INFO);
    vx_log0(VX_LOG_DEBUG, "f", "%s", bad);
    vx_trace0("%s", bad);
    vx_log0_nofn(VX_LOG_DEBUG, "%s", bad);
    vx_trace_set_level(VX_LOG_EMERG);
    vx_error0("%s", bad);
    vx_fatal0("%s", bad);
    EXPECT_TRUE(vx_captured_lines().empty());
}

TEST_F(TraceTest, ConveniencesNameTheLibrary) {
    vx_trace_set_level(VX_LOG_DEBUG);
    vx_log0_nofn(VX_LOG_NOTICE, "a %d", 1);
    vx_log0_nofn(VX_LOG_WARNING | VX_LOG_NONAME, "b");
    vx_fatal0("c %s", "x");
    vx_error0("d");
    vx_trace0("e");
    std::vector<std::string> want = {
        "libvexa: (libvexa) a 1\n",         "libvexa: Warning: b\n",
        "libvexa: CRITICAL! (libvexa) c x\n", "libvexa: ERROR: (libvexa) d\n",
        "libvexa: (libvexa) e\n",
    };
    EXPECT_EQ(Texts(), want);
    std::vector<int> levels;
    for (const auto &l : vx_captured_lines())
        levels.push_back(l.level);
    EXPECT_EQ(levels, (std::vector<int>{VX_LOG_NOTICE, VX_LOG_WARNING, VX_LOG_CRIT, VX_LOG_ERR,
                                         VX_LOG_DEBUG}));
}

TEST_F(TraceTest, LongMessagesAndLinesAreCut) {
    vx_trace_set_level(VX_LOG_DEBUG);
    const std::string head = "libvexa: (f) ";   // 13 characters before the message
    const std::string nohead = "libvexa: ";     // 9 with VX_LOG_NONAME
    struct Case {
        const char *what;
        int level;
        size_t msg_len;
        std::string line;  // expected, built from a message of 'x's
    } cases[] = {
        {"short", VX_LOG_INFO, 10, head + std::string(10, 'x') + "\n"},
        {"line of exactly 998", VX_LOG_INFO | VX_LOG_NONAME, 988,
         nohead + std::string(988, 'x') + "\n"},
        {"line one over: newline lost", VX_LOG_INFO | VX_LOG_NONAME, 989,
         nohead + std::string(989, 'x')},
        {"message of 998 survives, line cut", VX_LOG_INFO, 998,
         (head + std::string(998, 'x')).substr(0, 998)},
        {"message beyond 998 cut first", VX_LOG_INFO | VX_LOG_NONAME, 5000,
         (nohead + std::string(998, 'x')).substr(0, 998)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        std::string msg(c.msg_len, 'x');
        vx_log0(c.level, "f", "%s", msg.c_str());
        ASSERT_EQ(vx_captured_lines().size(), 1u);
        EXPECT_EQ(vx_captured_lines()[0].text, c.line);
    }

    // The message itself keeps 998 characters: visible once the line has
    // room, i.e. the part after the prefix is exactly the message's first
    // 998 characters whatever follows them.
    Clear();
    std::string msg = std::string(998, 'a') + "TAIL";
    vx_log0(VX_LOG_INFO | VX_LOG_NONAME, "f", "%s", msg.c_str());
    ASSERT_EQ(vx_captured_lines().size(), 1u);
    EXPECT_EQ(vx_captured_lines()[0].text.find("TAIL"), std::string::npos);
    EXPECT_EQ(vx_captured_lines()[0].text.size(), 998u);
}

TEST_F(TraceTest, NullSinkSilencesEverything) {
    vx_trace_set_level(VX_LOG_DEBUG);
    vx_trace_to(nullptr);
    EXPECT_EQ(vx_trace_impl, nullptr);
    vx_log0(VX_LOG_EMERG, "f", "m");
    vx_fatal0("m");
    vx_trace_to(vx_capture_sink);
    EXPECT_TRUE(vx_captured_lines().empty());
    vx_log0(VX_LOG_EMERG, "f", "back");
    EXPECT_EQ(vx_captured_lines().size(), 1u);
}

// Runs fn with descriptor 2 pointed at a temporary file; returns what was
// written there.
template <typename Fn>
static std::string CaptureFd2(Fn fn) {
    char path[] = "/tmp/vx_trace_testXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    dup2(saved, 2);
    close(saved);
    std::string got;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
}

TEST_F(TraceTest, StderrSinkWritesTheLine) {
    std::string got = CaptureFd2([] { vx_trace_stderr(VX_LOG_ERR, "libvexa: ERROR: (f) m\n"); });
    EXPECT_EQ(got, "libvexa: ERROR: (f) m\n");
    vx_trace_to(vx_trace_stderr);
    got = CaptureFd2([] { vx_log0(VX_LOG_WARNING, "g", "n=%d", 5); });
    EXPECT_EQ(got, "libvexa: Warning: (g) n=5\n");
}

using TraceDeathTest = LogCapture;

// Matches a child's standard error that does not contain `text`.
class LacksMatcher : public ::testing::MatcherInterface<const std::string &> {
  public:
    explicit LacksMatcher(std::string text) : text_(std::move(text)) {}
    bool MatchAndExplain(const std::string &s, ::testing::MatchResultListener *) const override {
        return s.find(text_) == std::string::npos;
    }
    void DescribeTo(std::ostream *os) const override { *os << "does not contain " << text_; }

  private:
    std::string text_;
};

static ::testing::Matcher<const std::string &> Lacks(const std::string &text) {
    return ::testing::MakeMatcher(new LacksMatcher(text));
}

TEST_F(TraceDeathTest, AssertionLogsConditionUnderCallerAndAborts) {
    vx_trace_to(vx_trace_stderr);
    EXPECT_DEATH(vx_assert_fail("job->copy_len == 0", "vx_tube_write"),
                 "^libvexa: CRITICAL! \\(vx_tube_write\\) assertion failed: job->copy_len == 0\n$");
    int one = 1;
    EXPECT_DEATH(vx_assert(one == 2), "\\(TestBody\\) assertion failed: one == 2");
}

TEST_F(TraceDeathTest, AllocationFailureLogsAndAborts) {
    vx_trace_to(vx_trace_stderr);
    // Not anchored: a sanitizer may add a warning line of its own.
    EXPECT_DEATH(vx_alloc(SIZE_MAX, "scoop buffer"),
                 "libvexa: CRITICAL! \\(vx_alloc\\) couldn't allocate instance of scoop buffer\n");
    EXPECT_DEATH(vx_alloc_struct0(SIZE_MAX, "vx_job_t"),
                 "libvexa: CRITICAL! \\(vx_alloc_struct0\\) couldn't allocate instance of "
                 "vx_job_t\n");
    // With no sink the process still ends, silently.
    vx_trace_to(nullptr);
    EXPECT_DEATH(vx_alloc(SIZE_MAX, "scoop buffer"), Lacks("libvexa"));
}

TEST(AllocTest, Struct0IsZeroFilled) {
    for (size_t size : {size_t{1}, size_t{7}, sizeof(vx_stats_t), size_t{4096}}) {
        SCOPED_TRACE(size);
        // Dirty the heap first so that fresh memory is less likely zero.
        void *dirty = vx_alloc(size, "dirt");
        memset(dirty, 0xa5, size);
        free(dirty);
        unsigned char *p = static_cast<unsigned char *>(vx_alloc_struct0(size, "zeroed"));
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(p[i], 0) << i;
        free(p);
    }
    unsigned char buf[9];
    memset(buf, 0xff, sizeof buf);
    vx_bzero(buf + 1, 7);
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_EQ(buf[8], 0xff);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(buf[i], 0);
    void *z = vx_alloc(0, "nothing");
    EXPECT_NE(z, nullptr);
    free(z);
}
