#pragma once
// What the owner and the reader of a selection share: atoms, deadlines, a window to hang
// properties on, and a wait for an event that gives up.

#include "Platform/linux/XConnection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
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

// Waits for the next event on `display` that `match` accepts, dropping the others; false
// when the deadline passes or the server goes away first.
template <class Match>
bool waitFor(XConnection& connection, XEvent& event, Clock::time_point deadline, Match match) {
    Display* display = connection.display();
    while (!connection.lost()) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (match(event)) return true;
        }
        if (connection.lost()) return false;
        int left = remainingMs(deadline);
        if (left == 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, left);
    }
    return false;
}

// The two selections a desktop uses for text: CLIPBOARD (copy and paste) and PRIMARY (the
// text selected last, pasted with the middle button).
enum class Which { clipboard, primary };

struct Atoms {
    Atom clipboard, utf8, targets, text, incr, timestamp, stamp, transfer;

    explicit Atoms(Display* display) {
        const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS",          "TEXT",
                               "INCR",      "TIMESTAMP",   "VIVODO_TIMESTAMP", "VIVODO_SELECTION"};
        Atom atoms[std::size(names)] = {};
        XInternAtoms(display, const_cast<char**>(names), int(std::size(names)), False, atoms);
        clipboard = atoms[0];
        utf8 = atoms[1];
        targets = atoms[2];
        text = atoms[3];
        incr = atoms[4];
        timestamp = atoms[5];
        stamp = atoms[6];
        transfer = atoms[7];
    }

    Atom of(Which which) const { return which == Which::primary ? Atom(XA_PRIMARY) : clipboard; }
};

inline Window invisibleWindow(Display* display) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                         CWEventMask, &attributes);
}

} // namespace platform::x11::selection
