// The rules of typing on lent key codes, against a keyboard that only records: a lent code
// keeps its keysym until what it typed has been delivered and had time to be read, text
// arrives in order whatever its length, and every lent code goes back.

#include "Platform/TextKeysyms.hpp"
#include "Platform/linux/CharacterTyper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using platform::TextKeysyms;
using platform::x11::CharacterTyper;
using platform::x11::TypingKeyboard;
using Code = TypingKeyboard::Code;
using Clock = TypingKeyboard::Clock;

// A layout with 'a' on code 38 ('A' with Shift) and a few spare codes. An application
// reading the keymap late is modelled by what a tap types: the keysym the code carries
// when the tap is synced, as long as the code is not changed within the settle time.
class RecordingKeyboard final : public TypingKeyboard {
  public:
    std::vector<Code> spares = {8, 9, 93};
    std::map<Code, uint32_t> symbols;
    Clock::time_point clock = Clock::time_point{} + std::chrono::hours(1);
    int syncs = 0;

    struct Tap {
        Code code;
        bool shift;
        uint32_t keysym;               // what the code carried at the time
        Clock::time_point delivered{}; // when a sync after it returned; zero until then
    };
    std::vector<Tap> taps;
    std::vector<std::string> faults;

    std::optional<Placement> find(uint32_t keysym) override {
        if (keysym == 'a') return Placement{38, false};
        if (keysym == 'A') return Placement{38, true};
        return std::nullopt;
    }
    std::vector<Code> spareCodes() override { return spares; }
    void setSymbol(Code code, uint32_t keysym) override {
        for (const auto& tap : taps) {
            if (tap.code != code || tap.keysym == keysym) continue;
            if (tap.delivered == Clock::time_point{} || clock < tap.delivered + CharacterTyper::settleTime)
                faults.push_back("code " + std::to_string(code) + " changed before its tap was read");
        }
        if (keysym == 0) {
            symbols.erase(code);
        } else {
            symbols[code] = keysym;
        }
    }
    void tap(Placement placement) override {
        uint32_t keysym = placement.code == 38 ? (placement.shift ? 'A' : 'a') : symbols[placement.code];
        taps.push_back({placement.code, placement.shift, keysym});
    }
    void sync() override {
        ++syncs;
        for (auto& tap : taps) {
            if (tap.delivered == Clock::time_point{}) tap.delivered = clock;
        }
    }
    Clock::time_point now() override { return clock; }
    void sleepUntil(Clock::time_point time) override {
        ++sleeps;
        clock = std::max(clock, time);
    }
    int sleeps = 0;

    std::vector<uint32_t> typed() const {
        std::vector<uint32_t> out;
        for (const auto& tap : taps)
            out.push_back(tap.keysym);
        return out;
    }
};

uint32_t unicode(char32_t c) { return 0x01000000 + c; }

// The caller's side of typing in rounds: it comes back with the rest when told to, after
// other work (here, time passing) has had the thread. Returns how many rounds it took.
int typeInRounds(CharacterTyper& typer, RecordingKeyboard& keyboard, std::vector<uint32_t> keysyms) {
    std::span<const uint32_t> rest(keysyms);
    int rounds = 0;
    while (!rest.empty()) {
        ++rounds;
        auto typed = typer.typeSome(rest);
        rest = rest.subspan(typed.count);
        if (!typed.waitUntil) break;
        EXPECT_GT(*typed.waitUntil, keyboard.clock) << "a round that waits for nothing";
        keyboard.clock = *typed.waitUntil + std::chrono::milliseconds(7);
    }
    EXPECT_TRUE(rest.empty());
    return rounds;
}

