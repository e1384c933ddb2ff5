#include "Platform/linux/XConnection.hpp"
#include "Platform/Thread.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xge.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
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

// Where a thread that is opening a display goes when the server dies under XOpenDisplay:
// Xlib calls the I/O error handler with a display we do not know yet, and would end the
// process once the handler returns.
thread_local std::jmp_buf* openingJump = nullptr;

// Our handlers are installed before any display is opened, so no I/O error of ours ever
// reaches Xlib's default one, which ends the process.
void installHandlers(Registry& r) {
    // Installed every time: someone may have replaced our handlers since the last one.
    XErrorHandler previousError = XSetErrorHandler(XConnection::onErrorHandler());
    if (previousError != XConnection::onErrorHandler()) r.previousError = previousError;
    XIOErrorHandler previousIOError = XSetIOErrorHandler(XConnection::onIOErrorHandler());
    if (previousIOError != XConnection::onIOErrorHandler()) r.previousIOError = previousIOError;
}

// Waits, holding up this thread only, until the server takes new connections: false when
// none answers. The server answers a new connection only once any grab is over, and
// XOpenDisplay waits for that answer holding Xlib's process-wide lock, which every call into
// an extension library takes: opening during a grab would stop every thread of ours that
// talks to the server, the input that would end the grab among them. A connection made with
// XCB alone waits without that lock, so XOpenDisplay, right after, has its answer at once
// (unless another grab begins in that moment).
bool serverTakesConnections(const std::optional<std::string>& name) {
    xcb_connection_t* probe = xcb_connect(name ? name->c_str() : nullptr, nullptr);
    const bool answered = xcb_connection_has_error(probe) == 0;
    xcb_disconnect(probe);
    return answered;
}

// XOpenDisplay, and `then` on the new display, with a server that dies meanwhile giving
// null instead of the end of the process: no exit handler can be set on a display that
// XOpenDisplay has not returned yet. The half-opened display is left as it is: Xlib holds
// its lock for this thread, so closing it could only go wrong. Keep `then` to what must
// run before the display's exit handler is set.
template <class Then> Display* guardedOpen(const std::optional<std::string>& name, Then then) {
    if (!serverTakesConnections(name)) return nullptr;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        installHandlers(r);
    }
    std::jmp_buf jump;
    if (setjmp(jump) != 0) {
        openingJump = nullptr;
        return nullptr;
    }
    openingJump = &jump;
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (display) then(display);
    openingJump = nullptr;
    return display;
}

// Cuts the connections of watches that ran past their limit. One thread for the process,
// started by the first watch and joined at exit; it sleeps while nothing is watched.
struct Watchdog {
    struct Armed {
        const void* watch;
        int socket;
        std::atomic<bool>* stalled;
        std::chrono::steady_clock::time_point deadline;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Armed> armed;
    Thread thread;
    bool ending = false; // at exit: the thread returns, and no other starts
};

Watchdog& watchdog() {
    static auto* shared = new Watchdog; // watches may still be made while the process exits
    return *shared;
}

void watchOver(Watchdog& w) {
    std::unique_lock lock(w.mutex);
    for (;;) {
        if (w.ending) return;
        if (w.armed.empty()) {
            w.changed.wait(lock);
            continue;
        }
        const auto earliest =
            std::min_element(w.armed.begin(), w.armed.end(), [](const auto& a, const auto& b) {
                return a.deadline < b.deadline;
            })->deadline;
        if (std::chrono::steady_clock::now() < earliest) {
            w.changed.wait_until(lock, earliest);
            continue;
        }
        // Under the lock, so the owner cannot have closed the socket meanwhile: its watch
        // is still armed. Shutting the socket down both ways makes the server drop the
        // client at once, with the requests it held back, and whatever our owner waits for
        // ends as when a server goes away.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(w.armed, [now](const Watchdog::Armed& a) {
            if (a.deadline > now) return false;
            a.stalled->store(true, std::memory_order_release);
            ::shutdown(a.socket, SHUT_RDWR);
            std::fprintf(stderr, "%s: X 서버가 요청을 붙잡아 둬서 (서버 그랩) 다른 연결로 이어 가요\n",
                         program_invocation_short_name);
            return true;
        });
    }
}

// Idle connections kept for replacing stalled ones, per display name.
struct Spares {
    static constexpr size_t kept = XConnection::sparesKept;
    std::mutex mutex;
    std::map<std::string, std::vector<std::unique_ptr<XConnection>>> ready;
    std::map<std::string, bool> filling;
    // Set at exit: no more spares are opened, and exit waits (briefly: an open may be held by
    // a grab) for the one under way, since Xlib and libXext free their locks and lists at
    // exit while a filler could still be inside them.
    bool closing = false;
    size_t fillers = 0;
    std::condition_variable filled;
};

