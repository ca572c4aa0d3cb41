#include "libvexa.h"

#include <string.h>

#include <type_traits>

#include "job.h"

static_assert(std::is_standard_layout<vx_buffers_t>::value, "a C record: no C++ members");

// `len` is the most the caller wants moved; the buffers may allow less.
int vx_buffers_copy(vx_buffers_t *stream, int len) {
    vx_assert(len > 0);
    size_t n = static_cast<size_t>(len);
    if (n > stream->avail_in) {
        VX_TRACE(__func__, "copy limited to %ld available input bytes",
                 static_cast<long>(stream->avail_in));
        n = stream->avail_in;
    }
    if (n > stream->avail_out) {
        VX_TRACE(__func__, "copy limited to %ld available output bytes",
                 static_cast<long>(stream->avail_out));
        n = stream->avail_out;
    }
    if (n == 0)
        return 0;
    memcpy(stream->next_out, stream->next_in, n);
    stream->next_in += n;
    stream->avail_in -= n;
    stream->next_out += n;
    stream->avail_out -= n;
    return static_cast<int>(n);
}

// At the end of a step either the input is used up or the output is full;
// anything else means a state gave up while it could still have worked.
void vx_buffers_check_exit(const vx_buffers_t *stream) {
    vx_assert(stream->avail_in == 0 || stream->avail_out == 0);
}
