// Signature and delta by ranges on 1, 2, 4, 8 and 15 threads, against one
// thread of the same run and against the one-job whole-file functions, all
// taken side by side in each round (the machine is shared: a busy moment
// slows every case of a round alike), best times kept, ratios printed.
//
//   range_bench BASIS NEW OUTDIR [ROUNDS [UNRELATED]]
//       timings; also checks that every signature is the one-job signature
//       byte for byte, that every delta is the same whatever the thread
//       count, and prints its size against the one-job delta's.  With
//       UNRELATED, its delta and checked delta too: a literal-heavy run,
//       whose join writes nearly the whole file's bytes
//   range_bench --rss sig|delta|checked THREADS BASIS NEW OUTDIR
//       one run (THREADS 0: the one-job function), then the peak resident
//       set in KiB on stdout, for bench/range_bench.sh to compare
//
// Reads BASIS, NEW and UNRELATED (the 1 GiB files of bench/mkpair.sh -u:
// /tmp/pair1g/basis, similar, unrelated); writes OUTDIR/sig.*,
// OUTDIR/delta.*, OUTDIR/checked.* (and unrelated.*, unrelated-checked.*)
// and leaves them there.  The threads are the
// caller's, as the library asks: a pool that takes tasks in index order.
#include "libvexa.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

#include "benchutil.h"
#include "taskpool.h"

namespace {

const int kThreads[] = {1, 2, 4, 8, 15};
const int kCases = sizeof kThreads / sizeof kThreads[0];

// threads 0: the one-job function.
void signature(const std::string &basis, const std::string &out, int threads) {
    FILE *in = vx_bench_open(basis, "rb");
    FILE *o = vx_bench_open(out, "wb");
    if (threads == 0) {
        vx_bench_check(vx_sig_file(in, o, 2048, 8, nullptr), "vx_sig_file");
    } else {
        vx_result why;
        vx_ranges_t *r = vx_sig_ranges_new(in, o, 2048, 8, 0, &why);
        vx_bench_check(r ? VX_DONE : why, "vx_sig_ranges_new");
        vx_bench_check(vx_test_run_tasks(r, threads), "signature by ranges");
    }
    fclose(in);
    fclose(o);
}

void delta(vx_signature_t *sig, const std::string &nw, const std::string &out, int threads,
           int checked) {
    FILE *in = vx_bench_open(nw, "rb");
    FILE *o = vx_bench_open(out, "wb");
    if (threads == 0) {
        vx_bench_check(checked ? vx_delta_file_checked(sig, in, o, nullptr)
                               : vx_delta_file(sig, in, o, nullptr),
                       "vx_delta_file");
    } else {
        vx_result why;
        vx_ranges_t *r = vx_delta_ranges_new(sig, in, o, 0, checked, &why);
        vx_bench_check(r ? VX_DONE : why, "vx_delta_ranges_new");
        vx_bench_check(vx_test_run_tasks(r, threads), "delta by ranges");
    }
    fclose(in);
    fclose(o);
}

vx_signature_t *load(const std::string &path) {
    FILE *f = vx_bench_open(path, "rb");
    vx_signature_t *sig = nullptr;
    vx_bench_check(vx_loadsig_file(f, &sig, nullptr), "vx_loadsig_file");
    vx_bench_check(vx_build_hash_table(sig), "vx_build_hash_table");
    fclose(f);
    return sig;
}

std::string slurp(const std::string &path) {
    FILE *f = vx_bench_open(path, "rb");
    std::string s;
    char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, got);
    fclose(f);
    return s;
}

