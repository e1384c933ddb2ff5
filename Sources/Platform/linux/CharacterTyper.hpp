#pragma once
// Typing characters on a keyboard that may lack them.
//
// A character the layout has is typed on its key, with Shift when it sits on the shifted
// level. One the layout lacks is typed on a spare key code (one without symbols) lent to
// its keysym for the moment. The lending has ordering rules that the X protocol does not
// enforce for us: an application reads the keymap only when it gets to the key event, not
// when the key was pressed, so a lent key code that is given another keysym too early
// types the new character in place of the old one. Hence a key code that typed something
// is lent again only after the server has delivered its events (a sync) and the
// application has had `settleTime` to read them, and spare key codes are used in turn,
// least recently used first. Lent codes go back to having no symbols when they have been
// idle for `keepTime`, and all at once on restore().
//
// The keyboard is an interface so these rules can be checked without a server; XKeyboard
// is the X one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

class TypingKeyboard {
  public:
    using Clock = std::chrono::steady_clock;
    using Code = uint8_t;
    struct Placement {
        Code code;
        bool shift;
    };

    virtual ~TypingKeyboard() = default;
    // The key of the layout in use that types `keysym` (lent key codes aside): without
    // Shift if any does, else one with Shift. Absent when the layout lacks it.
    virtual std::optional<Placement> find(uint32_t keysym) = 0;
    // Key codes free to lend: those with no symbols, and the ones lent that still carry
    // what was put there.
    virtual std::vector<Code> spareCodes() = 0;
    // Puts `keysym` on every level of `code`, so that Shift or Caps Lock types the same;
    // 0 leaves it with no symbols.
    virtual void setSymbol(Code code, uint32_t keysym) = 0;
    // A press and release of `code`, Shift held around it when `shift`.
    virtual void tap(Placement placement) = 0;
    // Returns once the server has handled everything sent so far.
    virtual void sync() = 0;
    virtual Clock::time_point now() = 0;
    virtual void sleepUntil(Clock::time_point time) = 0;
};

class CharacterTyper {
  public:
    static constexpr auto settleTime = std::chrono::milliseconds(250);
    static constexpr auto keepTime = std::chrono::seconds(2);
    // How long a key code that had no symbols waits between being lent and being typed on.
    static constexpr auto freshTime = std::chrono::milliseconds(50);

    explicit CharacterTyper(TypingKeyboard& keyboard) : keyboard_(keyboard) {}

    struct Typed {
        size_t count = 0; // from the front of the keysyms given
        // When the rest may be typed; absent when everything was.
        std::optional<TypingKeyboard::Clock::time_point> waitUntil;
    };
    // Types from the front of `keysyms` until one must wait for a lent key code to be read
    // or to settle, and never waits itself: the caller comes back with the rest at
    // `waitUntil`, with its thread free meanwhile for other work.
    Typed typeSome(std::span<const uint32_t> keysyms);
    // All of `keysyms`, waiting on the keyboard's sleepUntil where typeSome would return.
    void type(std::span<const uint32_t> keysyms);

    // A key code typing `keysym` for a key held down until release(): the layout's key
    // (without Shift) if it has one, else a lent one. Absent when there is none.
    std::optional<TypingKeyboard::Code> hold(uint32_t keysym);
    void release(TypingKeyboard::Code code);

    // Gives back lent key codes idle for keepTime.
    void giveBackIdle();
    // Gives back every lent key code that is not held, once what it typed has settled.
    void restore();
    // The server is new: nothing we knew of is lent any more.
    void forget() { spares_.clear(); }

    // For tests: how many key codes carry a keysym of ours now.
    size_t lentCount() const;

  private:
    struct Spare {
        TypingKeyboard::Code code = 0;
        uint32_t keysym = 0; // 0: not lent
        TypingKeyboard::Clock::time_point used{};
        TypingKeyboard::Clock::time_point ready{}; // typed on no earlier: fresh codes wait
        bool unsynced = false;                     // typed on since the last sync
        int holds = 0;
    };

    // A code carrying `keysym` that may be typed on now, lending one if need be; else when
    // to ask again; neither when there is no code to lend.
    struct Lending {
        Spare* spare = nullptr;
        std::optional<TypingKeyboard::Clock::time_point> waitUntil;
    };
    Lending tryLend(uint32_t keysym);
    void refreshSpares();
    Spare* lend(uint32_t keysym);
    Spare* lentTo(uint32_t keysym);
    void syncTyped();
    void settle(Spare& spare);
    void giveBack(Spare& spare);

    TypingKeyboard& keyboard_;
    std::vector<Spare> spares_;
};

} // namespace platform::x11
