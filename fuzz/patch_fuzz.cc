// Any bytes as a delta against a small fixed basis, patched twice: by the
// job that stops at END and by the checking job, which reads on after END
// for a checksum record.  Each, with input and output buffer sizes the
// input decides and a basis callback that may deliver short reads, must end
// with a result of its set and write exactly what an independent
// application of the delta writes (also the output before a failure), within
// a bounded number of calls, and never ask the callback for more bytes than
// the output can take.  The checking job must also say whether it checked a
// record as the reference does.
#include "libvexa.h"

#include <stdint.h>
#include <string.h>

#include "fuzz_helpers.h"

namespace {

// 300 bytes, so that both one- and two-byte offsets address it.
struct fixed_basis {
    uint8_t bytes[300];
    fixed_basis() {
        for (size_t i = 0; i < sizeof bytes; i++)
            bytes[i] = static_cast<uint8_t>('A' + i % 26 + (i / 26) * 7);
    }
};

}  // namespace

// Runs one patch job of `data` and compares it with the reference, the
// checking one for `checking`.  `h` seeds the buffer sizes and the basis
// callback's behaviour.
static void patch_once(const uint8_t *data, size_t size, const uint8_t *basis, size_t basis_len,
                       uint64_t h, bool checking) {
    vx_fuzz_basis src{basis, basis_len, ((h >> 8) & 3) == 0, ((h >> 10) & 1) != 0, h};
    vx_job_t *job = checking ? vx_patch_begin_checked(vx_fuzz_basis_cb, &src)
                             : vx_patch_begin(vx_fuzz_basis_cb, &src);
    FUZZ_ASSERT(job != NULL);
    // Each COPY command (3 bytes at least) yields at most the whole basis.
    size_t limit = (size + 1) * (basis_len + 1);
    vx_fuzz_run run = vx_fuzz_drive(job, data, size, vx_fuzz_chunks(h, size + 1),
                                    vx_fuzz_chunks(h >> 13, 512), limit);
    vx_result r = run.result;
    FUZZ_ASSERT_MSG(r == VX_DONE || r == VX_BAD_MAGIC || r == VX_CORRUPT || r == VX_INPUT_ENDED,
                    "patch result outside its set");

    bool matched = false;
    vx_fuzz_patch_ref ref;
    for (int choice = 0; choice < 4 && !matched; choice++) {
        ref = checking ? vx_fuzz_patch_checked(data, size, basis, basis_len, choice & 1, choice & 2)
                       : vx_fuzz_patch(data, size, basis, basis_len, choice & 1, choice & 2);
        matched = ref.result == r && ref.out == run.out;
    }
    FUZZ_ASSERT_MSG(matched, "patch output or result differs from the reference");
    FUZZ_ASSERT_MSG(vx_patch_was_checked(job) == (r == VX_DONE && ref.checked),
                    "patch checked a record where the reference did not, or the reverse");
    if (r == VX_DONE && !ref.zero_copy && !ref.big_counts) {
        const vx_stats_t *st = vx_job_statistics(job);
        FUZZ_ASSERT_MSG(st->lit_cmds == ref.stats.lit_cmds && st->lit_bytes == ref.stats.lit_bytes &&
                            st->lit_cmdbytes == ref.stats.lit_cmdbytes,
                        "patch literal statistics");
        FUZZ_ASSERT_MSG(st->copy_cmds == ref.stats.copy_cmds &&
                            st->copy_bytes == ref.stats.copy_bytes &&
                            st->copy_cmdbytes == ref.stats.copy_cmdbytes,
                        "patch copy statistics");
    }
    vx_job_free(job);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fixed_basis basis;
    uint64_t h = vx_fuzz_hash(data, size);
    vx_fuzz_logging((h >> 60) == 0);
    patch_once(data, size, basis.bytes, sizeof basis.bytes, h, false);
    // Other splits for the second job: the record is met at other places.
    patch_once(data, size, basis.bytes, sizeof basis.bytes, h * 0x9e3779b97f4a7c15ULL + 1, true);
    return 0;
}
