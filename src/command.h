// Delta commands: the printable names of their kinds, the delta magic, and
// the command emitter that encodes LITERAL, COPY and END commands into the
// delta job's tube.  The command table itself is in prototab.h.
#ifndef VX_COMMAND_H
#define VX_COMMAND_H

#include "libvexa.h"
#include "job.h"

// ---- Kind names (command.cc) ----

typedef struct vx_op_kind_name {
    const char *name;
    vx_op_kind kind;
} vx_op_kind_name_t;

// Ends with a row whose name is null and whose kind is 0.  VX_KIND_RESERVED
// has no row.
extern const vx_op_kind_name_t vx_op_kind_names[];

// The 4-byte delta magic, 'v' 'x' 2 '6': written by the emitter, checked by
// the patch job.
#define VX_DELTA_MAGIC 0x76780236

// ---- Command emitter (emit.cc) ----
//
// Every emit call queues at most 17 bytes (VX_OP_COPY_N8_N8) and requires an
// idle tube: no copy pending, and room for the command.  The delta job emits
// one command per idle tube and lets it drain before the next.

// Queues the magic; once, first.
void vx_emit_delta_header(vx_job_t *job);
// Queues a LITERAL command byte and its length, not the data: the caller then
// schedules exactly `len` bytes with vx_tube_copy.  REQUIRES: 0 <= len.
void vx_emit_literal_cmd(vx_job_t *job, int len);
// Queues a COPY of `len` basis bytes from offset `where`, each parameter in
// the shortest width that holds it.
void vx_emit_copy_cmd(vx_job_t *job, vx_long_t where, vx_long_t len);
// Queues END; once, last.
void vx_emit_end_cmd(vx_job_t *job);

// The longest COPY command: its byte and two 8-byte parameters.
#define VX_COPY_CMD_MAX 17
// The bytes of a COPY command as the emitter writes it, each parameter in
// the shortest width that holds it; returns how many (at most
// VX_COPY_CMD_MAX).
size_t vx_copy_cmd_bytes(unsigned char *out, vx_long_t where, vx_long_t len);

#endif
