/*
 * Compiles the default XKB keymap and collects up to 64 spare keycodes that have a name but no
 * symbols. It keeps an xkb_state for the modifiers of keys pressed by position. plan lends the
 * keysyms of text to spare keys, least recently used first. Whenever the lending changes, it
 * renders a new keymap text by inserting key lines into the base keymap's xkb_symbols section.
 * press and releaseAll return modifier masks only when they differ from the last ones returned.
 */
#include "Platform/wlroots/TextKeymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace platform::wlroots {

namespace {
// Enough for a sentence of distinct characters at one keymap; more only lengthen the keymap
// every client compiles.
constexpr size_t mostSpareKeys = 64;
// XKB keycodes are evdev codes plus 8, so the scan below stops at 9 and every spare maps to an
// evdev code of at least 1.
constexpr uint32_t evdevOffset = 8;
} // namespace

std::unique_ptr<TextKeymap> TextKeymap::make() {
    std::unique_ptr<TextKeymap> keymap(new TextKeymap());
    keymap->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!keymap->context_) return nullptr;
    // Null names: xkbcommon's defaults, which the XKB_DEFAULT_* variables set, as the
    // compositor's own keyboards usually are.
    keymap->base_ = xkb_keymap_new_from_names(keymap->context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap->base_) return nullptr;
    char* text = xkb_keymap_get_as_string(keymap->base_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return nullptr;
    keymap->baseText_ = text;
    std::free(text);
    // Keys with a name but nothing on them, from the top (the rarest) down.
    const uint32_t lowest = xkb_keymap_min_keycode(keymap->base_);
    // The scan runs from the highest keycode, capped at 255, down to the larger of the keymap's
    // minimum and 9, and stops once 64 spares are found.
    for (uint32_t code = std::min<uint32_t>(xkb_keymap_max_keycode(keymap->base_), 255);
         code >= std::max<uint32_t>(lowest, evdevOffset + 1) && keymap->spare_.size() < mostSpareKeys;
         --code) {
        const char* name = xkb_keymap_key_get_name(keymap->base_, code);
        if (!name || xkb_keymap_num_layouts_for_key(keymap->base_, code) != 0) continue;
        keymap->spare_.push_back(Spare{code, name, 0, 0});
    }
    // Without a spare key no keysym could be lent, so make fails as a whole.
    if (keymap->spare_.empty()) return nullptr;
    keymap->state_ = xkb_state_new(keymap->base_);
    if (!keymap->state_) return nullptr;
    return keymap;
}

TextKeymap::~TextKeymap() {
    if (state_) xkb_state_unref(state_);
    if (base_) xkb_keymap_unref(base_);
    if (context_) xkb_context_unref(context_);
}

std::optional<TextKeymap::Modifiers> TextKeymap::press(uint32_t evdevCode, bool down) {
    xkb_state_update_key(state_, evdevCode + evdevOffset, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    return modifiersIfChanged();
}

std::optional<TextKeymap::Modifiers> TextKeymap::releaseAll() {
    // Only the locked modifiers and the group last returned carry over; depressed and latched
    // start again at zero in the fresh state.
    const Modifiers locked{0, 0, sent_.locked, sent_.group};
    xkb_state_unref(state_);
    state_ = xkb_state_new(base_);
    xkb_state_update_mask(state_, 0, 0, locked.locked, 0, 0, locked.group);
    return modifiersIfChanged();
}

std::optional<TextKeymap::Modifiers> TextKeymap::modifiersIfChanged() {
    const Modifiers now{xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                        xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
    // A letter key usually leaves all four values as they were, so nothing is returned; Shift
    // going down changes depressed and is returned once.
    if (now == sent_) return std::nullopt;
    sent_ = now;
    return now;
}

std::string TextKeymap::text() const {
    std::string lent;
    for (const auto& spare : spare_) {
        if (!spare.keysym) continue;
        char name[64];
        if (xkb_keysym_get_name(spare.keysym, name, sizeof name) <= 0) continue;
        // Each lent key gets a single level holding the keysym's name; keysyms without a name are
        // left out of the text.
        lent += "    key <" + spare.name + "> { [ " + name + " ] };\n";
    }
    std::string text = baseText_;
    const auto symbols = text.find("xkb_symbols");
    // The key lines go right after the opening brace of xkb_symbols; without that section the base
    // text comes back unchanged.
    const auto open = symbols == std::string::npos ? symbols : text.find('{', symbols);
    if (open == std::string::npos) return text;
    text.insert(open + 1, "\n" + lent);
    return text;
}

std::vector<TextKeymap::Step> TextKeymap::plan(const std::vector<uint32_t>& keysyms) {
    // Starts with one open step; finishStep closes it, rendering the keymap when a key was
    // re-lent, and opens the next.
    std::vector<Step> steps(1);
    bool changed = false;
    std::set<size_t> inStep; // keys this step already types: not to be lent anew in it
    auto finishStep = [&] {
        if (changed) steps.back().keymap = text();
        changed = false;
        inStep.clear();
        steps.emplace_back();
    };
    for (uint32_t keysym : keysyms) {
        if (!keysym) continue;
        auto found =
            std::find_if(spare_.begin(), spare_.end(), [&](const Spare& s) { return s.keysym == keysym; });
        size_t index = 0;
        if (found != spare_.end()) {
            index = size_t(found - spare_.begin());
        } else {
            // Every spare key already types something in this step, so re-lending one would change
            // what earlier presses in it type. With 64 spares and 65 new keysyms, the 65th opens a
            // second step.
            if (inStep.size() == spare_.size()) finishStep();
            // The idlest key not typed in this step yet.
            std::optional<size_t> best;
            for (size_t i = 0; i < spare_.size(); ++i)
                if (!inStep.contains(i) && (!best || spare_[i].used < spare_[*best].used)) best = i;
            index = *best;
            spare_[index].keysym = keysym;
            changed = true;
        }
        // clock_ only grows, so used orders the keys by their last press, across calls too.
        spare_[index].used = ++clock_;
        inStep.insert(index);
        steps.back().keys.push_back(spare_[index].keycode - evdevOffset);
    }
    if (changed) steps.back().keymap = text();
    // A trailing step with no keys and no keymap is dropped, so an empty or all-zero keysym list
    // gives no steps.
    if (steps.back().keys.empty() && !steps.back().keymap) steps.pop_back();
    return steps;
}

} // namespace platform::wlroots
