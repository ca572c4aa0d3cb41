// MD4 digests against published and independently computed values, the
// incremental interface under every way of splitting its input, the
// multi-buffer form on every code path the CPU runs against the one-buffer
// reference, and the hex formatter used for strong sums in log lines.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libvexa.h"
#include "mdfour.h"
#include "sumpath.h"

namespace {

std::string hex(const unsigned char *p, int n) {
    std::string s(2 * n + 1, '\0');
    vx_hexify(&s[0], p, n);
    s.resize(2 * n);
    return s;
}

std::string digest_hex(const void *p, size_t n) {
    unsigned char out[VX_MD4_LENGTH];
    vx_mdfour(out, p, n);
    return hex(out, VX_MD4_LENGTH);
}

// Byte i of the patterned inputs: every value occurs, no period of 64.
std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

// The test suite of RFC 1320: messages and their digests.
const struct {
    const char *msg;
    const char *md4;
} kRfc1320[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

// A context full of junk, so that begin must really clear it.
void dirty_begin(vx_mdfour_t *md) {
    memset(md, 0xa5, sizeof(*md));
    vx_mdfour_begin(md);
}

TEST(Mdfour, Rfc1320TestSuite) {
    const auto &cases = kRfc1320;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(digest_hex(c.msg, strlen(c.msg)), c.md4);
    }
}

// Lengths at the padding boundaries: up to 55 bytes the length fits the
// block, 56..63 need a second block of padding, 64 a block of padding alone.
TEST(Mdfour, PaddingBoundaries) {
    static const struct {
        size_t len;
        const char *md4;
    } cases[] = {
        {0, "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {55, "493d72e4171717b1376f8cd71ea27003"},
        {56, "168f162bef6943018ffcf73fd44f3911"},
        {63, "59229230e5ef5fa0e25ced4c91ad78a3"},
        {64, "2dda0e87b447d5031333ceec3199363d"},
        {65, "196d8975c127f1ed205372bb9f738f0b"},
        {119, "16105f07b9df37d625f5c838f94a9785"},
        {120, "70a176ab35ae93d758267aa412d6f5d7"},
        {1000, "26634622b1025dcfdef6c1b6d0e3f8fc"},
        {1 << 20, "e107431fbbd309ec78854595d72c8369"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<unsigned char> in = pattern(c.len);
        EXPECT_EQ(digest_hex(in.data(), in.size()), c.md4);

        // Unaligned input must give the same digest.
        std::vector<unsigned char> shifted(c.len + 1);
        if (c.len)
            memcpy(shifted.data() + 1, in.data(), c.len);
        EXPECT_EQ(digest_hex(shifted.data() + 1, c.len), c.md4);
    }
}

// Every pair of cut points over an input of several blocks, with an empty
// update at each cut: pieces ending inside a block, exactly at its end,
// spanning several blocks, and empty pieces with a partial tail waiting.
TEST(Mdfour, EveryThreeWaySplitGivesTheSameDigest) {
    const size_t n = 200;
    std::vector<unsigned char> in = pattern(n);
    unsigned char whole[VX_MD4_LENGTH];
    vx_mdfour(whole, in.data(), n);

    for (size_t i = 0; i <= n; i++) {
        for (size_t j = i; j <= n; j++) {
            vx_mdfour_t md;
            dirty_begin(&md);
            vx_mdfour_update(&md, in.data(), i);
            vx_mdfour_update(&md, in.data() + i, 0);
            vx_mdfour_update(&md, in.data() + i, j - i);
            vx_mdfour_update(&md, in.data() + j, 0);
            vx_mdfour_update(&md, in.data() + j, n - j);
            unsigned char out[VX_MD4_LENGTH];
            vx_mdfour_result(&md, out);
            if (memcmp(out, whole, VX_MD4_LENGTH) != 0) {
                ADD_FAILURE() << "split at " << i << " and " << j;
                return;
            }
        }
    }
}

// Repeating piece-size patterns over a long input, so that the tail is
// completed from every offset and whole blocks follow a tail.
TEST(Mdfour, PieceSizePatternsGiveTheSameDigest) {
    static const struct {
        const char *name;
        std::vector<size_t> sizes;
    } cases[] = {
        {"bytes", {1}},
        {"under a block", {63}},
        {"over a block", {65}},
        {"block multiples", {64, 128}},
        {"with empty pieces", {0, 7, 0, 0, 130, 0}},
        {"mixed", {3, 200, 61, 1, 64, 0, 127}},
    };
    const size_t n = 5000;
    std::vector<unsigned char> in = pattern(n);
    unsigned char whole[VX_MD4_LENGTH];
    vx_mdfour(whole, in.data(), n);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vx_mdfour_t md;
        dirty_begin(&md);
        size_t pos = 0;
        for (size_t k = 0; pos < n; k++) {
            size_t len = std::min(c.sizes[k % c.sizes.size()], n - pos);
            vx_mdfour_update(&md, in.data() + pos, len);
            pos += len;
        }
        unsigned char out[VX_MD4_LENGTH];
        vx_mdfour_result(&md, out);
        EXPECT_EQ(hex(out, VX_MD4_LENGTH), hex(whole, VX_MD4_LENGTH));
    }
}

TEST(Mdfour, StrongSumWritesAllSixteenBytes) {
    std::vector<unsigned char> in = pattern(2048);
    vx_strong_sum_t sum;
    memset(sum, 0xa5, sizeof(sum));
    vx_calc_strong_sum(in.data(), in.size(), &sum);
    unsigned char want[VX_MD4_LENGTH];
    vx_mdfour(want, in.data(), in.size());
    EXPECT_EQ(hex(sum, VX_MD4_LENGTH), hex(want, VX_MD4_LENGTH));
}

// The interleaved pairs against the one-buffer code: every length up to
// past two blocks, where the padded tail takes one block or two, and the
// block multiples up to a signature block and beyond; n from 0 to 5, so
// that pairs, a lone last buffer and nothing at all occur; buffers
// unaligned, distinct or the same.  No digest past n is written.
TEST(Mdfour, FewAgreesWithTheReference) {
    std::vector<unsigned char> data = pattern(8192 + 64);
    std::vector<size_t> lens;
    for (size_t len = 0; len <= 200; len++)
        lens.push_back(len);
    for (size_t len = 256; len <= 4160; len += 64)
        for (size_t d : {size_t(0), size_t(55), size_t(56), size_t(63)})
            lens.push_back(len + d);
    for (size_t len : lens) {
        for (int n = 0; n <= 5; n++) {
            for (bool same : {false, true}) {
                const unsigned char *in[6];
                for (int i = 0; i < n; i++)
                    in[i] = data.data() + (same ? 1 : 1 + 613 * static_cast<size_t>(i) % 4000);
                vx_strong_sum_t out[6];
                memset(out, 0xa5, sizeof out);
                vx_mdfour_few(in, len, n, out);
                for (int i = 0; i < 6; i++) {
                    if (i >= n) {
                        ASSERT_EQ(out[i][0], 0xa5) << "wrote past buffer " << n - 1;
                        continue;
                    }
                    ASSERT_EQ(hex(out[i], VX_MD4_LENGTH), digest_hex(in[i], len))
                        << "length " << len << ", buffer " << i << " of " << n
                        << (same ? ", all the same" : "");
                }
            }
        }
    }
}

TEST(Hexify, Cases) {
    static const struct {
        const char *name;
        std::vector<unsigned char> in;
        int len;
        const char *want;
    } cases[] = {
        {"empty", {}, 0, ""},
        {"negative length", {0x12}, -1, ""},
        {"low, mixed and high bytes", {0x00, 0xab, 0xff}, 3, "00abff"},
        {"every digit, high nibble first", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
         8, "0123456789abcdef"},
        {"length below the buffer", {0x10, 0x20, 0x30}, 2, "1020"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        memset(buf, 0xa5, sizeof(buf));
        vx_hexify(buf, c.in.data(), c.len);
        size_t want_len = strlen(c.want);
        EXPECT_EQ(std::string(buf, want_len), c.want);
        EXPECT_EQ(buf[want_len], '\0');
        EXPECT_EQ(static_cast<unsigned char>(buf[want_len + 1]), 0xa5) << "wrote past the NUL";
    }
}

// ---- Code paths ----

TEST(SumPath, ForcingReportsWhatTheCpuRuns) {
    const vx_sum_path before = vx_sum_path_current();
    EXPECT_NE(before, VX_SUM_AUTO);
    EXPECT_TRUE(vx_sum_path_supported(VX_SUM_SCALAR));
    EXPECT_TRUE(vx_sum_path_supported(before));
    for (int p = VX_SUM_SCALAR; p <= VX_SUM_AVX512; p++) {
        vx_sum_path path = static_cast<vx_sum_path>(p);
        SCOPED_TRACE(vx_sum_path_name(path));
        if (vx_sum_path_force(path)) {
            EXPECT_TRUE(vx_sum_path_supported(path));
            EXPECT_EQ(vx_sum_path_current(), path);
            EXPECT_LE(path, before) << "auto chose below a supported path";
        } else {
            EXPECT_FALSE(vx_sum_path_supported(path));
            EXPECT_GT(path, before);
        }
    }
    // An unsupported request leaves the path in force alone.
    ASSERT_TRUE(vx_sum_path_force(VX_SUM_SCALAR));
    EXPECT_EQ(vx_sum_path_force(static_cast<vx_sum_path>(99)), 0);
    EXPECT_EQ(vx_sum_path_current(), VX_SUM_SCALAR);
    ASSERT_TRUE(vx_sum_path_force(VX_SUM_AUTO));
    EXPECT_EQ(vx_sum_path_current(), before);
}

// Each test of the suite runs once per path, with the path forced; a path
// this CPU lacks is skipped, not failed.
using MdfourPath = VxSumPathTest;

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

// The published digests, as one batch of unequal lengths, and each as a
// batch of equal lengths filling a whole group and a part of one.
TEST_P(MdfourPath, Rfc1320TestSuiteInBatches) {
    const auto &cases = kRfc1320;
    const int n = sizeof cases / sizeof cases[0];
    const unsigned char *in[n];
    size_t lens[n];
    for (int i = 0; i < n; i++) {
        in[i] = reinterpret_cast<const unsigned char *>(cases[i].msg);
        lens[i] = strlen(cases[i].msg);
    }
    vx_strong_sum_t out[n];
    vx_mdfour_many_lens(in, lens, n, out);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(hex(out[i], VX_MD4_LENGTH), cases[i].md4) << "lane " << i;

    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        const int lanes = 19;  // a full group of 16 or two of 8, and a part
        const unsigned char *same[lanes];
        std::fill(same, same + lanes, reinterpret_cast<const unsigned char *>(c.msg));
        vx_strong_sum_t got[lanes];
        vx_mdfour_many(same, strlen(c.msg), lanes, got);
        for (int i = 0; i < lanes; i++)
            ASSERT_EQ(hex(got[i], VX_MD4_LENGTH), c.md4) << "lane " << i;
    }
}

// Every length from 0 to 4096, through every padding shape and group
// shape: each length is hashed as a batch of distinct, unaligned buffers
// whose count cycles through 1..35, so that full groups, partial groups and
// a lone buffer all occur with every tail length.
TEST_P(MdfourPath, ManyAgreesWithTheReferenceOnEveryLength) {
    const size_t max_len = 4096;
    const int max_lanes = 35;
    std::vector<unsigned char> data = random_bytes(max_len + max_lanes * 7 + 1, 11);
    for (size_t len = 0; len <= max_len; len++) {
        int n = 1 + static_cast<int>(len % max_lanes);
        const unsigned char *in[max_lanes];
        for (int i = 0; i < n; i++)
            in[i] = data.data() + 7 * static_cast<size_t>(i) + len % 3;
        vx_strong_sum_t out[max_lanes];
        memset(out, 0xa5, sizeof out);
        vx_mdfour_many(in, len, n, out);
        for (int i = 0; i < max_lanes; i++) {
            if (i >= n) {
                ASSERT_EQ(out[i][0], 0xa5) << "wrote past lane " << n - 1 << " at length " << len;
                continue;
            }
            unsigned char want[VX_MD4_LENGTH];
            vx_mdfour(want, in[i], len);
            ASSERT_EQ(hex(out[i], VX_MD4_LENGTH), hex(want, VX_MD4_LENGTH))
                << "length " << len << ", lane " << i << " of " << n;
        }
    }
}

// Random batches whose lanes differ in length, so that lanes finish at
// different blocks of their group and must keep their state from then on.
TEST_P(MdfourPath, UnequalLanesAgreeWithTheReference) {
    static const struct {
        const char *name;
        size_t max_len;
    } cases[] = {
        {"short, one or two padding blocks", 130},
        {"around a signature block", 4200},
        {"one long lane among short ones", 0},
    };
    std::vector<unsigned char> data = random_bytes(70000, 5);
    std::mt19937 rng(3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 40; round++) {
            int n = static_cast<int>(rng() % 41);
            std::vector<const unsigned char *> in(static_cast<size_t>(n));
            std::vector<size_t> lens(static_cast<size_t>(n));
            for (int i = 0; i < n; i++) {
                size_t len = c.max_len ? rng() % (c.max_len + 1) : (i == n / 2 ? 65537 : rng() % 70);
                lens[i] = len;
                in[i] = data.data() + rng() % (data.size() - len + 1);
            }
            std::vector<vx_strong_sum_t> out(static_cast<size_t>(n));
            vx_mdfour_many_lens(in.data(), lens.data(), n, out.data());
            for (int i = 0; i < n; i++) {
                unsigned char want[VX_MD4_LENGTH];
                vx_mdfour(want, in[i], lens[i]);
                ASSERT_EQ(hex(out[i], VX_MD4_LENGTH), hex(want, VX_MD4_LENGTH))
                    << "lane " << i << " of " << n << ", length " << lens[i];
            }
        }
    }
}

// The signature's two sums of equal blocks against MD4 and the weak sum
// taken one block at a time: every length up to a few blocks (each tail
// and padding shape, and lengths without a whole 64-byte block), longer
// ones around a signature block, and bytes of 0xff over a MiB, whose sums
// wrap.  The count cycles through 1..70, past the 64 one pass takes, so
// that every group shape and a second pass occur; nothing is written past
// the last block's sums.
TEST_P(MdfourPath, ManyWeakAgreesWithTheSumsOfEachBlock) {
    const int max_lanes = 70;
    struct Case {
        const char *name;
        size_t first, last;  // lengths
        unsigned char fill;  // 0: random bytes
        int lanes;           // 0: 1..70 by length (3 for a single length)
    };
    const Case cases[] = {
        {"every short length", 0, 300, 0, 0},
        {"around a signature block", 2040, 2056, 0, 0},
        {"4 KiB and past", 4095, 4097, 0, 0},
        {"0xff bytes over a MiB: the sums wrap", 1 << 20, 1 << 20, 0xff, 0},
        {"a full pass of signature blocks", 2048, 2048, 0, 64},
        {"a full pass and a second of one", 2048, 2048, 0, 65},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t span = c.last + 7 * max_lanes + 3;
        std::vector<unsigned char> data = c.fill ? std::vector<unsigned char>(span, c.fill)
                                                 : random_bytes(span, 17);
        for (size_t len = c.first; len <= c.last; len++) {
            const int n = c.lanes     ? c.lanes
                          : c.first == c.last ? 3
                                              : 1 + static_cast<int>(len % max_lanes);
            const unsigned char *in[max_lanes];
            for (int i = 0; i < n; i++)
                in[i] = data.data() + 7 * static_cast<size_t>(i) + len % 3;
            vx_strong_sum_t strong[max_lanes];
            vx_weak_sum_t weak[max_lanes];
            memset(strong, 0xa5, sizeof strong);
            memset(weak, 0xa5, sizeof weak);
            vx_mdfour_many_weak(in, len, n, strong, weak);
            for (int i = 0; i < max_lanes; i++) {
                if (i >= n) {
                    ASSERT_EQ(strong[i][0], 0xa5) << "wrote past block " << n - 1;
                    ASSERT_EQ(weak[i], 0xa5a5a5a5u) << "wrote past block " << n - 1;
                    continue;
                }
                unsigned char want[VX_MD4_LENGTH];
                vx_mdfour(want, in[i], len);
                ASSERT_EQ(hex(strong[i], VX_MD4_LENGTH), hex(want, VX_MD4_LENGTH))
                    << "length " << len << ", block " << i << " of " << n;
                ASSERT_EQ(weak[i], vx_calc_weak_sum(in[i], static_cast<int>(len)))
                    << "length " << len << ", block " << i << " of " << n;
            }
        }
    }
}

VX_FOR_EVERY_SUM_PATH(MdfourPath);

}  // namespace
