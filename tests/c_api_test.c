/* The public header from C: a signature job stepped by hand over memory
 * buffers one byte at a time, its signature loaded back and searched, a
 * patch into a fresh file by vx_patch_file_sparse, a signature by ranges
 * and a delta joined from a range job, and a few plain functions.  Exits non-zero on the first failure. */
#include "libvexa.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,      \
                    __LINE__, #cond);                                   \
            failures++;                                                 \
        }                                                               \
    } while (0)

/* Steps `job` over `in` with input and output buffers of one byte each;
 * returns the job's final result and the output length in *out_len. */
static vx_result run_bytewise(vx_job_t *job, const char *in, size_t in_len, char *out,
                              size_t out_cap, size_t *out_len) {
    vx_buffers_t b;
    size_t fed = 0;
    int rounds = 0;
    vx_result r;

    memset(&b, 0, sizeof b);
    *out_len = 0;
    do {
        if (b.avail_in == 0 && fed < in_len) {
            b.next_in = (char *)in + fed;
            b.avail_in = 1;
            fed++;
        }
        b.eof_in = fed == in_len;
        b.next_out = out + *out_len;
        b.avail_out = *out_len < out_cap ? 1 : 0;
        r = vx_job_iter(job, &b);
        *out_len = (size_t)(b.next_out - out);
    } while (r == VX_BLOCKED && ++rounds < 10000);
    return r;
}

