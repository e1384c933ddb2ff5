#include "ChangeNote.hpp"

#include <algorithm>

namespace screenkit {

namespace ChangeNote {

namespace {

constexpr uint8_t seiNal = 0x06;
constexpr uint8_t userDataUnregistered = 5;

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
        const int left = std::max(0, (r.x / 16) * 16 - margin);
        const int top = std::max(0, (r.y / 16) * 16 - margin);
        const int right = std::min(width, ((r.x + r.width + 15) / 16) * 16 + margin);
        const int bottom = std::min(height, ((r.y + r.height + 15) / 16) * 16 + margin);
        if (left < right && top < bottom) out.push_back({left, top, right - left, bottom - top});
    }
    return out;
}

Bytes unit(std::span<const Rect> rectangles) {
    std::vector<Rect> kept(rectangles.begin(), rectangles.end());
    if (kept.size() > mostRectangles) {
        int left = kept.front().x, top = kept.front().y, right = left, bottom = top;
        for (const auto& r : kept) {
            left = std::min(left, r.x);
            top = std::min(top, r.y);
            right = std::max(right, r.x + r.width);
            bottom = std::max(bottom, r.y + r.height);
        }
        kept = {{left, top, right - left, bottom - top}};
    }
    Bytes payload(identifier.begin(), identifier.end());
    payload.push_back(static_cast<uint8_t>(kept.size()));
    for (const auto& r : kept) {
        put16(payload, r.x);
        put16(payload, r.y);
        put16(payload, r.width);
        put16(payload, r.height);
    }
    Bytes raw{userDataUnregistered, static_cast<uint8_t>(payload.size())};
    raw.insert(raw.end(), payload.begin(), payload.end());
    raw.push_back(0x80); // the RBSP's stop bit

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
    for (size_t i = at + 1; i < end; ++i) {
        if (zeros == 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        raw.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    if (raw.size() < 2 + identifier.size() + 1 || raw[0] != userDataUnregistered) return std::nullopt;
    const size_t size = raw[1];
    if (size < identifier.size() + 1 || raw.size() < 2 + size) return std::nullopt;
    if (!std::equal(identifier.begin(), identifier.end(), raw.begin() + 2)) return std::nullopt;
    const size_t count = raw[2 + identifier.size()];
    if (size != identifier.size() + 1 + count * 8) return std::nullopt;
    Found found;
    const uint8_t* p = raw.data() + 2 + identifier.size() + 1;
    for (size_t i = 0; i < count; ++i, p += 8) {
        auto get = [p](int k) { return (p[k] << 8) | p[k + 1]; };
        found.rectangles.push_back({get(0), get(2), get(4), get(6)});
    }
    found.length = end;
    return found;
}

} // namespace ChangeNote

} // namespace screenkit
