/*
 * Tests the Linux display services against private Xvfb servers. A plain server is one main
 * display of its screen size. Monitors defined through XvfbScreen become displays whose bounds are
 * shifted so that the main monitor's top-left corner is the origin. A name with no server, or a
 * server that has gone away, yields no displays. activeDisplayList is used count-then-fill: with
 * no buffer it reports how many displays there are, and with a buffer it fills up to the given
 * capacity and reports how many it wrote. Tests skip when Xvfb is not installed.
 */
#include "Platform/DisplayServices.hpp"
#include "Support/Xvfb.hpp"
#include "XvfbScreen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

using platform::DisplayID;
using platform::DisplayRect;
using platform::DisplayServices;
using testsupport::Xvfb;
using testsupport::XvfbScreen;

// Empty when Xvfb is missing; otherwise whatever start returns, which may also be empty if the
// server failed to start.
std::optional<Xvfb> startServer(std::vector<std::string> arguments = {}) {
    if (!Xvfb::available()) return std::nullopt;
    return Xvfb::start(std::move(arguments));
}

// The first call, with no buffer, gets the count and the second fills the vector. resize trims it
// if the second call wrote fewer ids than the first counted.
std::vector<DisplayID> activeDisplays(DisplayServices& displays) {
    uint32_t count = 0;
    EXPECT_EQ(displays.activeDisplayList(0, nullptr, &count), 0);
    std::vector<DisplayID> ids(count);
    EXPECT_EQ(displays.activeDisplayList(count, ids.data(), &count), 0);
    ids.resize(count);
    return ids;
}

DisplayRect rect(double x, double y, double width, double height) { return {{x, y}, {width, height}}; }

// Xvfb arguments and the pixel size they should produce; the empty arguments of the first case are
// expected to give 1280×720.
struct ScreenSize {
    std::vector<std::string> arguments;
    int width, height;
};

class OneScreen : public ::testing::TestWithParam<ScreenSize> {};

TEST_P(OneScreen, IsOneMainDisplayWithItsPixelSize) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    const auto& size = GetParam();
    auto server = startServer(size.arguments);
    ASSERT_TRUE(server) << "Xvfb did not start";
    auto displays = platform::makeLinuxDisplayServices(server->display());

    auto ids = activeDisplays(*displays);
    ASSERT_EQ(ids.size(), 1u);
    const DisplayID id = ids[0];
    EXPECT_NE(id, 0u);
    EXPECT_EQ(displays->mainDisplayID(), id);
    // On a single screen, the bounds start at 0,0 and have the same size as the mode's pixels.
    EXPECT_EQ(displays->displayBounds(id), rect(0, 0, size.width, size.height));
    auto mode = displays->copyDisplayMode(id);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth, size.width);
    EXPECT_EQ(mode->pixelHeight, size.height);
    EXPECT_EQ(displays->displayRotation(id), 0);
    auto screens = displays->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].screenNumber, id);
    EXPECT_EQ(screens[0].localizedName, "screen"); // Xvfb's one output

    // The same display keeps its identifier from one question to the next.
    EXPECT_EQ(activeDisplays(*platform::makeLinuxDisplayServices(server->display())), ids);
}

