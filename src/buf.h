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
    // Output side only.  The job is offered step_len bytes at a time, each
    // step's space right behind the bytes drained before it; buf holds
    // those (`held`, from buf on) until too little room is left for
    // another step, and they go out in one write.
    size_t step_len;            // space per step: the output buffer size asked for
    size_t held;                // drained bytes not yet written
    int fd;                     // descriptor for writes past stdio, or -1: stdio only
    int failed;                 // a drain failed and said so: the end adds nothing
    struct vx_sparse *sparse;   // owned; null unless zero blocks become holes
    vx_long_t writes;           // write calls made past stdio, for tests
} vx_filebuf_t;

// Output a patch run gathers past one step's space before it is written:
// with the default 16000-byte steps, writes of 17 steps (272000 bytes)
// instead of one.  This much more memory is what its output side costs
// beside the buffer size asked for.
static const size_t VX_WRITE_BEHIND = 256 << 10;

// An input record of buf_len bytes.
vx_filebuf_t *vx_filebuf_new(FILE *f, size_t buf_len);
// An output record that gives the job step_len bytes of space per step,
// exactly as a buffer of that size would, and holds up to `gather` bytes
// more of the steps' output for larger writes (0: each step's output is
// written after the step).
vx_filebuf_t *vx_outfilebuf_new(FILE *f, size_t step_len, size_t gather);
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
// Ends the output side whatever the run's `result`: writes what earlier
// drains left held (not what a failed last step placed in the buffer), and
// in sparse mode the part block still held; gives a sparse file its exact
// size when it ends in a hole, and positions the stream at the end of the
// output.  Returns `result`, or VX_IO_ERROR when that was VX_DONE and this
// failed.
vx_result vx_outfilebuf_end(vx_filebuf_t *fb, vx_result result);

// ---- Basis with read-ahead -------------------------------------------------
//
// The whole-file patch run reads its basis through this record rather than
// straight through vx_file_copy_cb: a request that misses what was read
// last reads further ahead with one pread, and the requests that follow are
// served from that memory.  The record lives for one run, so what it holds
// cannot outlast the run's view of the file.  How far it reads ahead is
// earned: the bytes read beyond what was asked never exceed the bytes
// served plus one window, so a delta of scattered small COPY commands costs
// about what it costs without read-ahead.
typedef struct vx_basis {
    FILE *f;               // borrowed
    char *ahead;           // owned, window bytes once first needed; else null
    size_t window;         // most bytes one read asks for
    vx_long_t ahead_pos;   // basis offset of ahead[0]
    size_t ahead_len;      // bytes of ahead that hold the basis from ahead_pos
    vx_long_t credit;      // bytes a read may still fetch beyond its request
    // Counts for tests and benchmarks.
    vx_long_t reads;       // preads made (not those of a fallback to stdio)
    vx_long_t read_bytes;  // bytes they returned
} vx_basis_t;

// The default window: a 16000-byte output step is served 16 times from one
// read.
static const size_t VX_READ_AHEAD = 256 << 10;

// `window` 0 means VX_READ_AHEAD.
vx_basis_t *vx_basis_new(FILE *f, size_t window);
void vx_basis_free(vx_basis_t *b);
// The vx_copy_cb of the record `arg`: the contract, results and messages of
// vx_file_copy_cb, which it falls back to for a stream without a
// descriptor and for a request of at least a window.
vx_result vx_basis_copy_cb(void *arg, vx_long_t pos, size_t *len, void **buf);

#endif
