#pragma once
// What the viewer holds down, so that every synthetic event carries the right modifier
// flags and everything still held can be released at once.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace screenkit {

struct MacInputState {
    std::set<std::string, std::less<>> keys; // held key names, never "CapsLock"
    std::set<int64_t> buttons;               // held button numbers
    bool capsLock = false;                   // the latch, flipped by each CapsLock press

    // Records a key transition; true when it is to be forwarded. A key-up of a key that is
    // not held is not.
    bool key(std::string_view name, bool down);

    void button(int64_t number, bool down);

    // The event flag word: caps lock plus every held modifier key.
    uint64_t flags() const;

    struct Released {
        std::vector<std::string> keys; // ascending text order
        std::vector<int64_t> buttons;  // ascending
        bool operator==(const Released&) const = default;
    };
    // Everything held, emptied; the caps-lock latch stays as it is.
    Released releaseAll();
};

} // namespace screenkit
