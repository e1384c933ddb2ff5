#pragma once
// A GoogleTest fixture over a private Xvfb: apart from Xvfb.hpp, which benchmarks include
// after Xlib (whose macros GoogleTest's headers do not survive).

#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace testsupport {

// A test with a private Xvfb of its own for its whole length, in `server_`.
class XvfbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = Xvfb::start();
        ASSERT_TRUE(server_) << "Xvfb did not start";
    }
    std::optional<Xvfb> server_;
};

} // namespace testsupport
