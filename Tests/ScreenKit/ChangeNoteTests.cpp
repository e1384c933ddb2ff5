#include "ScreenKit/ChangeNote.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ChangeNote = screenkit::ChangeNote;
using ChangeNote::Rect;

TEST(ChangeNote, PaintedRectanglesCoverTheMacroblocksAroundAChangeWithinThePicture) {
    struct Case {
        const char* name;
        std::vector<Rect> changed;
        std::vector<Rect> painted;
    };
    const Case cases[] = {
        {"one pixel in the middle", {{100, 100, 1, 1}}, {{80, 80, 48, 48}}},
        {"a square on the grid", {{1696, 880, 128, 128}}, {{1680, 864, 160, 160}}},
        {"at the top left corner", {{0, 0, 8, 8}}, {{0, 0, 32, 32}}},
        {"at the bottom right corner, picture not whole macroblocks",
         {{1910, 1075, 10, 5}},
         {{1888, 1056, 32, 24}}},
        {"an empty rectangle is dropped", {{5, 5, 0, 10}, {40, 40, 1, 1}}, {{16, 16, 48, 48}}},
        {"outside the picture is dropped", {{3000, 10, 5, 5}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChangeNote::painted(c.changed, 1920, 1080), c.painted) << c.name;
}

TEST(ChangeNote, RectanglesComeBackFromTheUnitInFrontOfASlice) {
    const std::vector<uint8_t> slice{0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x00, 0x00, 0x03, 0x01};
    struct Case {
        const char* name;
        std::vector<Rect> rectangles;
        std::vector<Rect> found;
    };
    std::vector<Rect> many;
    many.reserve(17);
    for (int i = 0; i < 17; ++i)
        many.push_back({i * 16, 0, 16, 16 + i});
    const Case cases[] = {
        {"one", {{1680, 864, 160, 160}}, {{1680, 864, 160, 160}}},
        // Zero bytes in a row need escapes, which must not shift what is read back.
        {"zeros that need escapes",
         {{0, 0, 16, 16}, {0, 0, 0, 3}, {256, 0, 1, 2}},
         {{0, 0, 16, 16}, {0, 0, 0, 3}, {256, 0, 1, 2}}},
        {"more than the most become their bounds", many, {{0, 0, 272, 32}}},
    };
    for (const auto& c : cases) {
        auto unit = ChangeNote::unit(c.rectangles);
        auto note = unit;
        unit.insert(unit.end(), slice.begin(), slice.end());
        auto found = ChangeNote::find(unit);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->rectangles, c.found) << c.name;
        EXPECT_EQ(found->length, note.size()) << c.name;
        // No start code (nor 00 00 00) inside the note: a decoder must see it as one unit.
        for (size_t i = 4; i + 2 < note.size(); ++i)
            EXPECT_FALSE(note[i] == 0 && note[i + 1] == 0 && note[i + 2] <= 2) << c.name << " at " << i;
    }
}

TEST(ChangeNote, OtherUnitsAreNotTakenForANote) {
    const std::vector<std::vector<uint8_t>> units{
        {},
        {0x00, 0x00, 0x00, 0x01, 0x41, 0x9a},             // a slice
        {0x00, 0x00, 0x01, 0x06, 0x05, 0x01, 0x00, 0x80}, // another user data SEI, too short
        {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x11, 'n', 'o', 't', ' ',  'o', 'u',
         'r',  's',  ' ',  'a',  't',  ' ',  'a',  'l', 'l', '!', 0x00, 0x80},
    };
    for (const auto& unit : units)
        EXPECT_FALSE(ChangeNote::find(unit));
    // A note whose count says more rectangles than it holds.
    auto cut = ChangeNote::unit(std::vector<Rect>{{1, 2, 3, 4}});
    cut.resize(cut.size() - 3);
    cut.push_back(0x80);
    EXPECT_FALSE(ChangeNote::find(cut));
}
