// The picture on disk: the cursor drawn over the video, and PNG files.
#include "CursorOverlay.hpp"
#include "PngFile.hpp"
#include "ViewerTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <map>

namespace {

using viewer::CursorPosition;
using viewer::CursorShape;
using viewer::DisplayScale;
using viewer::Picture;

using Colour = std::array<int, 3>;
// The colour plain() fills every pixel with; any pixel a case does not list in its changed map
// must still have it after the cursor is drawn.
constexpr Colour base{10, 20, 30};
constexpr Colour red{255, 0, 0}, blue{0, 0, 255};
// Green (0, 255, 0) at alpha 128 blended over base and rounded to the nearest value. For the green
// channel, 255 * 128 / 255 + 20 * 127 / 255 = 128 + 9.96, which rounds to 138. The red and blue
// channels round 4.98 and 14.94 up to 5 and 15, so truncating would fail this test.
constexpr Colour greenOverBase{5, 138, 15}; // green at alpha 128 over the base colour

// An opaque picture of the base colour. The rgba vector starts empty and gets four bytes per
// pixel, in row order.
Picture plain(int width, int height) {
    Picture picture{width, height, {}};
    for (int i = 0; i < width * height; ++i)
        picture.rgba.insert(picture.rgba.end(), {10, 20, 30, 255});
    return picture;
}

// 2 x 2, hot spot at its bottom-right pixel: red, transparent / half green, blue.
CursorShape arrow() { return {2, 2, 1, 1, {255, 0, 0, 255, 99, 99, 99, 0, 0, 255, 0, 128, 0, 0, 255, 255}}; }

// The arrow's hot spot is its pixel (1, 1), so the shape's top-left lands one pixel up and left of
// the scaled position, and the shape itself is drawn at the same scale.
TEST(CursorOverlay, PutsTheHotSpotOnThePositionScaledToTheVideo) {
    using Pixels = std::map<std::pair<int, int>, Colour>;
    struct Case {
        const char* name;
        CursorPosition position;
        DisplayScale scale;
        Pixels changed; // every other pixel keeps the base colour
    };
    // With "same size", position (3, 2) puts the top-left at (2, 1): red there, the transparent
    // pixel leaves (3, 1) alone, half green at (2, 2), and blue at (3, 2). With "video twice the
    // display", (1, 1) becomes (2, 2), and each shape pixel covers a 2 x 2 block starting at (0,
    // 0). At the corners only the one pixel that falls inside the 8 x 6 picture is drawn, extreme
    // positions draw nothing, and a zero scale draws nothing.
    const Case cases[] = {
        {"same size", {true, 3, 2}, {1, 1}, {{{2, 1}, red}, {{2, 2}, greenOverBase}, {{3, 2}, blue}}},
        {"video half the display", {true, 6, 4}, {0.5, 0.5}, {{{2, 1}, red}}},
        {"video twice the display",
         {true, 1, 1},
         {2, 2},
         {{{0, 0}, red},
          {{1, 0}, red},
          {{0, 1}, red},
          {{1, 1}, red},
          {{0, 2}, greenOverBase},
          {{1, 2}, greenOverBase},
          {{0, 3}, greenOverBase},
          {{1, 3}, greenOverBase},
          {{2, 2}, blue},
          {{3, 2}, blue},
          {{2, 3}, blue},
          {{3, 3}, blue}}},
        {"cut at the top-left corner", {true, 0, 0}, {1, 1}, {{{0, 0}, blue}}},
        {"cut at the bottom-right corner", {true, 8, 6}, {1, 1}, {{{7, 5}, red}}},
        {"hidden", {false, 3, 2}, {1, 1}, {}},
        {"far outside", {true, INT32_MAX, INT32_MIN}, {1, 1}, {}},
        {"no scale", {true, 3, 2}, {0, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh picture for each case, so pixels one case changed cannot leak into the next.
        auto picture = plain(8, 6);
        viewer::drawCursor(picture, arrow(), c.position, c.scale);
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                auto it = c.changed.find({x, y});
                Colour want = it == c.changed.end() ? base : it->second;
                const uint8_t* p = picture.pixel(x, y);
                EXPECT_EQ((Colour{p[0], p[1], p[2]}), want) << "pixel " << x << ", " << y;
                // Alpha stays opaque everywhere, even under the half-transparent pixel.
                EXPECT_EQ(p[3], 255);
            }
    }
}

TEST(PngFile, KeepsEveryPixelAndReportsWhatItCannotDo) {
    viewertest::ScratchFolder folder;
    // Every channel differs from pixel to pixel, alpha included (128 to 142), so a mixed-up
    // channel or a dropped alpha fails the byte comparison below.
    Picture picture{5, 3, {}};
    for (int i = 0; i < 15; ++i)
        picture.rgba.insert(picture.rgba.end(),
                            {uint8_t(i * 17), uint8_t(255 - i), uint8_t(i * 3), uint8_t(128 + i)});
    // writePng answers with a problem, so an empty answer means the file was written.
    ASSERT_FALSE(viewer::writePng(folder / "p.png", picture));
    // No temporary .part file may be left beside the finished file.
    EXPECT_FALSE(std::filesystem::exists(folder / "p.png.part"));
    auto back = viewer::readPng(folder / "p.png");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 5);
    EXPECT_EQ(back->height, 3);
    EXPECT_EQ(back->rgba, picture.rgba);

    // Writing into a folder that does not exist, and writing an empty picture, must each report a
    // problem.
    EXPECT_TRUE(viewer::writePng(folder / "missing" / "p.png", picture));
    EXPECT_TRUE(viewer::writePng(folder / "empty.png", Picture{}));
    viewertest::writeFile(folder / "not.png", std::string("not a picture"));
    // Text that is not a PNG, and a file that is absent, both read back as nothing.
    EXPECT_FALSE(viewer::readPng(folder / "not.png"));
    EXPECT_FALSE(viewer::readPng(folder / "absent.png"));
}

} // namespace
