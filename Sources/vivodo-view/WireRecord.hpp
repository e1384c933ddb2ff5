#pragma once
// One record as it came off the helper's standard output.

#include "ScreenKit/ScreenWire.hpp"

#include <cstdint>
#include <string_view>

namespace viewer {

struct WireRecord {
    ScreenWire::Kind kind = ScreenWire::Kind::message;
    uint8_t flags = 0;
    uint64_t timestamp = 0; // microseconds since the Unix epoch
    ScreenWire::Bytes payload;
};

// The kind's name as the log and the messages of the viewer write it.
constexpr std::string_view kindName(ScreenWire::Kind kind) {
    switch (kind) {
    case ScreenWire::Kind::video:
        return "video";
    case ScreenWire::Kind::cursorShape:
        return "cursorShape";
    case ScreenWire::Kind::screen:
        return "screen";
    case ScreenWire::Kind::cursorPosition:
        return "cursorPosition";
    case ScreenWire::Kind::message:
        return "message";
    }
    return "unknown";
}

} // namespace viewer
