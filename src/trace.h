// Internal side of the log facility: the flags a log level may carry, the
// one formatter every log call goes through, and the invariant check.  The
// public side (vx_log0, the level and the sink) is in libvexa.h.
#ifndef VX_TRACE_H
#define VX_TRACE_H

#include <stdarg.h>

#include "libvexa.h"

// ---- The formatter (trace.cc) ----

// Flags or-ed into a log call's level argument.
enum {
    VX_LOG_PRIMASK = 7,  // extracts the severity
    VX_LOG_NONAME = 8    // leave the reporting function's name out
};

// Formats and hands one line to the sink.  The level test comes first, so a
// suppressed call costs one comparison.
void vx_log_va(int flags, const char *fn, const char *fmt, va_list va);

// A debug line with the level test made at the call site, for paths taken
// on every step: suppressed, it costs one load and one comparison and no
// call.  Writes exactly what vx_log0(VX_LOG_DEBUG, fn, ...) writes.
#define VX_TRACE(fn, ...)                                   \
    do {                                                    \
        if (vx_trace_level >= VX_LOG_DEBUG)                 \
            vx_log0(VX_LOG_DEBUG, (fn), __VA_ARGS__);       \
    } while (0)

// True when debug lines are written: guards work done only to build debug
// text (hex strong sums).  Masks the level, unlike the formatter's test.
static inline int vx_trace_debug_on(void) {
    return (vx_trace_level & VX_LOG_PRIMASK) >= VX_LOG_DEBUG;
}

// ---- Internal invariants (util.cc) ----

// Logs "assertion failed: <cond>" at critical level under `fn`, then aborts.
[[noreturn]] void vx_assert_fail(const char *cond, const char *fn);

// Internal invariants: always checked, whatever NDEBUG says, with the failed
// condition as the text.  No input may reach one.
#define vx_assert(cond) ((cond) ? (void)0 : vx_assert_fail(#cond, __func__))

#endif
