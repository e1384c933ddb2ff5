#pragma once
// Where each Mac key sits on a PC keyboard, for the backends that press keys by position.
//
// Mac virtual key codes name positions on the keyboard, not characters, and so do XKB key
// names ("AC01" is the key right of Caps Lock whatever it types). A backend presses the key
// at the Mac key's place, so a German or French layout on this machine types what the same
// physical key types here. One row per Mac key, one column per way a backend finds that
// place: a backend that needs another name for the same key adds a column and fills it in
// every row.

#include <array>
#include <cstdint>
#include <span>

namespace platform {

struct KeyPosition {
    uint16_t macKey;                     // Mac virtual key code
    std::array<const char*, 2> xkbNames; // XKB names of the key there, tried in order
    // The symbol the key usually types, as an XKB keysym (X11 and xkbcommon share the
    // numbers), for keymaps that have nothing under the names.
    uint32_t keysym;
    uint16_t evdevCode; // the kernel's key code of that place (Wayland compositors press by it)
};

// Every Mac key of the ANSI, ISO and JIS keyboards that has a place on a PC keyboard.
std::span<const KeyPosition> keyPositions();
// The row of a Mac key; null for keys with no place (Fn, unknown codes).
const KeyPosition* keyPositionOf(uint16_t macKey);

} // namespace platform
