// The cost of the checksum record, taken side by side in one run on a pair
// of files (bench/record_bench.sh makes the similar 100 MiB pair):
//   delta:  vx_delta_file against vx_delta_file_checked
//   patch:  vx_patch_file of the plain delta against vx_patch_file of the
//           checked delta (the whole-file patch hashes its output either
//           way; only the second has a record to compare), and both against
//           the patch job that stops at END (vx_patch_begin), run through the
//           same file buffers as vx_patch_file: the whole cost of checking.
// Each round runs every case once, in turn, so that a busy machine slows
// them alike; the best time of each is kept and the ratios printed.  The
// goal is at most 1.10 for the checked cases.
//
//   record_bench DIR [ROUNDS]
//
// Reads DIR/basis and DIR/similar; writes DIR/sig, DIR/plain.delta,
// DIR/checked.delta and DIR/out, and leaves them there.  Not a Google
// Benchmark (the build links it like the others): each case is one pass
// over 100 MiB of files, too long for its repetitions to interleave.
#include "libvexa.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "benchutil.h"
#include "buf.h"

namespace {

// The patch job that ends at END, through the buffers vx_patch_file uses:
// the basis read through a vx_basis_t, input in vx_inbuflen bytes, output
// gathered for writes of VX_WRITE_BEHIND bytes.
vx_result patch_unchecked(FILE *basis_file, FILE *delta_file, FILE *new_file) {
    vx_basis_t *basis = vx_basis_new(basis_file, 0);
    vx_job_t *job = vx_patch_begin(vx_basis_copy_cb, basis);
    vx_filebuf_t *in_fb = vx_filebuf_new(delta_file, static_cast<size_t>(vx_inbuflen));
    vx_filebuf_t *out_fb =
        vx_outfilebuf_new(new_file, static_cast<size_t>(vx_outbuflen), VX_WRITE_BEHIND);
    vx_buffers_t buffers;
    vx_result r = vx_outfilebuf_begin(out_fb, 0);
    if (r == VX_DONE)
        r = vx_job_drive(job, &buffers, vx_infilebuf_fill, in_fb, vx_outfilebuf_drain, out_fb);
    r = vx_outfilebuf_end(out_fb, r);
    if (r == VX_DONE && fflush(new_file) != 0)
        r = VX_IO_ERROR;
    vx_filebuf_free(in_fb);
    vx_filebuf_free(out_fb);
    vx_job_free(job);
    vx_basis_free(basis);
    return r;
}

enum Case { DELTA_PLAIN, DELTA_CHECKED, PATCH_UNCHECKED, PATCH_PLAIN, PATCH_CHECKED, NCASES };
const char *const case_names[NCASES] = {
    "delta, vx_delta_file",
    "delta, vx_delta_file_checked",
    "patch, job stopping at END",
    "patch, vx_patch_file, plain delta",
    "patch, vx_patch_file, checked delta",
};

struct Bench {
    std::string dir;
    vx_signature_t *sig = nullptr;

    std::string path(const char *name) const { return dir + "/" + name; }

