// Power assertions against a private Xvfb server: statuses and identifiers, the screen saver
// held off while the display is kept awake, and user activity resetting the idle time.

#include "Platform/PowerAssertions.hpp"
#include "Support/Eventually.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::AssertionType::preventUserIdleDisplaySleep;
using platform::AssertionType::userIsActive;

constexpr std::string_view name = "Vantle Code remote screen";

using testsupport::eventually;
class X11PowerAssertionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = testsupport::Xvfb::start();
        ASSERT_TRUE(server_) << "Xvfb did not start";
        display_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display_, nullptr);
        power_ = platform::makeLinuxPowerAssertions(server_->display());
    }
    void TearDown() override {
        power_.reset();
        if (display_) XCloseDisplay(display_);
    }

    XScreenSaverInfo saver() {
        XScreenSaverInfo info{};
        XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), &info);
        return info;
    }

    std::optional<testsupport::Xvfb> server_;
    Display* display_ = nullptr;
    std::shared_ptr<platform::PowerAssertions> power_;
};

TEST_F(X11PowerAssertionsTest, IdentifiersAndStatuses) {
    auto keep = power_->createWithName(preventUserIdleDisplaySleep, platform::assertionLevelOn, name);
    auto again = power_->createWithName(preventUserIdleDisplaySleep, platform::assertionLevelOn, name);
    auto active = power_->createWithName(userIsActive, platform::assertionLevelOn, name);
    for (const auto& result : {keep, again, active}) {
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.id, 0u);
    }
    EXPECT_NE(keep.id, again.id);
    EXPECT_NE(keep.id, active.id);
    EXPECT_NE(power_->createWithName("NoSuchAssertion", platform::assertionLevelOn, name).status, 0);

    EXPECT_EQ(power_->release(active.id), 0) << "activity is released right after it is declared";
    EXPECT_EQ(power_->release(keep.id), 0);
    EXPECT_EQ(power_->release(again.id), 0);
    for (auto id : {keep.id, active.id, platform::AssertionID(4242), platform::AssertionID(0)})
        EXPECT_NE(power_->release(id), 0) << id;
}

TEST_F(X11PowerAssertionsTest, KeepingTheDisplayAwakeHoldsOffTheScreenSaver) {
    // A one-second screen saver: idle longer than that with the display kept awake, the
    // saver stays off; once released it comes on.
    XSetScreenSaver(display_, 1, 0, DontPreferBlanking, AllowExposures);
    XSync(display_, False);
    auto keep = power_->createWithName(preventUserIdleDisplaySleep, platform::assertionLevelOn, name);
    ASSERT_EQ(keep.status, 0);
    XResetScreenSaver(display_);
    XSync(display_, False);
    ASSERT_TRUE(eventually([&] { return saver().idle >= 2000; }));
    EXPECT_NE(saver().state, ScreenSaverOn);

    EXPECT_EQ(power_->release(keep.id), 0);
    EXPECT_TRUE(eventually([&] { return saver().state == ScreenSaverOn; }));

    // User activity switches it off and starts the idle time again.
    auto active = power_->createWithName(userIsActive, platform::assertionLevelOn, name);
    ASSERT_EQ(active.status, 0);
    EXPECT_EQ(power_->release(active.id), 0);
    auto now = saver();
    EXPECT_NE(now.state, ScreenSaverOn);
    EXPECT_LT(now.idle, 1000u);
}

TEST(X11PowerAssertions, WithoutADisplayNothingIsAsserted) {
    auto power = platform::makeLinuxPowerAssertions("no-such-display");
    auto result = power->createWithName(preventUserIdleDisplaySleep, platform::assertionLevelOn, name);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(power->release(result.id), 0);
}

} // namespace
