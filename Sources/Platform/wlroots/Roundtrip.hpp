#pragma once
// Waiting for the compositor with a deadline: a hung compositor must not hang the helper.

#include <chrono>

struct wl_display;

namespace platform::wlroots {

// Dispatches events until the compositor has answered everything sent so far. False when
// the deadline passed or the connection failed.
bool roundtrip(wl_display* display, std::chrono::milliseconds deadline);

} // namespace platform::wlroots