Spares& spares() {
    static auto* shared = [] {
        auto* made = new Spares; // never closed: the process ends with them
        std::atexit([] {
            auto& s = spares();
            std::unique_lock lock(s.mutex);
            s.closing = true;
            s.filled.wait_for(lock, std::chrono::seconds(2), [&s] { return s.fillers == 0; });
        });
        return made;
    }();
    return *shared;
}

std::string spareKey(const std::optional<std::string>& name) { return name ? "=" + *name : std::string(); }

// Opens spares on a thread of their own until there are enough: opening waits out any
// server grab, which its caller must not.
void refillSpares(const std::optional<std::string>& name) {
    auto& s = spares();
    const std::string key = spareKey(name);
    {
        std::lock_guard lock(s.mutex);
        auto& ready = s.ready[key];
        // Spares of a server that has gone are of no use to the next one.
        std::erase_if(ready, [](const auto& spare) { return spare->checkServer(); });
        if (s.closing || s.filling[key] || ready.size() >= Spares::kept) return;
        s.filling[key] = true;
        ++s.fillers;
    }
    auto fill = [name, key] {
        // A server that goes away while a spare is being opened must not end a process that
        // has not chosen to ignore SIGPIPE: on this thread a write to it only fails.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        auto& s = spares();
        for (;;) {
            {
                std::lock_guard lock(s.mutex);
                if (s.closing) break;
            }
            auto connection = XConnection::open(name);
            std::lock_guard lock(s.mutex);
            if (!connection) break;
            auto& ready = s.ready[key];
            ready.push_back(std::move(connection));
            if (ready.size() >= Spares::kept) break;
        }
        std::lock_guard lock(s.mutex);
        s.filling[key] = false;
        --s.fillers;
        s.filled.notify_all();
    };
    // Nobody waits for a filler (exit only briefly): the thread yard joins it once it has ended.
    try {
        Thread(fill).release();
    } catch (const std::system_error&) {
        std::lock_guard lock(s.mutex);
        s.filling[key] = false;
        --s.fillers;
    }
}

} // namespace

XConnection::Watch::Watch(XConnection& connection, std::chrono::milliseconds limit)
    : connection_(connection) {
    refillSpares(connection.name_);
    auto& w = watchdog();
    std::lock_guard lock(w.mutex);
    if (w.ending) return;
    if (!w.thread.joinable()) {
        try {
            w.thread = Thread([&w] { watchOver(w); });
        } catch (const std::system_error&) {
            return; // no watching then, as before there was any
        }
        std::atexit([] {
            auto& w = watchdog();
            Thread thread;
            {
                std::lock_guard lock(w.mutex);
                w.ending = true;
                thread = std::move(w.thread);
            }
            w.changed.notify_all();
            thread.join();
        });
    }
    w.armed.push_back({this, ConnectionNumber(connection.display_), &connection.stalled_,
                       std::chrono::steady_clock::now() + limit});
    w.changed.notify_one();
}

XConnection::Watch::~Watch() {
    {
        auto& w = watchdog();
        std::lock_guard lock(w.mutex);
        std::erase_if(w.armed, [this](const Watchdog::Armed& a) { return a.watch == this; });
    }
    // The owner learns of the cut before it sends anything more.
    if (connection_.stalled()) connection_.checkServer();
}

std::unique_ptr<XConnection> XConnection::replacement(const std::optional<std::string>& name) {
    std::unique_ptr<XConnection> spare;
    {
        auto& s = spares();
        std::lock_guard lock(s.mutex);
        auto& ready = s.ready[spareKey(name)];
        while (!ready.empty() && !spare) {
            spare = std::move(ready.back());
            ready.pop_back();
            if (spare->checkServer()) spare.reset();
        }
    }
    refillSpares(name);
    return spare ? std::move(spare) : open(name);
}

size_t XConnection::sparesReady(const std::optional<std::string>& name) {
    auto& s = spares();
    std::lock_guard lock(s.mutex);
    return s.ready[spareKey(name)].size();
}

void XConnection::keepExtensionListAlive(const std::optional<std::string>& name) {
    static std::mutex mutex;
    static Display* keeper = nullptr; // never closed, on purpose
    std::lock_guard lock(mutex);
    if (keeper) return;
    // Joins the list whether or not the server has the extension. The connection is never
    // read again, so a server that goes away later goes unnoticed here.
    keeper = guardedOpen(name, [](Display* display) {
        int event = 0, error = 0;
        XGEQueryExtension(display, &event, &error);
    });
}

