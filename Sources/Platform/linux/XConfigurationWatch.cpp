/*
 * Runs a thread that keeps one reconnecting X connection, asks for RandR and root-window structure
 * notices, and rereads the monitor list on a notice, on a new connection, or once a second has
 * passed. The callback fires only when a nonempty list differs from the one kept, or follows a
 * lost server, and never for the first list. The thread sleeps in poll on the connection socket
 * and an eventfd, which the destructor writes to end the loop before joining.
 */
#include "Platform/linux/XConfigurationWatch.hpp"

#include "Platform/linux/XConnection.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto rereadEvery = std::chrono::seconds(1);

// Without RandR only the root window's structure notices are asked for, so resizes still wake the
// loop.
void selectNotices(XConnection& connection) {
    xcb_connection_t* c = connection.xcb();
    if (connection.firstEvent(xcb_randr_id)) {
        // The version handshake first: the server sends a client only the notices of the
        // version it asked for.
        connection.reply<xcb_randr_query_version_reply>(
            xcb_randr_query_version(c, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION));
        xcb_randr_select_input(c, connection.root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, connection.root(), XCB_CW_EVENT_MASK, &mask);
}

} // namespace

XConfigurationWatch::XConfigurationWatch(std::optional<std::string> displayName,
                                         std::function<void()> changed)
    : displayName_(std::move(displayName)), changed_(std::move(changed)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // If eventfd failed no thread starts: the callback never fires, and the destructor neither
    // writes nor joins.
    if (wakeFd_ >= 0) thread_ = std::thread([this] { run(); });
}

XConfigurationWatch::~XConfigurationWatch() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void XConfigurationWatch::run() {
    ReconnectingConnection connection(displayName_, std::chrono::seconds(1));
    std::optional<std::vector<XMonitor>> known;
    bool restarted = false; // the server went away after we knew its monitors
    auto nextRead = Clock::now();
    while (true) {
        auto attempt = connection.connect();
        XConnection* live = attempt.connection;
        bool look = false;
        // A drop counts as a restart only once a list is known; a server lost before any list
        // leaves the next server's first list silent.
        if (attempt.dropped) restarted = known.has_value();
        if (attempt.opened) {
            selectNotices(*live);
            look = true;
        }
        if (live && !live->lost()) {
            // Any notice on the root window is reason enough to read the monitors again.
            while (live->nextEvent())
                look = true;
            if (Clock::now() >= nextRead) look = true;
            if (look && !live->lost()) {
                nextRead = Clock::now() + rereadEvery;
                auto monitors = listMonitors(*live);
                // Discards any protocol error recorded while listing.
                live->takeError();
                // An empty list is never kept, so it neither fires nor replaces the known one.
                if (!live->lost() && !monitors.empty() && (monitors != known || restarted)) {
                    bool first = !known.has_value();
                    known = std::move(monitors);
                    restarted = false;
                    if (!first) changed_();
                }
            }
        }

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (live && !live->lost()) {
            xcb_flush(live->xcb());
            fds[1].fd = live->fd();
        }
        // Example: nextRead 300 ms ahead gives a 300 ms timeout, while an overdue read gives 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextRead - Clock::now()).count();
        int timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
        // With no live socket to watch, it wakes each second so connect() can try again.
        if (!live || live->lost()) timeout = 1000;
        ::poll(fds, 2, timeout);
        // Only the destructor's write makes the eventfd readable, so this is the loop's one exit.
        if (fds[0].revents & POLLIN) return;
    }
}

} // namespace platform::x11
