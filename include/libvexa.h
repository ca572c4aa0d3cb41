/* libvexa: delta compression over resumable streaming jobs.
 *
 * A job is a state machine that consumes bytes from the caller's input
 * buffer and produces bytes into the caller's output buffer, returning
 * VX_BLOCKED whenever it needs more of either.  The library performs no I/O
 * of its own except in the whole-file helpers (vx_*_file, vx_whole_run,
 * vx_file_copy_cb), which work on stdio streams that the caller opened.
 *
 * Usable from C and from C++.  Records a caller reads or writes are plain;
 * the job and the signature set are opaque.
 */
#ifndef LIBVEXA_H
#define LIBVEXA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VX_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define VX_PRINTF_LIKE(f, a)
#endif

/* ---- Results ---------------------------------------------------------- */

/* The result of every job step, callback and whole-file operation.  The
 * values are fixed: the command-line tool exits with them. */
typedef enum vx_result {
    VX_DONE = 0,            /* finished successfully */
    VX_BLOCKED = 1,         /* needs more input or more output space */
    VX_RUNNING = 2,         /* internal: a state asks for the next at once */
    VX_TEST_SKIPPED = 77,   /* defined, never produced */
    VX_IO_ERROR = 100,      /* a file cannot be opened, read, written or positioned */
    VX_SYNTAX_ERROR = 101,  /* bad command line */
    VX_MEM_ERROR = 102,     /* an allocation that is allowed to fail failed */
    VX_INPUT_ENDED = 103,   /* the input ended in the middle of the stream */
    VX_BAD_MAGIC = 104,     /* a stream lacks its expected magic number */
    VX_UNIMPLEMENTED = 105, /* a request for something not implemented */
    VX_CORRUPT = 106,       /* a stream holds an impossible value */
    VX_INTERNAL_ERROR = 107,/* an internal inconsistency was detected */
    VX_PARAM_ERROR = 108    /* a caller passed an invalid argument */
} vx_result;

/* The fixed message of a result; unknown values (also negative ones) give
 * "unexplained problem".  Static text, never freed. */
const char *vx_strerror(vx_result r);

/* Signed 64-bit offsets, lengths and counters. */
typedef long long vx_long_t;

/* "libvexa X.Y.Z": the library's name and version. */
extern const char vx_libvexa_version[];

/* ---- Logging ---------------------------------------------------------- */

/* Severities, numbered like the system log's. */
typedef enum vx_loglevel {
    VX_LOG_EMERG = 0,
    VX_LOG_ALERT = 1,
    VX_LOG_CRIT = 2,
    VX_LOG_ERR = 3,
    VX_LOG_WARNING = 4,
    VX_LOG_NOTICE = 5,
    VX_LOG_INFO = 6,
    VX_LOG_DEBUG = 7
} vx_loglevel;

/* A log sink: `level` is the severity alone, `msg` the finished line with
 * its newline. */
typedef void (*vx_trace_fn_t)(int level, const char *msg);

/* The most verbose severity still written (default VX_LOG_INFO), and the
 * sink (default vx_trace_stderr; null silences everything).  Set them
 * before running jobs: they are read without a lock on every log call. */
extern int vx_trace_level;
extern vx_trace_fn_t vx_trace_impl;

void vx_trace_set_level(vx_loglevel level);
void vx_trace_to(vx_trace_fn_t new_impl);
int vx_supports_trace(void);
/* The default sink: one write(2) of the whole line to descriptor 2. */
void vx_trace_stderr(int level, const char *msg);

/* `level` is a severity, optionally or-ed with internal flags; `fn` is the
 * name shown in the line, normally the caller's __func__. */
void vx_log0(int level, const char *fn, const char *fmt, ...) VX_PRINTF_LIKE(3, 4);
void vx_log0_nofn(int level, const char *fmt, ...) VX_PRINTF_LIKE(2, 3);
void vx_fatal0(const char *fmt, ...) VX_PRINTF_LIKE(1, 2);
void vx_error0(const char *fmt, ...) VX_PRINTF_LIKE(1, 2);
void vx_trace0(const char *fmt, ...) VX_PRINTF_LIKE(1, 2);

/* ---- Memory ----------------------------------------------------------- */

void vx_bzero(void *buf, size_t size);
/* Never return null: on failure they log at critical level and abort(). */
void *vx_alloc(size_t size, const char *name);
void *vx_alloc_struct0(size_t size, const char *name);

/* ---- Statistics ------------------------------------------------------- */

typedef struct vx_stats {
    const char *op;          /* "signature", "loadsig", "delta", "patch" */
    int lit_cmds;
    vx_long_t lit_bytes;
    vx_long_t lit_cmdbytes;
    vx_long_t copy_cmds;
    vx_long_t copy_bytes;
    vx_long_t copy_cmdbytes;
    vx_long_t sig_cmds;
    vx_long_t sig_bytes;
    int false_matches;
    vx_long_t sig_blocks;
    size_t block_len;
    vx_long_t in_bytes;
    vx_long_t out_bytes;
} vx_stats_t;