std::unique_ptr<XConnection> XConnection::open(const std::optional<std::string>& name) {
    keepExtensionListAlive(name);
    // Only what no exit handler can guard runs under the jump: XOpenDisplay, and the
    // display's first use of an extension, which asks for the Generic Event extension's
    // version. If that reply fails, libXext frees the display's entry in its Generic Event
    // list but leaves it listed, and the next look-up in the list by any thread walks freed
    // memory; the jump goes past that free, and the half-opened display is never closed.
    Display* display = guardedOpen(name, [](Display* opened) {
        int event = 0, error = 0;
        XGEQueryExtension(opened, &event, &error);
    });
    if (!display) return nullptr;
    std::unique_ptr<XConnection> connection(new XConnection(display, name));
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        installHandlers(r);
        XSetIOErrorExitHandler(display, onIOExit, connection.get());
        r.connections.emplace_back(display, connection.get());
    }
    // From here a server that goes away only marks the connection lost.
    int event = 0, error = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display, &event, &error, &major, &minor)) XTestGrabControl(display, True);
    // Seen through now: a connection kept idle that meets a grab with the request still in
    // its buffer would wait for the grab like any other.
    XSync(display, False);
    if (connection->lost()) return nullptr;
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

XConnection::XConnection(Display* display, std::optional<std::string> name)
    : display_(display), xcb_(XGetXCBConnection(display)), name_(std::move(name)) {
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(xcb_));
    for (int n = DefaultScreen(display); n > 0 && roots.rem > 1; --n)
        xcb_screen_next(&roots);
    screen_ = roots.data;
}

int XConnection::sync() {
    if (lost()) return takeError();
    if (!xcbEvents_) {
        XSync(display_, False);
        return takeError();
    }
    // Everything before the round trip has been handled once its reply is here; the
    // errors it caused are among the events read meanwhile.
    reply<xcb_get_input_focus_reply>(xcb_get_input_focus(xcb_));
    while (XcbEvent event{xcb_poll_for_queued_event(xcb_)}) {
        if (event->response_type == 0)
            noteError(reinterpret_cast<xcb_generic_error_t*>(event.release()));
        else
            waiting_.push_back(std::move(event));
    }
    if (xcb_connection_has_error(xcb_)) lost_.store(true, std::memory_order_release);
    return takeError();
}

int XConnection::check(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(xcb_, cookie);
    const int code = error ? error->error_code : 0;
    noteError(error);
    return code;
}

void XConnection::noteError(xcb_generic_error_t* error) {
    if (!error) {
        if (xcb_connection_has_error(xcb_)) lost_.store(true, std::memory_order_release);
        return;
    }
    int none = 0;
    error_.compare_exchange_strong(none, error->error_code, std::memory_order_acq_rel);
    std::free(error);
}

void XConnection::readEventsThroughXcb() {
    if (xcbEvents_) return;
    XSetEventQueueOwner(display_, XCBOwnsEventQueue);
    xcbEvents_ = true;
}

XcbEvent XConnection::nextEvent() {
    readEventsThroughXcb();
    for (;;) {
        XcbEvent event;
        if (!waiting_.empty()) {
            event = std::move(waiting_.front());
            waiting_.pop_front();
        } else {
            event.reset(xcb_poll_for_event(xcb_));
        }
        if (!event) {
            if (xcb_connection_has_error(xcb_)) lost_.store(true, std::memory_order_release);
            return nullptr;
        }
        if (event->response_type != 0) return event;
        noteError(reinterpret_cast<xcb_generic_error_t*>(event.release()));
    }
}

xcb_atom_t XConnection::atom(std::string_view name) {
    if (auto known = atoms_.find(name); known != atoms_.end()) return known->second;
    auto interned = reply<xcb_intern_atom_reply>(
        xcb_intern_atom(xcb_, 0, static_cast<uint16_t>(name.size()), name.data()));
    if (!interned) return XCB_ATOM_NONE;
    atoms_.emplace(name, interned->atom);
    return interned->atom;
}

uint8_t XConnection::firstEvent(xcb_extension_t& extension) {
    const xcb_query_extension_reply_t* present = xcb_get_extension_data(xcb_, &extension);
    return present && present->present ? present->first_event : 0;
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
    // A display this thread is still opening: back out of XOpenDisplay (C frames only, no
    // lock of ours held) rather than return into Xlib's exit.
    if (openingJump) std::longjmp(*openingJump, 1);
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
        attempt.stalled = connection_->stalled();
        connection_.reset();
        attempt.dropped = true;
    }
    if (connection_) {
        attempt.connection = connection_.get();
        return attempt;
    }
    if (attempt.stalled) {
        connection_ = XConnection::replacement(name_);
        attempt.connection = connection_.get();
        attempt.opened = attempt.connection != nullptr;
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
