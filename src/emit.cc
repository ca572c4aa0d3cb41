// The command emitter: queues the delta's magic and its LITERAL, COPY and
// END commands in the delta job's tube.  Parameters always take the
// shortest of 1, 2, 4 or 8 bytes that holds them (vx_int_len), so the
// command byte follows from the widths alone:
//   LITERAL: 0x41, 0x42, 0x43 for a 1, 2, 4-byte length (never the immediate
//            forms 0x01-0x40, never 0x44: literal lengths stay below 2^31);
//   COPY:    0x45 + 4 * log2(offset width) + log2(length width).
#include <limits.h>
#include <stdlib.h>

#include "command.h"
#include "job.h"
#include "prototab.h"

static_assert(1 + 8 + 8 <= VX_TUBE_SIZE, "the longest command fits an idle tube");

// log2 of a parameter width from vx_int_len, which gives only 1, 2, 4 or 8.
static int vx_width_log2(int width) {
    return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
}

void vx_emit_delta_header(vx_job_t *job) {
    vx_log0(VX_LOG_DEBUG, __func__, "emit DELTA magic");
    vx_squirt_n4(job, VX_DELTA_MAGIC);
}

void vx_emit_literal_cmd(vx_job_t *job, int len) {
    int param_len = vx_int_len(len);
    int cmd;
    switch (param_len) {
    case 1: cmd = VX_OP_LITERAL_N1; break;
    case 2: cmd = VX_OP_LITERAL_N2; break;
    case 4: cmd = VX_OP_LITERAL_N4; break;
    default:
        // Only a negative length is 8 bytes wide: the caller broke its contract.
        vx_log0(VX_LOG_CRIT, __func__, "What?");
        abort();
    }
    vx_log0(VX_LOG_DEBUG, __func__, "emit LITERAL_N%d(len=%d), cmd_byte=%#x", param_len, len, cmd);
    vx_squirt_byte(job, cmd);
    vx_squirt_netint(job, len, param_len);

    // A 32-bit count: a long enough run (say with -O 1) would pass INT_MAX.
    if (job->stats.lit_cmds < INT_MAX)
        job->stats.lit_cmds++;
    job->stats.lit_bytes += len;
    job->stats.lit_cmdbytes += 1 + param_len;
}

size_t vx_copy_cmd_bytes(unsigned char *out, vx_long_t where, vx_long_t len) {
    int where_bytes = vx_int_len(where);
    int len_bytes = vx_int_len(len);
    out[0] = static_cast<unsigned char>(VX_OP_COPY_N1_N1 + 4 * vx_width_log2(where_bytes) +
                                        vx_width_log2(len_bytes));
    vx_put_be(out + 1, where, where_bytes);
    vx_put_be(out + 1 + where_bytes, len, len_bytes);
    return static_cast<size_t>(1 + where_bytes + len_bytes);
}

void vx_emit_copy_cmd(vx_job_t *job, vx_long_t where, vx_long_t len) {
    unsigned char cmd[VX_COPY_CMD_MAX];
    size_t n = vx_copy_cmd_bytes(cmd, where, len);
    vx_log0(VX_LOG_DEBUG, __func__, "emit COPY_N%d_N%d(where=%llu, len=%llu), cmd_byte=%#x",
            vx_int_len(where), vx_int_len(len), static_cast<unsigned long long>(where),
            static_cast<unsigned long long>(len), cmd[0]);
    vx_tube_write(job, cmd, n);

    job->stats.copy_cmds++;
    job->stats.copy_bytes += len;
    job->stats.copy_cmdbytes += static_cast<vx_long_t>(n);
}

void vx_emit_end_cmd(vx_job_t *job) {
    vx_log0(VX_LOG_DEBUG, __func__, "emit END, cmd_byte=%#x", VX_OP_END);
    vx_squirt_byte(job, VX_OP_END);
}
