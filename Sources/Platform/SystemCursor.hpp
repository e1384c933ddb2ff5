#pragma once
// The system cursor as the user sees it: its image, its hot spot, and where the pointer is.

#include "Platform/Geometry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One cursor image. Its identity is the object itself: a backend hands out the same object
// for as long as the cursor's picture stays the same, and a new one when it changes, so a
// watcher can tell "unchanged" by comparing pointers without looking at pixels.
class CursorImage {
  public:
    virtual ~CursorImage() = default;
    // The image's size in points.
    virtual Size size() const = 0;
    // The image stretched to exactly width x height pixels: RGBA, 8 bits per channel,
    // premultiplied by alpha, rows top to bottom with no padding (width * 4 bytes each).
    // Absent when it cannot be drawn at that size.
    virtual std::optional<std::vector<uint8_t>> draw(int width, int height) const = 0;
};

struct Cursor {
    std::shared_ptr<const CursorImage> image;
    Point hotSpot; // in the image's points, from its top-left corner
};

class SystemCursor {
  public:
    virtual ~SystemCursor() = default;
    // The cursor shown now; absent when there is none to read.
    virtual std::optional<Cursor> current() = 0;
    // Where the pointer is now, in global points; absent when it cannot be read.
    virtual std::optional<Point> pointerLocation() = 0;
};

// XFixes cursor images and the pointer of the X display `displayName` (absent: $DISPLAY).
std::shared_ptr<SystemCursor> makeLinuxSystemCursor(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
