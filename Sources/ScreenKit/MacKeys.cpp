/*
 * Maps browser key names to Mac virtual key codes, first through fixed arrays for letters, digits
 * and function keys and then through a name table for the rest. Modifier names map separately to
 * the flag bits that MacInputState combines.
 */
#include "ScreenKit/MacKeys.hpp"

#include <algorithm>

namespace screenkit {

namespace MacKeys {

// std::less<> lets code look up a string_view without building a std::string.
const std::map<std::string, uint16_t, std::less<>>& named() {
    // A function-local static: the first use builds it, concurrent first uses wait for it.
    static const std::map<std::string, uint16_t, std::less<>> table{
        {"Escape", 53},
        {"Minus", 27},
        {"Equal", 24},
        {"Backspace", 51},
        {"Tab", 48},
        {"BracketLeft", 33},
        {"BracketRight", 30},
        {"Enter", 36},
        {"Semicolon", 41},
        {"Quote", 39},
        {"Backquote", 50},
        {"Backslash", 42},
        {"Comma", 43},
        {"Period", 47},
        {"Slash", 44},
        {"Space", 49},
        {"IntlBackslash", 10},
        {"IntlRo", 94},
        {"ShiftLeft", 56},
        {"ShiftRight", 60},
        {"ControlLeft", 59},
        {"ControlRight", 62},
        {"AltLeft", 58},
        {"AltRight", 61},
        {"MetaLeft", 55},
        {"MetaRight", 54},
        {"OSLeft", 55},
        {"OSRight", 54},
        {"CapsLock", 57},
        {"Fn", 63},
        {"ArrowLeft", 123},
        {"ArrowRight", 124},
        {"ArrowDown", 125},
        {"IntlYen", 93},
        {"ArrowUp", 126},
        {"Home", 115},
        {"End", 119},
        {"PageUp", 116},
        {"PageDown", 121},
        {"Delete", 117},
        {"Insert", 114},
        {"Help", 114},
        {"Numpad0", 82},
        {"Numpad1", 83},
        {"Numpad2", 84},
        {"Numpad3", 85},
        {"Numpad4", 86},
        {"Numpad5", 87},
        {"Numpad6", 88},
        {"Numpad7", 89},
        {"Numpad8", 91},
        {"Numpad9", 92},
        {"NumpadDecimal", 65},
        {"NumpadMultiply", 67},
        {"NumpadAdd", 69},
        {"NumpadDivide", 75},
        {"NumpadEnter", 76},
        {"NumpadSubtract", 78},
        {"NumpadEqual", 81},
        {"NumpadComma", 95},
        {"NumLock", 71},
        {"AudioVolumeUp", 72},
        {"AudioVolumeDown", 73},
        {"AudioVolumeMute", 74},
        {"ContextMenu", 110},
        {"Lang1", 104},
        {"Lang2", 102},
        {"KanaMode", 104},
    };
    return table;
}

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign and leading zeros, as the function-key rule reads
// it. Values past 20 are all the same to the caller, so the magnitude saturates instead of
// overflowing.
std::optional<int> functionNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Nothing after the F, or after the sign, is not a number: "F" and "F-" give absent.
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!isAsciiDigit(c)) return std::nullopt;
        // Capping at 1000 keeps value * 10 + 9 far inside int: "F0012" gives 12, and "F99999"
        // gives 1000, which the caller rejects.
        value = std::min(value * 10 + (c - '0'), 1000);
    }
    // A negative number is returned as such and then fails the 1-20 check, so "F-1" matches no
    // key.
    return negative ? -value : value;
}

} // namespace

std::optional<uint16_t> code(std::string_view name) {
    // Byte tests suffice: "Key" and one letter A-Z is four bytes, and any name of four
    // characters ending in A-Z is that.
    if (name.starts_with("Key") && name.size() == 4 && name[3] >= 'A' && name[3] <= 'Z')
        return letters[size_t(name[3] - 'A')];
    // Takes exactly one ASCII digit after "Digit": "Digit7" gives digits[7], while "Digit10" goes
    // on to the table and is absent there.
    if (name.starts_with("Digit") && name.size() == 6 && isAsciiDigit(name[5]))
        return digits[size_t(name[5] - '0')];
    // A failed function-key parse does not return, so "Fn" (not a number) still reaches the table;
    // so does "F21", which the table does not hold.
    if (name.starts_with("F")) {
        if (auto number = functionNumber(name.substr(1)); number && *number >= 1 && *number <= 20)
            return functions[size_t(*number - 1)];
    }
    const auto& table = named();
    if (auto it = table.find(name); it != table.end()) return it->second;
    return std::nullopt;
}

// Left and right variants give the same modifier, so the flag word cannot tell the sides apart,
// and the Meta and OS names both mean command.
std::optional<Modifier> modifier(std::string_view name) {
    if (name == "ShiftLeft" || name == "ShiftRight") return Modifier::shift;
    if (name == "ControlLeft" || name == "ControlRight") return Modifier::control;
    if (name == "AltLeft" || name == "AltRight") return Modifier::option;
    if (name == "MetaLeft" || name == "MetaRight" || name == "OSLeft" || name == "OSRight")
        return Modifier::command;
    if (name == "CapsLock") return Modifier::capsLock;
    if (name == "Fn") return Modifier::function;
    return std::nullopt;
}

// Decided by prefix alone, without asking code whether the name is known.
bool isCharacterKey(std::string_view name) {
    return name.starts_with("Key") || name.starts_with("Digit") || name == "Space";
}

} // namespace MacKeys

} // namespace screenkit
