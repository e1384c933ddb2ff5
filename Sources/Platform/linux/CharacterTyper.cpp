#include "Platform/linux/CharacterTyper.hpp"

#include <algorithm>

namespace platform::x11 {

CharacterTyper::Typed CharacterTyper::typeSome(std::span<const uint32_t> keysyms) {
    Typed typed;
    bool lent = false;
    for (; typed.count < keysyms.size(); ++typed.count) {
        const uint32_t keysym = keysyms[typed.count];
        if (auto placement = keyboard_.find(keysym)) {
            keyboard_.tap(*placement);
            continue;
        }
        Lending lending = tryLend(keysym);
        if (lending.waitUntil) {
            typed.waitUntil = lending.waitUntil;
            break;
        }
        if (!lending.spare) continue; // every spare held down, or no keymap
        keyboard_.tap({lending.spare->code, false});
        lending.spare->used = keyboard_.now();
        lending.spare->unsynced = true;
        lent = true;
    }
    // The time a lent code needs to settle counts from when the server has its events.
    if (lent) syncTyped();
    return typed;
}

void CharacterTyper::type(std::span<const uint32_t> keysyms) {
    while (!keysyms.empty()) {
        Typed typed = typeSome(keysyms);
        keysyms = keysyms.subspan(typed.count);
        if (!typed.waitUntil) break;
        keyboard_.sleepUntil(*typed.waitUntil);
    }
}

std::optional<TypingKeyboard::Code> CharacterTyper::hold(uint32_t keysym) {
    if (auto placement = keyboard_.find(keysym); placement && !placement->shift) return placement->code;
    Spare* spare = lend(keysym);
    if (!spare) return std::nullopt;
    ++spare->holds;
    spare->used = keyboard_.now();
    spare->unsynced = true;
    return spare->code;
}

void CharacterTyper::release(TypingKeyboard::Code code) {
    for (auto& spare : spares_) {
        if (spare.code != code) continue;
        spare.holds = std::max(0, spare.holds - 1);
        spare.used = keyboard_.now();
        spare.unsynced = true;
    }
}

void CharacterTyper::refreshSpares() {
    auto codes = keyboard_.spareCodes();
    std::vector<Spare> spares;
    spares.reserve(codes.size());
    for (auto code : codes) {
        auto known =
            std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
        spares.push_back(known != spares_.end() ? *known : Spare{code});
    }
    spares_ = std::move(spares);
}

CharacterTyper::Spare* CharacterTyper::lentTo(uint32_t keysym) {
    for (auto& spare : spares_) {
        if (spare.keysym == keysym) return &spare;
    }
    return nullptr;
}

CharacterTyper::Lending CharacterTyper::tryLend(uint32_t keysym) {
    refreshSpares();
    Spare* spare = lentTo(keysym);
    if (!spare) {
        // A free code first, else the one lent longest ago; among free ones too the one
        // used longest ago, in case an application is slow to read.
        for (auto& candidate : spares_) {
            if (candidate.holds > 0) continue;
            if (!spare || (spare->keysym != 0 && candidate.keysym == 0) ||
                ((spare->keysym == 0) == (candidate.keysym == 0) && candidate.used < spare->used))
                spare = &candidate;
        }
        if (!spare) return {};
        const bool fresh = spare->keysym == 0;
        if (!fresh) {
            // What it typed last must have been delivered and read before it changes.
            if (spare->unsynced) syncTyped();
            auto settled = spare->used + settleTime;
            if (keyboard_.now() < settled) return {nullptr, settled};
        }
        keyboard_.setSymbol(spare->code, keysym);
        spare->keysym = keysym;
        spare->ready = {};
        if (fresh) {
            // A key code that had no symbols is not typed on at once: a libX11 client that
            // gets its key event right behind the notice of the new mapping types nothing.
            keyboard_.sync();
            spare->ready = keyboard_.now() + freshTime;
        }
    }
    if (keyboard_.now() < spare->ready) return {nullptr, spare->ready};
    return {spare, std::nullopt};
}

CharacterTyper::Spare* CharacterTyper::lend(uint32_t keysym) {
    for (;;) {
        Lending lending = tryLend(keysym);
        if (!lending.waitUntil) return lending.spare;
        keyboard_.sleepUntil(*lending.waitUntil);
    }
}

// The server has what was typed: the settle time of those codes counts from now.
void CharacterTyper::syncTyped() {
    keyboard_.sync();
    auto now = keyboard_.now();
    for (auto& spare : spares_) {
        if (!spare.unsynced) continue;
        spare.unsynced = false;
        spare.used = now;
    }
}

// Waits until what `spare` typed has been delivered and had time to be read.
void CharacterTyper::settle(Spare& spare) {
    if (spare.unsynced) syncTyped();
    auto ready = spare.used + settleTime;
    if (keyboard_.now() < ready) keyboard_.sleepUntil(ready);
}

void CharacterTyper::giveBack(Spare& spare) {
    settle(spare);
    keyboard_.setSymbol(spare.code, 0);
    spare.keysym = 0;
}

void CharacterTyper::giveBackIdle() {
    auto now = keyboard_.now();
    bool synced = false;
    for (auto& spare : spares_) {
        if (spare.keysym == 0 || spare.holds > 0 || now - spare.used <= keepTime) continue;
        if (spare.unsynced) {
            // Sent long ago but perhaps not delivered yet: it settles from now, and goes
            // back on a later call rather than holding this one up.
            if (!synced) keyboard_.sync();
            synced = true;
            spare.unsynced = false;
            spare.used = keyboard_.now();
            continue;
        }
        keyboard_.setSymbol(spare.code, 0);
        spare.keysym = 0;
    }
}

void CharacterTyper::restore() {
    for (auto& spare : spares_) {
        if (spare.keysym != 0 && spare.holds == 0) giveBack(spare);
    }
}

size_t CharacterTyper::lentCount() const {
    return static_cast<size_t>(
        std::count_if(spares_.begin(), spares_.end(), [](const Spare& s) { return s.keysym != 0; }));
}

} // namespace platform::x11
