#pragma once
// Key names as the viewer's browser reports physical keys ("KeyA", "ShiftLeft", ...) to Mac
// virtual key codes and event flag bits.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace screenkit {

namespace MacKeys {

// "KeyA" to "KeyZ".
inline constexpr std::array<uint16_t, 26> letters{0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                  45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
// "Digit0" to "Digit9".
inline constexpr std::array<uint16_t, 10> digits{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
// "F1" to "F20".
inline constexpr std::array<uint16_t, 20> functions{122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                                    103, 111, 105, 107, 113, 106, 64, 79,  80,  90};

// Every other key by its exact name; several names share a code. Built on first use, once
// even when first uses race.
const std::map<std::string, uint16_t, std::less<>>& named();

enum class Modifier { shift, control, option, command, capsLock, function };

inline constexpr std::array<Modifier, 6> allCases{Modifier::shift,   Modifier::control,  Modifier::option,
                                                  Modifier::command, Modifier::capsLock, Modifier::function};

// The modifier's mask in the event flag word.
constexpr uint64_t flag(Modifier modifier) {
    switch (modifier) {
    case Modifier::shift:
        return 0x20000;
    case Modifier::control:
        return 0x40000;
    case Modifier::option:
        return 0x80000;
    case Modifier::command:
        return 0x100000;
    case Modifier::capsLock:
        return 0x10000;
    case Modifier::function:
        return 0x800000;
    }
    return 0;
}

// Letters, digits, F1-F20 (leading zeros and a sign allowed: "F05" is F5), then the named
// table; absent when nothing matches. Case-sensitive throughout.
std::optional<uint16_t> code(std::string_view name);

// The modifier a key stands for, by exact name.
std::optional<Modifier> modifier(std::string_view name);

// Keys that type a character: names starting with "Key" or "Digit", and "Space".
bool isCharacterKey(std::string_view name);

} // namespace MacKeys

} // namespace screenkit
