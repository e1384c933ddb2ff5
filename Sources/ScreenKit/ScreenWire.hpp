#pragma once
// The record envelope of the helper's standard output: a 14-byte little-endian header
// (kind, flags, timestamp in microseconds, payload length) and the payload.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace screenkit {

namespace ScreenWire {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t headerSize = 14;

enum class Kind : uint8_t { video = 1, cursorShape = 2, screen = 3, cursorPosition = 4, message = 5 };

// Exactly 1 to 5; anything else is no kind.
std::optional<Kind> kindFromRaw(uint8_t raw);

// `key` and `visible` share a bit; the record's kind says which is meant.
namespace Flag {
inline constexpr uint8_t key = 1;
inline constexpr uint8_t refine = 2;
inline constexpr uint8_t visible = 1;
} // namespace Flag

Bytes frame(Kind kind, uint8_t flags, uint64_t timestamp, std::span<const uint8_t> payload);

// Compact UTF-8 JSON with keys sorted, "/" unescaped and non-ASCII text written as is.
// A value the writer cannot write (text that is not UTF-8) gives "{}" instead.
Bytes json(const nlohmann::json& map);

Bytes message(const nlohmann::json& map, uint64_t timestamp);

Bytes cursorPosition(int32_t x, int32_t y);

// Appends the pixel bytes as given; their count is the caller's business.
Bytes cursorShape(uint16_t width, uint16_t height, uint16_t hotX, uint16_t hotY,
                  std::span<const uint8_t> rgba);

uint64_t nowMicroseconds();

// Tests whose time is moved by hand give the record timestamps a clock that moves with it.
// Null: the system's wall clock.
using WallClock = uint64_t (*)();
void setWallClock(WallClock clock);

} // namespace ScreenWire

} // namespace screenkit
