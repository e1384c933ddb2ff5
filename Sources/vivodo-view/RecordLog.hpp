#pragma once
// The JSON-lines log of every record but video: one object a line, with the viewer's
// arrival time, the record's kind and timestamp and what the record says.

#include "ScreenKit/ScreenWireReader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace viewer {

// The line for one record that passed its check. Screen records and messages carry their
// JSON body under "body"; cursor shapes their size and hot spot (not the pixels); cursor
// positions their place and visibility.
nlohmann::json logEntry(const screenkit::ScreenWire::Record& record, uint64_t arrivalMicros);

} // namespace viewer
