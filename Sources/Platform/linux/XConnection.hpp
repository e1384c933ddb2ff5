#pragma once
// One client connection to the X server, owned by one facility and used by one thread at
// a time. A protocol error on it is recorded for the owner, and a server that goes away
// only marks it lost. It is XCB's: Xlib's way out of a lost server ends the process unless
// its caller jumps out of library frames, even in the middle of opening a display.

#include "Platform/Geometry.hpp"

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::x11 {

// What XCB hands over to be freed with free().
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using XcbPtr = std::unique_ptr<T, XcbFree>;
using XcbEvent = XcbPtr<xcb_generic_event_t>;

class XConnection {
  public:
    // Opens `name` (absent: $DISPLAY); null when no server answers. The connection goes on
    // while another client holds the server grabbed (when the server has XTest): a window
    // manager grabs it while a window is moved or placed and waits for the button to come
    // up, and the button we post, the pictures that show the drag and every question the
    // control queue asks meanwhile must not wait for that. A connection cannot be opened
    // during a grab, though: what is asked often keeps its connection.
    static std::unique_ptr<XConnection> open(const std::optional<std::string>& name);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    // A connection opened earlier and kept idle for the moment one of ours is cut for
    // stalling (see Watch), else a new one. A new connection waits for a server grab to
    // end; one kept idle got through it, since only requests waiting at its start are held.
    static std::unique_ptr<XConnection> replacement(const std::optional<std::string>& name);
    // How many are kept ready per display (the first Watch starts keeping them): input,
    // capture and the cursor may all stall on one grab.
    static constexpr size_t sparesKept = 3;
    // For tests: how many are ready for `name` now.
    static size_t sparesReady(const std::optional<std::string>& name);

    // Marks a stretch of work on the connection that must not wait on the server for more
    // than `limit`. The X server sets aside every client that has requests waiting to be run
    // when a grab begins, those that ignore grabs too, and runs them only once the grab
    // ends: when that grab waits for input we post on the same connection, nothing ever
    // ends it. Past the limit the connection is cut (the server drops what it held back,
    // and whatever waits on it returns as on a lost server): the connection is then lost()
    // and stalled(), and its owner carries on with a replacement(). The server keeps what
    // the cut connection did before (keys and buttons pressed stay pressed).
    class Watch {
      public:
        static constexpr std::chrono::milliseconds defaultLimit{1000};
        explicit Watch(XConnection& connection, std::chrono::milliseconds limit = defaultLimit);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        XConnection& connection_;
    };

    // Used by one thread at a time.
    xcb_connection_t* xcb() const { return xcb_; }
    // The socket, for poll(): readable when events may wait (see nextEvent).
    int fd() const { return xcb_get_file_descriptor(xcb_); }
    // The screen the display name chose (the first when it names none).
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }

    // The reply to a request made with `cookie` (`ReplyFn` is its xcb_..._reply), waiting
    // for it; null when the server answered with an error (recorded, see takeError) or
    // the connection is lost:
    //   auto geometry = connection.reply<xcb_get_geometry_reply>(xcb_get_geometry(c, window));
    template <auto ReplyFn, class Cookie> auto reply(Cookie cookie) {
        xcb_generic_error_t* error = nullptr;
        auto* answer = ReplyFn(xcb_, cookie, &error);
        noteError(error);
        return XcbPtr<std::remove_pointer_t<decltype(answer)>>(answer);
    }
    // Waits for the outcome of a request made with its _checked form: its error code, 0 when
    // it went through (also recorded, see takeError).
    int check(xcb_void_cookie_t cookie);
    // Records the code of `error`, if any, and frees it.
    void noteError(xcb_generic_error_t* error);
    // The next event that has come in, without waiting (it reads what the socket holds);
    // null when none. Errors of requests made without waiting for their outcome come in
    // this way too: they are recorded (see takeError) and skipped.
    XcbEvent nextEvent();
    // The atom named `name`, interned on first use and remembered; XCB_ATOM_NONE when the
    // server does not answer.
    xcb_atom_t atom(std::string_view name);
    // The atom named `name` only if the server knows it already (XCB_ATOM_NONE otherwise):
    // where its absence means something (no screen saver ran, no layout was set), asking
    // must not create it.
    xcb_atom_t existingAtom(std::string_view name);
    // Whether the server has the extension.
    bool has(xcb_extension_t& extension);
    // The first event code of an extension (0 when the server lacks it), as extensions
    // number their events from there.
    uint8_t firstEvent(xcb_extension_t& extension);
    // The server went away; nothing sent on this connection arrives any more.
    bool lost() const { return lost_.load(std::memory_order_acquire); }
    // Cut by a Watch; lost() too, once the owner has looked (checkServer, or any request).
    bool stalled() const { return stalled_.load(std::memory_order_acquire); }
    // Looks at the socket, without waiting, for a server that has gone (or a cut, see
    // Watch), and if so lets XCB see it too, so that nothing more is written to it. Then
    // lost().
    bool checkServer();
    // Waits until the server has handled everything sent so far; the first protocol
    // error code recorded since the last look (0 when none), cleared.
    int sync();
    // The first protocol error code recorded since the last look (0 when none), cleared.
    int takeError() { return error_.exchange(0, std::memory_order_acq_rel); }

  private:
    XConnection(xcb_connection_t* connection, const xcb_screen_t* screen, std::optional<std::string> name)
        : xcb_(connection), screen_(screen), name_(std::move(name)) {}
    // Keeps what was read for nextEvent, and records errors and a lost connection.
    void takeQueued(xcb_generic_event_t* (*read)(xcb_connection_t*));

    xcb_connection_t* xcb_;
    const xcb_screen_t* screen_;
    const std::optional<std::string> name_;
    std::deque<XcbEvent> waiting_; // events read while waiting for a sync
    std::map<std::string, xcb_atom_t, std::less<>> atoms_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<int> error_{0};
};

// A facility's connection, opened on first use and again after the server went away; a
// server that cannot be reached is asked again only after a pause, so a facility polled
// often does not knock on a missing server at every call. Used by one thread at a time.
class ReconnectingConnection {
  public:
    // `retryPause`: how long a server that could not be reached is left alone. Input uses
    // none, so the first event after a server comes back reaches it.
    explicit ReconnectingConnection(std::optional<std::string> name,
                                    std::chrono::milliseconds retryPause = std::chrono::seconds(2))
        : name_(std::move(name)), retryPause_(retryPause) {}

    struct Attempt {
        XConnection* connection = nullptr; // live, or null when there is none for now
        bool dropped = false;              // a lost connection was just let go
        bool stalled = false;              // ... cut for stalling, on a server that keeps its state
        bool opened = false;               // `connection` was just opened
    };
    // Lets go of a lost connection and opens a new one when it is time to ask again (one
    // cut for stalling is replaced at once, by a replacement()). What the owner keeps per
    // connection it resets on `dropped` and sets up on `opened`, in that order.
    Attempt connect();
    // The connection held, lost or not; null when none.
    XConnection* current() const { return connection_.get(); }

  private:
    const std::optional<std::string> name_;
    const std::chrono::milliseconds retryPause_;
    std::unique_ptr<XConnection> connection_;
    std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
};

// Where the pointer is on the root window; absent when the server does not say or the
// connection is lost.
std::optional<Point> queryPointer(XConnection& connection);

// Whether the server has XTest; asking its version is the handshake its use waits for.
bool hasXTest(XConnection& connection);

} // namespace platform::x11
