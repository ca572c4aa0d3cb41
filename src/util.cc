// Memory helpers: allocation that never returns null (it ends the process
// instead), zeroing, and the report of a failed internal invariant.
#include "libvexa.h"

#include <stdlib.h>
#include <string.h>

#include "trace.h"

void vx_bzero(void *buf, size_t size) { memset(buf, 0, size); }

// Callers never test for null: what they allocate here they cannot do
// without, so failure ends the process.  A zero size still gets a distinct
// block, so that it is never mistaken for a failure.
void *vx_alloc(size_t size, const char *name) {
    void *p = malloc(size ? size : 1);
    if (p == nullptr) {
        vx_log0(VX_LOG_CRIT, __func__, "couldn't allocate instance of %s", name);
        abort();
    }
    return p;
}

void *vx_alloc_struct0(size_t size, const char *name) {
    void *p = malloc(size ? size : 1);
    if (p == nullptr) {
        vx_log0(VX_LOG_CRIT, __func__, "couldn't allocate instance of %s", name);
        abort();
    }
    vx_bzero(p, size);
    return p;
}

void vx_assert_fail(const char *cond, const char *fn) {
    vx_log0(VX_LOG_CRIT, fn, "assertion failed: %s", cond);
    abort();
}
