// Integers on the wire: 1, 2, 4 or 8 bytes, most significant first, no
// sign; the byte codec and the job's readers (through the scoop) and
// writers (through the tube).  Shifts are done in uint64_t and converted
// once, because shifting a negative signed value is undefined.
#include "libvexa.h"

#include <stdint.h>

#include "job.h"

void vx_put_be(unsigned char *p, vx_long_t v, int len) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = len - 1; i >= 0; i--, u >>= 8)
        p[i] = static_cast<unsigned char>(u);
}

vx_long_t vx_get_be(const unsigned char *p, int len) {
    uint64_t u = 0;
    for (int i = 0; i < len; i++)
        u = (u << 8) | p[i];
    return static_cast<vx_long_t>(u);
}

vx_result vx_squirt_byte(vx_job_t *job, int d) {
    unsigned char b = static_cast<unsigned char>(d);
    vx_tube_write(job, &b, 1);
    return VX_DONE;
}

// Keeps the low `len` bytes of d; the caller picks a width that holds it.
vx_result vx_squirt_netint(vx_job_t *job, vx_long_t d, int len) {
    if (len < 1 || len > 8) {
        vx_log0(VX_LOG_ERR, __func__, "Illegal integer length %d", len);
        return VX_INTERNAL_ERROR;
    }
    unsigned char buf[8];
    vx_put_be(buf, d, len);
    vx_tube_write(job, buf, static_cast<size_t>(len));
    return VX_DONE;
}

vx_result vx_squirt_n4(vx_job_t *job, int val) { return vx_squirt_netint(job, val, 4); }

// *v is untouched unless the result is VX_DONE; on VX_BLOCKED the bytes
// already there wait in the scoop for the repeated call.
vx_result vx_suck_netint(vx_job_t *job, vx_long_t *v, int len) {
    if (len < 1 || len > 8) {
        vx_log0(VX_LOG_ERR, __func__, "Illegal integer length %d", len);
        return VX_INTERNAL_ERROR;
    }
    void *p;
    vx_result r = vx_scoop_read(job, static_cast<size_t>(len), &p);
    if (r == VX_DONE)
        *v = vx_get_be(static_cast<const unsigned char *>(p), len);
    return r;
}

vx_result vx_suck_byte(vx_job_t *job, unsigned char *v) {
    void *p;
    vx_result r = vx_scoop_read(job, 1, &p);
    if (r == VX_DONE)
        *v = *static_cast<const unsigned char *>(p);
    return r;
}

// Wire values from 0x80000000 up come out negative.
vx_result vx_suck_n4(vx_job_t *job, int *v) {
    vx_long_t d = 0;
    vx_result r = vx_suck_netint(job, &d, 4);
    if (r == VX_DONE)
        *v = static_cast<int>(static_cast<uint32_t>(d));
    return r;
}

// Tested on all 64 bits of the signed value, so negatives take 8.
int vx_int_len(vx_long_t val) {
    uint64_t u = static_cast<uint64_t>(val);
    if ((u & ~UINT64_C(0xff)) == 0)
        return 1;
    if ((u & ~UINT64_C(0xffff)) == 0)
        return 2;
    if ((u & ~UINT64_C(0xffffffff)) == 0)
        return 4;
    return 8;
}
