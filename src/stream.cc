// The caller's buffers (vx_buffers_t) as the tube uses them: a direct copy
// from their input to their output.  The record itself is the caller's, lent
// to a job for one vx_job_iter call.
#include "libvexa.h"

#include <string.h>

#include <type_traits>

#include "job.h"

static_assert(std::is_standard_layout<vx_buffers_t>::value, "a C record: no C++ members");

// `max_len` is the most the caller wants moved; the buffers may allow less.
int vx_buffers_copy(vx_buffers_t *buffers, int max_len) {
    vx_assert(max_len > 0);
    size_t n = static_cast<size_t>(max_len);
    if (n > buffers->avail_in) {
        VX_TRACE(__func__, "copy limited to %ld available input bytes",
                 static_cast<long>(buffers->avail_in));
        n = buffers->avail_in;
    }
    if (n > buffers->avail_out) {
        VX_TRACE(__func__, "copy limited to %ld available output bytes",
                 static_cast<long>(buffers->avail_out));
        n = buffers->avail_out;
    }
    if (n == 0)
        return 0;
    memcpy(buffers->next_out, buffers->next_in, n);
    buffers->next_in += n;
    buffers->avail_in -= n;
    buffers->next_out += n;
    buffers->avail_out -= n;
    return static_cast<int>(n);
}
