// The keymap our virtual keyboard carries: every planned press, read back through a keymap
// compiled from the text the compositor would get, types the keysym asked for.
#include "Platform/TextKeysyms.hpp"
#include "Platform/wlroots/TextKeymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

namespace {

using platform::wlroots::TextKeymap;

std::vector<uint32_t> keysymsOf(std::u16string_view text) {
    platform::TextKeysyms keysyms;
    return keysyms.take(text);
}

// What a client makes of the planned presses: each step's keymap (or the one before) read
// with xkbcommon, one keysym per press.
std::vector<uint32_t> typedBy(const std::vector<TextKeymap::Step>& steps, std::string& keymapText) {
    std::vector<uint32_t> typed;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    for (const auto& step : steps) {
        if (step.keymap) keymapText = *step.keymap;
        xkb_keymap* keymap = xkb_keymap_new_from_string(
            context, keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        EXPECT_NE(keymap, nullptr) << "the keymap does not compile";
        if (!keymap) break;
        xkb_state* state = xkb_state_new(keymap);
        for (uint32_t code : step.keys)
            typed.push_back(xkb_state_key_get_one_sym(state, code + 8));
        xkb_state_unref(state);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return typed;
}

TEST(TextKeymap, EveryPressTypesTheKeysymAskedForWhateverTheLayoutLacks) {
    auto keymap = TextKeymap::make();
    ASSERT_TRUE(keymap);
    std::u16string many;
    for (size_t i = 0; i < 3 * keymap->spareKeys(); ++i)
        many += char16_t(u'가' + i); // more distinct characters than there are spare keys
    struct Case {
        const char* what;
        std::u16string text;
    };
    const Case cases[] = {
        {"capitals and punctuation", u"Hello, World! ~{[(|)]}\\ 0123"},
        {"Korean and an emoji", u"안녕하세요 🙂 Ünïcödé €"},
        {"more distinct characters than spare keys", many},
        {"Return and Tab", u"a\tb\n"},
    };
    std::string current = keymap->text();
    for (const auto& c : cases) {
        auto wanted = keysymsOf(c.text);
        auto steps = keymap->plan(wanted);
        EXPECT_EQ(typedBy(steps, current), wanted) << c.what;
    }
    // Keys already lent type again without a new keymap for every client.
    auto again = keymap->plan(keysymsOf(u"b\ta"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_FALSE(again[0].keymap);
}

TEST(TextKeymap, ModifiersFollowTheKeysPressedByPositionAndLocksSurviveRelease) {
    auto keymap = TextKeymap::make();
    ASSERT_TRUE(keymap);
    auto shift = keymap->press(KEY_LEFTSHIFT, true);
    ASSERT_TRUE(shift);
    EXPECT_NE(shift->depressed, 0u);
    EXPECT_FALSE(keymap->press(KEY_A, true)) << "a letter changes no modifier";
    EXPECT_FALSE(keymap->press(KEY_A, false));
    auto up = keymap->press(KEY_LEFTSHIFT, false);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->depressed, 0u);

    keymap->press(KEY_CAPSLOCK, true);
    auto locked = keymap->press(KEY_CAPSLOCK, false);
    ASSERT_TRUE(locked);
    EXPECT_NE(locked->locked, 0u);
    keymap->press(KEY_LEFTCTRL, true);
    auto released = keymap->releaseAll();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->depressed, 0u);
    EXPECT_EQ(released->locked, locked->locked) << "Caps Lock stays on";
}

} // namespace
