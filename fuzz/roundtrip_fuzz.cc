// A basis and an edited copy of it, through signature, loading, indexing,
// delta and patch, each job with buffer sizes the input decides.  The
// signature must equal one computed block by block, the delta must pass the
// delta checks, the patch job must apply it exactly as the reference does,
// and the result must equal the new file unless a copied block matched only
// by a checksum collision (possible with short strong sums; the delta checks
// have then confirmed that the sums really are equal).
//
// Checked runs take the checked delta job and the checking patch job.  The
// delta must then be the plain job's delta followed by the checksum record
// of the new file, and the patch must check that record: it succeeds, having
// checked it, exactly when no collision made the output wrong, and fails
// with VX_CORRUPT (or VX_INPUT_ENDED, a colliding copy running out of basis)
// when one did.
//
// Input layout: two bytes for the block length (top bit set: 1 to 64, else
// 1 to 4096), one for the strong sum length (1 to 16 from the low 4 bits; the
// top bit set for a checked run), one flag byte (bit 0
// rolling check, bits 1-3 literal threshold, bits 4-7 all set for debug
// logging), two bytes for the basis length, the basis, then an edit script
// that builds the new file: a byte below 0x80 inserts the next byte + 1
// bytes of the script, a byte from 0x80 copies a basis range whose offset is
// the next two bytes and whose length is 1 + the low 7 bits and the byte
// after.
#include "libvexa.h"

#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_helpers.h"
#include "sumset.h"