TEST(CharacterTyper, TextLongerThanTheSpareCodesArrivesExactlyAndInOrder) {
    // Ten distinct characters the layout lacks over three spare codes, with repeats, and
    // layout characters between them; then a second run reusing the earliest ones.
    std::vector<uint32_t> text;
    for (char32_t c = U'가'; c < U'가' + 10; ++c) {
        text.push_back(unicode(c));
        if (c % 3 == 0) text.push_back('A');
        if (c % 4 == 0) text.push_back(unicode(U'가'));
    }
    const std::vector<uint32_t> second = {unicode(U'가'), 0xdf /* ß */, 'a'};
    for (bool rounds : {false, true}) {
        SCOPED_TRACE(rounds ? "typed in rounds, never waiting" : "typed in one call that waits");
        RecordingKeyboard keyboard;
        CharacterTyper typer(keyboard);
        if (rounds) {
            EXPECT_GT(typeInRounds(typer, keyboard, text), 3);
            typeInRounds(typer, keyboard, second);
            EXPECT_EQ(keyboard.sleeps, 0);
        } else {
            typer.type(text);
            typer.type(second);
        }
        auto all = text;
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_EQ(keyboard.typed(), all);
        EXPECT_EQ(keyboard.faults, std::vector<std::string>{});
        EXPECT_TRUE(std::all_of(keyboard.taps.begin(), keyboard.taps.end(), [](const auto& tap) {
            return tap.shift == (tap.keysym == 'A');
        })) << "only the capital A is typed with Shift";
    }
}

TEST(CharacterTyper, LentCodesGoBackWhenIdleOrOnRestoreButNotWhileHeld) {
    RecordingKeyboard keyboard;
    CharacterTyper typer(keyboard);
    typer.type(std::vector<uint32_t>{0xe4, 0xc4}); // ä Ä
    auto held = typer.hold(0xa5);                  // ¥ held down as a key
    ASSERT_TRUE(held);
    EXPECT_EQ(typer.lentCount(), 3u);

    keyboard.clock += CharacterTyper::keepTime + std::chrono::milliseconds(1);
    typer.giveBackIdle();
    EXPECT_EQ(keyboard.symbols, (std::map<Code, uint32_t>{{*held, 0xa5}})) << "the held one stays";

    typer.release(*held);
    typer.restore();
    EXPECT_TRUE(keyboard.symbols.empty());
    EXPECT_EQ(keyboard.faults, std::vector<std::string>{});
    EXPECT_EQ(typer.lentCount(), 0u);
}

TEST(CharacterTyper, ACodeSomeoneElseTookIsNotLent) {
    RecordingKeyboard keyboard;
    CharacterTyper typer(keyboard);
    keyboard.spares = {9};
    typer.type(std::vector<uint32_t>{0xe4, 0xf6, 0xfc});
    EXPECT_EQ(keyboard.typed(), (std::vector<uint32_t>{0xe4, 0xf6, 0xfc}));
    for (const auto& tap : keyboard.taps)
        EXPECT_EQ(tap.code, 9);
    keyboard.spares = {};
    typer.type(std::vector<uint32_t>{0xe9});
    EXPECT_EQ(keyboard.taps.size(), 3u) << "nothing to type it on";
}

TEST(TextKeysyms, RunsAreJoinedAcrossSurrogatesAndLineBreaks) {
    TextKeysyms text;
    const std::u16string face = u"\U0001F600";
    EXPECT_EQ(text.take(face.substr(0, 1)), std::vector<uint32_t>{});
    EXPECT_EQ(text.take(face.substr(1, 1) + u"\r"), (std::vector<uint32_t>{0x0101f600, 0xff0d}));
    EXPECT_EQ(text.take(u"\nz\t\x01\u00e9"), (std::vector<uint32_t>{'z', 0xff09, 0xe9}))
        << "the LF of a CR LF split between runs, and a control character, type nothing";
    text.take(u"\r");
    text.interrupt();
    EXPECT_EQ(text.take(u"\n"), std::vector<uint32_t>{0xff0d}) << "other input came between";
    EXPECT_EQ(text.take(u"\xdc00x"), std::vector<uint32_t>{'x'}) << "a lone low half is dropped";
}

// A layout carries a character under its own keysym where one exists; a compositor that
// looks keysyms up by value finds only that one.
TEST(TextKeysyms, CharactersWithAKeysymOfTheirOwnUseIt) {
    const std::pair<char32_t, uint32_t> cases[] = {
        {U'é', 0xe9},        // Latin-1: the code point
        {U'€', 0x20ac},      // EuroSign
        {U'Ж', 0x6f6},       // Cyrillic_ZHE
        {U'α', 0x7e1},       // Greek_alpha
        {U'한', 0x0100d55c}, // no keysym of its own: the Unicode form
        {U'😀', 0x0101f600},
    };
    for (const auto& [c, keysym] : cases)
        EXPECT_EQ(TextKeysyms::keysymOf(c), keysym) << std::hex << uint32_t(c);
}

} // namespace
