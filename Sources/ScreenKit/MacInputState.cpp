/*
 * Tracks held keys, held buttons and the caps-lock latch: key and button record transitions, flags
 * reads the held state, and releaseAll empties it.
 */
#include "ScreenKit/MacInputState.hpp"

#include "ScreenKit/MacKeys.hpp"

namespace screenkit {

bool MacInputState::key(std::string_view name, bool down) {
    // Caps lock is a latch, not a held key: only a press flips it, and both press and release are
    // forwarded.
    if (name == "CapsLock") {
        if (down) capsLock = !capsLock;
        return true;
    }
    if (down) {
        // A repeated press of a held key is forwarded again, but the set keeps one entry.
        keys.emplace(name);
        return true;
    }
    const auto it = keys.find(name);
    if (it == keys.end()) return false;
    keys.erase(it);
    return true;
}

void MacInputState::button(int64_t number, bool down) {
    if (down)
        buttons.insert(number);
    else
        buttons.erase(number);
}

uint64_t MacInputState::flags() const {
    uint64_t word = capsLock ? MacKeys::flag(MacKeys::Modifier::capsLock) : 0;
    for (const auto& name : keys)
        if (auto modifier = MacKeys::modifier(name)) word |= MacKeys::flag(*modifier);
    return word;
}

MacInputState::Released MacInputState::releaseAll() {
    Released released{{keys.begin(), keys.end()}, {buttons.begin(), buttons.end()}};
    keys.clear();
    buttons.clear();
    return released;
}

} // namespace screenkit
