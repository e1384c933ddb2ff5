// Screen-recording access and trust on X11: allowed exactly when a server answers, can be
// read, and offers XTest.

#include "Platform/Access.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LinuxAccess, AnswersFromTheServer) {
    auto server = testsupport::Xvfb::start();
    if (!server) GTEST_SKIP() << "Xvfb is not installed";
    auto access = platform::makeLinuxAccess(server->display());
    EXPECT_TRUE(access->preflightScreenCapture());
    EXPECT_TRUE(access->isProcessTrusted());

    // Without XTest nothing may be posted, though the screen can still be read.
    auto noXTest = testsupport::Xvfb::start({"-extension", "XTEST"});
    ASSERT_TRUE(noXTest);
    auto limited = platform::makeLinuxAccess(noXTest->display());
    EXPECT_TRUE(limited->preflightScreenCapture());
    EXPECT_FALSE(limited->isProcessTrusted());
}

TEST(LinuxAccess, NoServerAllowsNothing) {
    auto access = platform::makeLinuxAccess(std::string(":65000"));
    EXPECT_FALSE(access->preflightScreenCapture());
    EXPECT_FALSE(access->isProcessTrusted());
    access->requestScreenCapture(); // nothing to prompt for, and no harm
    access->promptForTrust();
}

} // namespace
