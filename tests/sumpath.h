// A test fixture that runs each of its tests once per checksum code path it
// is instantiated for, with the path forced; a path this CPU lacks is
// reported as skipped, not failed, so the same suite runs every path the
// machine has and shows which it could not.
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

// Instantiates FIXTURE (a VxSumPathTest) for the paths listed after it,
// each instance named after its path.
#define VX_FOR_SUM_PATHS(FIXTURE, ...)                                                       \
    INSTANTIATE_TEST_SUITE_P(Paths, FIXTURE, ::testing::Values(__VA_ARGS__),                 \
                             [](const ::testing::TestParamInfo<vx_sum_path> &info) {         \
                                 return std::string(vx_sum_path_name(info.param));           \
                             })

// Instantiates FIXTURE for every path.
#define VX_FOR_EVERY_SUM_PATH(FIXTURE)                                                       \
    VX_FOR_SUM_PATHS(FIXTURE, VX_SUM_SCALAR, VX_SUM_SSE2, VX_SUM_AVX2, VX_SUM_AVX512)

#endif
