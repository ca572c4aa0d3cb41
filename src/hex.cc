// Hexadecimal text of bytes, for the debug lines that show strong sums.
#include "libvexa.h"

// Writes 2 * from_len digits and a NUL; a from_len of 0 or less gives "".
void vx_hexify(char *to_buf, const void *from, int from_len) {
    static const char hex_chars[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(from);

    for (int i = 0; i < from_len; i++) {
        *to_buf++ = hex_chars[(p[i] >> 4) & 0xf];
        *to_buf++ = hex_chars[p[i] & 0xf];
    }
    *to_buf = '\0';
}
