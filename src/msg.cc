// The fixed message of every result code (vx_strerror), the text the
// front end's last line and "job failed" lines show.
#include "libvexa.h"

static_assert(VX_DONE == 0 && VX_BLOCKED == 1 && VX_RUNNING == 2 && VX_IO_ERROR == 100 &&
                  VX_INTERNAL_ERROR == 107 && VX_PARAM_ERROR == 108,
              "results are exit statuses");

// VX_TEST_SKIPPED and VX_PARAM_ERROR deliberately share the fallback text.
const char *vx_strerror(vx_result r) {
    switch (static_cast<unsigned>(r)) {
    case VX_DONE:
        return "OK";
    case VX_BLOCKED:
        return "blocked waiting for input or output buffers";
    case VX_RUNNING:
        return "still running";
    case VX_IO_ERROR:
        return "IO error";
    case VX_SYNTAX_ERROR:
        return "bad command line syntax";
    case VX_MEM_ERROR:
        return "out of memory";
    case VX_INPUT_ENDED:
        return "unexpected end of input";
    case VX_BAD_MAGIC:
        return "bad magic number at start of stream";
    case VX_UNIMPLEMENTED:
        return "unimplemented case";
    case VX_CORRUPT:
        return "stream corrupt";
    case VX_INTERNAL_ERROR:
        return "library internal error";
    default:
        return "unexplained problem";
    }
}
