/*
 * Mirrors the pointer and the cursor image of the current display to the output as ScreenWire
 * frames. poll does nothing until setDisplay has been called. After that it checks the position
 * first and then the shape, and sends a frame only when the value differs from the one remembered.
 * setDisplay clears the remembered position and image, so the next poll sends both again. shape
 * scales the image to pixels and removes premultiplied alpha.
 */
#include "CursorWatch.hpp"

#include <algorithm>
#include <cmath>

namespace helper {

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;

namespace {

// Halves away from zero, then into 1...maxSide; sizes that are not numbers give 1.
int side(double points, double scale) {
    // With 24 points at scale 2.0 this gives 48. The `>= 1` test below also fails for NaN, so NaN
    // gives 1.
    double pixels = std::round(points * scale);
    if (!(pixels >= 1)) return 1;
    return static_cast<int>(std::min(pixels, double(CursorWatch::maxSide)));
}

uint16_t hot(double points, double scale, int side) {
    double pixels = points * scale;
    // Fractions are cut by the cast after clamping to side - 1. For example, 4.5 points at scale 2
    // gives 9.
    if (!(pixels >= 0)) return 0;
    return static_cast<uint16_t>(std::min(pixels, double(side - 1)));
}

uint8_t unpremultiplied(uint8_t channel, uint8_t alpha) {
    // Channel 64 at alpha 128 gives 127. A channel above alpha would go past 255, so it is
    // clamped.
    return static_cast<uint8_t>(std::min(unsigned(channel) * 255u / alpha, 255u));
}

} // namespace

CursorWatch::CursorWatch(std::shared_ptr<Output> output, std::shared_ptr<platform::SystemCursor> cursor)
    : output_(std::move(output)), cursor_(std::move(cursor)) {}

void CursorWatch::setDisplay(MacDisplay display) {
    display_ = std::move(display);
    lastPosition_.reset();
    lastImage_.reset();
}

void CursorWatch::poll() {
    if (!display_ || !cursor_) return;
    pollPosition();
    pollShape();
}

void CursorWatch::pollPosition() {
    auto location = cursor_->pointerLocation();
    if (!location) return;
    Position now;
    // A pointer off the display keeps the default {0, 0, false}, so one record with the visible
    // flag cleared is sent.
    if (auto pixel = display_->pixel(location->x, location->y)) now = {pixel->x, pixel->y, true};
    if (lastPosition_ == now) return;
    lastPosition_ = now;
    if (output_)
        output_->send(
            ScreenWire::frame(ScreenWire::Kind::cursorPosition, now.visible ? ScreenWire::Flag::visible : 0,
                              ScreenWire::nowMicroseconds(), ScreenWire::cursorPosition(now.x, now.y)));
}

void CursorWatch::pollShape() {
    auto cursor = cursor_->current();
    if (!cursor || !cursor->image) return;
    if (lastImage_ == cursor->image && lastHotSpot_ == cursor->hotSpot) return;
    // Remembered before drawing: an image that cannot be drawn is not tried again on every
    // poll, only once the cursor changes.
    lastImage_ = cursor->image;
    lastHotSpot_ = cursor->hotSpot;
    // The display's scale is divided by 100, so a scale of 200 means 2.0 pixels per point.
    auto payload = shape(*cursor->image, cursor->hotSpot, double(display_->scale()) / 100.0);
    if (!payload || !output_) return;
    output_->send(
        ScreenWire::frame(ScreenWire::Kind::cursorShape, 0, ScreenWire::nowMicroseconds(), *payload));
}

std::optional<ScreenWire::Bytes> CursorWatch::shape(const platform::CursorImage& image,
                                                    platform::Point hotSpot, double scale) {
    const platform::Size size = image.size();
    const int width = side(size.width, scale);
    const int height = side(size.height, scale);
    auto drawn = image.draw(width, height);
    const size_t bytes = size_t(width) * size_t(height) * 4;
    // A drawing shorter than width × height × 4 bytes is rejected, not read past its end.
    if (!drawn || drawn->size() < bytes) return std::nullopt;

    ScreenWire::Bytes rgba(bytes, 0);
    for (size_t i = 0; i < bytes; i += 4) {
        const uint8_t alpha = (*drawn)[i + 3];
        // Alpha 0 would divide by zero, so that pixel is left as all zeros.
        if (alpha == 0) continue;
        rgba[i] = unpremultiplied((*drawn)[i], alpha);
        rgba[i + 1] = unpremultiplied((*drawn)[i + 1], alpha);
        rgba[i + 2] = unpremultiplied((*drawn)[i + 2], alpha);
        rgba[i + 3] = alpha;
    }
    return ScreenWire::cursorShape(uint16_t(width), uint16_t(height), hot(hotSpot.x, scale, width),
                                   hot(hotSpot.y, scale, height), rgba);
}

} // namespace helper
