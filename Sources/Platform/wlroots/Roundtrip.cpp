/*
 * Sends a wl_display sync request, then reads and dispatches events until its done callback sets a
 * local flag, or until the deadline or an error ends the wait. It uses libwayland's prepare_read,
 * read_events and cancel_read calls so the socket can be polled with a timeout instead of blocking
 * in a dispatch. Each prepared read is either read or cancelled before the loop goes on.
 */
#include "Platform/wlroots/Roundtrip.hpp"

#include <wayland-client.h>

#include <cerrno>
#include <poll.h>

namespace platform::wlroots {

namespace {
void onDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener doneListener = {&onDone};
} // namespace

bool roundtrip(wl_display* display, std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + deadline;
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    if (!callback) return false;
    wl_callback_add_listener(callback, &doneListener, &done);
    bool ok = true;
    while (!done) {
        // prepare_read fails while events are already queued; those are dispatched first, and that
        // may set done.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) {
                ok = false;
                break;
            }
        // When dispatch failed, prepare_read never succeeded, so there is no read to cancel.
        if (!ok || done) {
            if (ok) wl_display_cancel_read(display);
            break;
        }
        // EAGAIN only means the socket buffer is full; the poll below still waits for replies.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(left));
        if (ready > 0) {
            if (wl_display_read_events(display) < 0) {
                ok = false;
                break;
            }
        } else {
            // On a timeout or EINTR the read is cancelled and the loop goes round; after a timeout
            // the next deadline check ends it.
            wl_display_cancel_read(display);
            if (ready < 0 && errno != EINTR) {
                ok = false;
                break;
            }
        }
        if (wl_display_dispatch_pending(display) < 0) {
            ok = false;
            break;
        }
    }
    wl_callback_destroy(callback);
    return ok && done;
}

} // namespace platform::wlroots
