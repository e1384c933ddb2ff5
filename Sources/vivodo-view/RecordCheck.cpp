/*
 * Checks one complete record against what its kind allows: first the flag bits, then the shape of
 * the payload. It returns a sentence naming the first thing wrong. Video must begin with an H.264
 * start code, cursor payloads must parse through the viewer's own readers, and screen and message
 * payloads must be JSON objects with their required fields.
 */
#include "RecordCheck.hpp"

#include "CursorRecords.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ScreenWire = screenkit::ScreenWire;

namespace viewer {

namespace {

// Formats a flag byte for the messages, so 5 becomes 0x05.
std::string hex(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

std::optional<nlohmann::json> jsonObject(const ScreenWire::Bytes& payload) {
    // With exceptions turned off, malformed JSON yields a discarded value instead of throwing.
    auto value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

bool startsWithStartCode(const ScreenWire::Bytes& p) {
    // Accepts either the four-byte 00 00 00 01 start code or the three-byte 00 00 01 one.
    if (p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return true;
    return p.size() >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1;
}

bool positiveInteger(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // A value that is 0, negative or written as a float such as 1.0 fails.
    return it != object.end() && it->is_number_integer() && it->get<int64_t>() > 0;
}

} // namespace

std::optional<std::string> checkRecord(const ScreenWire::Record& record) {
    using ScreenWire::Kind;
    namespace Flag = ScreenWire::Flag;
    const auto& payload = record.payload;
    std::string kind(ScreenWire::kindName(record.kind));

    uint8_t allowedFlags = 0;
    if (record.kind == Kind::video) allowedFlags = Flag::key | Flag::refine;
    if (record.kind == Kind::cursorPosition) allowedFlags = Flag::visible;
    // Kinds other than video and cursor position allow no flags, so any bit set on them fails. On
    // video, any bit other than key or refine fails.
    if (record.flags & ~allowedFlags) return kind + " record with unknown flags " + hex(record.flags);

    switch (record.kind) {
    case Kind::video:
        if (payload.empty()) return std::string("video record with an empty payload");
        if (!startsWithStartCode(payload))
            return std::string("video payload does not start with a start code");
        return std::nullopt;
    case Kind::cursorShape:
        if (!cursorShapeOf(payload))
            return "cursor shape payload of " + std::to_string(payload.size()) +
                   " bytes does not match its size (1 to 256 pixels a side, 4 bytes a pixel)";
        return std::nullopt;
    case Kind::cursorPosition: {
        auto position = cursorPositionOf(record);
        if (!position)
            return "cursor position payload of " + std::to_string(payload.size()) + " bytes (8 expected)";
        // A hidden cursor must carry 0, 0, so a hidden position at 12, 7 is refused.
        if (!position->visible && (position->x != 0 || position->y != 0))
            return std::string("hidden cursor position with a place other than 0, 0");
        return std::nullopt;
    }
    case Kind::screen: {
        auto body = jsonObject(payload);
        if (!body) return std::string("screen record payload is not a JSON object");
        for (const char* key : {"width", "height", "videoWidth", "videoHeight"})
            if (!positiveInteger(*body, key))
                return std::string("screen record without a positive integer \"") + key + "\"";
        return std::nullopt;
    }
    case Kind::message: {
        auto body = jsonObject(payload);
        if (!body) return std::string("message payload is not a JSON object");
        auto t = body->find("t");
        if (t == body->end() || !t->is_string()) return std::string("message without a text \"t\"");
        return std::nullopt;
    }
    }
    // Reached only when the kind holds a value that none of the cases name.
    return std::string("record of an unknown kind");
}

} // namespace viewer
