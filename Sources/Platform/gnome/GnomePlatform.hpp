#pragma once
// The GNOME-on-Wayland backend: Mutter's screen cast, remote desktop and display
// configuration on the session bus, pictures over PipeWire.

#include "Platform/Platform.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace platform {
class ScreenCapture;
class TextInputSources;
} // namespace platform

namespace platform::gnome {

class Mutter;

// A Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) whose session bus
// has Mutter's screen cast. Waits at most `deadline` for the bus.
bool isGnomeWaylandSession(std::chrono::milliseconds deadline);

// Replaces every desktop facility of `platform` with the GNOME one; the pixel buffers and
// the compression stay.
void install(Platform& platform);

// What the backend can do, for the helper's check: screen capture, input, clipboard.
struct Abilities {
    bool screenCast = false;
    bool remoteDesktop = false;
};
Abilities abilities(std::chrono::milliseconds deadline);

std::shared_ptr<ScreenCapture> makeScreenCapture(std::shared_ptr<Mutter> mutter);
// The input sources of GNOME's settings; selecting is refused (GNOME Shell offers no way).
std::shared_ptr<TextInputSources> makeTextInputSources();

} // namespace platform::gnome
