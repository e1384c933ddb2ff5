#pragma once
// A scriptable system cursor: the test sets the cursor shown and the pointer location.

#include "Platform/SystemCursor.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

namespace platform {

// An image of a given point size that draws as one premultiplied RGBA colour, or as a
// pattern of the test's choosing, or refuses to draw. Counts its drawings so a test can see
// that an unchanged cursor is not redrawn.
class FakeCursorImage : public CursorImage {
  public:
    using Pixel = std::array<uint8_t, 4>;
    // The pixel at column x, row y of a width x height drawing.
    using Pattern = std::function<Pixel(int x, int y, int width, int height)>;
    FakeCursorImage(Size size, Pixel pixel, bool drawable = true);
    FakeCursorImage(Size size, Pattern pattern);

    Size size() const override;
    std::optional<std::vector<uint8_t>> draw(int width, int height) const override;
    int drawings() const;

  private:
    Size size_;
    Pattern pattern_;
    bool drawable_;
    mutable std::atomic<int> drawings_{0};
};

class FakeSystemCursor : public SystemCursor {
  public:
    std::optional<Cursor> current() override;
    std::optional<Point> pointerLocation() override;

    void setCursor(std::optional<Cursor> cursor);
    void setPointer(std::optional<Point> location);

  private:
    std::mutex lock_;
    std::optional<Cursor> cursor_;
    std::optional<Point> pointer_;
};

} // namespace platform
