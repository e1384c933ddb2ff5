#pragma once
// Whether a complete record is one the helper may send: flags that belong to its kind and
// a payload of the right form. The reader has already vouched for the kind and the length.

#include "ScreenKit/ScreenWireReader.hpp"

#include <optional>
#include <string>

namespace viewer {

// Absent when the record is sound, otherwise what is wrong with it.
std::optional<std::string> checkRecord(const screenkit::ScreenWire::Record& record);

} // namespace viewer
