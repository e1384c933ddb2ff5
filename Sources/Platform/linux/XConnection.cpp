#include "Platform/linux/XConnection.hpp"

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xge.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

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

// Set while this thread is inside XOpenDisplay: a display Xlib hands our I/O error handler
// then is one we cannot know yet.
thread_local bool opening = false;

// Our handlers are installed before any display is opened, so no I/O error of ours ever
// reaches Xlib's default one, which ends the process.
void installHandlers(Registry& r) {
    // Installed every time: someone may have replaced our handlers since the last one.
    XErrorHandler previousError = XSetErrorHandler(XConnection::onErrorHandler());
    if (previousError != XConnection::onErrorHandler()) r.previousError = previousError;
    XIOErrorHandler previousIOError = XSetIOErrorHandler(XConnection::onIOErrorHandler());
    if (previousIOError != XConnection::onIOErrorHandler()) r.previousIOError = previousIOError;
}

} // namespace

void XConnection::keepExtensionListAlive(const std::optional<std::string>& name) {
    static std::mutex mutex;
    static XConnection* keeper = nullptr; // never closed, on purpose
    std::lock_guard lock(mutex);
    // Joins the list whether or not the server has the extension. The connection is never
    // read again, so a server that goes away later goes unnoticed here.
    if (!keeper) keeper = openUnshared(name).release();
}

std::unique_ptr<XConnection> XConnection::open(const std::optional<std::string>& name) {
    keepExtensionListAlive(name);
    return openUnshared(name);
}

std::unique_ptr<XConnection> XConnection::openUnshared(const std::optional<std::string>& name) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        installHandlers(r);
    }
    std::unique_ptr<XConnection> connection(new XConnection);
    opening = true;
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    opening = false;
    if (!display) return nullptr;
    XSetIOErrorExitHandler(display, onIOExit, connection.get());
    connection->display_ = display;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.connections.emplace_back(display, connection.get());
    }
    // The display joins the Generic Event list while it is still being opened. The first
    // extension call on a display asks the server for that extension's version, and if the
    // server dies meanwhile libXext frees the display's entry but leaves it listed, which
    // crashes a later XCloseDisplay of any display: such a display is let go unclosed.
    int event = 0, error = 0, major = 0, minor = 0;
    XGEQueryExtension(display, &event, &error);
    if (!connection->lost() && XTestQueryExtension(display, &event, &error, &major, &minor))
        XTestGrabControl(display, True);
    if (connection->lost()) {
        connection->display_ = nullptr;
        return nullptr;
    }
    return connection;
}

XConnection::~XConnection() {
    // Closed while still registered: a server that dies right now must not take the
    // process with it.
    if (display_) XCloseDisplay(display_);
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
        // Lets Xlib meet the end of the stream now, on a read that sends nothing: it marks
        // the display broken itself, so from then on it sends and reads nothing and
        // XCloseDisplay only frees, and our exit handler marks it lost.
        lost_.store(true, std::memory_order_release);
        XEventsQueued(display_, QueuedAfterReading);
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
    // Xlib ends the process once we return, and nothing short of a jump out of its frames
    // prevents that: say why, at least.
    if (opening) std::fputs("The X server went away while a connection to it was opened\n", stderr);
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
    // A server that went away since the last call is noticed before anything is sent into
    // the void: what the caller wants done then goes to the next server instead.
    if (connection_) connection_->checkServer();
    if (connection_ && connection_->lost()) {
        connection_.reset();
        attempt.dropped = true;
    }
    if (connection_) {
        attempt.connection = connection_.get();
        return attempt;
    }
    auto now = std::chrono::steady_clock::now();
    if (lastAttempt_ && now - *lastAttempt_ < retryPause_) return attempt;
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
