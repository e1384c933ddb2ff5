// The private X servers tests start: side by side they get distinct numbers from the high
// range, and a number a server, a hold or a lock file has is passed over, since a test that
// holds a freed number relies on no other test's server taking it.
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::DisplayNumberHold;
using testsupport::Xvfb;

int number(const Xvfb& server) { return std::stoi(server.display().substr(1)); }

TEST(XvfbFixture, ServersGetDistinctHighNumbersAndPassOverNumbersInUse) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    auto first = Xvfb::start();
    auto second = Xvfb::start();
    ASSERT_TRUE(first && second) << "Xvfb did not start";
    EXPECT_NE(first->display(), second->display());
    for (const Xvfb* server : {&*first, &*second}) {
        EXPECT_GE(number(*server), Xvfb::firstNumber);
        EXPECT_LE(number(*server), Xvfb::lastNumber);
    }

    // Offered first: a live server's number, a held one, one with only a lock file (which a
    // server told -displayfd would take). Each is in use even if someone else had it already.
    std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> range(Xvfb::firstNumber, Xvfb::lastNumber);
    const int held = range(engine);
    DisplayNumberHold hold(":" + std::to_string(held));
    const int locked = range(engine);
    const std::string lockPath = "/tmp/.X" + std::to_string(locked) + "-lock";
    const int lockFd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lockFd >= 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        EXPECT_EQ(::write(lockFd, pid.data(), pid.size()), ssize_t(pid.size()));
        ::close(lockFd);
    }
    const std::vector<int> inUse = {number(*first), held, locked};
    std::size_t offered = 0;
    auto third = Xvfb::start({}, [&] { return offered < inUse.size() ? inUse[offered++] : range(engine); });
    if (lockFd >= 0) std::remove(lockPath.c_str());
    ASSERT_TRUE(third) << "Xvfb did not start";
    EXPECT_EQ(offered, inUse.size());
    EXPECT_THAT(number(*third), testing::Not(testing::AnyOfArray(inUse)));

    // A server asked for a held number does not come up: the cue to try another number.
    EXPECT_FALSE(Xvfb::start({":" + std::to_string(held)}).has_value());
}

// Another user of the machine has no cookie, and without one a test's server lets nobody in:
// neither to type into it nor to read its screen.
TEST(XvfbFixture, OnlyClientsWithTheCookieGetIn) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << "Xvfb did not start";
    struct stat status {};
    ASSERT_EQ(::stat(Xvfb::authority().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600);
    struct Case {
        const char* name;
        std::string authority;
        int status;
    };
    const Case cases[] = {{"the cookie", Xvfb::authority(), 0}, {"no cookie", "/dev/null", 1}};
    for (const auto& c : cases) {
        auto result =
            testsupport::run({"xdpyinfo", "-display", server->display()}, {{"XAUTHORITY", c.authority}});
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    }
}

} // namespace
