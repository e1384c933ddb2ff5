// A connection of ours against a server that holds its requests back: the wait is cut at
// its limit, and a connection kept ready beforehand carries on through a server grab that a
// new one would wait out. A server that goes away while a connection is being opened costs
// that connection only.

#include "Support/Eventually.hpp"
#include "Support/XvfbTest.hpp"

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include "Platform/linux/XConnection.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <future>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Listens as display ":N" (the abstract socket clients try first), accepts one client, answers
// its connection set-up as a server with one screen would, and goes away at the client's
// first request: the moment a connection is still being opened.
class ServerThatDiesAfterTheSetup {
  public:
    ServerThatDiesAfterTheSetup() {
        std::mt19937 random(std::random_device{}());
        for (int tries = 0; tries < 50 && display_.empty(); ++tries) {
            const int number =
                std::uniform_int_distribution<int>(Xvfb::firstNumber, Xvfb::lastNumber)(random);
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, path.data(), path.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                ::listen(fd, 1) == 0) {
                listener_ = fd;
                display_ = ":" + std::to_string(number);
            } else {
                ::close(fd);
            }
        }
        if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~ServerThatDiesAfterTheSetup() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    const std::string& display() const { return display_; }

  private:
    static bool readExactly(int fd, void* into, size_t size) {
        auto* bytes = static_cast<char*>(into);
        for (size_t got = 0; got < size;) {
            const ssize_t n = ::read(fd, bytes + got, size - got);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
    void serve() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        uint8_t request[12];
        if (readExactly(client, request, sizeof request)) {
            // Little-endian client: the lengths of the authorization name and data.
            const size_t nameLength = request[6] | request[7] << 8, dataLength = request[8] | request[9] << 8;
            std::vector<char> authorization(((nameLength + 3) & ~size_t(3)) +
                                            ((dataLength + 3) & ~size_t(3)));
            if (readExactly(client, authorization.data(), authorization.size())) {
                // Accepted, protocol 11.0, 72 bytes more: the fixed part (no vendor, no pixmap
                // formats) and one screen of 40 bytes that lists no depths.
                std::vector<uint8_t> reply(8 + 72, 0);
                reply[0] = 1;
                reply[2] = 11;
                reply[6] = 72 / 4;
                const uint32_t base = 0x00200000, mask = 0x001fffff;
                std::memcpy(&reply[8 + 4], &base, 4);
                std::memcpy(&reply[8 + 8], &mask, 4);
                reply[8 + 18] = 0xff; // the longest request, in words
                reply[8 + 20] = 1;    // screens
                reply[8 + 26] = 8;    // lowest key code
                reply[8 + 27] = 255;
                const uint32_t root = 0x100;
                std::memcpy(&reply[8 + 32], &root, 4);
                if (::write(client, reply.data(), reply.size()) == ssize_t(reply.size())) {
                    char first = 0;
                    (void)::read(client, &first, 1);
                }
            }
        }
        ::close(client);
    }

    int listener_ = -1;
    std::string display_;
    std::thread thread_;
};

TEST_F(X11ConnectionTest, AServerThatGoesAwayWhileAConnectionOpensCostsThatConnectionOnly) {
    ServerThatDiesAfterTheSetup dying;
    ASSERT_FALSE(dying.display().empty());
    EXPECT_FALSE(XConnection::open(dying.display()));
    // Nothing of the process is left broken: the next connection to a live server works.
    auto connection = XConnection::open(server_->display());
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->sync(), 0);
    EXPECT_FALSE(connection->lost());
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
