// The join of a delta made by ranges (range.cc), for the whole-file run by
// ranges (whole.cc): range outputs gathered in memory as commands without
// their literal data, and the seams between them made again, so that a
// block that straddles a range end still becomes a COPY.
//
// A seam is the last LITERAL of one range's commands and the first LITERAL
// of the next's: new-file bytes that lie side by side.  And a COPY that
// continues the one before it in the basis, across a seam or a range end,
// joins it, as the one-job delta's would.  The join takes
// them out of the two streams, runs a range job over their bytes alone and
// puts its commands in their place.  What comes out depends only on the
// range outputs and their order, so it does not depend on which thread
// made which range either.
#ifndef VX_RANGE_H
#define VX_RANGE_H

#include <stddef.h>

#include "libvexa.h"

// A checked whole-file run's hash takes the file in pieces of this many
// bytes, and at most this many pieces are read ahead of it, whatever the
// file and the threads (whole.cc).  Here for the tests, which cut files
// at piece ends.
#define VX_RANGE_HASH_PIECE (256 * 1024)
#define VX_RANGE_HASH_SLOTS 16

// Bytes of output, growable.  p owned.
typedef struct vx_range_buf {
    char *p;
    size_t len, alloc;
} vx_range_buf_t;

// Room for at least `more` bytes past len; VX_MEM_ERROR (logged) leaves the
// buffer as it was.
vx_result vx_range_reserve(vx_range_buf_t *b, size_t more);
vx_result vx_range_append(vx_range_buf_t *b, const void *p, size_t len);
void vx_range_buf_free(vx_range_buf_t *b);

// The length of the whole command at p (at most `left` bytes), whether it
// is a LITERAL, and its parameters: a COPY's offset and length, or 0 and a
// LITERAL's length.  REQUIRES: a command as the delta job writes them, its
// data included.
size_t vx_range_command(const char *p, size_t left, bool *literal, vx_long_t *where,
                        vx_long_t *len);

// A range's commands as the run by ranges keeps them: as the delta job
// writes them, but each LITERAL without its data, which the join reads
// back from the new file (a LITERAL's place in it is the range's start
// plus the lengths of the commands before it).  vx_range_head reads the
// head (command byte and parameters) at p, as vx_range_command does, and
// returns its length, or 0 when fewer than that are left.
size_t vx_range_head(const char *p, size_t left, bool *literal, vx_long_t *where,
                     vx_long_t *len);

// Takes the data out of the LITERALs that a delta job wrote to b since the
// last call: the bytes past *kept, which are the job's output as it wrote
// it, become heads alone from *kept on.  *skip carries the data of a
// LITERAL that is still to come; a head cut short by the end of the output
// so far stays at the end, for the next call to complete.  Both start at 0.
void vx_range_strip(vx_range_buf_t *b, size_t *kept, vx_long_t *skip);

// Where the literal ends of a range's commands (heads alone) lie: *lead_end
// is the end of its first command when that is a LITERAL, else 0;
// *trail_start the start of its last command when that is a LITERAL, else
// len.  With one LITERAL alone, *lead_end is len and *trail_start 0.
// REQUIRES: p holds whole heads, as vx_range_strip leaves them.
void vx_range_literal_ends(const char *p, size_t len, size_t *lead_end, size_t *trail_start);

// Adds the command counters of `from` (LITERAL and COPY commands, their
// bytes and command bytes) and its false matches to *into: the counters a
// delta's jobs sum to as one job over the whole input.
void vx_range_add_commands(vx_stats_t *into, const vx_stats_t *from);

// The commands of a range job over `len` bytes at p, heads alone
// (vx_range_strip), appended to out; the job's command and false match
// counters are added to *stats.
vx_result vx_range_delta_bytes(vx_signature_t *sig, const char *p, size_t len,
                               vx_range_buf_t *out, vx_stats_t *stats);

#endif
