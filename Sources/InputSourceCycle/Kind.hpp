#pragma once
// What sort of keyboard input source a source is, as far as the cycle cares.

#include <optional>
#include <string_view>

namespace inputsource {

namespace InputSourceCycle {

enum class Kind {
    layout,        // a keyboard layout
    inputMode,     // one input mode of an input method
    inputMethod,   // an input method without modes
    modeContainer, // an input method that has modes: it stands for them, it is not one itself
    other,         // anything else, or no type at all
};

// Exact, case-sensitive match of the raw value ("layout", "inputMode", ...).
std::optional<Kind> kindFromRaw(std::string_view raw);
std::string_view rawValue(Kind kind);

} // namespace InputSourceCycle

} // namespace inputsource
