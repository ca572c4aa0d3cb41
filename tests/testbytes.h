// Byte strings for tests: deterministic sample bytes, 4-byte big-endian
// integers as the formats write them, bytes written or shown in hex, and
// the bytes of a file.
#ifndef VX_TESTS_TESTBYTES_H
#define VX_TESTS_TESTBYTES_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <string>

// The whole of the file at `path` (a test failure when it cannot be opened).
inline std::string vx_test_read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr)
        return s;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

// v as 4 big-endian bytes, as the formats write every 4-byte integer.
inline std::string vx_test_be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; i--, v >>= 8)
        s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    return s;
}

// Deterministic bytes covering every value, 0 and 255 included.
inline std::string vx_test_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

// "76 78 02 36" -> those four bytes; blanks are ignored.
inline std::string vx_hex_bytes(const char *hex) {
    std::string out;
    int nibbles = 0;
    unsigned v = 0;
    for (const char *p = hex; *p; p++) {
        char c = *p;
        if (c == ' ')
            continue;
        unsigned d = (c >= '0' && c <= '9') ? unsigned(c - '0')
                     : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                                              : unsigned(c - 'A' + 10);
        v = (v << 4) | d;
        if (++nibbles == 2) {
            out.push_back(static_cast<char>(v));
            nibbles = 0;
            v = 0;
        }
    }
    EXPECT_EQ(nibbles, 0) << "odd number of hex digits in " << hex;
    return out;
}

// Two lower-case hex digits per byte, blank-separated: for failure messages.
inline std::string vx_bytes_hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

#endif
