// The weak checksum: the rolling state against a per-byte reference of its
// definition, the one-shot form against the rolling one on every code path
// the CPU runs, and the rolling identities (slide, drop, split updates) in
// wrapping arithmetic.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "libvexa.h"
#include "mdfour.h"
#include "sumpath.h"
#include "rollsum.h"

namespace {

// The definition, one byte at a time, sharing no code with the library.
Rollsum reference(const unsigned char *p, size_t n) {
    Rollsum r = {0, 0, 0};
    for (size_t i = 0; i < n; i++) {
        r.count++;
        r.s1 += p[i] + 31u;
        r.s2 += r.s1;
    }
    return r;
}

Rollsum fresh(const unsigned char *p, size_t n) {
    Rollsum r;
    RollsumClear(&r);
    RollsumUpdate(&r, p, static_cast<unsigned int>(n));
    return r;
}

::testing::AssertionResult same(const Rollsum &got, const Rollsum &want) {
    if (got.count == want.count && got.s1 == want.s1 && got.s2 == want.s2)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got {" << got.count << ", " << got.s1 << ", " << got.s2 << "}, want {"
           << want.count << ", " << want.s1 << ", " << want.s2 << "}";
}

enum Fill { RANDOM, ZEROS, FFS };

// Random bytes are drawn from the whole range, so 0 and 255 occur.
std::vector<unsigned char> bytes(size_t n, Fill fill, unsigned seed = 1) {
    std::vector<unsigned char> v(n, fill == FFS ? 0xff : 0);
    if (fill == RANDOM) {
        std::mt19937 rng(seed);
        for (auto &b : v)
            b = static_cast<unsigned char>(rng());
    }
    return v;
}

TEST(Rollsum, WorkedValues) {
    static const struct {
        const char *in;
        uint32_t s1, s2;
        vx_weak_sum_t weak;
    } cases[] = {
        {"", 0, 0, 0},
        {"a", 128, 128, 0x00800080},
        {"abc", 387, 772, 0x03040183},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        size_t n = strlen(c.in);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(c.in);
        Rollsum r = fresh(p, n);
        EXPECT_TRUE(same(r, Rollsum{static_cast<uint32_t>(n), c.s1, c.s2}));
        EXPECT_EQ(RollsumValue(&r), c.weak);
        EXPECT_EQ(vx_calc_weak_sum(p, static_cast<int>(n)), c.weak);
    }
}

// Runs once per checksum path, forced; a path this CPU lacks is skipped.
// The one-shot weak sum has AVX2 code for runs of 64 bytes and SSE2 code for
// runs of 32, which every x86-64 CPU would otherwise take, so only the
// forced scalar path runs the portable code on long lengths.
using RollsumPath = VxSumPathTest;

// Both block forms against the definition: every length through the 64- and
// 32-byte runs and 4-byte steps they share, and long buffers where s2 wraps.
TEST_P(RollsumPath, BlockFormsAgreeWithTheDefinition) {
    static const struct {
        const char *name;
        size_t min_len, max_len;
        Fill fill;
    } cases[] = {
        {"short random", 0, 140, RANDOM},
        {"short zeros", 0, 70, ZEROS},
        {"short 0xff", 0, 70, FFS},
        {"block random", 2047, 2049, RANDOM},
        {"long random", 100003, 100003, RANDOM},
        {"long 0xff", 65536, 65536, FFS},
        {"long zeros", 65537, 65537, ZEROS},
    };
    for (const auto &c : cases) {
        for (size_t n = c.min_len; n <= c.max_len; n++) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(n));
            std::vector<unsigned char> v = bytes(n, c.fill, static_cast<unsigned>(n));
            Rollsum want = reference(v.data(), n);
            Rollsum r = fresh(v.data(), n);
            ASSERT_TRUE(same(r, want));
            ASSERT_EQ(vx_calc_weak_sum(v.data(), static_cast<int>(n)), RollsumValue(&r));
        }
    }
}

VX_FOR_EVERY_SUM_PATH(RollsumPath);

