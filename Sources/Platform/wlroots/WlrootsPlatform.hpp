#pragma once
// The wlroots backend (sway and its kin): the compositor's own protocols on $WAYLAND_DISPLAY:
// screen copy into shared memory, outputs with their layout, a virtual pointer and keyboard,
// and the clipboard through data control.

#include "Platform/Platform.hpp"

#include <chrono>
#include <memory>

namespace platform {
class ScreenCapture;
} // namespace platform

namespace platform::wlroots {

class Compositor;

// The Wayland compositor of this session offers screen copy and the virtual pointer and
// keyboard. Waits at most `deadline` for it.
bool wlrootsOffered(std::chrono::milliseconds deadline);

// Replaces every desktop facility of `platform` with the wlroots one; the pixel buffers and
// the compression stay.
void install(Platform& platform);

std::shared_ptr<ScreenCapture> makeScreenCapture(std::shared_ptr<Compositor> compositor);

} // namespace platform::wlroots
