/*
 * Reads the two cursor payloads, whose integers are little-endian. A shape is four 16-bit fields
 * (width, height, hot spot x, hot spot y) followed by width × height RGBA pixels. A position is
 * two signed 32-bit fields, and its visibility comes from the record's flags, not its payload.
 */
#include "CursorRecords.hpp"

namespace ScreenWire = screenkit::ScreenWire;

namespace viewer {

namespace {
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int32_t i32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                                (uint32_t(p[3]) << 24));
}
} // namespace

std::optional<CursorShape> cursorShapeOf(std::span<const uint8_t> payload) {
    if (payload.size() < 8) return std::nullopt;
    CursorShape shape{
        u16(payload.data()), u16(payload.data() + 2), u16(payload.data() + 4), u16(payload.data() + 6), {}};
    if (shape.width == 0 || shape.height == 0 || shape.width > 256 || shape.height > 256) return std::nullopt;
    // A 2 x 3 shape must be exactly 8 + 2 × 3 × 4 = 32 bytes; a payload of any other length is
    // refused.
    if (payload.size() != 8 + size_t(shape.width) * shape.height * 4) return std::nullopt;
    shape.rgba.assign(payload.begin() + 8, payload.end());
    return shape;
}

std::optional<CursorPosition> cursorPositionOf(const ScreenWire::Record& record) {
    if (record.payload.size() != 8) return std::nullopt;
    return CursorPosition{(record.flags & ScreenWire::Flag::visible) != 0, i32(record.payload.data()),
                          i32(record.payload.data() + 4)};
}

} // namespace viewer
