// Pairs the caller's vx_buffers_t with file buffers: next_in/avail_in
// always describe the unconsumed part of the last read into the input
// record's buf, next_out/avail_out the unfilled rest of the current step's
// space in the output record's buf.  Invariant on both sides: a null
// pointer has a zero count; otherwise the count is at most buf_len (on the
// output side step_len) and the pointer lies within buf..buf+buf_len.
#include "libvexa.h"

#include "buf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "job.h"
#include "trace.h"

static_assert(sizeof(off_t) == 8, "basis offsets are 64-bit: build with _FILE_OFFSET_BITS=64");

// The sparse writer.  Output bytes are written with pwrite at their own
// offsets, and a block of zeros is simply not written; the descriptor's
// position is set once, at the end.  A block that a drain leaves
// incomplete waits in `carry` until the next drain completes it, so a zero
// block split between two drains still becomes a hole.
struct vx_sparse {
    size_t unit;
    char *carry;       // unit bytes
    size_t carry_len;  // bytes of the incomplete block, which starts at pos - carry_len
    size_t head;       // bytes before the first block boundary when the output
                       // starts inside a block: written, never a hole
    vx_long_t pos;     // file offset of the next output byte
    vx_long_t end;     // end of what has been written; below pos when the
                       // file ends in a hole so far
};

// Reads of 64 KiB let a job see 32 blocks of 2048 bytes at once: the
// signature and delta jobs hash whole blocks a batch at a time.  The output
// default stays 16000: it is also the delta job's literal threshold, and so
// part of what a delta looks like.
int vx_inbuflen = 65536;
int vx_outbuflen = 16000;

// File buffers start on a page: the kernel copies a read into place
// markedly slower when the destination is not aligned (malloc's large
// blocks start 16 bytes into a page), and a signature reads about as fast
// as that copy goes.
static const size_t VX_FILEBUF_ALIGN = 4096;

vx_filebuf_t *vx_filebuf_new(FILE *f, size_t buf_len) {
    vx_filebuf_t *fb =
        static_cast<vx_filebuf_t *>(vx_alloc_struct0(sizeof(vx_filebuf_t), "vx_filebuf_t"));
    void *mem = nullptr;
    if (posix_memalign(&mem, VX_FILEBUF_ALIGN, buf_len ? buf_len : 1) != 0) {
        vx_log0(VX_LOG_CRIT, __func__, "couldn't allocate instance of %s", "file buffer");
        abort();
    }
    fb->buf = static_cast<char *>(mem);
    fb->buf_len = buf_len;
    fb->f = f;
    fb->fd = -1;
    return fb;
}

vx_filebuf_t *vx_outfilebuf_new(FILE *f, size_t step_len, size_t gather) {
    vx_filebuf_t *fb = vx_filebuf_new(f, step_len + gather);
    fb->step_len = step_len;
    return fb;
}

