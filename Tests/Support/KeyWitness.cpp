/*
 * Records what an ordinary X client would see typed. The constructor opens the display, maps an
 * override-redirect window of the given size, gives it input focus and starts a thread running
 * State::run. That thread drains Xlib events and turns each key press that types a character into
 * one code point. It appends that code point and a timestamp under the mutex that text, lastTyped
 * and clear also take. A self-pipe wakes the thread for shutdown; the destructor writes to it,
 * joins the thread and closes the display unless the server hung up.
 */
#include "Support/KeyWitness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

struct KeyWitness::State {
    void run() {
        while (true) {
            // Xlib may already hold queued events that poll on the socket would not report, so the
            // queue is drained before each blocking poll.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                // Refreshing Xlib's cached keymap here keeps XLookupString from reading keysyms
                // from the old mapping after a test changes it.
                if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
                if (event.type != KeyPress) continue;
                KeySym keysym = NoSymbol;
                char bytes[16];
                // XLookupString applies modifiers such as Shift when it picks the keysym; its byte
                // output is not used.
                XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
                char32_t c = 0;
                if (keysym == XK_Return) c = U'\n';
                // Latin-1 keysyms equal their code points, and Unicode keysyms are 0x01000000 plus
                // the code point, so for example 0x010020AC becomes U+20AC.
                if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
                    c = char32_t(keysym);
                if (keysym >= 0x01000100 && keysym <= 0x0110ffff) c = char32_t(keysym - 0x01000000);
                if (c == 0) continue; // Shift and the like
                std::lock_guard lock(mutex);
                text.push_back(c);
                last = std::chrono::steady_clock::now();
            }
            // Blocks with no timeout on the X socket and the stop pipe.
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            // A byte on the stop pipe ends the thread even if X events are waiting.
            if (fds[1].revents) return;
            // A hang-up or error on the X socket ends the thread; any other wakeup loops back to
            // XPending.
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                gone = true;
                return;
            }
        }
    }

    Display* display = nullptr;
    Window window = 0;
    // Self-pipe: the destructor writes one byte to stop[1] to wake run's poll.
    int stop[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> gone{false}; // the server went away: the display is not closed
    mutable std::mutex mutex;
    std::u32string text;
    // Holds the clock's epoch until a character arrives and again after clear.
    std::chrono::steady_clock::time_point last;
};

KeyWitness::KeyWitness(const std::string& display, int width, int height)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.display = XOpenDisplay(display.c_str());
    if (!s.display) return;
    XSetWindowAttributes attributes{};
    // With override_redirect set, no window manager moves or decorates the window, so it stays at
    // the origin with the requested size.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    s.window = XCreateWindow(s.display, DefaultRootWindow(s.display), 0, 0, unsigned(width), unsigned(height),
                             0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                             &attributes);
    XMapRaised(s.display, s.window);
    // Each XSync waits for the server to act before the next step, so focus is only set once the
    // window has been mapped.
    XSync(s.display, False);
    XSetInputFocus(s.display, s.window, RevertToParent, CurrentTime);
    XSync(s.display, False);
    // If the stop pipe cannot be made, no thread starts and ok() reports false.
    if (::pipe2(s.stop, O_CLOEXEC) != 0) return;
    // The thread holds a reference to State, which the unique_ptr keeps at a fixed address until
    // the destructor has joined the thread.
    s.thread = std::thread([&s] { s.run(); });
}

KeyWitness::~KeyWitness() {
    State& s = *state_;
    if (s.thread.joinable()) {
        // One byte is enough, because run returns as soon as the stop pipe is readable.
        [[maybe_unused]] auto written = ::write(s.stop[1], "x", 1);
        s.thread.join();
    }
    for (int fd : s.stop)
        if (fd >= 0) ::close(fd);
    if (s.display && !s.gone) XCloseDisplay(s.display);
}

// The witness only sees keys when it has both the connection and the reader thread.
bool KeyWitness::ok() const { return state_->display && state_->thread.joinable(); }

void KeyWitness::clear() {
    std::lock_guard lock(state_->mutex);
    state_->text.clear();
    state_->last = {};
}

std::u32string KeyWitness::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}

std::chrono::steady_clock::time_point KeyWitness::lastTyped() const {
    std::lock_guard lock(state_->mutex);
    return state_->last;
}

// The length comes from the lead byte alone: one byte below 0x80, two below 0xe0, three below
// 0xf0, otherwise four. For example, C3 A9 gives (0x03<<6)|0x29, which is U+00E9.
std::u32string utf32(const std::string& utf8) {
    std::u32string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        int length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        char32_t point = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
        for (int k = 1; k < length && i + size_t(k) < utf8.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(utf8[i + size_t(k)]) & 0x3f);
        out.push_back(point);
        i += size_t(length);
    }
    return out;
}

} // namespace testsupport
