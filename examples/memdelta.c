/* memdelta: libvexa on memory buffers, from signature to patch.
 *
 * Signs a basis, loads and indexes the signature, computes the delta of an
 * edited copy of the basis and patches the basis with it, then checks that
 * the result is the edited copy.  No file is touched: every job is driven
 * by hand with vx_job_iter through 64-byte input and output buffers, the
 * way a program that gets its data in pieces (from a socket, say) would.
 *
 * Build:  cc memdelta.c $(pkg-config --cflags --libs libvexa)
 * Exit status 0 when the patched copy matches, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libvexa.h"

#define CHUNK 64

/* A growing byte array for everything a job writes. */
struct bytes {
    char *data;
    size_t len;
    size_t cap;
};

static int bytes_append(struct bytes *b, const char *p, size_t n) {
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        char *grown;
        while (cap < b->len + n)
            cap *= 2;
        grown = realloc(b->data, cap);
        if (!grown)
            return 0;
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, p, n);
    b->len += n;
    return 1;
}

/* Runs `job` over the `in_len` bytes at `in` and appends its output to
 * `out` (which may be null for a job that writes nothing), then frees the
 * job.  The input is handed over through a buffer of its own, as it would
 * arrive from a stream: whatever the job leaves unconsumed stays in that
 * buffer and is offered again, topped up, on the next call. */
static vx_result run_job(const char *what, vx_job_t *job, const char *in, size_t in_len,
                         struct bytes *out) {
    char inbuf[CHUNK], outbuf[CHUNK];
    size_t fed = 0;  /* bytes of `in` moved into inbuf so far */
    vx_buffers_t b;
    vx_result r;

    if (!job) {
        fprintf(stderr, "memdelta: no %s job\n", what);
        return VX_PARAM_ERROR;
    }
    memset(&b, 0, sizeof b);
    b.next_in = inbuf;
    for (;;) {
        size_t room, take, before_in, before_out, added;

        /* Move what the job left to the front, then top the buffer up. */
        memmove(inbuf, b.next_in, b.avail_in);
        b.next_in = inbuf;
        room = sizeof inbuf - b.avail_in;
        take = in_len - fed < room ? in_len - fed : room;
        memcpy(inbuf + b.avail_in, in + fed, take);
        b.avail_in += take;
        fed += take;
        added = take;
        b.eof_in = fed == in_len;

        b.next_out = outbuf;
        b.avail_out = sizeof outbuf;
        before_in = b.avail_in;
        before_out = b.avail_out;

        r = vx_job_iter(job, &b);
        if (r != VX_DONE && r != VX_BLOCKED)
            break;
        if (!out && b.avail_out != sizeof outbuf) {
            fprintf(stderr, "memdelta: %s job wrote output\n", what);
            r = VX_INTERNAL_ERROR;
            break;
        }
        if (out && !bytes_append(out, outbuf, sizeof outbuf - b.avail_out)) {
            r = VX_MEM_ERROR;
            break;
        }
        if (r == VX_DONE)
            break;
        /* Blocked having used nothing, made nothing and been given nothing
         * new: it would wait for ever. */
        if (b.avail_in == before_in && b.avail_out == before_out && added == 0) {
            fprintf(stderr, "memdelta: %s job stalled\n", what);
            r = VX_INTERNAL_ERROR;
            break;
        }
    }
    if (r != VX_DONE)
        fprintf(stderr, "memdelta: %s job: %s\n", what, vx_strerror(r));
    vx_job_free(job);
    return r;
}

/* The basis in memory, read by the patch job through copy_basis. */
struct basis {
    char *data;
    vx_long_t len;
};

/* Hands out basis bytes straight from memory: *buf is pointed at them, so
 * nothing is copied into the patch job's buffer. */