// Appending in pieces, starting from a nonzero state, cut anywhere: inside
// the first 16-byte run, between runs, in the tail bytes, and with empty
// pieces.
TEST(Rollsum, UpdateInPiecesEqualsOneUpdate) {
    const size_t n = 70;
    std::vector<unsigned char> v = bytes(n, RANDOM, 7);
    Rollsum want = fresh(v.data(), n);
    for (size_t i = 0; i <= n; i++) {
        for (size_t j = i; j <= n; j++) {
            Rollsum r;
            RollsumClear(&r);
            RollsumUpdate(&r, v.data(), static_cast<unsigned int>(i));
            RollsumUpdate(&r, v.data() + i, 0);
            RollsumUpdate(&r, v.data() + i, static_cast<unsigned int>(j - i));
            RollsumUpdate(&r, v.data() + j, static_cast<unsigned int>(n - j));
            if (!same(r, want)) {
                ADD_FAILURE() << "cut at " << i << " and " << j << ": " << same(r, want).message();
                return;
            }
        }
    }
}

// A window of `window` bytes slid over `data` one byte at a time matches a
// fresh sum of the window at every position.  The 0xff prefixes make s2, and
// in the longest case s1 too, wrap past 2^32 before the sliding starts.
TEST(Rollsum, SlideMatchesAFreshSumAtEveryPosition) {
    static const struct {
        const char *name;
        size_t ff_prefix;  // 0xff bytes before the random ones
        size_t random;
        size_t window;
        bool s1_wraps, s2_wraps;  // in the first window, checked below
    } cases[] = {
        {"one-byte window", 0, 300, 1, false, false},
        {"window of a run", 0, 500, 16, false, false},
        {"odd window", 0, 500, 37, false, false},
        {"block window", 0, 6000, 2048, false, false},
        {"s2 wraps", 20000, 2000, 20000, false, true},
        {"s1 and s2 wrap", 15100000, 16, 15100000, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> v(c.ff_prefix, 0xff);
        std::vector<unsigned char> tail = bytes(c.random, RANDOM, 3);
        v.insert(v.end(), tail.begin(), tail.end());

        // The unwrapped sums of the first window, to hold the case to its name.
        uint64_t s1 = 0, s2 = 0;
        for (size_t i = 0; i < c.window; i++) {
            s1 += v[i] + 31u;
            s2 += s1;
        }
        ASSERT_EQ(s1 >> 32 != 0, c.s1_wraps);
        ASSERT_EQ(s2 >> 32 != 0, c.s2_wraps);

        Rollsum r = fresh(v.data(), c.window);
        for (size_t pos = 1; pos + c.window <= v.size(); pos++) {
            RollsumSlide(&r, v[pos - 1], v[pos + c.window - 1]);
            Rollsum want = fresh(v.data() + pos, c.window);
            ASSERT_TRUE(same(r, want)) << "at position " << pos;
            ASSERT_EQ(RollsumValue(&r), RollsumValue(&want)) << "at position " << pos;
        }
    }
}

// Dropping the oldest byte, window after window, tracks a fresh sum of what
// is left and ends at the empty state.
TEST(Rollsum, DropTracksAShrinkingWindowToZero) {
    static const struct {
        const char *name;
        size_t len;
        Fill fill;
    } cases[] = {
        {"random", 70, RANDOM},
        {"block", 2048, RANDOM},
        {"0xff, s2 wrapped", 10000, FFS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> v = bytes(c.len, c.fill, 5);
        Rollsum r = fresh(v.data(), c.len);
        for (size_t k = 0; k < c.len; k++) {
            RollsumDrop(&r, v[k]);
            ASSERT_TRUE(same(r, fresh(v.data() + k + 1, c.len - k - 1))) << "after " << k + 1;
        }
        EXPECT_TRUE(same(r, Rollsum{0, 0, 0}));
    }
}

// Only the low halves of s1 and s2 reach the digest.
TEST(Rollsum, HighHalvesDoNotReachTheValue) {
    Rollsum a = {5, 0x0000abcd, 0x00001234};
    Rollsum b = {5, 0xffffabcd, 0x7fff1234};
    EXPECT_EQ(RollsumValue(&a), 0x1234abcdu);
    EXPECT_EQ(RollsumValue(&b), 0x1234abcdu);
}

}  // namespace
