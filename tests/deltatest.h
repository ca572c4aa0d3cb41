// Helpers for the delta, patch and round-trip tests: signature sets made by
// the signature and loadsig jobs, and a basis held in memory behind a copy
// callback.
#ifndef VX_TESTS_DELTATEST_H
#define VX_TESTS_DELTATEST_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "jobdriver.h"
#include "libvexa.h"
#include "sumset.h"
#include "testbytes.h"

struct vx_sumset_deleter {
    void operator()(vx_signature_t *s) const { vx_free_sumset(s); }
};
typedef std::unique_ptr<vx_signature_t, vx_sumset_deleter> vx_sumset_ptr;

// The signature file of `basis`, made by the signature job.
inline std::string vx_test_signature(const std::string &basis, int block_len, int strong_len) {
    vx_job_t *job = vx_sig_begin(block_len, strong_len);
    vx_run_result r = vx_test_run(job, basis, 1 << 20, 1 << 16);
    vx_job_free(job);
    EXPECT_EQ(r.result, VX_DONE);
    return r.out;
}

// The indexed signature set of a signature file given as bytes: loadsig
// job, index.
inline vx_sumset_ptr vx_test_load_sumset(const std::string &sigfile) {
    vx_signature_t *sig = nullptr;
    vx_job_t *job = vx_loadsig_begin(&sig);
    vx_run_result r = vx_test_run(job, sigfile, 1 << 20, 16);
    vx_job_free(job);
    vx_sumset_ptr set(sig);
    EXPECT_EQ(r.result, VX_DONE);
    EXPECT_EQ(vx_build_hash_table(set.get()), VX_DONE);
    return set;
}

// The indexed signature set of `basis`: signature job, loadsig job, index.
inline vx_sumset_ptr vx_test_sumset(const std::string &basis, int block_len, int strong_len) {
    return vx_test_load_sumset(vx_test_signature(basis, block_len, strong_len));
}

// A set made by hand, unindexed and without blocks, for parameters that the
// loader would refuse.
inline vx_sumset_ptr vx_test_bare_sumset(int block_len, int strong_len) {
    vx_signature_t *sig = static_cast<vx_signature_t *>(calloc(1, sizeof(vx_signature_t)));
    sig->block_len = block_len;
    sig->strong_sum_len = strong_len;
    return vx_sumset_ptr(sig);
}

// Runs a delta job over `newfile`; the statistics go to *stats if given.
inline vx_run_result vx_test_delta(vx_signature_t *sig, const std::string &newfile, size_t in_chunk,
                                   size_t out_chunk, vx_stats_t *stats = nullptr) {
    vx_job_t *job = vx_delta_begin(sig);
    EXPECT_NE(job, nullptr);
    if (job == nullptr)
        return vx_run_result{VX_PARAM_ERROR, std::string()};
    vx_run_result r = vx_test_run(job, newfile, in_chunk, out_chunk);
    if (stats)
        *stats = *vx_job_statistics(job);
    vx_job_free(job);
    return r;
}

// A basis in memory.  Delivers at most `max_chunk` bytes per call (0: no
// limit), into the patcher's buffer or, with `own_memory`, by pointing at its
// own copy; reading at or past the end fails as the file callback does.
// Records the largest request, to check that chunks never exceed the output
// space.
struct vx_mem_basis {
    std::string data;
    size_t max_chunk = 0;
    bool own_memory = false;
    size_t largest_ask = 0;
    int calls = 0;
};

inline vx_result vx_mem_copy_cb(void *arg, vx_long_t pos, size_t *len, void **buf) {
    vx_mem_basis *b = static_cast<vx_mem_basis *>(arg);
    b->calls++;
    EXPECT_GE(pos, 0);
    EXPECT_GE(*len, 1u);
    b->largest_ask = std::max(b->largest_ask, *len);
    if (pos < 0 || static_cast<unsigned long long>(pos) >= b->data.size())
        return VX_INPUT_ENDED;
    size_t n = std::min(*len, b->data.size() - static_cast<size_t>(pos));
    if (b->max_chunk && n > b->max_chunk)
        n = b->max_chunk;
    if (b->own_memory)
        *buf = &b->data[static_cast<size_t>(pos)];
    else
        memcpy(*buf, b->data.data() + pos, n);
    *len = n;
    return VX_DONE;
}

// Runs a patch job over `delta` against `basis`.
inline vx_run_result vx_test_patch(vx_mem_basis *basis, const std::string &delta, size_t in_chunk,
                                   size_t out_chunk, vx_stats_t *stats = nullptr) {
    vx_job_t *job = vx_patch_begin(vx_mem_copy_cb, basis);
    vx_run_result r = vx_test_run(job, delta, in_chunk, out_chunk);
    if (stats)
        *stats = *vx_job_statistics(job);
    vx_job_free(job);
    return r;
}

#endif
