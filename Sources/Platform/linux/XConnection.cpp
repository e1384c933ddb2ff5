#include "Platform/linux/XConnection.hpp"

#include <X11/extensions/Xge.h>

#include <algorithm>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

// Last, for the display's flags: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform::x11 {

namespace {

// Xlib's error handlers are process-wide. Ours answer for our own connections and pass
// everything else to whatever handler was installed before, so other code that talks
// to the server keeps the behaviour it expects.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<Display*, XConnection*>> connections;
    XErrorHandler previousError = nullptr;
    XIOErrorHandler previousIOError = nullptr;
};

Registry& registry() {
    static Registry* shared = new Registry; // handlers may run while the process exits
    return *shared;
}

// Newest first: a closing connection stays listed until XCloseDisplay has returned, by
// which time Xlib may already have handed the same address to a new one.
XConnection* find(Registry& r, Display* display) {
    auto it = std::find_if(r.connections.rbegin(), r.connections.rend(),
                           [display](const auto& entry) { return entry.first == display; });
    return it == r.connections.rend() ? nullptr : it->second;
}

} // namespace

void XConnection::keepExtensionListAlive(const std::optional<std::string>& name) {
    static std::mutex mutex;
    static Display* keeper = nullptr; // never closed, on purpose
    std::lock_guard lock(mutex);
    if (keeper) return;
    keeper = XOpenDisplay(name ? name->c_str() : nullptr);
    if (!keeper) return;
    // Joins the list whether or not the server has the extension. The connection is never
    // read again, so a server that goes away later goes unnoticed here.
    int event = 0, error = 0;
    XGEQueryExtension(keeper, &event, &error);
}

std::unique_ptr<XConnection> XConnection::open(const std::optional<std::string>& name) {
    keepExtensionListAlive(name);
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (!display) return nullptr;
    std::unique_ptr<XConnection> connection(new XConnection(display));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Installed on every open: someone may have replaced our handlers since the last one.
    XErrorHandler previousError = XSetErrorHandler(onError);
    if (previousError != onError) r.previousError = previousError;
    XIOErrorHandler previousIOError = XSetIOErrorHandler(onIOError);
    if (previousIOError != onIOError) r.previousIOError = previousIOError;
    XSetIOErrorExitHandler(display, onIOExit, connection.get());
    r.connections.emplace_back(display, connection.get());
    return connection;
}

XConnection::~XConnection() {
    // Closed while still registered: a server that dies right now must not take the
    // process with it.
    XCloseDisplay(display_);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.connections, [this](const auto& entry) { return entry.second == this; });
}

bool XConnection::checkServer() {
    if (lost()) return true;
    pollfd socket{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&socket, 1, 0) <= 0) return false;
    char next = 0;
    const bool closed =
        (socket.revents & (POLLHUP | POLLERR)) ||
        ((socket.revents & POLLIN) && ::recv(socket.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
    if (closed) {
        // What Xlib records itself when the connection breaks: from now on it sends and
        // reads nothing, and XCloseDisplay only frees.
        display_->flags = display_->flags | XlibDisplayIOError;
        lost_.store(true, std::memory_order_release);
    }
    return closed;
}

int XConnection::sync() {
    if (!lost()) XSync(display_, False);
    return takeError();
}

int XConnection::onError(Display* display, XErrorEvent* event) {
    XErrorHandler previous;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (XConnection* connection = find(r, display)) {
            int none = 0;
            connection->error_.compare_exchange_strong(none, event->error_code, std::memory_order_acq_rel);
            return 0;
        }
        previous = r.previousError;
    }
    return previous ? previous(display, event) : 0;
}

int XConnection::onIOError(Display* display) {
    XIOErrorHandler previous;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // Ours: returning hands over to the connection's exit handler, which keeps the
        // process alive.
        if (find(r, display)) return 0;
        previous = r.previousIOError;
    }
    return previous ? previous(display) : 0;
}

void XConnection::onIOExit(Display* display, void* connection) {
    static_cast<XConnection*>(connection)->lost_.store(true, std::memory_order_release);
    // Xlib took the display's user lock for this thread before calling us, expecting the
    // process to end. Give it back, or the next thread to touch the display (to close it,
    // say) waits for this one forever.
    XUnlockDisplay(display);
}

ReconnectingConnection::Attempt ReconnectingConnection::connect() {
    Attempt attempt;
    if (connection_ && connection_->lost()) {
        connection_.reset();
        attempt.dropped = true;
    }
    if (connection_) {
        attempt.connection = connection_.get();
        return attempt;
    }
    auto now = std::chrono::steady_clock::now();
    if (lastAttempt_ && now - *lastAttempt_ < std::chrono::seconds(2)) return attempt;
    lastAttempt_ = now;
    connection_ = XConnection::open(name_);
    attempt.connection = connection_.get();
    attempt.opened = attempt.connection != nullptr;
    return attempt;
}

std::optional<Point> queryPointer(XConnection& connection) {
    Display* display = connection.display();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask))
        return std::nullopt;
    if (connection.lost()) return std::nullopt;
    return Point{double(rootX), double(rootY)};
}

} // namespace platform::x11