static vx_result copy_basis(void *opaque, vx_long_t pos, size_t *len, void **buf) {
    const struct basis *basis = opaque;
    vx_long_t left;

    if (pos < 0 || pos >= basis->len)
        return VX_INPUT_ENDED;  /* a COPY beyond the end of the basis */
    left = basis->len - pos;
    if ((vx_long_t)*len > left)
        *len = (size_t)left;
    *buf = basis->data + pos;
    return VX_DONE;
}

/* Deterministic bytes that do not repeat within a block. */
static void fill_random(char *p, size_t n, unsigned long seed) {
    size_t i;
    for (i = 0; i < n; i++) {
        seed = seed * 1103515245UL + 12345UL;
        p[i] = (char)(seed >> 16);
    }
}

int main(void) {
    enum { BASIS_LEN = 20000, BLOCK_LEN = 256, STRONG_LEN = 8 };
    char *old_data = malloc(BASIS_LEN);
    char *new_data = malloc(BASIS_LEN + 1000);
    size_t new_len = 0;
    struct bytes sig = {0}, delta = {0}, rebuilt = {0};
    vx_signature_t *sumset = NULL;
    struct basis basis;
    vx_result r;
    int ok = 0;

    if (!old_data || !new_data) {
        fprintf(stderr, "memdelta: out of memory\n");
        return 1;
    }
    fill_random(old_data, BASIS_LEN, 1);

    /* The new version: a new head, the basis with a stretch rewritten and
     * a stretch left out, and a tail moved to the front. */
    memcpy(new_data, "new head\n", 9);
    new_len = 9;
    memcpy(new_data + new_len, old_data + 15000, 5000);
    new_len += 5000;
    memcpy(new_data + new_len, old_data, 6000);
    new_len += 6000;
    fill_random(new_data + new_len, 300, 2);
    new_len += 300;
    memcpy(new_data + new_len, old_data + 7000, 7000);
    new_len += 7000;

    /* 1. The signature of the basis. */
    r = run_job("signature", vx_sig_begin(BLOCK_LEN, STRONG_LEN), old_data, BASIS_LEN, &sig);
    if (r != VX_DONE)
        goto out;

    /* 2. Loaded back into a set, which is ours even if loading fails. */
    r = run_job("loadsig", vx_loadsig_begin(&sumset), sig.data, sig.len, NULL);
    if (r != VX_DONE)
        goto out;
    r = vx_build_hash_table(sumset);
    if (r != VX_DONE) {
        fprintf(stderr, "memdelta: indexing the signature: %s\n", vx_strerror(r));
        goto out;
    }

    /* 3. The delta of the new version; the job borrows the set. */
    r = run_job("delta", vx_delta_begin(sumset), new_data, new_len, &delta);
    if (r != VX_DONE)
        goto out;

    /* 4. The basis patched with the delta. */
    basis.data = old_data;
    basis.len = BASIS_LEN;
    r = run_job("patch", vx_patch_begin(copy_basis, &basis), delta.data, delta.len, &rebuilt);
    if (r != VX_DONE)
        goto out;

    if (rebuilt.len != new_len || memcmp(rebuilt.data, new_data, new_len) != 0) {
        fprintf(stderr, "memdelta: the patched copy differs from the new version "
                        "(%lu bytes, expected %lu)\n",
                (unsigned long)rebuilt.len, (unsigned long)new_len);
        goto out;
    }
    /* Most of the new version is made of basis blocks, so the delta must
     * be far smaller than it. */
    if (delta.len * 4 > new_len) {
        fprintf(stderr, "memdelta: a %lu-byte delta for %lu bytes found few matches\n",
                (unsigned long)delta.len, (unsigned long)new_len);
        goto out;
    }
    printf("memdelta: basis %d bytes, signature %lu, new %lu, delta %lu: patched copy matches\n",
           BASIS_LEN, (unsigned long)sig.len, (unsigned long)new_len,
           (unsigned long)delta.len);
    ok = 1;

out:
    if (sumset)
        vx_free_sumset(sumset);
    free(sig.data);
    free(delta.data);
    free(rebuilt.data);
    free(old_data);
    free(new_data);
    return ok ? 0 : 1;
}