namespace {

std::string expected_signature(const uint8_t *basis, size_t len, int block_len, int strong_len) {
    std::string sig;
    auto put4 = [&sig](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            sig.push_back(static_cast<char>(v >> s));
    };
    put4(vx_fuzz_sig_magic);
    put4(static_cast<uint32_t>(block_len));
    put4(static_cast<uint32_t>(strong_len));
    for (size_t off = 0; off < len; off += block_len) {
        size_t n = len - off < static_cast<size_t>(block_len) ? len - off : block_len;
        put4(vx_calc_weak_sum(basis + off, static_cast<int>(n)));
        vx_strong_sum_t sum;
        vx_calc_strong_sum(basis + off, n, &sum);
        sig.append(reinterpret_cast<const char *>(sum), strong_len);
    }
    return sig;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vx_fuzz_sum_path_from_env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vx_fuzz_reader in{data, size};
    uint32_t b = in.be(2);
    int block_len = (b & 0x8000) ? 1 + (b & 0x3f) : 1 + static_cast<int>(b % 4096);
    uint8_t strong_byte = in.byte();
    int strong_len = 1 + strong_byte % VX_MD4_LENGTH;
    const bool checked = (strong_byte & 0x80) != 0;
    uint8_t flags = in.byte();
    const uint8_t *basis;
    size_t basis_len = in.take(in.be(2), &basis);
    std::string nf;
    while (in.n > 0 && nf.size() < 16384) {
        uint8_t op = in.byte();
        if (op < 0x80) {
            const uint8_t *p;
            size_t k = in.take(static_cast<size_t>(op) + 1, &p);
            nf.append(reinterpret_cast<const char *>(p), k);
        } else {
            size_t off = in.be(2);
            size_t len = 1 + (((op & 0x7fu) << 8) | in.byte());
            if (basis_len == 0)
                continue;
            off %= basis_len;
            if (len > basis_len - off)
                len = basis_len - off;
            nf.append(reinterpret_cast<const char *>(basis + off), len);
        }
    }
    const uint8_t *nfp = reinterpret_cast<const uint8_t *>(nf.data());

    uint64_t h = vx_fuzz_hash(data, size);
    vx_fuzz_logging((flags & 0xf0) == 0xf0);
    int outbuflen = vx_fuzz_outbuflen(flags >> 1);
    vx_outbuflen = outbuflen;
    vx_roll_paranoia = flags & 1;

    // Signature.
    vx_job_t *job = vx_sig_begin(block_len, strong_len);
    FUZZ_ASSERT(job != NULL);
    std::string want_sig = expected_signature(basis, basis_len, block_len, strong_len);
    vx_fuzz_run run = vx_fuzz_drive(job, basis, basis_len, vx_fuzz_chunks(h, basis_len + 1),
                                    vx_fuzz_chunks(h >> 9, 64), want_sig.size());
    FUZZ_ASSERT_MSG(run.result == VX_DONE, "signature job failed");
    FUZZ_ASSERT_MSG(run.out == want_sig, "signature differs from the blocks' sums");
    vx_job_free(job);

    // Loading and indexing.
    vx_signature_t *sig = NULL;
    job = vx_loadsig_begin(&sig);
    const uint8_t *sp = reinterpret_cast<const uint8_t *>(want_sig.data());
    run = vx_fuzz_drive(job, sp, want_sig.size(), vx_fuzz_chunks(h >> 17, want_sig.size() + 1),
                        vx_fuzz_chunks(h >> 19, 8), 0);
    FUZZ_ASSERT_MSG(run.result == VX_DONE, "signature does not load");
    FUZZ_ASSERT_MSG(sig->count == static_cast<int>((basis_len + block_len - 1) / block_len),
                    "loaded block count");
    vx_job_free(job);
    FUZZ_ASSERT_MSG(vx_build_hash_table(sig) == VX_DONE, "index failed");

    // Delta.
    job = checked ? vx_delta_begin_checked(sig) : vx_delta_begin(sig);
    FUZZ_ASSERT(job != NULL);
    const size_t record_len = checked ? vx_fuzz_record_len : 0;
    run = vx_fuzz_drive(job, nfp, nf.size(), vx_fuzz_chunks(h >> 27, nf.size() + 1),
                        vx_fuzz_chunks(h >> 31, 4096), 5 + 18 * nf.size() + record_len);
    FUZZ_ASSERT_MSG(run.result == VX_DONE, "delta job failed");
    std::string delta = run.out;
    FUZZ_ASSERT_MSG(delta.size() >= 5 + record_len, "delta too short for its record");
    std::string commands = delta.substr(0, delta.size() - record_len);
    vx_fuzz_delta_check chk = vx_fuzz_check_delta(commands, sig, nfp, nf.size(), outbuflen,
                                                  vx_job_statistics(job), basis, basis_len);
    vx_job_free(job);
    if (checked) {
        FUZZ_ASSERT_MSG(delta.compare(commands.size(), record_len, vx_fuzz_record_of(nf)) == 0,
                        "checksum record differs from the new file's");
        // Up to END, what the plain job writes, whatever the splits.
        job = vx_delta_begin(sig);
        FUZZ_ASSERT(job != NULL);
        run = vx_fuzz_drive(job, nfp, nf.size(), vx_fuzz_chunks(h >> 23, nf.size() + 1),
                            vx_fuzz_chunks(h >> 29, 4096), 5 + 18 * nf.size());
        FUZZ_ASSERT_MSG(run.result == VX_DONE, "plain delta job failed");
        FUZZ_ASSERT_MSG(run.out == commands,
                        "checked delta's commands differ from the plain delta");
        vx_job_free(job);
    }
    vx_free_sumset(sig);

    // Patch.
    vx_fuzz_basis src{basis, basis_len, ((h >> 37) & 3) == 0, ((h >> 39) & 1) != 0, h};
    job = checked ? vx_patch_begin_checked(vx_fuzz_basis_cb, &src)
                  : vx_patch_begin(vx_fuzz_basis_cb, &src);
    const uint8_t *dp = reinterpret_cast<const uint8_t *>(delta.data());
    run = vx_fuzz_drive(job, dp, delta.size(), vx_fuzz_chunks(h >> 41, delta.size() + 1),
                        vx_fuzz_chunks(h >> 45, 4096), nf.size());
    const int was_checked = vx_patch_was_checked(job);
    vx_job_free(job);
    vx_fuzz_patch_ref ref =
        checked ? vx_fuzz_patch_checked(dp, delta.size(), basis, basis_len, false, false)
                : vx_fuzz_patch(dp, delta.size(), basis, basis_len, false, false);
    FUZZ_ASSERT_MSG(run.result == ref.result && run.out == ref.out,
                    "patch job and reference disagree");
    // A colliding chunk may even name the short last block for a whole
    // block's worth of bytes, and the copy then runs out of basis.
    if (chk.collisions == 0) {
        FUZZ_ASSERT_MSG(run.result == VX_DONE, "patch job failed");
        FUZZ_ASSERT_MSG(run.out == nf, "Corruption!");
        FUZZ_ASSERT_MSG(was_checked == (checked ? 1 : 0), "record checked or not as asked");
    } else if (checked) {
        FUZZ_ASSERT_MSG(run.result == VX_CORRUPT || run.result == VX_INPUT_ENDED,
                        "checking patch passed a wrong file");
    }
    vx_roll_paranoia = 0;
    return 0;
}
