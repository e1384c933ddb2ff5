#pragma once
// The keymap our virtual keyboard carries: the layout of the user's XKB defaults (keys by
// position), plus keys no physical keyboard has, each lent to one keysym that text needs.
// Any character can then be typed as one key press, whatever the layout lacks (Hangul
// syllables, emoji): the compositor hands our keymap to the clients with the keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace platform::wlroots {

class TextKeymap {
  public:
    // Absent when xkbcommon cannot compile the default layout.
    static std::unique_ptr<TextKeymap> make();
    ~TextKeymap();
    TextKeymap(const TextKeymap&) = delete;
    TextKeymap& operator=(const TextKeymap&) = delete;

    // One press of the text: which key (an evdev code) types which keysym. A keymap that
    // must be sent before the presses comes first; a text with more distinct keysyms than
    // there are spare keys is cut into several such steps.
    struct Step {
        std::optional<std::string> keymap; // the new keymap text, when the keys were re-lent
        std::vector<uint32_t> keys;        // evdev codes, pressed and released in order
    };
    std::vector<Step> plan(const std::vector<uint32_t>& keysyms);

    // The keymap text with the keys as they are lent now.
    std::string text() const;

    // The modifier state after a key by position went down or up, to be sent along (the
    // compositor does not work it out from a virtual keyboard's keys); absent when the key
    // left the modifiers as they were.
    struct Modifiers {
        uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
        bool operator==(const Modifiers&) const = default;
    };
    std::optional<Modifiers> press(uint32_t evdevCode, bool down);
    // Every key up again: the state as at the start (locks stay).
    std::optional<Modifiers> releaseAll();
    size_t spareKeys() const { return spare_.size(); }

  private:
    TextKeymap() = default;

    xkb_context* context_ = nullptr;
    xkb_keymap* base_ = nullptr;
    xkb_state* state_ = nullptr;
    Modifiers sent_;
    std::optional<Modifiers> modifiersIfChanged();
    std::string baseText_;
    struct Spare {
        uint32_t keycode = 0; // XKB's (evdev + 8)
        std::string name;
        uint32_t keysym = 0; // 0: not lent
        uint64_t used = 0;   // when it last typed, for lending the longest idle first
    };
    std::vector<Spare> spare_;
    uint64_t clock_ = 0;
};

} // namespace platform::wlroots