/* The one-line text form, cut (and terminated) to fit `size` bytes. */
char *vx_format_stats(const vx_stats_t *stats, char *buf, size_t size);
/* Logs the text form at info level without a function name; returns 0. */
int vx_log_stats(const vx_stats_t *stats);

/* ---- Jobs ------------------------------------------------------------- */

/* The caller's buffers.  During vx_job_iter the job advances next_in and
 * next_out and lowers the counts by what it consumed and produced; input it
 * did not consume stays the caller's and must be offered again. */
typedef struct vx_buffers_s {
    char *next_in;      /* next input byte for the job */
    size_t avail_in;    /* input bytes at next_in */
    int eof_in;         /* nonzero: no input follows what is in the buffer */
    char *next_out;     /* where the job writes its next output byte */
    size_t avail_out;   /* output space left at next_out */
} vx_buffers_t;

typedef struct vx_job vx_job_t;

/* Buffer fill and drain callbacks for vx_job_drive. */
typedef vx_result vx_driven_cb(vx_job_t *job, vx_buffers_t *buffers, void *opaque);

/* Runs the job as far as the buffers allow: VX_DONE when finished with all
 * output placed, VX_BLOCKED for more input or output space, or an error. */
vx_result vx_job_iter(vx_job_t *job, vx_buffers_t *buffers);
/* Runs the job to the end, refilling and draining `buffers` (zeroed
 * first) through the optional callbacks. */
vx_result vx_job_drive(vx_job_t *job, vx_buffers_t *buffers,
                       vx_driven_cb *in_cb, void *in_opaque,
                       vx_driven_cb *out_cb, void *out_opaque);
vx_result vx_job_free(vx_job_t *job);
const vx_stats_t *vx_job_statistics(vx_job_t *job);

/* Whole-file buffer sizes (defaults 65536 in, 16000 out); vx_outbuflen is
 * also the delta job's literal threshold. */
extern int vx_inbuflen;
extern int vx_outbuflen;
/* Nonzero: the delta job verifies every rolled checksum. */
extern int vx_roll_paranoia;

/* ---- Checksums -------------------------------------------------------- */

#define VX_MD4_LENGTH 16

typedef uint32_t vx_weak_sum_t;
typedef unsigned char vx_strong_sum_t[VX_MD4_LENGTH];

vx_weak_sum_t vx_calc_weak_sum(const void *buf, int len);
/* All 16 digest bytes are written. */
void vx_calc_strong_sum(const void *buf, size_t len, vx_strong_sum_t *sum);
/* Two lower-case hex digits per byte and a NUL: room for 2*from_len+1. */
void vx_hexify(char *to_buf, const void *from, int from_len);

/* ---- Signatures ------------------------------------------------------- */

/* A signature set: a loaded signature's block and strong sum lengths and
 * one record per block, with the search index once built.  Owned by
 * whoever got it from vx_loadsig_begin; released with vx_free_sumset. */
typedef struct vx_signature vx_signature_t;

/* The job that writes the signature of its input.  Requires
 * 1 <= strong_sum_len <= VX_MD4_LENGTH and new_block_len >= 1. */
vx_job_t *vx_sig_begin(size_t new_block_len, size_t strong_sum_len);

/* The job that reads a signature and fills a new signature set, stored in
 * *sig at once; the set is the caller's even if loading fails. */
vx_job_t *vx_loadsig_begin(vx_signature_t **sig);
void vx_free_sumset(vx_signature_t *sig);
void vx_sumset_dump(const vx_signature_t *sig);

/* Builds the search index of a loaded signature set, once. */
vx_result vx_build_hash_table(vx_signature_t *sig);
/* 1 and the block's basis offset in *match_where when a block of `sig` has
 * this weak sum and the strong sum of the block_len bytes at inbuf; else 0.
 * Counts weak matches rejected by the strong sum in stats->false_matches. */
int vx_search_for_block(vx_weak_sum_t weak_sum, const void *inbuf, size_t block_len,
                        const vx_signature_t *sig, vx_stats_t *stats,
                        vx_long_t *match_where);

/* ---- Delta and patch -------------------------------------------------- */

/* Kinds of delta commands; the numbers are fixed. */
typedef enum vx_op_kind {
    VX_KIND_END = 1000,
    VX_KIND_LITERAL = 1001,
    VX_KIND_SIGNATURE = 1002,
    VX_KIND_COPY = 1003,
    VX_KIND_CHECKSUM = 1004,
    VX_KIND_RESERVED = 1005,
    VX_KIND_INVALID = 1006
} vx_op_kind;

/* The kind's printable name, or null (VX_KIND_RESERVED has none). */
const char *vx_op_kind_name(vx_op_kind kind);

/* The job that writes the delta of its input against an indexed signature
 * set, which it borrows for its whole life.  Null when the set's parameters are
 * unreasonable. */
vx_job_t *vx_delta_begin(vx_signature_t *sig);

