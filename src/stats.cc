// Job statistics as text: the one-line form of vx_stats_t, and the
// statistics line the front end logs for -s.
#include "libvexa.h"

#include <stdarg.h>
#include <stdio.h>

#include "trace.h"

// Appends one section at *len inside buf[0..size).  Once a section does not
// fit, the text is cut at the end of the buffer and *len is pinned there,
// so no later section is written.
static void vx_stats_append(char *buf, size_t size, size_t *len, const char *fmt, ...)
    VX_PRINTF_LIKE(4, 5);

static void vx_stats_append(char *buf, size_t size, size_t *len, const char *fmt, ...) {
    if (*len + 1 >= size)
        return;
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(buf + *len, size - *len, fmt, va);
    va_end(va);
    if (n < 0 || static_cast<size_t>(n) >= size - *len)
        *len = size - 1;
    else
        *len += static_cast<size_t>(n);
}

// Sections in a fixed order, each only when its counter says the job did
// that kind of work; in_bytes and out_bytes have no section.
char *vx_format_stats(const vx_stats_t *stats, char *buf, size_t size) {
    if (size == 0)
        return buf;
    buf[0] = '\0';
    size_t len = 0;
    vx_stats_append(buf, size, &len, "%s statistics: ", stats->op ? stats->op : "noop");
    if (stats->lit_cmds != 0)
        vx_stats_append(buf, size, &len, "literal[%d cmds, %llu bytes, %llu cmdbytes] ",
                        stats->lit_cmds, static_cast<unsigned long long>(stats->lit_bytes),
                        static_cast<unsigned long long>(stats->lit_cmdbytes));
    if (stats->sig_cmds != 0)
        vx_stats_append(buf, size, &len, "in-place-signature[%llu cmds, %llu bytes] ",
                        static_cast<unsigned long long>(stats->sig_cmds),
                        static_cast<unsigned long long>(stats->sig_bytes));
    if (stats->copy_cmds != 0 || stats->false_matches != 0) {
        vx_long_t false_matches = stats->false_matches;  // widened before the cast
        vx_stats_append(buf, size, &len, "copy[%llu cmds, %llu bytes, %llu false, %llu cmdbytes]",
                        static_cast<unsigned long long>(stats->copy_cmds),
                        static_cast<unsigned long long>(stats->copy_bytes),
                        static_cast<unsigned long long>(false_matches),
                        static_cast<unsigned long long>(stats->copy_cmdbytes));
    }
    if (stats->sig_blocks != 0)
        vx_stats_append(buf, size, &len, "signature[%llu blocks, %llu bytes per block]",
                        static_cast<unsigned long long>(stats->sig_blocks),
                        static_cast<unsigned long long>(stats->block_len));
    return buf;
}

int vx_log_stats(const vx_stats_t *stats) {
    char buf[1000];
    vx_format_stats(stats, buf, 999);
    vx_log0(VX_LOG_INFO | VX_LOG_NONAME, __func__, "%s", buf);
    return 0;
}