int main(void) {
    /* "abc" with B = 2048, S = 8: header, then weak sum 0x03040183 and the
     * first 8 bytes of MD4("abc") = a448017aaf21d852... */
    static const unsigned char want_sig[] = {
        0x76, 0x78, 0x01, 0x36, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08,
        0x03, 0x04, 0x01, 0x83, 0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52};
    char sig[64];
    size_t sig_len = 0;
    char text[200];
    vx_signature_t *set = NULL;
    vx_long_t where = -1;
    vx_stats_t stats;
    vx_job_t *job;

    job = vx_sig_begin(2048, 8);
    CHECK(job != NULL);
    CHECK(run_bytewise(job, "abc", 3, sig, sizeof sig, &sig_len) == VX_DONE);
    CHECK(sig_len == sizeof want_sig);
    CHECK(memcmp(sig, want_sig, sizeof want_sig) == 0);
    stats = *vx_job_statistics(job);
    CHECK(stats.sig_blocks == 1);
    CHECK(strcmp(vx_format_stats(&stats, text, sizeof text),
                 "signature statistics: signature[1 blocks, 2048 bytes per block]") == 0);
    CHECK(vx_job_free(job) == VX_DONE);

    job = vx_loadsig_begin(&set);
    CHECK(job != NULL && set != NULL);
    {
        char none[1];
        size_t none_len = 0;
        CHECK(run_bytewise(job, sig, sig_len, none, 0, &none_len) == VX_DONE);
        CHECK(none_len == 0);
    }
    CHECK(vx_job_statistics(job)->sig_blocks == 1);
    vx_job_free(job);
    CHECK(vx_build_hash_table(set) == VX_DONE);
    memset(&stats, 0, sizeof stats);
    CHECK(vx_search_for_block(vx_calc_weak_sum("abc", 3), "abc", 3, set, &stats, &where) == 1);
    CHECK(where == 0);
    CHECK(vx_search_for_block(vx_calc_weak_sum("abd", 3), "abd", 3, set, &stats, &where) == 0);
    CHECK(stats.false_matches == 0);
    /* The checked jobs and their record's constants, from C. */
    job = vx_delta_begin_checked(set);
    CHECK(job != NULL);
    vx_job_free(job);
    job = vx_patch_begin_checked(NULL, NULL);
    CHECK(vx_patch_was_checked(job) == 0);
    vx_job_free(job);
    CHECK(VX_CHECKSUM_RECORD_LEN == 29);

    CHECK(strcmp(vx_strerror(VX_DONE), "OK") == 0);
    CHECK(strcmp(vx_strerror(VX_BAD_MAGIC), "bad magic number at start of stream") == 0);
    CHECK(strcmp(vx_strerror(VX_PARAM_ERROR), "unexplained problem") == 0);
    CHECK(strcmp(vx_libvexa_version, "libvexa " VX_VERSION) == 0);
    CHECK(vx_supports_trace() == 1);
    CHECK(vx_inbuflen == 65536 && vx_outbuflen == 16000);

    job = vx_sig_begin(1, 1);
    vx_trace_to(NULL); /* the refusal is logged; keep the test's output clean */
    CHECK(vx_job_iter(job, NULL) == VX_PARAM_ERROR);
    vx_trace_to(vx_trace_stderr);
    vx_job_free(job);

    /* vx_patch_file_sparse on a fresh file: a COPY of 64 KiB of zeros from
     * the basis and a 3-byte literal come back with the exact length. */
    {
        static const unsigned char delta[] = {0x76, 0x78, 0x02, 0x36, 0x4f, 0, 0, 0, 0,
                                              0,    1,    0,    0,    0x03, 'e', 'n', 'd', 0x00};
        static char zeros[65536];
        char back[65536 + 8];
        FILE *basis = tmpfile();
        FILE *d = fmemopen((void *)delta, sizeof delta, "rb");
        FILE *out = tmpfile();
        CHECK(basis != NULL && d != NULL && out != NULL);
        CHECK(fwrite(zeros, 1, sizeof zeros, basis) == sizeof zeros); /* left in stdio */
        memset(&stats, 0, sizeof stats);
        CHECK(vx_patch_file_sparse(basis, d, out, &stats) == VX_DONE);
        CHECK(stats.copy_bytes == 65536 && stats.lit_bytes == 3);
        CHECK(ftell(out) == 65536 + 3);
        rewind(out);
        CHECK(fread(back, 1, sizeof back, out) == 65536 + 3);
        CHECK(memcmp(back, zeros, sizeof zeros) == 0 && memcmp(back + 65536, "end", 3) == 0);
        fclose(out);
        fclose(d);
        fclose(basis);
    }

    /* By ranges: the signature of "abc" from its tasks, run here in turn,
     * and a delta of it joined by hand from a range job: magic, commands,
     * END and the checksum record. */
    {
        FILE *basis = tmpfile();
        FILE *out = tmpfile();
        vx_result why = VX_INTERNAL_ERROR;
        vx_ranges_t *r;
        vx_verify_t *whole = vx_verify_new();
        char joined[64], back[8];
        size_t len = 0, n;
        int k;
        CHECK(basis != NULL && out != NULL && fwrite("abc", 1, 3, basis) == 3 && fflush(basis) == 0);
        r = vx_sig_ranges_new(basis, out, 2048, 8, 0, &why);
        CHECK(r != NULL && why == VX_DONE && vx_ranges_tasks(r) == 1);
        for (k = 0; r != NULL && k < vx_ranges_tasks(r); k++)
            vx_ranges_run(r, k);
        CHECK(vx_ranges_end(r, &stats) == VX_DONE && stats.sig_blocks == 1);
        rewind(out);
        CHECK(fread(sig, 1, sizeof sig, out) == sizeof want_sig &&
              memcmp(sig, want_sig, sizeof want_sig) == 0);

        job = vx_delta_begin_range(set);
        vx_delta_head(joined);
        CHECK(run_bytewise(job, "xabc", 4, joined + VX_DELTA_HEAD_LEN, 16, &n) == VX_DONE);
        vx_job_free(job);
        len = VX_DELTA_HEAD_LEN + n;
        vx_verify_add(whole, "xabc", 4);
        CHECK(len + VX_DELTA_TAIL_MAX <= sizeof joined);
        len += vx_delta_tail(joined + len, whole);
        vx_verify_free(whole);
        CHECK(len == 4 + 6 + 1 + VX_CHECKSUM_RECORD_LEN); /* LITERAL x, COPY 0 3 */
        {
            FILE *d = fmemopen(joined, len, "rb");
            FILE *o = tmpfile();
            int checked = 0;
            CHECK(vx_patch_file_checked(basis, d, o, NULL, &checked) == VX_DONE && checked == 1);
            rewind(o);
            CHECK(fread(back, 1, sizeof back, o) == 4 && memcmp(back, "xabc", 4) == 0);
            fclose(o);
            fclose(d);
        }
        fclose(out);
        fclose(basis);
    }
    vx_free_sumset(set);

    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
