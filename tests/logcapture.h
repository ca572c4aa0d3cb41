// A log sink for tests: collects every line the library hands to the sink,
// with its severity.  The level and the sink are process-wide, so the
// fixture puts both back after each test.
#ifndef VX_TESTS_LOGCAPTURE_H
#define VX_TESTS_LOGCAPTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libvexa.h"

struct vx_logged_line {
    int level;
    std::string text;
};

inline std::vector<vx_logged_line> &vx_captured_lines() {
    static std::vector<vx_logged_line> lines;
    return lines;
}

inline void vx_capture_sink(int level, const char *msg) {
    vx_captured_lines().push_back({level, msg});
}

class LogCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_level_ = vx_trace_level;
        saved_impl_ = vx_trace_impl;
        vx_captured_lines().clear();
        vx_trace_to(vx_capture_sink);
    }
    void TearDown() override {
        vx_trace_level = saved_level_;
        vx_trace_impl = saved_impl_;
        vx_captured_lines().clear();
    }

    // Just the texts, in order.
    static std::vector<std::string> Texts() {
        std::vector<std::string> t;
        for (const auto &l : vx_captured_lines())
            t.push_back(l.text);
        return t;
    }
    static void Clear() { vx_captured_lines().clear(); }

  private:
    int saved_level_ = VX_LOG_INFO;
    vx_trace_fn_t saved_impl_ = nullptr;
};

#endif
