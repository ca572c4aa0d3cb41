// File-backed buffers for running a job between two stdio streams: the
// record that pairs a stream with its buffer, and the vx_driven_cb
// callbacks that refill a job's input from a file and drain its output to
// one.  The basis-reading callback vx_file_copy_cb lives here too and is
// declared in libvexa.h.
#ifndef VX_BUF_H
#define VX_BUF_H

#include <stddef.h>
#include <stdio.h>

#include "libvexa.h"

typedef struct vx_filebuf {
    FILE *f;         // borrowed: opened and closed by the caller
    char *buf;       // owned
    size_t buf_len;  // size of buf, at least 1
} vx_filebuf_t;

vx_filebuf_t *vx_filebuf_new(FILE *f, size_t buf_len);
// Frees the buffer and the record; the stream stays open.
void vx_filebuf_free(vx_filebuf_t *fb);

// Input side; `opaque` is the input vx_filebuf_t.  Reads only once the job
// has consumed the previous read (avail_in == 0), and sets eof_in as soon
// as the stream has reported its end.
vx_result vx_infilebuf_fill(vx_job_t *job, vx_buffers_t *buf, void *opaque);
// Output side; `opaque` is the output vx_filebuf_t.  The first call only
// points the buffers at fb->buf; later calls write what the job produced.
vx_result vx_outfilebuf_drain(vx_job_t *job, vx_buffers_t *buf, void *opaque);

#endif
