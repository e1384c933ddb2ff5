// The session's lock state without logind (as in containers and CI): a missing or silent
// system bus must neither hang nor read as locked, and xscreensaver's lock is seen through
// its root window property on a private Xvfb server.

#include "Platform/SessionInfo.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::SessionDictionary;

// The dictionary, or nothing when it took far longer than any deadline of the facility.
std::optional<std::optional<SessionDictionary>> readWithin(platform::SessionInfo& session,
                                                           std::chrono::seconds limit = 10s) {
    auto reading = std::async(std::launch::async, [&] { return session.currentDictionary(); });
    if (reading.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "reading the session dictionary hangs";
        reading.wait();
        return std::nullopt;
    }
    return reading.get();
}

std::optional<bool> lockValue(const SessionDictionary& dictionary) {
    auto found = dictionary.find(platform::sessionScreenIsLockedKey);
    if (found == dictionary.end()) return std::nullopt;
    if (auto value = std::get_if<bool>(&found->second)) return *value;
    return std::nullopt;
}

// A system bus address where nothing listens.
void noSystemBus() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vivodo-test-bus", 1); }

// xscreensaver's status property on the root window: LOCK, BLANK or 0, then a time.
void setScreenSaverStatus(Display* display, const char* state) {
    Atom status = XInternAtom(display, "_SCREENSAVER_STATUS", False);
    long values[3] = {state ? long(XInternAtom(display, state, False)) : 0L, 1700000000L, 0L};
    XChangeProperty(display, DefaultRootWindow(display), status, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values), 3);
    XSync(display, False);
}

TEST(LinuxSessionInfo, WithoutLogindOrDisplayNothingIsLocked) {
    noSystemBus();
    auto session = platform::makeLinuxSessionInfo("no-such-display");
    for (int i = 0; i < 2; ++i) {
        auto dictionary = readWithin(*session);
        ASSERT_TRUE(dictionary && *dictionary) << "a dictionary, without the lock key";
        EXPECT_FALSE(lockValue(**dictionary));
    }
}

TEST(LinuxSessionInfo, ASilentSystemBusDoesNotHoldTheCallerUp) {
    // A socket that takes connections (into its backlog) but never says a word.
    std::string path = "/tmp/vivodo-silent-bus-" + std::to_string(::getpid());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

    auto session = platform::makeLinuxSessionInfo("no-such-display");
    for (int i = 0; i < 2; ++i) {
        auto dictionary = readWithin(*session);
        ASSERT_TRUE(dictionary && *dictionary);
        EXPECT_FALSE(lockValue(**dictionary));
    }
    ::close(listener);
    ::unlink(path.c_str());
}

TEST(LinuxSessionInfo, XScreenSaverLockIsTheLockWithoutLogind) {
    if (!testsupport::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    noSystemBus();
    auto server = testsupport::Xvfb::start();
    ASSERT_TRUE(server) << "Xvfb did not start";
    Display* display = XOpenDisplay(server->display().c_str());
    ASSERT_NE(display, nullptr);
    auto session = platform::makeLinuxSessionInfo(server->display());

    struct Case {
        const char* state; // nullptr: the property is not there
        std::optional<bool> locked;
    };
    // The property's absence means no xscreensaver: no lock key at all. A blanked screen
    // and an idle xscreensaver are unlocked.
    const Case cases[] = {
        {nullptr, std::nullopt}, {"LOCK", true}, {"BLANK", false}, {"LOCK", true}, {"", false}};
    for (const auto& c : cases) {
        if (c.state) setScreenSaverStatus(display, *c.state ? c.state : nullptr);
        auto dictionary = readWithin(*session);
        ASSERT_TRUE(dictionary && *dictionary);
        EXPECT_EQ(lockValue(**dictionary), c.locked) << (c.state ? c.state : "no property");
    }
    XCloseDisplay(display);
}

} // namespace
