/*
 * Tests ChangeNote: painted turns changed rectangles into macroblock-aligned areas inside the
 * picture; unit writes rectangles into a unit that find reads back from the front of a slice;
 * fewer joins rectangles until at most mostRectangles are left. The table traces show painted
 * snapping each change to the 16-pixel grid, adding one macroblock on every side, then clipping to
 * 1920×1080.
 */
#include "ScreenKit/ChangeNote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ChangeNote = screenkit::ChangeNote;
using ChangeNote::Rect;

TEST(ChangeNote, PaintedRectanglesCoverTheMacroblocksAroundAChangeWithinThePicture) {
    struct Case {
        const char* name;
        std::vector<Rect> changed;
        std::vector<Rect> painted;
    };
    // Worked example: the pixel at 100 lies in the block 96..112, and one block more on each side
    // gives 80..128, so width 48. At the bottom right, 1904..1920 becomes 1888..1936 and is
    // clipped to 1920, giving 32. In y, 1072..1088 becomes 1056..1104 and is clipped to 1080,
    // giving 24.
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
    // The slice holds a 00 00 03 escape of its own, so find must stop at the note's end and not
    // read into the slice.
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
        {"more than the most are joined", many, ChangeNote::fewer(many, ChangeNote::mostRectangles)},
    };
    for (const auto& c : cases) {
        auto unit = ChangeNote::unit(c.rectangles);
        // A copy taken before the slice is appended, so its size is the length find should report.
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

TEST(ChangeNote, ManyRectanglesAreJoinedIntoFewThatCoverThemAndLeaveDistantOnesApart) {
    // Rectangles of side `size` placed every `step` pixels; when size exceeds step they overlap.
    auto grid = [](int columns, int rows, int step, int size) {
        std::vector<Rect> rectangles;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x)
                rectangles.push_back({x * step, y * step, size, size});
        return rectangles;
    };
    // Each group of 5×4 squares, 48 wide at step 48, spans 240×192. The second group is moved to
    // 1400,800, so joining across the gap would exceed the area bound.
    std::vector<Rect> twoCorners = grid(5, 4, 48, 48);
    for (auto r : grid(5, 4, 48, 48))
        twoCorners.push_back({r.x + 1400, r.y + 800, r.width, r.height});
    struct Case {
        const char* name;
        std::vector<Rect> rectangles;
        int64_t mostArea; // of what comes back, counting overlaps twice
    };
    const Case cases[] = {
        {"few stay as they are", grid(4, 4, 100, 48), 16 * 48 * 48},
        {"two distant groups", twoCorners, 2 * 240 * 192 + 2 * 48 * 48},
        {"a picture changed all over", grid(120, 68, 16, 48), int64_t(1920 + 32) * (1088 + 32) * 2},
        {"thin rows apart", grid(3, 400, 3, 1), int64_t(9) * 1200},
    };
    for (const auto& c : cases) {
        auto joined = ChangeNote::fewer(c.rectangles, ChangeNote::mostRectangles);
        EXPECT_LE(joined.size(), ChangeNote::mostRectangles) << c.name;
        // At or under the limit, fewer must return the input unchanged.
        if (c.rectangles.size() <= ChangeNote::mostRectangles) {
            EXPECT_EQ(joined, c.rectangles) << c.name;
        }
        int64_t area = 0;
        for (const auto& r : joined)
            area += int64_t(r.width) * r.height;
        EXPECT_LE(area, c.mostArea) << c.name;
        // Every original rectangle must lie wholly inside some joined one, or part of the change
        // would be lost.
        for (const auto& r : c.rectangles)
            EXPECT_TRUE(std::any_of(joined.begin(), joined.end(),
                                    [&](const Rect& j) {
                                        return j.x <= r.x && j.y <= r.y && j.x + j.width >= r.x + r.width &&
                                               j.y + j.height >= r.y + r.height;
                                    }))
                << c.name << ": " << r.x << "," << r.y << " is left out";
    }
}

// find must reject an empty unit, a slice, a short SEI and a long one with other content.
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
    // Cuts the tail of the rectangle data and closes the unit again with one final byte, so the
    // count is larger than what follows.
    cut.resize(cut.size() - 3);
    cut.push_back(0x80);
    EXPECT_FALSE(ChangeNote::find(cut));
}
