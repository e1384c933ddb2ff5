/*
 * Tests MacKeys' name-to-code lookup. It combines a fixed named table with rules for KeyA–KeyZ,
 * Digit0–Digit9 and F1–F20. The file also covers the modifier mapping with its flag bits and which
 * names count as character keys. Lookup is case-sensitive and refuses trailing spaces and embedded
 * NUL bytes.
 */
#include "ScreenKit/MacKeys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace MacKeys = screenkit::MacKeys;

namespace {

using MacKeys::Modifier;

TEST(MacKeys, NamedTableBuiltOnceUnderRacingFirstUses) {
    // First in this file, and no suite before it looks a key code up, so these threads race
    // the table's construction; the thread sanitizer build checks that this is safe.
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            seen[i] = &MacKeys::named();
            EXPECT_EQ(MacKeys::code("Escape"), 53);
        });
    for (auto& t : threads)
        t.join();
    // All eight recorded addresses must be equal, so every thread ended up with one shared table.
    for (const void* table : seen)
        EXPECT_EQ(table, seen.front());
}

TEST(MacKeys, Codes) {
    // Function keys accept leading zeros and a leading plus sign but refuse a minus sign, a space,
    // a trailing character and a number too large to read, and the value must lie in 1–20. Several
    // names share a code, such as MetaLeft and OSLeft, or Insert and Help.
    const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
        {"KeyA", 0},
        {"KeyZ", 6},
        {"KeyQ", 12},
        {"Keya", std::nullopt},
        {"KeyAA", std::nullopt},
        {"Key", std::nullopt},
        {"keyA", std::nullopt},
        {"KeyÄ", std::nullopt},
        {"Digit0", 29},
        {"Digit9", 25},
        {"Digit5", 23},
        {"Digit10", std::nullopt},
        {"DigitX", std::nullopt},
        {"Digit", std::nullopt},
        {"Digit+", std::nullopt},
        {"F1", 122},
        {"F20", 90},
        {"F05", 96},
        {"F5", 96},
        {"F+5", 96},
        {"F0000000000000000000000000000012", 111},
        {"F0", std::nullopt},
        {"F21", std::nullopt},
        {"F", std::nullopt},
        {"F-1", std::nullopt},
        {"F+", std::nullopt},
        {"F1x", std::nullopt},
        {"F 1", std::nullopt},
        {"F99999999999999999999999", std::nullopt},
        {"Fn", 63},
        {"MetaLeft", 55},
        {"OSLeft", 55},
        {"MetaRight", 54},
        {"OSRight", 54},
        {"Insert", 114},
        {"Help", 114},
        {"Lang1", 104},
        {"KanaMode", 104},
        {"Escape", 53},
        {"NumpadEnter", 76},
        {"ArrowUp", 126},
        {"Numpad8", 91},
        {"IntlBackslash", 10},
        {"ContextMenu", 110},
        {"CapsLock", 57},
        {"shiftleft", std::nullopt},
        {"", std::nullopt},
        {"Escape ", std::nullopt},
        {std::string("Tab\0", 4), std::nullopt},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(MacKeys::code(name), code) << name;
}

// Every entry of named() must be reachable through code() and fit in seven bits. The letter and
// function rules must also agree with the letters and functions arrays, indexed from A and from
// F1.
TEST(MacKeys, TablesCoverEveryName) {
    for (const auto& [name, code] : MacKeys::named()) {
        EXPECT_EQ(MacKeys::code(name), code) << name;
        EXPECT_LT(code, 128) << name << ": Mac virtual key codes are seven bits";
    }
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        EXPECT_EQ(MacKeys::code(std::string("Key") + letter), MacKeys::letters[size_t(letter - 'A')]);
    for (int n = 1; n <= 20; ++n)
        EXPECT_EQ(MacKeys::code("F" + std::to_string(n)), MacKeys::functions[size_t(n - 1)]);
}

TEST(MacKeys, Modifiers) {
    const std::vector<std::pair<std::string, std::optional<Modifier>>> cases = {
        {"ShiftLeft", Modifier::shift},
        {"ShiftRight", Modifier::shift},
        {"ControlLeft", Modifier::control},
        {"ControlRight", Modifier::control},
        {"AltLeft", Modifier::option},
        {"AltRight", Modifier::option},
        {"MetaLeft", Modifier::command},
        {"MetaRight", Modifier::command},
        {"OSLeft", Modifier::command},
        {"OSRight", Modifier::command},
        {"CapsLock", Modifier::capsLock},
        {"Fn", Modifier::function},
        {"shiftleft", std::nullopt},
        {"KeyA", std::nullopt},
        {"Shift", std::nullopt},
    };
    for (const auto& [name, modifier] : cases)
        EXPECT_EQ(MacKeys::modifier(name), modifier) << name;

    // Expected flag bits, matched by position to the entries of allCases.
    const std::vector<uint64_t> flags{0x20000, 0x40000, 0x80000, 0x100000, 0x10000, 0x800000};
    for (size_t i = 0; i < MacKeys::allCases.size(); ++i)
        EXPECT_EQ(MacKeys::flag(MacKeys::allCases[i]), flags[i]);
}

// The results fit a prefix test on Key and Digit plus the exact name Space: Keyboard and a bare
// Key count, while Spacebar and space do not.
TEST(MacKeys, CharacterKeys) {
    for (const char* name : {"KeyQ", "Digit5", "Space", "Keyboard", "Key", "Digit"})
        EXPECT_TRUE(MacKeys::isCharacterKey(name)) << name;
    for (const char* name : {"Enter", "Numpad1", "ShiftLeft", "space", "", "Spacebar"})
        EXPECT_FALSE(MacKeys::isCharacterKey(name)) << name;
}

} // namespace
