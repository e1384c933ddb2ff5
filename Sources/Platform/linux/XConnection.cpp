#include "Platform/linux/XConnection.hpp"
#include "Platform/Thread.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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

namespace platform::x11 {

namespace {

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
    // Set at exit: no more spares are opened, and exit waits briefly (an open may be held by
    // a grab) for the one under way, so no thread is left talking to the server while the
    // process takes itself apart.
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
    w.armed.push_back(
        {this, connection.fd(), &connection.stalled_, std::chrono::steady_clock::now() + limit});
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

std::unique_ptr<XConnection> XConnection::open(const std::optional<std::string>& name) {
    int screenNumber = 0;
    xcb_connection_t* made = xcb_connect(name ? name->c_str() : nullptr, &screenNumber);
    if (xcb_connection_has_error(made)) {
        xcb_disconnect(made);
        return nullptr;
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(made));
    for (; screenNumber > 0 && roots.rem > 0; --screenNumber)
        xcb_screen_next(&roots);
    if (roots.rem == 0) { // a display name asking for a screen the server lacks
        xcb_disconnect(made);
        return nullptr;
    }
    std::unique_ptr<XConnection> connection(new XConnection(made, roots.data, name));
    if (connection->has(xcb_test_id)) xcb_test_grab_control(made, 1);
    // Seen through now: a connection kept idle that meets a grab with the request still in
    // its buffer would wait for the grab like any other.
    connection->sync();
    if (connection->lost()) return nullptr;
    return connection;
}

XConnection::~XConnection() { xcb_disconnect(xcb_); }

bool XConnection::checkServer() {
    if (lost()) return true;
    pollfd socket{fd(), POLLIN, 0};
    if (::poll(&socket, 1, 0) <= 0) return false;
    char next = 0;
    const bool closed =
        (socket.revents & (POLLHUP | POLLERR)) ||
        ((socket.revents & POLLIN) && ::recv(socket.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
    if (!closed) return false;
    // XCB reads up to the end, keeping what came before it, and from then on sends nothing:
    // a write into a cut socket would raise SIGPIPE.
    takeQueued(xcb_poll_for_event);
    lost_.store(true, std::memory_order_release);
    return true;
}

void XConnection::takeQueued(xcb_generic_event_t* (*read)(xcb_connection_t*)) {
    while (XcbEvent event{read(xcb_)}) {
        if (event->response_type == 0)
            noteError(reinterpret_cast<xcb_generic_error_t*>(event.release()));
        else
            waiting_.push_back(std::move(event));
    }
    if (xcb_connection_has_error(xcb_)) lost_.store(true, std::memory_order_release);
}

int XConnection::sync() {
    if (lost()) return takeError();
    // Everything before the round trip has been handled once its reply is here; the
    // errors it caused are among the events read meanwhile.
    reply<xcb_get_input_focus_reply>(xcb_get_input_focus(xcb_));
    takeQueued(xcb_poll_for_queued_event);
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

XcbEvent XConnection::nextEvent() {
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

xcb_atom_t XConnection::existingAtom(std::string_view name) {
    if (auto known = atoms_.find(name); known != atoms_.end()) return known->second;
    auto interned = reply<xcb_intern_atom_reply>(
        xcb_intern_atom(xcb_, 1, static_cast<uint16_t>(name.size()), name.data()));
    return interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool XConnection::has(xcb_extension_t& extension) {
    const xcb_query_extension_reply_t* present = xcb_get_extension_data(xcb_, &extension);
    return present && present->present;
}

uint8_t XConnection::firstEvent(xcb_extension_t& extension) {
    return has(extension) ? xcb_get_extension_data(xcb_, &extension)->first_event : 0;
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
    auto pointer =
        connection.reply<xcb_query_pointer_reply>(xcb_query_pointer(connection.xcb(), connection.root()));
    if (!pointer) return std::nullopt;
    return Point{double(pointer->root_x), double(pointer->root_y)};
}

bool hasXTest(XConnection& connection) {
    return connection.has(xcb_test_id) &&
           connection.reply<xcb_test_get_version_reply>(xcb_test_get_version(
               connection.xcb(), XCB_TEST_MAJOR_VERSION, XCB_TEST_MINOR_VERSION)) != nullptr;
}

} // namespace platform::x11
