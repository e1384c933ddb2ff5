#pragma once
// The X server's keyboard as the event poster and the character typer see it: a copy of
// the XKB keymap (kept until someone else changes the keymap), the key codes by XKB name,
// and the spare key codes that may be lent. Lent codes are recorded on the root window
// while they carry our keysyms, so that a later run can give back what a crashed one left.
// Used by one thread at a time, on a connection owned by the caller.

#include "Platform/linux/CharacterTyper.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace platform::x11 {

class XConnection;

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
    // The keysym a key types on its first level, NoSymbol when none.
    KeySym baseSymbol(Code code);
    // The XKB state now (locked modifiers, group).
    XkbStateRec state();
    // What find() looks up keys for until the next call: the group and locked modifiers of
    // `state`, less `unlocked` (Caps Lock let go while typing).
    void useState(const XkbStateRec& state, unsigned unlocked = 0) {
        group_ = state.group;
        locks_ = state.locked_mods & ~unlocked;
    }

    std::optional<Placement> find(uint32_t keysym) override;
    std::vector<Code> spareCodes() override;
    void setSymbol(Code code, uint32_t keysym) override;
    void tap(Placement placement) override;
    void sync() override;
    Clock::time_point now() override { return Clock::now(); }
    void sleepUntil(Clock::time_point time) override;

  private:
    struct KeymapDeleter {
        void operator()(XkbDescPtr keymap) const { XkbFreeKeyboard(keymap, 0, True); }
    };
    using KeymapPtr = std::unique_ptr<XkbDescRec, KeymapDeleter>;

    XkbDescPtr keymap();
    bool onlyOurs(const XkbMapNotifyEvent& map) const;
    void writeRecord();
    void reclaimLeftovers();

    XConnection& connection_;
    Display* display_;
    bool xkb_ = false;
    bool gone_ = false;
    int xkbEvent_ = 0;
    Atom record_ = None;
    unsigned group_ = 0;
    unsigned locks_ = 0;

    KeymapPtr keymap_;
    bool stale_ = true;
    std::map<std::string, Code, std::less<>> names_;
    std::map<Code, uint32_t> lent_; // key code -> the keysym we put there
};

} // namespace platform::x11