    // One run of case `c`; its time in seconds.  Outputs are removed first:
    // overwriting a file that is still being written back can make the open
    // wait.
    double run(Case c, int *checked) const {
        *checked = -1;
        const bool is_delta = c == DELTA_PLAIN || c == DELTA_CHECKED;
        const std::string out = is_delta ? path(c == DELTA_PLAIN ? "plain.delta" : "checked.delta")
                                         : path("out");
        unlink(out.c_str());
        const double t0 = vx_bench_now();
        FILE *o = vx_bench_open(out, "wb");
        if (is_delta) {
            FILE *n = vx_bench_open(path("similar"), "rb");
            vx_bench_check(c == DELTA_PLAIN ? vx_delta_file(sig, n, o, nullptr)
                                            : vx_delta_file_checked(sig, n, o, nullptr),
                           case_names[c]);
            fclose(n);
        } else {
            FILE *b = vx_bench_open(path("basis"), "rb");
            FILE *d = vx_bench_open(path(c == PATCH_CHECKED ? "checked.delta" : "plain.delta"), "rb");
            if (c == PATCH_UNCHECKED)
                vx_bench_check(patch_unchecked(b, d, o), case_names[c]);
            else
                vx_bench_check(vx_patch_file_checked(b, d, o, nullptr, checked), case_names[c]);
            fclose(d);
            fclose(b);
        }
        if (fclose(o) != 0) {
            perror(out.c_str());
            exit(1);
        }
        return vx_bench_now() - t0;
    }
};

bool same_file(const std::string &a, const std::string &b) {
    FILE *fa = vx_bench_open(a, "rb"), *fb = vx_bench_open(b, "rb");
    static char ba[1 << 16], bb[1 << 16];
    bool same = true;
    for (;;) {
        size_t na = fread(ba, 1, sizeof ba, fa), nb = fread(bb, 1, sizeof bb, fb);
        if (na != nb || memcmp(ba, bb, na) != 0) {
            same = false;
            break;
        }
        if (na == 0)
            break;
    }
    fclose(fa);
    fclose(fb);
    return same;
}

long file_size(const std::string &p) {
    FILE *f = vx_bench_open(p, "rb");
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: record_bench DIR [ROUNDS]\n");
        return 2;
    }
    Bench bench;
    bench.dir = argv[1];
    const int rounds = argc > 2 ? atoi(argv[2]) : 7;
    if (rounds < 1) {
        fprintf(stderr, "record_bench: ROUNDS must be at least 1\n");
        return 2;
    }

    FILE *b = vx_bench_open(bench.path("basis"), "rb");
    FILE *s = vx_bench_open(bench.path("sig"), "wb");
    vx_bench_check(vx_sig_file(b, s, 2048, 8, nullptr), "signature");  // mivra's defaults
    fclose(s);
    fclose(b);
    s = vx_bench_open(bench.path("sig"), "rb");
    vx_bench_check(vx_loadsig_file(s, &bench.sig, nullptr), "loading the signature");
    fclose(s);
    vx_bench_check(vx_build_hash_table(bench.sig), "indexing the signature");

    double best[NCASES];
    for (int c = 0; c < NCASES; c++)
        best[c] = 1e30;
    int checked[NCASES];
    for (int round = 0; round < rounds; round++) {
        for (int c = 0; c < NCASES; c++) {
            double t = bench.run(static_cast<Case>(c), &checked[c]);
            if (t < best[c])
                best[c] = t;
            if (round == 0 && c >= PATCH_UNCHECKED &&
                !same_file(bench.path("similar"), bench.path("out"))) {
                fprintf(stderr, "record_bench: %s did not rebuild the new file\n", case_names[c]);
                return 1;
            }
        }
    }
    vx_free_sumset(bench.sig);

    const long plain = file_size(bench.path("plain.delta"));
    const long with = file_size(bench.path("checked.delta"));
    printf("new file %ld bytes; delta %ld bytes plain, %ld checked (+%ld)\n",
           file_size(bench.path("similar")), plain, with, with - plain);
    printf("checked record: plain delta %s, checked delta %s\n",
           checked[PATCH_PLAIN] ? "yes" : "no", checked[PATCH_CHECKED] ? "yes" : "no");
    printf("best of %d rounds:\n", rounds);
    for (int c = 0; c < NCASES; c++)
        printf("  %-38s %8.1f ms\n", case_names[c], best[c] * 1e3);
    printf("delta: checked / plain                      %.3f  (goal <= 1.10)\n",
           best[DELTA_CHECKED] / best[DELTA_PLAIN]);
    printf("patch: checked delta / plain delta          %.3f  (goal <= 1.10)\n",
           best[PATCH_CHECKED] / best[PATCH_PLAIN]);
    printf("patch: checked delta / job stopping at END  %.3f  (goal <= 1.10)\n",
           best[PATCH_CHECKED] / best[PATCH_UNCHECKED]);
    return 0;
}
