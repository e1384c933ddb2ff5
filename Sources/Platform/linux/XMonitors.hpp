#pragma once
// The monitors of an X screen as RandR describes them: the rectangles of the root window
// that the user sees as separate displays.

#include "Platform/Geometry.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

class XConnection;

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
std::vector<XMonitor> listMonitors(XConnection& connection);

// Global points have their origin at the main monitor's top-left corner, while XTest and
// the pointer query speak root window pixels. The corner is read again when the last
// reading is older than `refresh`, so a stream of pointer events costs no round trip each.
class GlobalOrigin {
  public:
    static constexpr std::chrono::milliseconds refresh{250};
    // Root pixels of the global point (0, 0); (0, 0) when the monitors cannot be read.
    Point onRoot(XConnection& connection);
    Point toRoot(XConnection& connection, Point global) {
        auto origin = onRoot(connection);
        return {global.x + origin.x, global.y + origin.y};
    }
    Point fromRoot(XConnection& connection, Point root) {
        auto origin = onRoot(connection);
        return {root.x - origin.x, root.y - origin.y};
    }
    // For a new connection, which may be to another server.
    void forget() { read_.reset(); }

  private:
    Point origin_;
    std::optional<std::chrono::steady_clock::time_point> read_;
};

} // namespace platform::x11
