#pragma once
// Where a coded picture differs from the one coded before it, carried inside the access unit
// as an SEI message of the "user data unregistered" kind, which every decoder skips. A page
// that paints pictures onto a canvas can then convert and draw only those rectangles instead
// of the whole picture: most of the time from a small change to its being seen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace screenkit {

namespace ChangeNote {

using Bytes = std::vector<uint8_t>;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// Identifies the message among user data SEIs.
inline constexpr std::array<uint8_t, 16> identifier{0x76, 0x69, 0x76, 0x6f, 0x64, 0x6f, 0x2d, 0x63,
                                                    0x68, 0x61, 0x6e, 0x67, 0x65, 0x73, 0x00, 0x01};
// More rectangles than this are joined into this many (see `fewer`).
inline constexpr size_t mostRectangles = 16;
// The rectangles say where the decoded samples changed, but a painter turning them into
// colours interpolates chroma (and filters when it scales) from samples beside the ones it
// draws, so pixels next to a change show it too: each rectangle grows to the macroblocks
// around it.
inline constexpr int margin = 16;

// The rectangles a painter must redraw, grown by `margin` to whole macroblocks and clipped
// to the picture; none when nothing is left inside it.
std::vector<Rect> painted(std::span<const Rect> changed, int width, int height);

// At most `most` rectangles (at least 1) that cover `rectangles`: those that share rows
// are joined first when there are many, then, while too many remain, the two whose bounds
// add the least area. Changes far apart stay apart, where their bounds would take in
// everything between them.
std::vector<Rect> fewer(std::span<const Rect> rectangles, size_t most);

// The SEI NAL unit (behind a four-byte start code) that carries `rectangles`, at most
// `mostRectangles` of them (more are joined by `fewer`), each side within 0-65535.
Bytes unit(std::span<const Rect> rectangles);

// The rectangles of an access unit that begins with such a unit, and the unit's length, or
// nothing.
struct Found {
    std::vector<Rect> rectangles;
    size_t length = 0;
};
std::optional<Found> find(std::span<const uint8_t> accessUnit);

} // namespace ChangeNote

} // namespace screenkit
