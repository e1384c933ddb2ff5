#pragma once
// What the owner and the reader of a selection share: atoms, deadlines, a window to hang
// properties on, and a wait for an event that gives up.

#include "Platform/linux/XConnection.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <poll.h>

namespace platform::x11::selection {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a reader waits for each answer of the owner, and for a whole conversion.
inline constexpr auto answerDeadline = 1s;
inline constexpr auto readDeadline = 5s;

inline int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// The event type, whether or not another client sent it.
inline uint8_t typeOf(const xcb_generic_event_t& event) { return event.response_type & ~0x80; }

// Waits for the next event on `connection` that `match` accepts, dropping the others; null
// when the deadline passes or the server goes away first.
template <class Match> XcbEvent waitFor(XConnection& connection, Clock::time_point deadline, Match match) {
    while (!connection.lost()) {
        while (auto event = connection.nextEvent()) {
            if (match(*event)) return event;
        }
        if (connection.lost()) return nullptr;
        int left = remainingMs(deadline);
        if (left == 0) return nullptr;
        xcb_flush(connection.xcb());
        pollfd fd{connection.fd(), POLLIN, 0};
        ::poll(&fd, 1, left);
    }
    return nullptr;
}

// The two selections a desktop uses for text: CLIPBOARD (copy and paste) and PRIMARY (the
// text selected last, pasted with the middle button).
enum class Which { clipboard, primary };

struct Atoms {
    xcb_atom_t clipboard, utf8, targets, text, incr, timestamp, stamp, transfer;

    explicit Atoms(XConnection& connection)
        : clipboard(connection.atom("CLIPBOARD")), utf8(connection.atom("UTF8_STRING")),
          targets(connection.atom("TARGETS")), text(connection.atom("TEXT")), incr(connection.atom("INCR")),
          timestamp(connection.atom("TIMESTAMP")), stamp(connection.atom("VIVODO_TIMESTAMP")),
          transfer(connection.atom("VIVODO_SELECTION")) {}

    xcb_atom_t of(Which which) const {
        return which == Which::primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : clipboard;
    }
};

// An input-only window off screen that hears about changes of its own properties.
inline xcb_window_t invisibleWindow(XConnection& connection) {
    xcb_connection_t* c = connection.xcb();
    xcb_window_t window = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection.root(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    return window;
}

} // namespace platform::x11::selection
