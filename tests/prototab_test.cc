// The command table: every row follows the rule that the command byte's
// range fixes, and rows the format names come out as it gives them.
#include "libvexa.h"

#include <gtest/gtest.h>

#include "prototab.h"

namespace {

static_assert(VX_KIND_END == 1000 && VX_KIND_LITERAL == 1001 && VX_KIND_SIGNATURE == 1002 &&
                  VX_KIND_COPY == 1003 && VX_KIND_CHECKSUM == 1004 && VX_KIND_RESERVED == 1005 &&
                  VX_KIND_INVALID == 1006,
              "kind numbers are part of the interface");

// Parameter widths in the order the table uses them.
const unsigned kWidths[4] = {1, 2, 4, 8};

struct Row {
    vx_op_kind kind;
    int immediate;
    unsigned len_1;
    unsigned len_2;
};

// The rule, by range of command byte.
Row Expected(int b) {
    if (b == 0)
        return {VX_KIND_END, 0, 0, 0};
    if (b <= 0x40)
        return {VX_KIND_LITERAL, b, 0, 0};
    if (b <= 0x44)
        return {VX_KIND_LITERAL, 0, kWidths[b - 0x41], 0};
    if (b <= 0x54)  // offset width varies slowest
        return {VX_KIND_COPY, 0, kWidths[(b - 0x45) / 4], kWidths[(b - 0x45) % 4]};
    return {VX_KIND_RESERVED, b, 0, 0};
}

TEST(Prototab, EveryRowFollowsTheRule) {
    for (int b = 0; b < 256; b++) {
        SCOPED_TRACE(b);
        Row want = Expected(b);
        const vx_prototab_ent_t &got = vx_prototab[b];
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.immediate, want.immediate);
        EXPECT_EQ(got.len_1, want.len_1);
        EXPECT_EQ(got.len_2, want.len_2);
        // Only COPY has a second parameter, and a row with parameters has no
        // immediate value.
        if (got.len_2 != 0) {
            EXPECT_EQ(got.kind, VX_KIND_COPY);
        }
        if (got.len_1 != 0) {
            EXPECT_EQ(got.immediate, 0);
        }
    }
}

TEST(Prototab, NamedRows) {
    struct Case {
        int byte;
        vx_op_kind kind;
        unsigned len_1, len_2;
        int immediate;
    } cases[] = {
        {0x00, VX_KIND_END, 0, 0, 0},
        {0x01, VX_KIND_LITERAL, 0, 0, 1},
        {0x40, VX_KIND_LITERAL, 0, 0, 64},
        {0x41, VX_KIND_LITERAL, 1, 0, 0},
        {0x42, VX_KIND_LITERAL, 2, 0, 0},
        {0x43, VX_KIND_LITERAL, 4, 0, 0},
        {0x44, VX_KIND_LITERAL, 8, 0, 0},
        {0x45, VX_KIND_COPY, 1, 1, 0},
        {0x48, VX_KIND_COPY, 1, 8, 0},
        {0x49, VX_KIND_COPY, 2, 1, 0},
        {0x4e, VX_KIND_COPY, 4, 2, 0},
        {0x51, VX_KIND_COPY, 8, 1, 0},
        {0x54, VX_KIND_COPY, 8, 8, 0},
        {0x55, VX_KIND_RESERVED, 0, 0, 85},
        {0xff, VX_KIND_RESERVED, 0, 0, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.byte);
        EXPECT_EQ(vx_prototab[c.byte].kind, c.kind);
        EXPECT_EQ(vx_prototab[c.byte].len_1, c.len_1);
        EXPECT_EQ(vx_prototab[c.byte].len_2, c.len_2);
        EXPECT_EQ(vx_prototab[c.byte].immediate, c.immediate);
    }
}

}  // namespace
