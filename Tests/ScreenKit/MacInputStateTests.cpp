/*
 * Drives MacInputState through key sequences and checks, after each step, whether the event is
 * forwarded and which modifier flags are set. A modifier's flag stays set while any key mapped to
 * it is held. CapsLock instead acts as a latch that each press toggles, and it never joins the
 * held-key set. releaseAll() empties the held keys and mouse buttons, returns what was held and
 * leaves the CapsLock latch as it was.
 */
#include "ScreenKit/MacInputState.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using screenkit::MacInputState;

namespace {

// One key event with its expected outcome; forwarded is the value key() must return.
struct Step {
    std::string key;
    bool down;
    bool forwarded;
    uint64_t flags; // after the step
};

TEST(MacInputState, KeySequences) {
    const std::vector<std::pair<std::string, std::vector<Step>>> sequences = {
        {"both shift keys, one released",
         {{"ShiftLeft", true, true, 0x20000},
          {"ShiftRight", true, true, 0x20000},
          {"ShiftLeft", false, true, 0x20000},
          {"ShiftRight", false, true, 0}}},
        {"caps lock latch",
         {{"CapsLock", true, true, 0x10000},
          {"CapsLock", false, true, 0x10000},
          {"CapsLock", true, true, 0},
          {"CapsLock", false, true, 0}}},
        {"stray key-up and repeats",
         {{"KeyA", false, false, 0},
          {"KeyA", true, true, 0},
          {"KeyA", true, true, 0},
          {"KeyA", false, true, 0},
          {"KeyA", false, false, 0}}},
        {"every modifier",
         {{"ControlLeft", true, true, 0x40000},
          {"AltRight", true, true, 0xC0000},
          {"OSLeft", true, true, 0x1C0000},
          {"Fn", true, true, 0x9C0000},
          {"CapsLock", true, true, 0x9D0000},
          {"KeyX", true, true, 0x9D0000},
          {"MetaLeft", true, true, 0x9D0000},
          {"OSLeft", false, true, 0x9D0000},
          {"MetaLeft", false, true, 0x8D0000}}},
        {"names that are no modifier add nothing", {{"shiftleft", true, true, 0}, {"Enter", true, true, 0}}},
    };
    // Each sequence starts from a fresh state, so no latch or held key carries over from the one
    // before.
    for (const auto& [name, steps] : sequences) {
        MacInputState state;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            EXPECT_EQ(state.key(step.key, step.down), step.forwarded) << name << ", step " << i;
            EXPECT_EQ(state.flags(), step.flags) << name << ", step " << i;
        }
        EXPECT_FALSE(state.keys.contains("CapsLock")) << name;
    }
}

TEST(MacInputState, ReleaseAll) {
    MacInputState state;
    state.key("KeyB", true);
    state.key("AltLeft", true);
    state.key("CapsLock", true);
    state.button(2, true);
    state.button(0, true);
    state.button(3, true);
    state.button(3, false);
    state.button(4, false); // not held: nothing
    // Keys come back in sorted order, not press order, and button 3 is absent because it was
    // released earlier.
    EXPECT_EQ(state.releaseAll(), (MacInputState::Released{{"AltLeft", "KeyB"}, {0, 2}}));
    EXPECT_TRUE(state.keys.empty());
    EXPECT_TRUE(state.buttons.empty());
    EXPECT_TRUE(state.capsLock);
    EXPECT_EQ(state.flags(), 0x10000u);
    EXPECT_EQ(state.releaseAll(), MacInputState::Released{});
}

} // namespace
