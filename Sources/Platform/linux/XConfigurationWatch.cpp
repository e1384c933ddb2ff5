#include "Platform/linux/XConfigurationWatch.hpp"

#include "Platform/linux/XConnection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto rereadEvery = std::chrono::seconds(1);

} // namespace

XConfigurationWatch::XConfigurationWatch(std::optional<std::string> displayName,
                                         std::function<void()> changed)
    : displayName_(std::move(displayName)), changed_(std::move(changed)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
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
        if (attempt.dropped) restarted = known.has_value();
        if (attempt.opened) {
            Display* display = live->display();
            Window root = DefaultRootWindow(display);
            int event = 0, error = 0;
            if (XRRQueryExtension(display, &event, &error))
                XRRSelectInput(display, root,
                               RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
            XSelectInput(display, root, StructureNotifyMask);
            look = true;
        }
        if (live && !live->lost()) {
            Display* display = live->display();
            // Any notice on the root window is reason enough to read the monitors again.
            while (!live->lost() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XRRUpdateConfiguration(&event);
                look = true;
            }
            if (Clock::now() >= nextRead) look = true;
            if (look && !live->lost()) {
                nextRead = Clock::now() + rereadEvery;
                auto monitors = listMonitors(display);
                live->takeError();
                if (!live->lost() && !monitors.empty() && (monitors != known || restarted)) {
                    bool first = !known.has_value();
                    known = std::move(monitors);
                    restarted = false;
                    if (!first) changed_();
                }
            }
        }

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (live && !live->lost()) fds[1].fd = ConnectionNumber(live->display());
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextRead - Clock::now()).count();
        int timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
        if (!live || live->lost()) timeout = 1000;
        ::poll(fds, 2, timeout);
        if (fds[0].revents & POLLIN) return;
    }
}

} // namespace platform::x11
