#include "ScreenKit/ScreenWire.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

namespace screenkit {

namespace ScreenWire {

namespace {
template <class T> void appendLE(Bytes& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(uint64_t(value) >> (8 * i)));
}
} // namespace

std::optional<Kind> kindFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<Kind>(raw);
}

Bytes frame(Kind kind, uint8_t flags, uint64_t timestamp, std::span<const uint8_t> payload) {
    Bytes out;
    out.reserve(headerSize + payload.size());
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(flags);
    appendLE<uint64_t>(out, timestamp);
    appendLE<uint32_t>(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes json(const nlohmann::json& map) {
    try {
        // nlohmann's objects are std::maps, so keys come out sorted by their UTF-8 bytes;
        // it never escapes "/". Text from outside (a monitor's name, another client's
        // clipboard, a system message) may not be UTF-8: each malformed sequence becomes
        // U+FFFD rather than costing the whole record.
        std::string text = map.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return Bytes(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        return Bytes{'{', '}'};
    }
}

Bytes message(const nlohmann::json& map, uint64_t timestamp) {
    return frame(Kind::message, 0, timestamp, json(map));
}

Bytes cursorPosition(int32_t x, int32_t y) {
    Bytes out;
    out.reserve(8);
    appendLE<uint32_t>(out, static_cast<uint32_t>(x));
    appendLE<uint32_t>(out, static_cast<uint32_t>(y));
    return out;
}

Bytes cursorShape(uint16_t width, uint16_t height, uint16_t hotX, uint16_t hotY,
                  std::span<const uint8_t> rgba) {
    Bytes out;
    out.reserve(8 + rgba.size());
    appendLE(out, width);
    appendLE(out, height);
    appendLE(out, hotX);
    appendLE(out, hotY);
    out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

namespace {
std::atomic<WallClock> wallClock{nullptr};
}

void setWallClock(WallClock clock) { wallClock = clock; }

uint64_t nowMicroseconds() {
    if (WallClock clock = wallClock.load()) return clock();
    double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double micros = seconds * 1000000.0;
    if (!(micros > 0)) return 0;
    return static_cast<uint64_t>(micros);
}

} // namespace ScreenWire

} // namespace screenkit
