/*
 * Turns a record into one JSON object for the log. Every entry has the arrival time, the kind name
 * and the timestamp, plus fields read from the payload according to the kind.
 */
#include "RecordLog.hpp"

#include "CursorRecords.hpp"

namespace ScreenWire = screenkit::ScreenWire;

namespace viewer {

nlohmann::json logEntry(const ScreenWire::Record& record, uint64_t arrivalMicros) {
    nlohmann::json entry = {{"arrival", arrivalMicros},
                            {"kind", std::string(ScreenWire::kindName(record.kind))},
                            {"timestamp", record.timestamp}};
    switch (record.kind) {
    case ScreenWire::Kind::screen:
    case ScreenWire::Kind::message:
        // With exceptions turned off, a payload that is not JSON does not throw here.
        entry["body"] = nlohmann::json::parse(record.payload.begin(), record.payload.end(), nullptr, false);
        break;
    case ScreenWire::Kind::cursorShape:
        // When a shape or position payload cannot be read, the entry keeps only its three common
        // fields.
        if (auto shape = cursorShapeOf(record.payload)) {
            entry["width"] = shape->width;
            entry["height"] = shape->height;
            entry["hotX"] = shape->hotX;
            entry["hotY"] = shape->hotY;
        }
        break;
    case ScreenWire::Kind::cursorPosition:
        if (auto position = cursorPositionOf(record)) {
            entry["visible"] = position->visible;
            entry["x"] = position->x;
            entry["y"] = position->y;
        }
        break;
    case ScreenWire::Kind::video:
        entry["bytes"] = record.payload.size();
        entry["flags"] = record.flags;
        break;
    }
    return entry;
}

} // namespace viewer
