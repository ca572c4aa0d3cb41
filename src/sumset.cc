// Lifetime and diagnostic dump of the signature set.
#include "libvexa.h"

#include <stdlib.h>

#include "sumset.h"
#include "trace.h"

void vx_free_sumset(vx_signature_t *psums) {
    if (psums == nullptr)
        return;
    free(psums->block_sigs);
    free(psums->tag_table);
    free(psums->targets);
    free(psums->target_weak);
    free(psums->filter);
    vx_bzero(psums, sizeof *psums);
    free(psums);
}

void vx_sumset_dump(const vx_signature_t *sums) {
    vx_log0(VX_LOG_INFO, __func__,
            "sumset info: block_len=%d, file length=%lu, number of chunks=%d, remainder=%d",
            sums->block_len, static_cast<unsigned long>(sums->flength), sums->count,
            sums->remainder);
    for (int k = 0; k < sums->count; k++) {
        char strong_hex[2 * VX_MD4_LENGTH + 1];
        vx_hexify(strong_hex, sums->block_sigs[k].strong_sum, sums->strong_sum_len);
        vx_log0(VX_LOG_INFO, __func__, "sum %6d: weak=%08x, strong=%s", k,
                sums->block_sigs[k].weak_sum, strong_hex);
    }
}
