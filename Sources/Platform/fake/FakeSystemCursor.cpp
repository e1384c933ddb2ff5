/*
 * FakeCursorImage renders its pattern into a tightly packed buffer of four bytes per pixel, row by
 * row, and counts every draw call. FakeSystemCursor returns whatever cursor and pointer location
 * the test last set, guarded by a mutex.
 */
#include "Platform/fake/FakeSystemCursor.hpp"

namespace platform {

FakeCursorImage::FakeCursorImage(Size size, Pixel pixel, bool drawable)
    : size_(size), pattern_([pixel](int, int, int, int) { return pixel; }), drawable_(drawable) {}

FakeCursorImage::FakeCursorImage(Size size, Pattern pattern)
    : size_(size), pattern_(std::move(pattern)), drawable_(true) {}

Size FakeCursorImage::size() const { return size_; }

std::optional<std::vector<uint8_t>> FakeCursorImage::draw(int width, int height) const {
    // The count rises before the checks, so refused draws and draws of empty size are counted too.
    ++drawings_;
    if (!drawable_ || width <= 0 || height <= 0) return std::nullopt;
    // For example, 2 by 3 gives 24 bytes, filled row after row: pixel (x, y) starts at byte 4 * (y
    // * 2 + x).
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    size_t i = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (uint8_t byte : pattern_(x, y, width, height))
                pixels[i++] = byte;
    return pixels;
}

int FakeCursorImage::drawings() const { return drawings_; }

std::optional<Cursor> FakeSystemCursor::current() {
    std::lock_guard guard(lock_);
    return cursor_;
}

std::optional<Point> FakeSystemCursor::pointerLocation() {
    std::lock_guard guard(lock_);
    return pointer_;
}

void FakeSystemCursor::setCursor(std::optional<Cursor> cursor) {
    std::lock_guard guard(lock_);
    cursor_ = std::move(cursor);
}

void FakeSystemCursor::setPointer(std::optional<Point> location) {
    std::lock_guard guard(lock_);
    pointer_ = location;
}

} // namespace platform
