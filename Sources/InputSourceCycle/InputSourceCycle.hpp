#pragma once
// The "next input source" rule: which enabled sources take part in the cycle, where the
// current source sits in it, and which source follows. Pure functions, no platform calls.

#include "InputSourceCycle/Kind.hpp"
#include "InputSourceCycle/Source.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace inputsource {

namespace InputSourceCycle {

// System helpers that register as keyboard sources but are never switched to by the
// next-source shortcut: handwriting, the accent popup, the character and emoji palettes,
// the on-screen keyboard. Tested in this order.
inline constexpr std::array<std::string_view, 5> excludedPrefixes{
    "com.apple.inputmethod.ironwood", "com.apple.PressAndHold",
    "com.apple.CharacterPaletteIM",   "com.apple.inputmethod.EmojiFunctionRowItem",
    "com.apple.KeyboardViewer",
};

// The sources that take part in the cycle, in the order given.
std::vector<Source> candidates(const std::vector<Source>& sources);

// The position of the source that stands for `of`: an exact identifier match anywhere
// wins; otherwise the first source whose identifier continues `of` with a full stop (an
// input method's identifier finds its first mode).
std::optional<std::size_t> index(std::optional<std::string_view> of, const std::vector<Source>& in);

// The source to switch to after the current one, from the full list of enabled sources;
// absent when fewer than two sources take part in the cycle.
std::optional<Source> next(std::optional<std::string_view> after, const std::vector<Source>& in);

} // namespace InputSourceCycle

} // namespace inputsource
