#include "CapturedOutput.hpp"
#include "Helper.hpp"

#include "Platform/fake/FakePlatform.hpp"
#include "Support/Eventually.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using helper::Helper;
using testsupport::eventually;

// The parent may keep its end of the input open while the helper's owner lets go of it
// (a test, an embedding program): the reader must stop and be joined, not hold the helper
// until input that never comes, nor read on for nobody.
TEST(HelperReader, AHelperLetGoOfBeforeItsInputEndsStopsItsReader) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::FakePlatform fake;
    helpertest::CapturedOutput captured;
    std::thread mainThread([] { platform::Queue::runMain(); });
    std::atomic<int> exited{-1};
    auto helper = Helper::make(
        Helper::Options{fake.bundle(), captured.output, fds[0], [&exited](int status) { exited = status; }});
    helper->run();

    const std::string ping = R"({"t":"ping","c":1})"
                             "\n";
    ASSERT_EQ(::write(fds[1], ping.data(), ping.size()), ssize_t(ping.size()));
    ASSERT_TRUE(eventually([&] {
        for (const auto& message : captured.messages())
            if (message["t"] == "pong") return true;
        return false;
    }));

    std::weak_ptr<Helper> weak = helper;
    helper.reset();
    // The reader lets go of it once the ping is handed over; a timer's task may hold it last,
    // on another thread. Its parts go once its destructor, which stops the reader, returns.
    ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "the reader still holds the helper";
    ASSERT_TRUE(eventually([&] { return captured.output.use_count() == 1; }));

    // Nobody reads the input any more: a line written now stays in the pipe.
    ASSERT_EQ(::write(fds[1], ping.data(), ping.size()), ssize_t(ping.size()));
    int unread = 0;
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &unread), 0);
    EXPECT_EQ(unread, int(ping.size()));
    EXPECT_EQ(exited.load(), -1) << "letting go of the helper is not the end of its input";

    platform::Queue::stopMain();
    mainThread.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
