/*
 * Marks which parts of a picture changed and carries them in the stream as an SEI unit. painted
 * widens each changed rectangle to whole 16-pixel macroblocks plus a margin, clipped to the
 * picture. unit passes the rectangles through fewer so at most mostRectangles remain, then writes
 * them as a start-coded user-data SEI with emulation-prevention bytes. find reads such a unit back
 * from the front of a byte stream, undoing those bytes and checking type, size, identifier and
 * count before returning the rectangles and the unit's length.
 */
#include "ChangeNote.hpp"

#include <algorithm>
#include <cstdint>

namespace screenkit {

namespace ChangeNote {

namespace {

constexpr uint8_t seiNal = 0x06;
constexpr uint8_t userDataUnregistered = 5;

// Big-endian, two bytes; values outside 0 to 65535 are clamped first, so a negative coordinate is
// written as 0.
void put16(Bytes& out, int value) {
    const auto v = static_cast<uint16_t>(std::clamp(value, 0, 0xffff));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}

} // namespace

std::vector<Rect> painted(std::span<const Rect> changed, int width, int height) {
    std::vector<Rect> out;
    for (const auto& r : changed) {
        if (r.width <= 0 || r.height <= 0) continue;
        // With x 20 and width 10, the left edge is 16 minus margin and the right edge is 32 plus
        // margin, because (30 + 15) / 16 * 16 = 32; both edges are then clipped to the picture. A
        // rectangle clipped away entirely is dropped below.
        const int left = std::max(0, (r.x / 16) * 16 - margin);
        const int top = std::max(0, (r.y / 16) * 16 - margin);
        const int right = std::min(width, ((r.x + r.width + 15) / 16) * 16 + margin);
        const int bottom = std::min(height, ((r.y + r.height + 15) / 16) * 16 + margin);
        if (left < right && top < bottom) out.push_back({left, top, right - left, bottom - top});
    }
    return out;
}

std::vector<Rect> fewer(std::span<const Rect> rectangles, size_t most) {
    std::vector<Rect> kept(rectangles.begin(), rectangles.end());
    most = std::max<size_t>(most, 1);
    if (kept.size() <= most) return kept;
    auto joined = [](const Rect& a, const Rect& b) {
        const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
        const int right = std::max(a.x + a.width, b.x + b.width);
        const int bottom = std::max(a.y + a.height, b.y + b.height);
        return Rect{left, top, right - left, bottom - top};
    };
    auto area = [](const Rect& r) { return int64_t(r.width) * r.height; };
    // The pairwise step below costs the square of the count per join: many rectangles (a
    // picture changed all over) are first joined into bands of the rows they share.
    constexpr size_t manyForPairs = 64;
    if (kept.size() > manyForPairs) {
        std::sort(kept.begin(), kept.end(), [](const Rect& a, const Rect& b) { return a.y < b.y; });
        std::vector<Rect> bands{kept.front()};
        for (size_t i = 1; i < kept.size(); ++i) {
            // The list is sorted by top, so a band's top is already its least. A rectangle
            // starting above the band's bottom shares its rows and is joined in; otherwise it
            // starts a new band.
            if (kept[i].y < bands.back().y + bands.back().height)
                bands.back() = joined(bands.back(), kept[i]);
            else
                bands.push_back(kept[i]);
        }
        kept = std::move(bands);
        // Thin rows apart from each other: neighbours are joined until few are left.
        while (kept.size() > manyForPairs) {
            // Each pass joins neighbours in pairs, so 130 bands become 65, then 33.
            std::vector<Rect> halved;
            for (size_t i = 0; i < kept.size(); i += 2)
                halved.push_back(i + 1 < kept.size() ? joined(kept[i], kept[i + 1]) : kept[i]);
            kept = std::move(halved);
        }
    }
    while (kept.size() > most) {
        size_t first = 0, second = 1;
        // Joins the pair whose bounding box adds the least area not already covered; overlapping
        // pairs can go below 0, and two 10x10 squares side by side add 0. On a tie the first pair
        // found is kept, since the comparison is strict.
        int64_t cheapest = INT64_MAX;
        for (size_t i = 0; i < kept.size(); ++i)
            for (size_t j = i + 1; j < kept.size(); ++j) {
                const int64_t added = area(joined(kept[i], kept[j])) - area(kept[i]) - area(kept[j]);
                if (added < cheapest) cheapest = added, first = i, second = j;
            }
        kept[first] = joined(kept[first], kept[second]);
        kept.erase(kept.begin() + static_cast<ptrdiff_t>(second));
    }
    return kept;
}

Bytes unit(std::span<const Rect> rectangles) {
    std::vector<Rect> kept = fewer(rectangles, mostRectangles);
    // The payload is the identifier, one count byte, then x, y, width and height of each rectangle
    // as 16-bit values, eight bytes a rectangle.
    Bytes payload(identifier.begin(), identifier.end());
    payload.push_back(static_cast<uint8_t>(kept.size()));
    for (const auto& r : kept) {
        put16(payload, r.x);
        put16(payload, r.y);
        put16(payload, r.width);
        put16(payload, r.height);
    }
    // SEI message header: payload type 5, then the payload size in a single byte.
    Bytes raw{userDataUnregistered, static_cast<uint8_t>(payload.size())};
    raw.insert(raw.end(), payload.begin(), payload.end());
    raw.push_back(0x80); // the RBSP's stop bit

    // The zero counter can start at 0 because the header ends in the nonzero SEI type byte.
    Bytes out{0x00, 0x00, 0x00, 0x01, seiNal};
    int zeros = 0;
    for (uint8_t byte : raw) {
        // Two zeros followed by a byte of 3 or less would read as a start code.
        if (zeros == 2 && byte <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::optional<Found> find(std::span<const uint8_t> data) {
    size_t at = 0;
    if (data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1)
        at = 4;
    else if (data.size() >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1)
        at = 3;
    else
        return std::nullopt;
    if (at >= data.size() || data[at] != seiNal) return std::nullopt;
    // The unit runs to the next start code (its four-byte form's first zero included).
    size_t end = data.size();
    for (size_t i = at + 1; i + 2 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            end = i > at + 1 && data[i - 1] == 0 ? i - 1 : i;
            break;
        }
    }
    Bytes raw;
    int zeros = 0;
    // Drops each 03 that follows two zeros, undoing the bytes unit inserted.
    for (size_t i = at + 1; i < end; ++i) {
        if (zeros == 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        raw.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    // Checks there are enough bytes for type, size, identifier and count before any of them is
    // read.
    if (raw.size() < 2 + identifier.size() + 1 || raw[0] != userDataUnregistered) return std::nullopt;
    const size_t size = raw[1];
    if (size < identifier.size() + 1 || raw.size() < 2 + size) return std::nullopt;
    if (!std::equal(identifier.begin(), identifier.end(), raw.begin() + 2)) return std::nullopt;
    const size_t count = raw[2 + identifier.size()];
    // The size must match exactly; with two rectangles it is the identifier's size plus 1 plus 16.
    if (size != identifier.size() + 1 + count * 8) return std::nullopt;
    Found found;
    const uint8_t* p = raw.data() + 2 + identifier.size() + 1;
    for (size_t i = 0; i < count; ++i, p += 8) {
        auto get = [p](int k) { return (p[k] << 8) | p[k + 1]; };
        found.rectangles.push_back({get(0), get(2), get(4), get(6)});
    }
    // The length includes the leading start code, so a caller can skip the whole unit.
    found.length = end;
    return found;
}

} // namespace ChangeNote

} // namespace screenkit