void vx_filebuf_free(vx_filebuf_t *fb) {
    if (fb->sparse) {
        free(fb->sparse->carry);
        free(fb->sparse);
    }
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

// ---- Output ----------------------------------------------------------------
//
// Each step's output stays where the job wrote it, and the next step's
// space follows it in the same buffer while the record has room for a
// whole step more: gathering costs no copy, and every job sees the same
// space per step as with a buffer of step_len bytes, so its output cannot
// depend on the gathering.  Without that room the held bytes are written,
// in one write to the descriptor (stdio would split them into a buffer's
// worth and the rest and copy the first part once more).  Fewer than
// VX_DIRECT_MIN bytes (the few bytes of a signature or delta step, the end
// of a run) join stdio's buffer, as does everything for a stream without a
// descriptor.

static const size_t VX_DIRECT_MIN = 4096;

// Holes are whole blocks of `unit` bytes at offsets that are multiples of
// it: the file system's st_blksize, doubled until it is at least
// VX_HOLE_MIN so that a hole always saves something and a pattern of small
// zero runs cannot multiply the writes.  A file system with larger blocks
// than VX_HOLE_MAX gets no holes (the carry below would cost too much).
static const size_t VX_HOLE_MIN = 4096;
static const size_t VX_HOLE_MAX = 1 << 20;

// Zero bytes only.  A block of data rarely begins and ends with a zero
// word, so data costs two loads; a block that does is scanned (memcmp
// against itself shifted by one stops at its first nonzero byte).
static bool vx_is_zero(const char *p, size_t len) {
    if (len >= 16) {
        uint64_t first, last;
        memcpy(&first, p, sizeof first);
        memcpy(&last, p + len - sizeof last, sizeof last);
        if (first != 0 || last != 0)
            return false;
    }
    return len == 0 || (p[0] == 0 && memcmp(p, p + 1, len - 1) == 0);
}

static vx_result vx_drain_error(vx_filebuf_t *fb, int err) {
    fb->failed = 1;
    vx_log0(VX_LOG_ERR, "vx_outfilebuf_drain", "error draining buf to file: %s", strerror(err));
    return VX_IO_ERROR;
}

// Writes all `len` bytes to fd at its position.
static int vx_write_all(vx_filebuf_t *fb, const char *p, size_t len) {
    while (len > 0) {
        fb->writes++;
        ssize_t w = write(fb->fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : EIO;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

// A write of the sparse writer being gathered: up to two pieces (the
// completed carry block, then a span of the drained buffer) that are
// consecutive in the file from `off`.
struct vx_sparse_run {
    struct iovec iov[2];
    int n;
    vx_long_t off;
};

static int vx_sparse_flush(vx_filebuf_t *fb, vx_sparse_run *run) {
    vx_sparse *sp = fb->sparse;
    vx_long_t off = run->off;
    struct iovec *iov = run->iov;
    int n = run->n;
    run->n = 0;
    while (n > 0) {
        fb->writes++;
        ssize_t w = pwritev(fb->fd, iov, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : EIO;
        off += w;
        size_t left = static_cast<size_t>(w);
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    if (off > sp->end)
        sp->end = off;
    return 0;
}

// Adds `len` bytes at file offset `off` to the write being gathered;
// writes that one first when the new bytes cannot join it.
static int vx_sparse_add(vx_filebuf_t *fb, vx_sparse_run *run, const char *p, size_t len,
                         vx_long_t off) {
    if (run->n > 0) {
        struct iovec *last = &run->iov[run->n - 1];
        vx_long_t next = run->off;
        for (int k = 0; k < run->n; k++)
            next += static_cast<vx_long_t>(run->iov[k].iov_len);
        if (next == off) {
            if (static_cast<char *>(last->iov_base) + last->iov_len == p) {
                last->iov_len += len;
                return 0;
            }
            if (run->n < 2) {
                run->iov[run->n].iov_base = const_cast<char *>(p);
                run->iov[run->n].iov_len = len;
                run->n++;
                return 0;
            }
        }
        int err = vx_sparse_flush(fb, run);
        if (err)
            return err;
    }
    run->iov[0].iov_base = const_cast<char *>(p);
    run->iov[0].iov_len = len;
    run->n = 1;
    run->off = off;
    return 0;
}

static vx_result vx_sparse_put(vx_filebuf_t *fb, const char *data, size_t n) {
    vx_sparse *sp = fb->sparse;
    const size_t unit = sp->unit;
    vx_sparse_run run;
    run.n = 0;
    size_t i = 0;
    int err = 0;

    if (sp->head > 0) {
        size_t k = sp->head < n ? sp->head : n;
        err = vx_sparse_add(fb, &run, data, k, sp->pos);
        sp->head -= k;
        sp->pos += static_cast<vx_long_t>(k);
        i = k;
    }
    if (!err && sp->carry_len > 0 && i < n) {
        size_t k = unit - sp->carry_len;
        if (k > n - i)
            k = n - i;
        memcpy(sp->carry + sp->carry_len, data + i, k);
        sp->carry_len += k;
        sp->pos += static_cast<vx_long_t>(k);
        i += k;
        if (sp->carry_len == unit) {
            if (!vx_is_zero(sp->carry, unit))
                err = vx_sparse_add(fb, &run, sp->carry, unit, sp->pos - static_cast<vx_long_t>(unit));
            sp->carry_len = 0;
        }
    }
    // Past the head and the carry every block starts on a boundary.
    while (!err && n - i >= unit) {
        vx_assert(sp->head == 0 && sp->carry_len == 0);
        if (!vx_is_zero(data + i, unit))
            err = vx_sparse_add(fb, &run, data + i, unit, sp->pos);
        i += unit;
        sp->pos += static_cast<vx_long_t>(unit);
    }
    // The gathered write may point into carry: it goes out before carry
    // takes the incomplete block at the end.
    if (!err && run.n > 0)
        err = vx_sparse_flush(fb, &run);
    if (err)
        return vx_drain_error(fb, err);
    if (i < n) {
        vx_assert(sp->head == 0 && sp->carry_len == 0);
        memcpy(sp->carry, data + i, n - i);
        sp->carry_len = n - i;
        sp->pos += static_cast<vx_long_t>(n - i);
    }
    return VX_DONE;
}

vx_result vx_outfilebuf_begin(vx_filebuf_t *fb, int sparse) {
    FILE *f = fb->f;
    int fd = fileno(f);
    if (fd < 0)
        return VX_DONE;  // a stream without a descriptor: stdio only
    // What the caller wrote to the stream comes first in the file.  The
    // flush also makes stdio drop any position it had cached, so that it
    // asks the descriptor again after the writes made past it.
    errno = 0;
    if (fflush(f) != 0)
        return vx_drain_error(fb, errno ? errno : EIO);
    fb->fd = fd;
    if (!sparse)
        return VX_DONE;

    // Holes only where the file has nothing yet: a regular file, not
    // appended to, not longer than where the output starts.  A file whose
    // position cannot be told is written in full.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_blksize <= 0)
        return VX_DONE;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND))
        return VX_DONE;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || st.st_size > pos)
        return VX_DONE;
    size_t unit = static_cast<size_t>(st.st_blksize);
    while (unit < VX_HOLE_MIN)
        unit *= 2;
    if (unit > VX_HOLE_MAX)
        return VX_DONE;

    vx_sparse *sp = static_cast<vx_sparse *>(vx_alloc_struct0(sizeof *sp, "vx_sparse"));
    sp->unit = unit;
    sp->carry = static_cast<char *>(vx_alloc(unit, "sparse block"));
    sp->pos = pos;
    sp->end = pos;
    sp->head = static_cast<size_t>((unit - static_cast<size_t>(pos) % unit) % unit);
    fb->sparse = sp;
    return VX_DONE;
}

// Writes the held bytes.
static vx_result vx_outfilebuf_flush(vx_filebuf_t *fb) {
    size_t n = fb->held;
    fb->held = 0;
    if (fb->sparse)
        return vx_sparse_put(fb, fb->buf, n);
    if (fb->fd >= 0 && n >= VX_DIRECT_MIN) {
        // Whatever stdio holds went into the file before these bytes.
        errno = 0;
        if (__fpending(fb->f) > 0 && fflush(fb->f) != 0)
            return vx_drain_error(fb, errno ? errno : EIO);
        int err = vx_write_all(fb, fb->buf, n);
        return err ? vx_drain_error(fb, err) : VX_DONE;
    }
    errno = 0;
    if (fwrite(fb->buf, 1, n, fb->f) != n)
        return vx_drain_error(fb, errno ? errno : EIO);
    return VX_DONE;
}

vx_result vx_outfilebuf_drain(vx_job_t *job, vx_buffers_t *buf, void *opaque) {
    (void)job;
    vx_filebuf_t *fb = static_cast<vx_filebuf_t *>(opaque);
    vx_assert(fb->step_len > 0 && fb->held + fb->step_len <= fb->buf_len);
    char *step = fb->buf + fb->held;  // where this step's space began

    if (buf->next_out == nullptr) {
        // First call of a run: give the job its output space.
        vx_assert(buf->avail_out == 0);
        buf->next_out = step;
        buf->avail_out = fb->step_len;
        return VX_DONE;
    }
    vx_assert(buf->avail_out <= fb->step_len);
    vx_assert(buf->next_out >= step);
    vx_assert(buf->next_out <= step + fb->step_len);

    size_t present = static_cast<size_t>(buf->next_out - step);
    if (present == 0)
        return VX_DONE;
    vx_assert(present + buf->avail_out == fb->step_len);

    fb->held += present;
    if (fb->buf_len - fb->held < fb->step_len) {
        vx_result r = vx_outfilebuf_flush(fb);
        if (r != VX_DONE)
            return r;
    }
    buf->next_out = fb->buf + fb->held;
    buf->avail_out = fb->step_len;
    return VX_DONE;
}

static vx_result vx_end_error(const char *what, int err, vx_result result) {
    vx_log0(VX_LOG_ERR, "vx_outfilebuf_end", "%s: %s", what, strerror(err));
    return result == VX_DONE ? VX_IO_ERROR : result;
}

vx_result vx_outfilebuf_end(vx_filebuf_t *fb, vx_result result) {
    vx_sparse *sp = fb->sparse;
    if (fb->failed)
        return result;
    // Bytes drained in steps before a failure stay written, as they would
    // if each drain wrote at once.
    if (fb->held > 0 && vx_outfilebuf_flush(fb) != VX_DONE)
        return result == VX_DONE ? VX_IO_ERROR : result;
    if (sp) {
        if (sp->carry_len > 0 && !vx_is_zero(sp->carry, sp->carry_len)) {
            vx_sparse_run run;
            run.iov[0].iov_base = sp->carry;
            run.iov[0].iov_len = sp->carry_len;
            run.n = 1;
            run.off = sp->pos - static_cast<vx_long_t>(sp->carry_len);
            int err = vx_sparse_flush(fb, &run);
            if (err)
                return vx_end_error("error draining buf to file", err, result);
        }
        sp->carry_len = 0;
        // A file that ends in a hole is as long as its output: the file had
        // no bytes from where the output began, so this only lengthens it.
        if (sp->end < sp->pos && ftruncate(fb->fd, static_cast<off_t>(sp->pos)) != 0) {
            // Some file systems refuse to lengthen a file this way; a last
            // zero byte does it too.
            vx_sparse_run run;
            run.iov[0].iov_base = const_cast<char *>("");
            run.iov[0].iov_len = 1;
            run.n = 1;
            run.off = sp->pos - 1;
            int err = vx_sparse_flush(fb, &run);
            if (err)
                return vx_end_error("cannot set the size of the output", err, result);
        }
        // The descriptor's position is behind the output: pwrite never
        // moves it.  Setting it through the stream keeps stdio in step.
        if (fseeko(fb->f, static_cast<off_t>(sp->pos), SEEK_SET) != 0)
            return vx_end_error("cannot position the output", errno, result);
    }
    return result;
}

// ---- Basis -----------------------------------------------------------------
//
// The basis is read with pread: no seek of its own, no copy through stdio's
// buffer, and the stream's position is left alone.  A stream without a
// descriptor is read through stdio.

// Reads up to `n` bytes at `pos` into `dst`; at least one byte on VX_DONE.
static vx_result vx_basis_pread(FILE *f, int fd, void *dst, size_t n, vx_long_t pos,
                                size_t *got) {
    // Bytes the caller wrote to the stream and stdio still holds must be in
    // the file before it is read past stdio.
    if (__fpending(f) > 0 && fflush(f) != 0) {
        vx_log0(VX_LOG_ERR, "vx_file_copy_cb", "%s", strerror(errno));
        return VX_IO_ERROR;
    }
    ssize_t r;
    do {
        r = pread(fd, dst, n, static_cast<off_t>(pos));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // A pipe cannot be positioned, nor can a file at an offset past
        // what the system handles.
        if (errno == ESPIPE || errno == EINVAL || errno == EOVERFLOW)
            vx_log0(VX_LOG_ERR, "vx_file_copy_cb", "seek failed: %s", strerror(errno));
        else
            vx_log0(VX_LOG_ERR, "vx_file_copy_cb", "%s", strerror(errno));
        return VX_IO_ERROR;
    }
    if (r == 0) {
        vx_log0(VX_LOG_ERR, "vx_file_copy_cb", "unexpected eof on fd%d", fd);
        return VX_INPUT_ENDED;
    }
    *got = static_cast<size_t>(r);
    return VX_DONE;
}

vx_result vx_file_copy_cb(void *arg, vx_long_t pos, size_t *len, void **buf) {
    FILE *f = static_cast<FILE *>(arg);
    int fd = fileno(f);

    if (fd < 0) {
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
            vx_log0(VX_LOG_ERR, __func__, "unexpected eof on fd%d", fd);
            return VX_INPUT_ENDED;
        }
        *len = got;
        return VX_DONE;
    }
    return vx_basis_pread(f, fd, *buf, *len, pos, len);
}

vx_basis_t *vx_basis_new(FILE *f, size_t window) {
    vx_basis_t *b = static_cast<vx_basis_t *>(vx_alloc_struct0(sizeof *b, "vx_basis_t"));
    b->f = f;
    b->window = window ? window : VX_READ_AHEAD;
    // The first read may already fill a window.
    b->credit = static_cast<vx_long_t>(b->window);
    return b;
}

void vx_basis_free(vx_basis_t *b) {
    free(b->ahead);
    vx_bzero(b, sizeof *b);
    free(b);
}

vx_result vx_basis_copy_cb(void *arg, vx_long_t pos, size_t *len, void **buf) {
    vx_basis_t *b = static_cast<vx_basis_t *>(arg);
    const vx_long_t window = static_cast<vx_long_t>(b->window);
    const size_t want = *len;
    int fd = fileno(b->f);
    if (fd < 0)
        return vx_file_copy_cb(b->f, pos, len, buf);

    if (pos < b->ahead_pos || static_cast<unsigned long long>(pos - b->ahead_pos) >= b->ahead_len) {
        if (want >= b->window) {
            // Nothing to read ahead: straight into the patcher's buffer.
            vx_result r = vx_basis_pread(b->f, fd, *buf, want, pos, len);
            if (r != VX_DONE)
                return r;
            b->reads++;
            b->read_bytes += static_cast<vx_long_t>(*len);
            b->credit = std::min(b->credit + static_cast<vx_long_t>(*len), window);
            return VX_DONE;
        }
        // Beyond the request as far as the credit goes, within the window
        // and the largest file offset.
        vx_long_t extra = std::min(b->credit, window - static_cast<vx_long_t>(want));
        const vx_long_t room = INT64_MAX - pos - static_cast<vx_long_t>(want);
        extra = std::max<vx_long_t>(0, std::min(extra, room));
        if (b->ahead == nullptr)
            b->ahead = static_cast<char *>(vx_alloc(b->window, "basis read-ahead"));
        b->ahead_len = 0;  // whatever happens, it no longer holds the basis
        size_t got;
        vx_result r =
            vx_basis_pread(b->f, fd, b->ahead, want + static_cast<size_t>(extra), pos, &got);
        if (r != VX_DONE)
            return r;
        b->reads++;
        b->read_bytes += static_cast<vx_long_t>(got);
        b->ahead_pos = pos;
        b->ahead_len = got;
        if (got > want)
            b->credit -= static_cast<vx_long_t>(got - want);
    }
    const size_t at = static_cast<size_t>(pos - b->ahead_pos);
    const size_t n = std::min(want, b->ahead_len - at);
    *buf = b->ahead + at;
    *len = n;
    b->credit = std::min(b->credit + static_cast<vx_long_t>(n), window);
    return VX_DONE;
}
