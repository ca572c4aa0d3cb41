// The signature set's records and lifetime: appending a record, freeing the
// set, writing it back as a signature file, and the diagnostic dump.
#include "libvexa.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "sumset.h"
#include "trace.h"

void vx_sumset_advise_large(void *p, size_t len) {
#ifdef MADV_HUGEPAGE
    // A set of millions of records fills hundreds of megabytes once, in
    // order: in 2 MiB pages that is a few hundred faults instead of tens of
    // thousands.  Only a hint; where it is refused nothing changes.
    const uintptr_t huge = VX_SUMSET_HUGE;
    if (p == nullptr || len < huge)
        return;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) & ~(huge - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)len;
#endif
}

void *vx_sumset_alloc(size_t len) {
    if (len < VX_SUMSET_HUGE)
        return malloc(len);
    // Whole huge pages from the start: a 2 MiB array in small pages costs
    // 512 faults, in a huge one a single fault, and a 524,288-record set
    // has five arrays of 2 to 4 MiB.
    const size_t rounded = (len + VX_SUMSET_HUGE - 1) & ~(VX_SUMSET_HUGE - 1);
    void *p = nullptr;
    if (posix_memalign(&p, VX_SUMSET_HUGE, rounded) != 0)
        return nullptr;
    vx_sumset_advise_large(p, rounded);
    return p;
}

// Grows a record array from `used` bytes to room for `len`, as realloc
// would; past VX_SUMSET_HUGE into memory from vx_sumset_alloc, so that the
// arrays of a large set lie in huge pages too (the doubling copies each
// byte about once more).  Null when that fails, with the old block kept.
static void *vx_sumset_grow(void *old, size_t used, size_t len) {
    if (len < VX_SUMSET_HUGE)
        return realloc(old, len);
    void *p = vx_sumset_alloc(len);
    if (p == nullptr)
        return nullptr;
    if (used > 0)
        memcpy(p, old, used);
    free(old);
    return p;
}

// Makes both arrays room for new_alloc records (more than records_alloc).
static vx_result vx_sumset_grow_to(vx_signature_t *sig, int new_alloc) {
    const size_t n = static_cast<size_t>(new_alloc);
    const size_t used = static_cast<size_t>(sig->count);
    const size_t strong_len = static_cast<size_t>(sig->strong_sum_len);
    // Each array is replaced only once its own growth has succeeded, and
    // records_alloc moves only when both have: a failure leaves a set that
    // holds what it held and frees cleanly.
    void *w = vx_sumset_grow(sig->weak_sums, used * sizeof(vx_weak_sum_t),
                             n * sizeof(vx_weak_sum_t));
    if (w == nullptr)
        return VX_MEM_ERROR;
    sig->weak_sums = static_cast<vx_weak_sum_t *>(w);
    if (strong_len > 0) {
        void *st = vx_sumset_grow(sig->strong_sums, used * strong_len, n * strong_len);
        if (st == nullptr)
            return VX_MEM_ERROR;
        sig->strong_sums = static_cast<unsigned char *>(st);
    }
    sig->records_alloc = new_alloc;
    return VX_DONE;
}

// Room for `more` records past count: doubling from 64 (or from what is
// there) until they fit, or, `exact`, just them.
static vx_result vx_sumset_room(vx_signature_t *sig, int more, bool exact) {
    if (more <= 0 || sig->count <= sig->records_alloc - more)
        return VX_DONE;
    if (sig->count > INT_MAX - more)
        return VX_MEM_ERROR;  // count is an int: no more records fit
    const int need = sig->count + more;
    int new_alloc = exact ? need : sig->records_alloc == 0 ? 64 : sig->records_alloc;
    while (new_alloc < need)
        new_alloc = new_alloc > INT_MAX / 2 ? INT_MAX : 2 * new_alloc;
    return vx_sumset_grow_to(sig, new_alloc);
}

vx_result vx_sumset_reserve(vx_signature_t *sig, int more) {
    return vx_sumset_room(sig, more, false);
}

vx_result vx_sumset_reserve_exact(vx_signature_t *sig, int more) {
    return vx_sumset_room(sig, more, true);
}

vx_result vx_sumset_add(vx_signature_t *sig, vx_weak_sum_t weak, const void *strong) {
    if (sig->count == sig->records_alloc && vx_sumset_reserve(sig, 1) != VX_DONE)
        return VX_MEM_ERROR;
    const size_t strong_len = static_cast<size_t>(sig->strong_sum_len);
    sig->weak_sums[sig->count] = weak;
    if (strong_len > 0)
        memcpy(sig->strong_sums + static_cast<size_t>(sig->count) * strong_len, strong,
               strong_len);
    sig->count++;
    return VX_DONE;
}

void vx_free_sumset(vx_signature_t *sig) {
    if (sig == nullptr)
        return;
    free(sig->weak_sums);
    free(sig->strong_sums);
    free(sig->targets);
    free(sig->tag_table);
    free(sig->tag_end);
    free(sig->filter);
    vx_bzero(sig, sizeof *sig);
    free(sig);
}

void vx_sumset_dump(const vx_signature_t *sig) {
    vx_log0(VX_LOG_INFO, __func__,
            "sumset info: block_len=%d, file length=%lu, number of chunks=%d, remainder=%d",
            sig->block_len, static_cast<unsigned long>(sig->flength), sig->count,
            sig->remainder);
    for (int k = 0; k < sig->count; k++) {
        char strong_hex[2 * VX_MD4_LENGTH + 1];
        vx_hexify(strong_hex, vx_sumset_strong(sig, k), sig->strong_sum_len);
        vx_log0(VX_LOG_INFO, __func__, "sum %6d: weak=%08x, strong=%s", k, sig->weak_sums[k],
                strong_hex);
    }
}

static void vx_sumset_put_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

size_t vx_sumset_save(const vx_signature_t *sig, void *buf, size_t size) {
    // A set whose load failed before its header was whole still has the
    // loader's zeros there; a file made of them would be refused on
    // loading, so it has none.  The loader admits nothing outside these
    // bounds; within them `need` is at most 12 + 20 * INT_MAX.
    if (sig == nullptr || sig->block_len < 1 || sig->strong_sum_len < 0 ||
        sig->strong_sum_len > VX_MD4_LENGTH)
        return 0;
    const size_t record = 4 + static_cast<size_t>(sig->strong_sum_len);
    const size_t need = 12 + static_cast<size_t>(sig->count) * record;
    if (buf == nullptr || size < need)
        return need;
    unsigned char *p = static_cast<unsigned char *>(buf);
    vx_sumset_put_be32(p, VX_SIG_MAGIC);
    vx_sumset_put_be32(p + 4, static_cast<uint32_t>(sig->block_len));
    vx_sumset_put_be32(p + 8, static_cast<uint32_t>(sig->strong_sum_len));
    p += 12;
    for (int k = 0; k < sig->count; k++, p += record) {
        vx_sumset_put_be32(p, sig->weak_sums[k]);
        if (sig->strong_sum_len > 0)  // else there is no strong sum array
            memcpy(p + 4, vx_sumset_strong(sig, k), static_cast<size_t>(sig->strong_sum_len));
    }
    return need;
}
