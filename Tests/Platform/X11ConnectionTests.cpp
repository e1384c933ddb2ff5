// A connection of ours against a server that holds its requests back: the wait is cut at
// its limit, and a connection kept ready beforehand carries on through a server grab that a
// new one would wait out.

#include "Support/Eventually.hpp"
#include "Support/XvfbTest.hpp"

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include "Platform/linux/XConnection.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <future>

namespace {

using namespace std::chrono_literals;
using platform::x11::XConnection;
using testsupport::eventually;
using testsupport::Xvfb;

using X11ConnectionTest = testsupport::XvfbTest;

// A stopped server answers nothing, as one that set our requests aside for a grab.
TEST_F(X11ConnectionTest, AWatchedWaitThatOutlastsItsLimitIsCut) {
    auto connection = XConnection::open(server_->display());
    ASSERT_TRUE(connection);
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    {
        XConnection::Watch watch(*connection, 200ms);
        connection->sync();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(server_->pid(), SIGCONT);
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 10s) << "the wait was never cut";
    EXPECT_TRUE(connection->stalled());
    EXPECT_TRUE(connection->lost());

    // The server is fine: a replacement talks to it.
    auto replacement = XConnection::replacement(server_->display());
    ASSERT_TRUE(replacement);
    EXPECT_EQ(replacement->sync(), 0);
    EXPECT_FALSE(replacement->lost());
    // Spares are opened meanwhile on a thread of their own: done before the server goes.
    EXPECT_TRUE(eventually(
        [&] { return XConnection::sparesReady(server_->display()) == XConnection::sparesKept; }, 10s));
}

TEST_F(X11ConnectionTest, AReplacementGetsThroughAServerGrab) {
    auto connection = XConnection::open(server_->display());
    ASSERT_TRUE(connection);
    { XConnection::Watch watch(*connection); } // starts keeping spares
    ASSERT_TRUE(eventually(
        [&] { return XConnection::sparesReady(server_->display()) == XConnection::sparesKept; }, 10s));

    Display* grabber = XOpenDisplay(server_->display().c_str());
    ASSERT_TRUE(grabber);
    XGrabServer(grabber);
    XSync(grabber, False);
    auto answered = std::async(std::launch::async, [&] {
        auto replacement = XConnection::replacement(server_->display());
        return replacement && replacement->sync() == 0 && !replacement->lost();
    });
    const bool inTime = answered.wait_for(10s) == std::future_status::ready;
    XUngrabServer(grabber);
    XCloseDisplay(grabber);
    EXPECT_TRUE(inTime) << "the replacement waited for the grab to end";
    EXPECT_TRUE(answered.get());
    EXPECT_TRUE(eventually(
        [&] { return XConnection::sparesReady(server_->display()) == XConnection::sparesKept; }, 10s));
}

// What XCB gives back goes through the connection: errors of requests nobody waited on are
// recorded at the next sync instead of surfacing as events, and events keep their order.
TEST_F(X11ConnectionTest, ErrorsAreRecordedAndEventsArriveThroughXcb) {
    auto connection = XConnection::open(server_->display());
    ASSERT_TRUE(connection);
    xcb_connection_t* c = connection->xcb();
    const xcb_atom_t atom = connection->atom("VIVODO_TEST_PROPERTY");
    ASSERT_NE(atom, XCB_ATOM_NONE);
    EXPECT_EQ(connection->atom("VIVODO_TEST_PROPERTY"), atom);

    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, connection->root(), XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c, 0x7fffff); // no such window
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, connection->root(), atom, XCB_ATOM_STRING, 8, 2, "hi");
    EXPECT_EQ(connection->sync(), XCB_WINDOW);
    EXPECT_EQ(connection->takeError(), 0);

    auto event = connection->nextEvent();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->response_type & 0x7f, XCB_PROPERTY_NOTIFY);
    EXPECT_EQ(reinterpret_cast<xcb_property_notify_event_t*>(event.get())->atom, atom);
    EXPECT_FALSE(connection->nextEvent());

    EXPECT_FALSE(connection->reply<xcb_get_geometry_reply>(xcb_get_geometry(c, 0x7fffff)));
    EXPECT_EQ(connection->takeError(), XCB_DRAWABLE);
    EXPECT_EQ(connection->check(xcb_map_window_checked(c, 0x7fffff)), XCB_WINDOW);
    EXPECT_FALSE(connection->lost());
}

} // namespace
