#include "Platform/linux/CharacterTyper.hpp"

#include <algorithm>

namespace platform::x11 {

void CharacterTyper::type(const std::vector<uint32_t>& keysyms) {
    bool lent = false;
    for (uint32_t keysym : keysyms) {
        if (auto placement = keyboard_.find(keysym)) {
            keyboard_.tap(*placement);
            continue;
        }
        Spare* spare = lend(keysym);
        if (!spare) continue; // every spare held down, or no keymap
        keyboard_.tap({spare->code, false});
        spare->used = keyboard_.now();
        spare->unsynced = true;
        lent = true;
    }
    // The time a lent code needs to settle counts from when the server has its events.
    if (lent) {
        keyboard_.sync();
        auto now = keyboard_.now();
        for (auto& spare : spares_) {
            if (!spare.unsynced) continue;
            spare.unsynced = false;
            spare.used = now;
        }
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

CharacterTyper::Spare* CharacterTyper::lend(uint32_t keysym) {
    refreshSpares();
    if (Spare* spare = lentTo(keysym)) return spare;
    // A free code first, else the one lent longest ago; among free ones too the one used
    // longest ago, in case an application is slow to read.
    Spare* pick = nullptr;
    for (auto& spare : spares_) {
        if (spare.holds > 0) continue;
        if (!pick || (pick->keysym != 0 && spare.keysym == 0) ||
            ((pick->keysym == 0) == (spare.keysym == 0) && spare.used < pick->used))
            pick = &spare;
    }
    if (!pick) return nullptr;
    bool fresh = pick->keysym == 0;
    if (!fresh) settle(*pick);
    keyboard_.setSymbol(pick->code, keysym);
    pick->keysym = keysym;
    if (fresh) {
        // A key code that had no symbols is not typed on at once: an Xlib client that gets
        // its key event right behind the notice of the new mapping types nothing.
        keyboard_.sync();
        keyboard_.sleepUntil(keyboard_.now() + freshTime);
    }
    return pick;
}

// Waits until what `spare` typed has been delivered and had time to be read.
void CharacterTyper::settle(Spare& spare) {
    if (spare.unsynced) {
        keyboard_.sync();
        auto now = keyboard_.now();
        for (auto& other : spares_) {
            if (!other.unsynced) continue;
            other.unsynced = false;
            other.used = now;
        }
    }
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
