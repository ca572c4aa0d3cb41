// Jobs by ranges: the pieces a caller joins a delta from (the magic, range
// jobs without magic or END, and the tail with the checksum record), beside
// the signature's, which live with the signature job (mksum.cc).  The
// whole-file driver that runs ranges in a caller's tasks is in whole.cc.
//
// Why a plain concatenation of range outputs is a delta: every command is
// read on its own (a COPY carries its absolute basis offset and length, a
// LITERAL its length and bytes), and a range job's output is whole commands
// only, since the job writes nothing after its final flush.
#include "libvexa.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "command.h"
#include "job.h"
#include "prototab.h"
#include "range.h"
#include "sumset.h"
#include "verify.h"

vx_job_t *vx_delta_begin_range(vx_signature_t *sig) {
    vx_job_t *job = vx_delta_begin(sig);
    if (job != nullptr)
        job->delta.range = 1;
    return job;
}

void vx_delta_head(void *out) {
    vx_put_be(static_cast<unsigned char *>(out), VX_DELTA_MAGIC, VX_DELTA_HEAD_LEN);
}

size_t vx_delta_tail(void *out, const vx_verify_t *whole) {
    unsigned char *p = static_cast<unsigned char *>(out);
    p[0] = VX_OP_END;
    if (whole == nullptr)
        return 1;
    vx_verify_record(whole, p + 1);
    return 1 + VX_CHECKSUM_RECORD_LEN;
}

vx_result vx_range_reserve(vx_range_buf_t *b, size_t more) {
    if (b->alloc - b->len >= more)
        return VX_DONE;
    size_t want = b->alloc * 2 > b->len + more ? b->alloc * 2 : b->len + more;
    char *grown = static_cast<char *>(realloc(b->p, want));
    if (grown == nullptr) {
        vx_log0(VX_LOG_ERR, __func__, "out of memory for %zu bytes of a range's output", want);
        return VX_MEM_ERROR;
    }
    b->p = grown;
    b->alloc = want;
    return VX_DONE;
}

vx_result vx_range_append(vx_range_buf_t *b, const void *p, size_t len) {
    vx_result r = vx_range_reserve(b, len);
    if (r == VX_DONE && len > 0) {
        memcpy(b->p + b->len, p, len);
        b->len += len;
    }
    return r;
}

void vx_range_buf_free(vx_range_buf_t *b) {
    free(b->p);
    b->p = nullptr;
    b->len = b->alloc = 0;
}

size_t vx_range_head(const char *p, size_t left, bool *literal, vx_long_t *where,
                     vx_long_t *len) {
    vx_assert(left > 0);
    const unsigned char op = static_cast<unsigned char>(p[0]);
    const vx_prototab_ent_t *e = &vx_prototab[op];
    vx_assert(e->kind == VX_KIND_LITERAL || e->kind == VX_KIND_COPY);
    const size_t n = 1 + e->len_1 + e->len_2;
    if (n > left)
        return 0;
    const unsigned char *param = reinterpret_cast<const unsigned char *>(p + 1);
    const vx_long_t first = e->len_1 ? vx_get_be(param, static_cast<int>(e->len_1)) : e->immediate;
    *literal = e->kind == VX_KIND_LITERAL;
    if (*literal) {
        vx_assert(first >= 0);
        *where = 0;
        *len = first;
    } else {
        *where = first;
        *len = vx_get_be(param + e->len_1, static_cast<int>(e->len_2));
    }
    return n;
}

size_t vx_range_command(const char *p, size_t left, bool *literal, vx_long_t *where,
                        vx_long_t *len) {
    const size_t n = vx_range_head(p, left, literal, where, len);
    vx_assert(n > 0);
    if (!*literal)
        return n;
    vx_assert(static_cast<unsigned long long>(*len) <= left - n);
    return n + static_cast<size_t>(*len);
}

void vx_range_strip(vx_range_buf_t *b, size_t *kept, vx_long_t *skip) {
    size_t at = *kept, to = *kept;
    while (at < b->len) {
        if (*skip > 0) {
            const size_t n = static_cast<unsigned long long>(*skip) < b->len - at
                                 ? static_cast<size_t>(*skip)
                                 : b->len - at;
            at += n;
            *skip -= static_cast<vx_long_t>(n);
            continue;
        }
        bool literal;
        vx_long_t where, len;
        const size_t n = vx_range_head(b->p + at, b->len - at, &literal, &where, &len);
        if (n == 0)
            break;
        memmove(b->p + to, b->p + at, n);
        to += n;
        at += n;
        if (literal)
            *skip = len;
    }
    // What is left is a head cut short: it moves down behind the others.
    memmove(b->p + to, b->p + at, b->len - at);
    b->len = to + (b->len - at);
    *kept = to;
}

void vx_range_literal_ends(const char *p, size_t len, size_t *lead_end, size_t *trail_start) {
    *lead_end = 0;
    *trail_start = len;
    for (size_t at = 0; at < len;) {
        bool literal;
        vx_long_t where, n_len;
        size_t n = vx_range_head(p + at, len - at, &literal, &where, &n_len);
        vx_assert(n > 0);
        if (at == 0 && literal)
            *lead_end = n;
        if (at + n == len && literal)
            *trail_start = at;
        at += n;
    }
}

void vx_range_add_commands(vx_stats_t *into, const vx_stats_t *from) {
    into->lit_cmds += from->lit_cmds;
    into->lit_bytes += from->lit_bytes;
    into->lit_cmdbytes += from->lit_cmdbytes;
    into->copy_cmds += from->copy_cmds;
    into->copy_bytes += from->copy_bytes;
    into->copy_cmdbytes += from->copy_cmdbytes;
    vx_add_false_matches(into, from->false_matches);
}

vx_result vx_range_delta_bytes(vx_signature_t *sig, const char *p, size_t len,
                               vx_range_buf_t *out, vx_stats_t *stats) {
    vx_job_t *job = vx_delta_begin_range(sig);
    if (job == nullptr)
        return VX_PARAM_ERROR;
    vx_buffers_t b;
    vx_bzero(&b, sizeof b);
    b.next_in = const_cast<char *>(p);
    b.avail_in = len;
    b.eof_in = 1;
    vx_result result = VX_BLOCKED;
    size_t kept = out->len;
    vx_long_t skip = 0;
    while (result == VX_BLOCKED) {
        const size_t step = vx_outbuflen > 0 ? static_cast<size_t>(vx_outbuflen) : 1;
        result = vx_range_reserve(out, step);
        if (result != VX_DONE)
            break;
        b.next_out = out->p + out->len;
        b.avail_out = out->alloc - out->len;
        result = vx_job_iter(job, &b);
        out->len = static_cast<size_t>(b.next_out - out->p);
        vx_range_strip(out, &kept, &skip);
    }
    vx_range_add_commands(stats, vx_job_statistics(job));
    vx_job_free(job);
    return result;
}
