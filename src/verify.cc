// The checksum record of a checked delta: the new file's length and its
// XXH3-128 hash, taken as the bytes stream through, written after END and
// checked by the patch.  xxHash is used header-only, so the library needs
// no shared object of it.
#include "libvexa.h"

#include <stdlib.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "job.h"
#include "mdfour.h"
#include "verify.h"

static_assert(VX_CHECKSUM_RECORD_LEN == 4 + 1 + 8 + 16, "magic, algorithm, length, hash");

struct vx_verify {
    XXH3_state_t *state;  // owned; 64-byte aligned, as XXH3_createState gives it
    vx_long_t length;
};

vx_verify *vx_verify_new(void) {
    vx_verify *v = static_cast<vx_verify *>(vx_alloc_struct0(sizeof(vx_verify), "vx_verify"));
    v->state = XXH3_createState();
    if (v->state == nullptr) {
        vx_log0(VX_LOG_CRIT, __func__, "couldn't allocate instance of %s", "XXH3_state_t");
        abort();
    }
    XXH3_128bits_reset(v->state);
    return v;
}

void vx_verify_free(vx_verify *v) {
    if (v == nullptr)
        return;
    XXH3_freeState(v->state);
    free(v);
}

// The checksum path in force picks the vectors (vx_sum_path_force, for
// tests): AVX2 from that path up, else the build's own, SSE2 at least on
// x86-64.
void vx_verify_add(vx_verify *v, const void *p, size_t len) {
    if (len == 0)
        return;
    if (vx_sum_path_current() < VX_SUM_AVX2 || !vx_verify_update_avx2(v->state, p, len))
        XXH3_128bits_update(v->state, p, len);
    v->length += static_cast<vx_long_t>(len);
}

vx_long_t vx_verify_length(const vx_verify *v) { return v->length; }

void vx_verify_record(const vx_verify *v, unsigned char *out) {
    vx_put_be(out, VX_CHECKSUM_MAGIC, 4);
    out[4] = VX_CHECKSUM_XXH3_128;
    vx_put_be(out + 5, v->length, 8);
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(v->state));
    for (int k = 0; k < 16; k++)
        out[13 + k] = c.digest[k];
}

vx_result vx_verify_check(const vx_verify *v, const unsigned char *record, const char *fn) {
    if (record[4] != VX_CHECKSUM_XXH3_128) {
        vx_log0(VX_LOG_ERR, fn, "checksum record of unknown algorithm %d", record[4]);
        return VX_CORRUPT;
    }
    const vx_long_t length = vx_get_be(record + 5, 8);
    if (length != v->length) {
        vx_log0(VX_LOG_ERR, fn,
                "the new file is %lld bytes where its checksum record says %lld: the basis is "
                "not the one the signature was made from, or it changed since",
                static_cast<long long>(v->length), static_cast<long long>(length));
        return VX_CORRUPT;
    }
    unsigned char mine[VX_CHECKSUM_RECORD_LEN];
    vx_verify_record(v, mine);
    for (int k = 13; k < VX_CHECKSUM_RECORD_LEN; k++)
        if (mine[k] != record[k]) {
            vx_log0(VX_LOG_ERR, fn,
                    "the new file does not match its checksum record: the basis is not the "
                    "one the signature was made from, or it changed since");
            return VX_CORRUPT;
        }
    vx_log0(VX_LOG_DEBUG, fn, "the new file matches its checksum record");
    return VX_DONE;
}
