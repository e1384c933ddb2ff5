#pragma once
// Mirrors the pointer and the cursor image of the streamed display to the parent: a cursor
// position record when the pointer's pixel or its on-display state changes, a cursor shape
// record when the cursor image or its hot spot changes. Polled 30 times a second, so an
// unchanged cursor costs a pointer read and two comparisons. Main queue only.

#include "Output.hpp"

#include "Platform/SystemCursor.hpp"
#include "ScreenKit/MacDisplay.hpp"
#include "ScreenKit/ScreenWire.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace helper {

class CursorWatch {
  public:
    struct Position {
        int32_t x = 0;
        int32_t y = 0;
        bool visible = false;
        bool operator==(const Position&) const = default;
    };

    // Cursor images are sent at most this many pixels wide and high.
    static constexpr int maxSide = 256;

    CursorWatch(std::shared_ptr<Output> output, std::shared_ptr<platform::SystemCursor> cursor);

    // Nothing is polled until a display is set.
    const std::optional<screenkit::MacDisplay>& display() const { return display_; }
    // Reports against `display` from now on, and forgets the position and image sent, so the
    // next poll sends both again even when nothing moved.
    void setDisplay(screenkit::MacDisplay display);

    const std::optional<Position>& lastPosition() const { return lastPosition_; }

    void poll();

    // The payload of a cursor shape record: the image drawn at `scale` pixels per point
    // (each side 1 to 256 pixels), colour no longer premultiplied, and the hot spot in those
    // pixels. Absent when the image cannot be drawn.
    static std::optional<screenkit::ScreenWire::Bytes> shape(const platform::CursorImage& image,
                                                             platform::Point hotSpot, double scale);

  private:
    void pollPosition();
    void pollShape();

    const std::shared_ptr<Output> output_;
    const std::shared_ptr<platform::SystemCursor> cursor_;
    std::optional<Position> lastPosition_;
    // Held, not just compared by address, so a new image can never reuse a freed one's
    // address and pass for it.
    std::shared_ptr<const platform::CursorImage> lastImage_;
    platform::Point lastHotSpot_;
    std::optional<screenkit::MacDisplay> display_;
};

} // namespace helper
