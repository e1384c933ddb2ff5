#pragma once
// The monitors of an X screen as RandR describes them: the rectangles of the root window
// that the user sees as separate displays.

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::x11 {

struct XMonitor {
    // The atom of the monitor's name ("DP-1", or what `xrandr --setmonitor` named it). The
    // server keeps an atom for its whole life, so the identifier stays the same across
    // listings and reconfigurations as long as the name does.
    uint32_t id = 0;
    std::string name;
    // Pixels of the root window.
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    // Degrees clockwise, from the CRTC of the monitor's first output.
    int rotation = 0;

    bool operator==(const XMonitor&) const = default;
};

// The active monitors of the display's default screen in the server's order, with exactly
// one marked primary (the server's primary monitor, or else the first). Without RandR 1.5,
// or when RandR lists no monitor, one monitor covering the whole root window, identified
// by the root window. Empty only when the connection has failed.
std::vector<XMonitor> listMonitors(Display* display);

} // namespace platform::x11
