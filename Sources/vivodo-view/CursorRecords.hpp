#pragma once
// The payloads of the two cursor records, read back into values.

#include "ScreenKit/ScreenWireReader.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace viewer {

struct CursorShape {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t hotX = 0;
    uint16_t hotY = 0;
    std::vector<uint8_t> rgba; // width x height pixels, R G B A, not premultiplied
};

struct CursorPosition {
    bool visible = false;
    int32_t x = 0; // display pixels
    int32_t y = 0;
};

// Absent when the payload's size does not match its own width and height, or when a side
// is 0 or above 256.
std::optional<CursorShape> cursorShapeOf(std::span<const uint8_t> payload);

// Absent unless the payload is exactly 8 bytes.
std::optional<CursorPosition> cursorPositionOf(const screenkit::ScreenWire::Record& record);

} // namespace viewer
