// Any bytes split into a signature and a new file.  When the signature
// loads, the delta job must finish with VX_DONE and write a delta that is
// well formed and true to the signature: every literal carries the new
// file's bytes, every COPY names blocks whose sums match the bytes it
// stands for, and together they cover the new file.  The delta must not
// depend on how input and output are split, nor on the rolling check.
//
// Input layout: one flag byte (bit 0 rolling check, bits 1-3 literal
// threshold, bits 4-7 all set for debug logging), the signature's length as
// two big-endian bytes, the signature, then the new file.
#include "libvexa.h"

#include <stdint.h>
#include <string.h>

#include "fuzz_helpers.h"
#include "sumset.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vx_fuzz_sum_path_from_env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vx_fuzz_reader in{data, size};
    uint8_t flags = in.byte();
    size_t sig_len = in.be(2);
    const uint8_t *sig_bytes;
    sig_len = in.take(sig_len, &sig_bytes);
    const uint8_t *nf;
    size_t nf_len = in.take(in.n, &nf);
    uint64_t h = vx_fuzz_hash(data, size);
    vx_fuzz_logging((flags & 0xf0) == 0xf0);
    int outbuflen = vx_fuzz_outbuflen(flags >> 1);
    vx_outbuflen = outbuflen;

    vx_signature_t *sig = NULL;
    vx_job_t *job = vx_loadsig_begin(&sig);
    vx_fuzz_run run = vx_fuzz_drive(job, sig_bytes, sig_len, vx_fuzz_chunks(h, sig_len + 1),
                                    vx_fuzz_chunks(h >> 5, 16), 0);
    vx_job_free(job);
    vx_result r = run.result;
    FUZZ_ASSERT_MSG(r == VX_DONE || r == VX_BAD_MAGIC || r == VX_CORRUPT ||
                        r == VX_INPUT_ENDED || r == VX_MEM_ERROR,
                    "loadsig result outside its set");
    if (r != VX_DONE || vx_build_hash_table(sig) != VX_DONE) {
        vx_free_sumset(sig);
        return 0;
    }

    // Every command covers at least one byte and takes at most 18 bytes.
    size_t limit = 5 + 18 * nf_len;
    std::string first;
    for (int pass = 0; pass < 2; pass++) {
        vx_roll_paranoia = pass == 0 ? (flags & 1) : 0;
        job = vx_delta_begin(sig);
        FUZZ_ASSERT_MSG(job != NULL, "delta job refused a loaded signature");
        // The first pass splits as the input decides, the second takes
        // everything at once.
        vx_fuzz_chunks in_sizes(pass == 0 ? h >> 11 : 0, nf_len + 1);
        vx_fuzz_chunks out_sizes(pass == 0 ? h >> 23 : 0, 4096);
        if (pass == 1)
            in_sizes.mode = out_sizes.mode = 0;
        run = vx_fuzz_drive(job, nf, nf_len, in_sizes, out_sizes, limit);
        FUZZ_ASSERT_MSG(run.result == VX_DONE, "delta job failed");
        if (pass == 0) {
            vx_fuzz_check_delta(run.out, sig, nf, nf_len, outbuflen, vx_job_statistics(job), NULL,
                                0);
            first = run.out;
        } else {
            FUZZ_ASSERT_MSG(run.out == first, "delta depends on buffer sizes or rolling check");
        }
        vx_job_free(job);
    }
    vx_roll_paranoia = 0;
    vx_free_sumset(sig);
    return 0;
}
