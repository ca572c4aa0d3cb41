// Pairs the caller's vx_buffers_t with file buffers: next_in/avail_in
// always describe the unconsumed part of the last read into the input
// record's buf, next_out/avail_out the unfilled rest of the output record's
// buf.  Invariant on both sides: a null pointer has a zero count; otherwise
// the count is at most buf_len and the pointer lies within buf..buf+buf_len.
#include "libvexa.h"

#include "buf.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "job.h"
#include "trace.h"

static_assert(sizeof(off_t) == 8, "basis offsets are 64-bit: build with _FILE_OFFSET_BITS=64");

int vx_inbuflen = 16000;
int vx_outbuflen = 16000;

vx_filebuf_t *vx_filebuf_new(FILE *f, size_t buf_len) {
    vx_filebuf_t *fb =
        static_cast<vx_filebuf_t *>(vx_alloc_struct0(sizeof(vx_filebuf_t), "vx_filebuf_t"));
    fb->buf = static_cast<char *>(vx_alloc(buf_len, "file buffer"));
    fb->buf_len = buf_len;
    fb->f = f;
    return fb;
}

void vx_filebuf_free(vx_filebuf_t *fb) {
    free(fb->buf);
    vx_bzero(fb, sizeof *fb);
    free(fb);
}

vx_result vx_infilebuf_fill(vx_job_t *job, vx_buffers_t *buf, void *opaque) {
    (void)job;
    vx_filebuf_t *fb = static_cast<vx_filebuf_t *>(opaque);
    FILE *f = fb->f;

    if (buf->next_in != nullptr) {
        vx_assert(buf->avail_in <= fb->buf_len);
        vx_assert(buf->next_in >= fb->buf);
        vx_assert(buf->next_in <= fb->buf + fb->buf_len);
    } else {
        vx_assert(buf->avail_in == 0);
    }

    if (!buf->eof_in)
        buf->eof_in = feof(f);
    if (buf->eof_in) {
        vx_log0(VX_LOG_DEBUG, __func__, "seen end of file on input");
        return VX_DONE;
    }
    // The job has not used up the previous read yet; those bytes must be
    // offered again as they stand.
    if (buf->avail_in)
        return VX_DONE;

    errno = 0;
    size_t len = fread(fb->buf, 1, fb->buf_len, f);
    int saved_errno = errno;
    if (len > 0) {
        buf->next_in = fb->buf;
        buf->avail_in = len;
        return VX_DONE;
    }
    if (feof(f)) {
        vx_log0(VX_LOG_DEBUG, __func__, "seen end of file on input");
        buf->eof_in = 1;
        return VX_DONE;
    }
    if (ferror(f)) {
        vx_log0(VX_LOG_ERR, __func__, "error filling buf from file: %s", strerror(saved_errno));
        return VX_IO_ERROR;
    }
    vx_log0(VX_LOG_ERR, __func__, "no error bit, but got %d return when trying to read",
            static_cast<int>(len));
    return VX_IO_ERROR;
}

vx_result vx_outfilebuf_drain(vx_job_t *job, vx_buffers_t *buf, void *opaque) {
    (void)job;
    vx_filebuf_t *fb = static_cast<vx_filebuf_t *>(opaque);
    FILE *f = fb->f;

    if (buf->next_out == nullptr) {
        // First call of a run: give the job its output space.
        vx_assert(buf->avail_out == 0);
        buf->next_out = fb->buf;
        buf->avail_out = fb->buf_len;
        return VX_DONE;
    }
    vx_assert(buf->avail_out <= fb->buf_len);
    vx_assert(buf->next_out >= fb->buf);
    vx_assert(buf->next_out <= fb->buf + fb->buf_len);

    size_t present = static_cast<size_t>(buf->next_out - fb->buf);
    if (present == 0)
        return VX_DONE;
    vx_assert(present + buf->avail_out == fb->buf_len);

    errno = 0;
    size_t written = fwrite(fb->buf, 1, present, f);
    if (written != present) {
        vx_log0(VX_LOG_ERR, __func__, "error draining buf to file: %s", strerror(errno));
        return VX_IO_ERROR;
    }
    buf->next_out = fb->buf;
    buf->avail_out = fb->buf_len;
    return VX_DONE;
}

vx_result vx_file_copy_cb(void *arg, vx_long_t pos, size_t *len, void **buf) {
    FILE *f = static_cast<FILE *>(arg);

    if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) {
        vx_log0(VX_LOG_ERR, __func__, "seek failed: %s", strerror(errno));
        return VX_IO_ERROR;
    }
    errno = 0;
    size_t got = fread(*buf, 1, *len, f);
    if (got == 0) {
        if (ferror(f)) {
            vx_log0(VX_LOG_ERR, __func__, "%s", strerror(errno));
            return VX_IO_ERROR;
        }
        vx_log0(VX_LOG_ERR, __func__, "unexpected eof on fd%d", fileno(f));
        return VX_INPUT_ENDED;
    }
    *len = got;
    return VX_DONE;
}
