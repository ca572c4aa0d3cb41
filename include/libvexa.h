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

/* Writes the signature file of a loaded set (header and records, as the
 * loader read them) into buf when `size` is enough; returns the length the
 * file takes either way, so a call with a null buf sizes the buffer.  A
 * set whose load failed keeps the records it got, and saves as their file;
 * one that failed before its header was whole, or a null one, has no
 * file: 0, and nothing is written. */
size_t vx_sumset_save(const vx_signature_t *sig, void *buf, size_t size);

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

/* The input bytes a job has taken from the caller's buffers into its own
 * and not used: after a job completed, the first bytes of what followed
 * its end (none when the job consumed only what it used), to be put back
 * in front of the bytes still in next_in.  *data is valid until the next
 * vx_job_iter or vx_job_free.  0 and a null *data for a null job. */
size_t vx_scoop_unused(const vx_job_t *job, const void **data);

/* After a job of vx_patch_begin_checked completed with VX_DONE: 1 when its
 * delta carried a checksum record (which the output matched), 0 when it
 * carried none.  0 for any other job. */
int vx_patch_was_checked(const vx_job_t *job);

/* ---- Jobs by ranges --------------------------------------------------- */

/* A signature or a delta of one large file can be made as independent jobs
 * over ranges of its input, run in any order and in any threads of the
 * caller's (the library starts none), and joined in range order.
 *
 * Signature.  A range job fed basis bytes [a, b), where a is a multiple of
 * the block length and b is one too or the end of the basis, writes exactly
 * the records that the one-job signature holds for those bytes, without a
 * header.  The header (vx_sig_header) followed by the records of
 * consecutive ranges that cover the basis, in order, is byte for byte the
 * signature vx_sig_begin writes.
 *
 * Delta.  A range job fed new-file bytes [a, b) writes the commands of a
 * delta of those bytes alone, without the magic and without END.  A COPY
 * names its basis offset absolutely and a LITERAL carries its own bytes:
 * no command depends on the one before, so the magic (vx_delta_head), the
 * command streams of consecutive ranges that cover the new file, in order,
 * and the tail (vx_delta_tail: END, then the checksum record of the whole
 * new file if asked for) are a valid delta of the whole new file.  It
 * differs from the one-job delta only at range ends, where a block that
 * straddles one goes out as literals and a COPY that crosses one goes out
 * as two: at most about one block per range more.  It depends on where the
 * ranges are cut, never on how many threads run them, so cut them at a
 * fixed length (VX_RANGE_LEN) and not by the number of threads.
 *
 * Every range job of a delta may share one loaded and indexed signature
 * set: jobs only read it, and it holds no state built on first use. */

/* The range length the whole-file functions below use when asked for 0. */
#define VX_RANGE_LEN (8 * 1024 * 1024)

#define VX_SIG_HEADER_LEN 12
/* The 12-byte signature header for these parameters (magic, block length,
 * strong sum length), as vx_sig_begin writes it. */
void vx_sig_header(void *out, size_t block_len, size_t strong_sum_len);
/* A signature job that writes its input's block records and no header.
 * Requires what vx_sig_begin requires. */
vx_job_t *vx_sig_begin_range(size_t block_len, size_t strong_sum_len);

#define VX_DELTA_HEAD_LEN 4
/* The 4-byte delta magic. */
void vx_delta_head(void *out);
/* A delta job whose output has neither the magic nor END, for one range
 * of the new file; otherwise as vx_delta_begin. */
vx_job_t *vx_delta_begin_range(vx_signature_t *sig);

/* The length and hash of a byte stream, for the checksum record of a delta
 * joined from ranges: the caller adds the whole new file to it, in order.
 * Never null: allocation failure ends the process, as vx_alloc does. */
typedef struct vx_verify vx_verify_t;
vx_verify_t *vx_verify_new(void);
void vx_verify_add(vx_verify_t *v, const void *p, size_t len);
void vx_verify_free(vx_verify_t *v);

#define VX_DELTA_TAIL_MAX (1 + VX_CHECKSUM_RECORD_LEN)
/* The end of a joined delta: END, then, when `whole` is not null, the
 * checksum record of the bytes added to it.  Returns the bytes written to
 * out (1, or 1 + VX_CHECKSUM_RECORD_LEN). */
size_t vx_delta_tail(void *out, const vx_verify_t *whole);

/* A whole-file signature or delta cut into tasks for the caller's threads:
 * create it, run every task from 0 to vx_ranges_tasks() - 1 exactly once,
 * in any threads and side by side (starting them in index order keeps the
 * memory low: the output of ranges done ahead of the first unfinished one
 * waits in memory), then end it.  The input is read by position from its
 * start (pread), so it must be a regular file; the output is written
 * in order as ranges complete, under a lock: a signature's through its
 * stream, a delta's as below.  Each task holds one job and an input
 * buffer of vx_inbuflen bytes.
 *
 * A delta's ranges wait with their commands alone: the data of each
 * LITERAL is read from the new file again when it is written, in writes
 * to the output stream's descriptor (after the stream is flushed; a
 * seekable stream is set to the output's end at vx_ranges_end; a stream
 * without a descriptor is written through stdio).  So the new file must
 * stay as it is during the run: one cut short fails it (VX_IO_ERROR),
 * and one changed in place gives a delta of the file as each read saw it
 * (each COPY as a range read it, each LITERAL's data as it was read
 * again), which a checked delta's patch then reports as a mismatch
 * wherever its hash read other bytes.
 *
 * range_len 0 means VX_RANGE_LEN; a signature rounds it up to a multiple
 * of the block length.  Null (with *result set and the reason logged)
 * when the input is no regular file or a parameter is out of range.  The
 * signature set of a delta is borrowed until vx_ranges_end. */
typedef struct vx_ranges vx_ranges_t;
vx_ranges_t *vx_sig_ranges_new(FILE *old_file, FILE *sig_file, int block_len, int strong_len,
                               vx_long_t range_len, vx_result *result);
/* A delta joined by this run also makes each seam again: the last LITERAL
 * of one range and the first of the next are delta'd as one stretch of
 * the new file, so a block across a range end is still a COPY, and a COPY
 * that continues the one before it joins it.  The result is then usually
 * the one-job delta byte for byte (it is on the 1 GiB similar pair), and
 * it depends only on the range length, never on the threads.
 * `checked`: the delta ends with a checksum record of the whole new file,
 * hashed in order by a task of its own (task 0), while the next few tasks
 * read the file once more ahead of it, side by side, into a few MiB of
 * buffers (a fixed amount, whatever the file and the threads); the hash
 * task reads whatever they have not.  Every task still runs exactly once,
 * in any order: none waits for a task that no thread runs. */
vx_ranges_t *vx_delta_ranges_new(vx_signature_t *sig, FILE *new_file, FILE *delta_file,
                                 vx_long_t range_len, int checked, vx_result *result);
int vx_ranges_tasks(const vx_ranges_t *ranges);
/* The input bytes whose ranges have been written so far: from 0 up to the
 * input's length once every range is, for a caller's progress report.
 * Safe to call from any thread while tasks run. */
vx_long_t vx_ranges_done(const vx_ranges_t *ranges);
/* Runs task k; safe to call for different tasks at the same time. */
void vx_ranges_run(vx_ranges_t *ranges, int task);
/* After every task has run: writes the tail, flushes the output, sums the
 * ranges' statistics into *stats (if not null), frees the record and
 * returns VX_DONE or the first failure. */
vx_result vx_ranges_end(vx_ranges_t *ranges, vx_stats_t *stats);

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
