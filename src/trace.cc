// The log facility: its two settings (threshold and sink), the default
// sink, and the one formatter every log call goes through.
#include "libvexa.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "trace.h"

// Both settings are read afresh by every log call and written only by the
// two setters below, before any job runs (no lock: single-threaded).
int vx_trace_level = VX_LOG_INFO;
vx_trace_fn_t vx_trace_impl = vx_trace_stderr;

// The text put before the function name, indexed by severity.
extern const char *const vx_severities[] = {
    "EMERGENCY! ", "ALERT! ", "CRITICAL! ", "ERROR: ", "Warning: ", "", "", "",
};
static_assert(sizeof(vx_severities) / sizeof(vx_severities[0]) == VX_LOG_PRIMASK + 1,
              "one prefix per severity");

// Every line starts with this; also the name shown by the calls that have
// no function name of their own.
static const char vx_libname[] = "libvexa";

// Both buffers hold 1000 bytes but are filled with a limit of 999, so at
// most 998 characters of a message or a line survive.
enum { VX_LOG_BUF = 1000, VX_LOG_LIMIT = 999 };

void vx_trace_set_level(vx_loglevel level) { vx_trace_level = level; }

void vx_trace_to(vx_trace_fn_t new_impl) { vx_trace_impl = new_impl; }

int vx_supports_trace(void) { return 1; }

// One write(2) per line, so the sink never splits a line; a failed write
// has nowhere to be reported and is ignored.
void vx_trace_stderr(int level, const char *msg) {
    (void)level;
    ssize_t ignored = write(STDERR_FILENO, msg, strlen(msg));
    (void)ignored;
}

void vx_log_va(int flags, const char *fn, const char *fmt, va_list va) {
    int level = flags & VX_LOG_PRIMASK;
    // Compared with the whole stored level, unlike vx_trace_debug_on.
    if (level > vx_trace_level)
        return;
    vx_trace_fn_t sink = vx_trace_impl;
    if (sink == nullptr)
        return;

    char msg[VX_LOG_BUF];
    char line[VX_LOG_BUF];
    // Cutting is intended and goes unreported; only an encoding error,
    // which leaves no text to show, drops the line.
    if (vsnprintf(msg, VX_LOG_LIMIT, fmt, va) < 0)
        return;
    int n;
    if (flags & VX_LOG_NONAME)
        n = snprintf(line, VX_LOG_LIMIT, "%s: %s%s\n", vx_libname, vx_severities[level], msg);
    else
        n = snprintf(line, VX_LOG_LIMIT, "%s: %s(%s) %s\n", vx_libname, vx_severities[level],
                     fn, msg);
    if (n < 0)
        return;
    sink(level, line);
}

// Each wrapper tests the level before va_start, so a suppressed call costs
// the call and one comparison.
void vx_log0(int level, const char *fn, const char *fmt, ...) {
    if ((level & VX_LOG_PRIMASK) > vx_trace_level)
        return;
    va_list va;
    va_start(va, fmt);
    vx_log_va(level, fn, fmt, va);
    va_end(va);
}

void vx_log0_nofn(int level, const char *fmt, ...) {
    if ((level & VX_LOG_PRIMASK) > vx_trace_level)
        return;
    va_list va;
    va_start(va, fmt);
    vx_log_va(level, vx_libname, fmt, va);
    va_end(va);
}

void vx_fatal0(const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    vx_log_va(VX_LOG_CRIT, vx_libname, fmt, va);
    va_end(va);
}

void vx_error0(const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    vx_log_va(VX_LOG_ERR, vx_libname, fmt, va);
    va_end(va);
}

void vx_trace0(const char *fmt, ...) {
    if (VX_LOG_DEBUG > vx_trace_level)
        return;
    va_list va;
    va_start(va, fmt);
    vx_log_va(VX_LOG_DEBUG, vx_libname, fmt, va);
    va_end(va);
}