INSTANTIATE_TEST_SUITE_P(X11DisplayServices, OneScreen,
                         ::testing::Values(ScreenSize{{}, 1280, 720},
                                           ScreenSize{{"-screen", "0", "1920x1080x24"}, 1920, 1080},
                                           ScreenSize{{"-screen", "0", "1366x768x24"}, 1366, 768}),
                         [](const auto& info) {
                             // Test names take the form 1920x1080 from the expected size.
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(X11DisplayServices, MonitorsAreDisplaysPlacedAroundTheMainOne) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    auto server = startServer({"-screen", "0", "2560x1080x24"});
    ASSERT_TRUE(server) << "Xvfb did not start";
    XvfbScreen screen(server->display());
    ASSERT_TRUE(screen.connected());
    // The main monitor sits right of a smaller one and above a third: global points put
    // its top-left corner at the origin.
    screen.setMonitor("MAIN", 640, 0, 1920, 1080, true, true);
    // LEFT and LOW pass false for both flags, unlike MAIN, which starts at X coordinate 640.
    screen.setMonitor("LEFT", 0, 100, 640, 480, false, false);
    screen.setMonitor("LOW", 0, 700, 320, 240, false, false);
    auto displays = platform::makeLinuxDisplayServices(server->display());

    auto ids = activeDisplays(*displays);
    ASSERT_EQ(ids.size(), 3u);
    // Display ids are the atoms of the monitor names, interned on the same server.
    const DisplayID main = screen.atom("MAIN"), left = screen.atom("LEFT"), low = screen.atom("LOW");
    EXPECT_EQ(std::set<DisplayID>(ids.begin(), ids.end()), (std::set<DisplayID>{main, left, low}));
    EXPECT_EQ(displays->mainDisplayID(), main);

    struct Expected {
        DisplayID id;
        std::string name;
        DisplayRect bounds;
    };
    // Every monitor is shifted by MAIN's X origin of 640,0, so LEFT at X 0,100 becomes -640,100
    // and LOW at 0,700 becomes -640,700.
    const std::vector<Expected> expected = {
        {main, "MAIN", rect(0, 0, 1920, 1080)},
        {left, "LEFT", rect(-640, 100, 640, 480)},
        {low, "LOW", rect(-640, 700, 320, 240)},
    };
    auto screens = displays->screens();
    ASSERT_EQ(screens.size(), 3u);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(displays->displayBounds(e.id), e.bounds);
        auto mode = displays->copyDisplayMode(e.id);
        ASSERT_TRUE(mode);
        // Each monitor's mode is its own size in pixels, not the whole 2560×1080 screen.
        EXPECT_EQ(mode->pixelWidth, e.bounds.size.width);
        EXPECT_EQ(mode->pixelHeight, e.bounds.size.height);
        auto named = std::find_if(screens.begin(), screens.end(),
                                  [&](const platform::Screen& s) { return s.screenNumber == e.id; });
        ASSERT_NE(named, screens.end());
        EXPECT_EQ(named->localizedName, e.name);
    }

    // A short buffer gets the first displays and says how many it got.
    DisplayID first = 0;
    uint32_t count = 0;
    // With capacity 1 and three displays, the status is still 0, and the one id written is the
    // first of the full list.
    EXPECT_EQ(displays->activeDisplayList(1, &first, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(first, ids[0]);

    // A display that is not there has no rectangle and no mode.
    const DisplayID gone = screen.atom("NOT-A-MONITOR");
    EXPECT_EQ(displays->displayBounds(gone), DisplayRect{});
    EXPECT_FALSE(displays->copyDisplayMode(gone));
    EXPECT_EQ(displays->displayRotation(gone), 0);
}

// What the facility answers, asked everything once.
struct Answers {
    int32_t status = 0;
    uint32_t count = 0;
    DisplayID main = 0;
    DisplayRect bounds;
    bool mode = false;
    size_t screens = 0;
};

Answers ask(DisplayServices& displays, DisplayID id) {
    Answers a;
    // count starts at 7 so that expectNoDisplays can see the call overwrote it with 0.
    a.count = 7;
    a.status = displays.activeDisplayList(0, nullptr, &a.count);
    a.main = displays.mainDisplayID();
    a.bounds = displays.displayBounds(id);
    a.mode = displays.copyDisplayMode(id).has_value();
    a.screens = displays.screens().size();
    return a;
}

// Every question must come back empty: a nonzero status, zero count and main id, an empty
// rectangle, no mode and no screens.
void expectNoDisplays(const Answers& a) {
    EXPECT_NE(a.status, 0);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.main, 0u);
    EXPECT_EQ(a.bounds, DisplayRect{});
    EXPECT_FALSE(a.mode);
    EXPECT_EQ(a.screens, 0u);
}

TEST(X11DisplayServices, WithoutAServerThereAreNoDisplays) {
    {
        SCOPED_TRACE("no server at that name");
        // No server answers to this name, so the services object never gets a connection.
        expectNoDisplays(ask(*platform::makeLinuxDisplayServices("/nonexistent/x11:0"), 1));
    }
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    SCOPED_TRACE("the server went away after the first question");
    // Reached over TCP: the facility reconnects by name, and another test's server may get
    // the same display number once ours is gone, but none of those listen on TCP.
    auto server = startServer({"-listen", "tcp"});
    ASSERT_TRUE(server) << "Xvfb did not start";
    // The first question is asked while the server runs; after server.reset() stops it, every
    // question on the same object must come back empty.
    auto displays = platform::makeLinuxDisplayServices("localhost" + server->display());
    auto ids = activeDisplays(*displays);
    ASSERT_EQ(ids.size(), 1u);
    server.reset();
    expectNoDisplays(ask(*displays, ids[0]));
}

} // namespace
