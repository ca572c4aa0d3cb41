// The checksum record of a checked delta (its layout is in libvexa.h): the
// hash of the new file, taken as its bytes stream through a job, and the
// record that carries it after END.
#ifndef VX_VERIFY_H
#define VX_VERIFY_H

#include <stddef.h>

#include "libvexa.h"

// The length and XXH3-128 hash of the bytes added so far.  Owned by the
// job that hashes (delta: its input; patch: its output).
struct vx_verify;

// A fresh hash of no bytes.  Never null: it ends the process when memory
// for a few hundred bytes cannot be had, as vx_alloc does.
struct vx_verify *vx_verify_new(void);
void vx_verify_free(struct vx_verify *v);
void vx_verify_add(struct vx_verify *v, const void *p, size_t len);
vx_long_t vx_verify_length(const struct vx_verify *v);

// The record of the bytes added so far, VX_CHECKSUM_RECORD_LEN bytes.
void vx_verify_record(const struct vx_verify *v, unsigned char *out);

// Adds len bytes to an XXH3 state (XXH3_state_t *) with AVX2: 0 without
// touching it where this build has no AVX2 code (verify_avx2.cc).
// REQUIRES: the CPU has AVX2.
int vx_verify_update_avx2(void *state, const void *p, size_t len);

// Checks a record of VX_CHECKSUM_RECORD_LEN bytes against the bytes added
// so far: VX_DONE when it matches, else VX_CORRUPT, logged under `fn` with
// what the mismatch means.  REQUIRES: the record begins with the magic.
vx_result vx_verify_check(const struct vx_verify *v, const unsigned char *record, const char *fn);

#endif
