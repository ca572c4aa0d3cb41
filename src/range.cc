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

#include "command.h"
#include "job.h"
#include "prototab.h"
#include "verify.h"

vx_job_t *vx_delta_begin_range(vx_signature_t *sig) {
    vx_job_t *job = vx_delta_begin(sig);
    if (job != nullptr)
        job->range = 1;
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
