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

struct vx_sparse;

typedef struct vx_filebuf {
    FILE *f;         // borrowed: opened and closed by the caller
    char *buf;       // owned
    size_t buf_len;  // size of buf, at least 1
    // Output side only, set up by vx_outfilebuf_begin.
    int fd;                     // descriptor for writes past stdio, or -1: stdio only
    int failed;                 // a drain failed and said so: the end adds nothing
    struct vx_sparse *sparse;   // owned; null unless zero blocks become holes
} vx_filebuf_t;

vx_filebuf_t *vx_filebuf_new(FILE *f, size_t buf_len);
// Frees the buffer and the record; the stream stays open.
void vx_filebuf_free(vx_filebuf_t *fb);

// Input side; `opaque` is the input vx_filebuf_t.  Reads only once the job
// has consumed the previous read (avail_in == 0), and sets eof_in as soon
// as the stream has reported its end.
vx_result vx_infilebuf_fill(vx_job_t *job, vx_buffers_t *buf, void *opaque);

// Output side.  vx_outfilebuf_begin runs before the job's first step: it
// flushes what the caller left in the stream, so that writes straight to
// its descriptor keep stream order, and with `sparse` nonzero lets runs of
// zero blocks become holes.  Holes are made only in a regular file, not in
// append mode, whose size does not pass the stream's position: there no
// earlier content can show through.  The caller asks for them only for a
// file it created or truncated for this output.
vx_result vx_outfilebuf_begin(vx_filebuf_t *fb, int sparse);
// `opaque` is the output vx_filebuf_t.  The first call only points the
// buffers at fb->buf; later calls write what the job produced (in sparse
// mode the last part block waits for the next call or the end).
vx_result vx_outfilebuf_drain(vx_job_t *job, vx_buffers_t *buf, void *opaque);
// Ends the output side whatever the run's `result`.  In sparse mode it
// writes the part block still held, gives the file its exact size when it
// ends in a hole, and positions the stream at the end of the output.
// Returns `result`, or VX_IO_ERROR when that was VX_DONE and this failed.
vx_result vx_outfilebuf_end(vx_filebuf_t *fb, vx_result result);

#endif
