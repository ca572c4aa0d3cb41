// A test fixture that runs each of its tests once per checksum code path,
// with the path forced; a path this CPU lacks is skipped, not failed, so the
// same suite runs every path the machine has.
#ifndef VX_TESTS_SUMPATH_H
#define VX_TESTS_SUMPATH_H

#include <gtest/gtest.h>

#include <string>

#include "mdfour.h"

class VxSumPathTest : public ::testing::TestWithParam<vx_sum_path> {
  protected:
    void SetUp() override {
        if (!vx_sum_path_force(GetParam()))
            GTEST_SKIP() << "this CPU does not run " << vx_sum_path_name(GetParam());
    }
    void TearDown() override { vx_sum_path_force(VX_SUM_AUTO); }
};

// Instantiates FIXTURE (a VxSumPathTest) for every path, named after it.
#define VX_FOR_EVERY_SUM_PATH(FIXTURE)                                                       \
    INSTANTIATE_TEST_SUITE_P(Paths, FIXTURE,                                                 \
                             ::testing::Values(VX_SUM_SCALAR, VX_SUM_SSE2, VX_SUM_AVX2,     \
                                               VX_SUM_AVX512),                               \
                             [](const ::testing::TestParamInfo<vx_sum_path> &info) {         \
                                 return std::string(vx_sum_path_name(info.param));           \
                             })

#endif