/* Reads basis bytes for the patch job.  On entry *len (>= 1) bytes are
 * wanted at offset pos and *buf points to a buffer of that size; on
 * VX_DONE *len holds the bytes delivered (1 to the number asked), either in
 * that buffer or in memory of the callback's own that *buf now points to.
 * Any other result delivers nothing and ends the job. */
typedef vx_result vx_copy_cb(void *opaque, vx_long_t pos, size_t *len, void **buf);

/* The job that applies its input delta to a basis read through copy_cb. */
vx_job_t *vx_patch_begin(vx_copy_cb *copy_cb, void *copy_arg);

/* ---- Checksum records ------------------------------------------------- */

/* A checked delta carries, after its END command, a record of the new
 * file's length and hash.  A patch that reads the delta as the format
 * describes it ignores bytes after END, so the record costs such a patch
 * nothing; a checking patch compares it with what it wrote.  Layout, 29
 * bytes, integers big-endian:
 *   magic      4 bytes  VX_CHECKSUM_MAGIC
 *   algorithm  1 byte   VX_CHECKSUM_XXH3_128
 *   length     8 bytes  the new file's length in bytes
 *   hash      16 bytes  XXH3-128 of the new file, its high 64 bits first
 * Bytes after END that do not begin with the magic are no record and are
 * ignored; a record that begins with it and is cut short, or names another
 * algorithm, fails the patch. */
#define VX_CHECKSUM_MAGIC 0x76780336
#define VX_CHECKSUM_XXH3_128 1
#define VX_CHECKSUM_RECORD_LEN 29

/* vx_delta_begin whose delta ends with a checksum record of its input. */
vx_job_t *vx_delta_begin_checked(vx_signature_t *sig);

/* vx_patch_begin that reads on after END: it completes at the end of a
 * checksum record, once the output matched it; at the end of its input
 * when nothing follows END; or at the first byte after END that cannot
 * begin a record (those bytes are ignored, as by vx_patch_begin).  A
 * mismatch fails it with VX_CORRUPT: the basis is not the one the
 * signature was made from, or it changed since. */
vx_job_t *vx_patch_begin_checked(vx_copy_cb *copy_cb, void *copy_arg);

/* After a job of vx_patch_begin_checked completed with VX_DONE: 1 when its
 * delta carried a checksum record (which the output matched), 0 when it
 * carried none.  0 for any other job. */
int vx_patch_was_checked(const vx_job_t *job);

/* ---- Whole files ------------------------------------------------------ */

/* "-" or null: standard output for a mode starting with 'w', else standard
 * input.  Never returns null: on failure it logs and exits with
 * VX_IO_ERROR. */
FILE *vx_file_open(const char *filename, const char *mode);
/* 0 without touching standard input or output; else fclose's result. */
int vx_file_close(FILE *f);

/* Runs `job` from in_file to out_file (either may be null) in buffers of
 * vx_inbuflen and vx_outbuflen bytes. */
vx_result vx_whole_run(vx_job_t *job, FILE *in_file, FILE *out_file);
/* A vx_copy_cb over a seekable stdio stream (`arg` is the FILE *). */
vx_result vx_file_copy_cb(void *arg, vx_long_t pos, size_t *len, void **buf);

/* Each copies the job's statistics into *stats (if not null), whatever the
 * result. */
vx_result vx_sig_file(FILE *old_file, FILE *sig_file, int new_block_len, int strong_len,
                      vx_stats_t *stats);
vx_result vx_loadsig_file(FILE *sig_file, vx_signature_t **sig, vx_stats_t *stats);
vx_result vx_delta_file(vx_signature_t *sig, FILE *new_file, FILE *delta_file,
                        vx_stats_t *stats);
/* vx_delta_file with a checksum record after END. */
vx_result vx_delta_file_checked(vx_signature_t *sig, FILE *new_file, FILE *delta_file,
                                vx_stats_t *stats);
/* Reads the delta to its end and checks a checksum record when there is
 * one (vx_patch_begin_checked). */
vx_result vx_patch_file(FILE *basis_file, FILE *delta_file, FILE *new_file,
                        vx_stats_t *stats);
/* vx_patch_file that also says whether a record was checked: *checked
 * (if not null) is 1 when one was and matched, 0 otherwise. */
vx_result vx_patch_file_checked(FILE *basis_file, FILE *delta_file, FILE *new_file,
                                vx_stats_t *stats, int *checked);
/* vx_patch_file for a new_file that the caller has just created or
 * truncated for this output: blocks of zeros in the new file (whole blocks
 * of the file system, at least 4096 bytes, aligned in the file) become
 * holes instead of being written, and the file still gets its exact
 * length.  The bytes read back are the same.  Every byte is written as by
 * vx_patch_file unless new_file is a regular file, not in append mode,
 * and no longer than its position: a hole never uncovers earlier data. */
vx_result vx_patch_file_sparse(FILE *basis_file, FILE *delta_file, FILE *new_file,
                               vx_stats_t *stats);

#ifdef __cplusplus
}
#endif

#endif /* LIBVEXA_H */
