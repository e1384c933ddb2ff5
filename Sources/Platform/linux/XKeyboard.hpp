#pragma once
// The X server's keyboard as the event poster and the character typer see it: a copy of
// the XKB keymap (kept until someone else changes the keymap), the key codes by XKB name,
// and the spare key codes that may be lent. Lent codes are recorded on the root window
// while they carry our keysyms, so that a later run can give back what a crashed one left.
// Used by one thread at a time, on a connection owned by the caller.

#include "Platform/linux/CharacterTyper.hpp"
#include "Platform/linux/XkbGroups.hpp"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace platform::x11 {

class XConnection;

// The keysym in `column` of a key's row of the core keyboard mapping, as the core protocol
// reads the row: a lone keysym in a pair of the first four columns stands for its lower
// case unshifted and its upper case shifted, and a row of one or two columns serves the
// second pair too.
uint32_t coreKeysym(std::span<const uint32_t> keysyms, size_t column);

// What the keyboard's XKB state is now.
struct KeyboardState {
    unsigned group = 0;      // the effective group
    unsigned lockedMods = 0; // real modifiers, as X masks
};

class XKeyboard final : public TypingKeyboard {
  public:
    // Sets up on a freshly opened connection: asks for the keymap notices and gives back
    // key codes a run that ended without doing so left lent.
    explicit XKeyboard(XConnection& connection);
    ~XKeyboard() override;
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    bool hasXkb() const { return xkb_; }
    // The connection was let go with its server: nothing is sent on it any more, not even
    // from the destructor.
    void serverGone() { gone_ = true; }
    // Reads the server's notices; a keymap change by someone else makes our copy stale.
    void readNotices();
    // The key with symbols under one of the XKB names, if any.
    std::optional<Code> named(std::initializer_list<const char*> names);
    // The keysym a key types on its first level, 0 (NoSymbol) when none.
    uint32_t baseSymbol(Code code);
    // The XKB state now (locked modifiers, group).
    KeyboardState state();
    // What find() looks up keys for until the next call: the group and locked modifiers of
    // `state`, less `unlocked` (Caps Lock let go while typing).
    void useState(const KeyboardState& state, unsigned unlocked = 0) {
        group_ = state.group;
        locks_ = state.lockedMods & ~unlocked;
    }
    // Locks (or unlocks) the modifiers of `mask` on the core keyboard.
    void lockModifiers(unsigned mask, bool locked);
    // Without XKB: the first key code whose core mapping types `keysym`, as the core
    // protocol reads the mapping (a lone letter stands for its lower and upper case).
    std::optional<Code> coreCode(uint32_t keysym);
    // Presses or releases a key through XTest.
    void press(Code code, bool down);

    std::optional<Placement> find(uint32_t keysym) override;
    std::vector<Code> spareCodes() override;
    void setSymbol(Code code, uint32_t keysym) override;
    void tap(Placement placement) override;
    void sync() override;
    Clock::time_point now() override { return Clock::now(); }
    void sleepUntil(Clock::time_point time) override;

  private:
    struct Unref {
        void operator()(xkb_context* context) const { xkb_context_unref(context); }
        void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
        void operator()(xkb_state* state) const { xkb_state_unref(state); }
    };

    xkb_keymap* keymap();
    bool onlyOurs(const xcb_xkb_map_notify_event_t& map) const;
    void setSymbols(Code code, std::initializer_list<uint32_t> keysyms);
    void writeRecord();
    void reclaimLeftovers();

    XConnection& connection_;
    bool xkb_ = false;
    bool gone_ = false;
    uint8_t xkbEvent_ = 0;
    int32_t device_ = -1; // the core keyboard's XKB device
    xcb_atom_t record_ = XCB_ATOM_NONE;
    unsigned group_ = 0;
    unsigned locks_ = 0;

    std::unique_ptr<xkb_context, Unref> context_;
    std::unique_ptr<xkb_keymap, Unref> keymap_;
    bool stale_ = true;
    std::map<Code, uint32_t> lent_; // key code -> the keysym we put there
};

} // namespace platform::x11