int rss_mode(char **argv) {
    const std::string mode = argv[2];
    const int threads = atoi(argv[3]);
    const std::string basis = argv[4], nw = argv[5], dir = argv[6];
    if (mode == "sig") {
        signature(basis, dir + "/sig.rss", threads);
    } else {
        vx_signature_t *sig = load(dir + "/sig.one");
        delta(sig, nw, dir + "/delta.rss", threads, mode == "checked");
        vx_free_sumset(sig);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%ld\n", ru.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 7 && strcmp(argv[1], "--rss") == 0)
        return rss_mode(argv);
    if (argc < 4) {
        fprintf(stderr, "usage: range_bench BASIS NEW OUTDIR [ROUNDS [UNRELATED]]\n"
                        "       range_bench --rss sig|delta|checked THREADS BASIS NEW OUTDIR\n");
        return 2;
    }
    const std::string basis = argv[1], nw = argv[2], dir = argv[3];
    const int rounds = argc > 4 ? atoi(argv[4]) : 3;
    const std::string unrelated = argc > 5 ? argv[5] : "";

    // The one-job signature, which the delta cases load.
    signature(basis, dir + "/sig.one", 0);
    vx_signature_t *sig = load(dir + "/sig.one");

    enum { SIG, DELTA, CHECKED, UNRELATED, UNRELATED_CHECKED, KINDS };
    const char *names[KINDS] = {"signature", "delta", "checked delta", "unrelated",
                                "unrelated chk"};
    const char *files[KINDS] = {"sig", "delta", "checked", "unrelated", "unrelated-checked"};
    const int kinds = unrelated.empty() ? UNRELATED : KINDS;
    double one[KINDS], best[KINDS][kCases];
    for (int k = 0; k < KINDS; k++) {
        one[k] = 1e30;
        for (int c = 0; c < kCases; c++)
            best[k][c] = 1e30;
    }
    for (int round = 0; round < rounds; round++) {
        for (int k = 0; k < kinds; k++) {
            for (int c = -1; c < kCases; c++) {
                const int threads = c < 0 ? 0 : kThreads[c];
                const std::string out = dir + "/" + files[k] + "." + std::to_string(threads);
                double t0 = vx_bench_now();
                if (k == SIG)
                    signature(basis, out, threads);
                else
                    delta(sig, k >= UNRELATED ? unrelated : nw, out, threads,
                          k == CHECKED || k == UNRELATED_CHECKED);
                double t = vx_bench_now() - t0;
                double &slot = c < 0 ? one[k] : best[k][c];
                if (t < slot)
                    slot = t;
            }
        }
        fprintf(stderr, "round %d done\n", round + 1);
    }

    // Outputs: the signatures are the one-job signature; the deltas do not
    // depend on the thread count.
    int bad = 0;
    const std::string sig_one = slurp(dir + "/sig.one");
    for (int c = 0; c < kCases; c++) {
        const std::string t = std::to_string(kThreads[c]);
        if (slurp(dir + "/sig." + t) != sig_one) {
            fprintf(stderr, "sig.%s differs from the one-job signature\n", t.c_str());
            bad = 1;
        }
    }
    std::string by_ranges[KINDS], one_job[KINDS];
    for (int k = DELTA; k < kinds; k++) {
        by_ranges[k] = slurp(dir + "/" + files[k] + ".1");
        one_job[k] = slurp(dir + "/" + files[k] + ".0");
        for (int c = 1; c < kCases; c++) {
            const std::string t = std::to_string(kThreads[c]);
            if (slurp(dir + "/" + files[k] + "." + t) != by_ranges[k]) {
                fprintf(stderr, "the %s on %s threads differs from the one on 1\n", names[k],
                        t.c_str());
                bad = 1;
            }
        }
    }
    printf("outputs: signatures %s the one-job signature; deltas %s on every thread count\n",
           bad ? "NOT all" : "all", bad ? "NOT the same" : "the same");
    for (int k = DELTA; k < kinds; k++)
        printf("%s size: %zu by ranges, %zu one job (%+.3f%%)\n", names[k],
               by_ranges[k].size(), one_job[k].size(),
               100.0 * (static_cast<double>(by_ranges[k].size()) /
                            static_cast<double>(one_job[k].size()) -
                        1));
    for (int k = 0; k < kinds; k++) {
        printf("%-14s one job %.3f s;", names[k], one[k]);
        for (int c = 0; c < kCases; c++)
            printf("  %d: %.3f s (x%.2f)", kThreads[c], best[k][c], best[k][0] / best[k][c]);
        printf("\n");
    }
    vx_free_sumset(sig);
    return bad;
}
