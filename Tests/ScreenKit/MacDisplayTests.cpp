/*
 * Checks how MacDisplay maps between its pixel grid and global points, derives its scale
 * percentage, writes its wire form and compares for equality. A pixel is clamped into the grid and
 * maps to the point at its centre. A point maps back by flooring and gives nothing outside the
 * half-open point rectangle, and the round-trip test ties the two directions together. Non-finite
 * and oversized inputs end in fixed values instead of undefined ones.
 */
#include "ScreenKit/MacDisplay.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;

namespace {

using Point = MacDisplay::Point;
using Pixel = MacDisplay::Pixel;

// Only the origin and the four sizes vary between cases; index 1, name Display, not primary and
// rotation 0 stay fixed.
MacDisplay display(double x, double y, double pointWidth, double pointHeight, int64_t pixelWidth,
                   int64_t pixelHeight) {
    return MacDisplay{1, 7, "Display", x, y, pointWidth, pointHeight, pixelWidth, pixelHeight, false, 0};
}

const MacDisplay retina = display(0, 0, 640, 360, 1280, 720);
// Left of and above the main display.
const MacDisplay leftAbove = display(-1920, -200, 1920, 1080, 1920, 1080);

// The expected values match pixelWidth / pointWidth × 100 rounded half away from zero, so 2560 /
// 1440 gives 177.78 and then 178. A zero, negative or NaN point width gives 100, and a ratio past
// the int64 range saturates.
TEST(MacDisplay, Scale) {
    struct Case {
        MacDisplay display;
        int64_t scale;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {retina, 200},
        {display(0, 0, 1440, 900, 2880, 1800), 200},
        {display(0, 0, 1440, 900, 2560, 1600), 178}, // 177.78
        {display(0, 0, 1920, 1080, 1920, 1080), 100},
        {display(0, 0, 0, 360, 1280, 720), 100},
        {display(0, 0, -640, 360, 1280, 720), 100},
        {display(0, 0, nan, 360, 1280, 720), 100},
        {display(0, 0, 1e-300, 360, 1280, 720), std::numeric_limits<int64_t>::max()},
        {display(0, 0, 200, 100, 1, 720), 1}, // 0.5 rounds away from zero
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.display.scale(), c.scale) << c.display.pointWidth;
}

// Each expected point is origin + (pixel + 0.5) × pointSize / pixelSize, taken after the pixel is
// clamped into the grid: leftAbove's (100, 50) gives −1920 + 100.5 = −1819.5 and −200 + 50.5 =
// −149.5. A grid with no pixels, negative sizes included, counts as ratio 1 at pixel 0.
TEST(MacDisplay, PixelToPoint) {
    struct Case {
        MacDisplay display;
        int64_t px, py;
        Point expected;
    };
    const std::vector<Case> cases = {
        {retina, 0, 0, {0.25, 0.25}},
        {retina, 1279, 719, {639.75, 359.75}},
        {retina, 5000, -3, {639.75, 0.25}}, // clamped into the grid
        {retina, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), {0.25, 359.75}},
        {leftAbove, 100, 50, {-1819.5, -149.5}},
        {display(10, 20, 100, 100, 0, 0), 55, 66, {10.5, 20.5}}, // empty grid: ratio 1, pixel 0
        {display(0, 0, 100, 100, std::numeric_limits<int64_t>::min(), -1), 3, 3, {0.5, 0.5}},
        {MacDisplay::test(), 200, 400, {100.25, 200.25}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.display.point(c.px, c.py), c.expected) << c.px << "," << c.py;
}

// The inverse floors (point − origin) × pixelSize / pointSize, so leftAbove's x of −1820.5 gives
// 99.5 and then column 99. A zero point width or an infinite origin gives no pixel at all.
TEST(MacDisplay, PointToPixel) {
    struct Case {
        MacDisplay display;
        double x, y;
        std::optional<Pixel> expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {retina, 639.75, 359.75, Pixel{1279, 719}},
        {retina, 0, 0, Pixel{0, 0}},
        {retina, 640, 0, std::nullopt}, // right edge excluded
        {retina, 0, 360, std::nullopt}, // bottom edge excluded
        {retina, -0.1, 0, std::nullopt},
        {retina, nan, 0, std::nullopt},
        {leftAbove, -1820.5, -150.25, Pixel{99, 49}},
        {leftAbove, 0, 0, std::nullopt}, // the main display's origin is not on it
        {display(0, 0, 0, 360, 1280, 720), 0, 0, std::nullopt},
        {display(-inf, 0, 100, 100, 100, 100), 0, 0, std::nullopt},
        {display(0, 0, inf, inf, 100, 100), 5, 5, Pixel{0, 0}},
        // Grids no display has: results beyond 32 bits are pinned, not undefined.
        {display(0, 0, 1, 1, std::numeric_limits<int64_t>::max(), 1), 0.5, 0.5,
         Pixel{std::numeric_limits<int32_t>::max(), 0}},
        {display(-1e308, 0, inf, 1, 1, 1), 1e308, 0.5, Pixel{0, 0}}, // inf x 0 is NaN
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.display.pixel(c.x, c.y), c.expected) << c.x << "," << c.y;
}

// Samples every 37th column and every 41st row. The third display adds a fractional origin and the
// non-integer ratio 2560 / 1440, where rounding errors would first show.
TEST(MacDisplay, EveryPixelRoundTrips) {
    for (const MacDisplay& d : {retina, leftAbove, display(-1440.5, 900, 1440, 900, 2560, 1600)}) {
        for (int64_t px = 0; px < d.pixelWidth; px += 37)
            for (int64_t py = 0; py < d.pixelHeight; py += 41) {
                const Point p = d.point(px, py);
                EXPECT_EQ(d.pixel(p.x, p.y), (Pixel{int32_t(px), int32_t(py)}))
                    << d.x << ": " << px << "," << py;
            }
    }
}

// Keys come out sorted, width and height carry the pixel size, and the origin rounds half away
// from zero, so 2.5 becomes 3 and −0.5 becomes −1.
TEST(MacDisplay, Wire) {
    MacDisplay d{2, 99, "LG/HDR", 2.5, -0.5, 1440, 900, 2880, 1800, false, 90};
    const auto bytes = ScreenWire::json(d.wire());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              R"({"height":1800,"index":2,"name":"LG/HDR","primary":false,"rotation":90,"scale":200,)"
              R"("width":2880,"x":3,"y":-1})");
    // Origins no display has still give integers.
    d.x = std::nan("");
    d.y = 1e300;
    EXPECT_EQ(d.wire()["x"], 0);
    EXPECT_EQ(d.wire()["y"], std::numeric_limits<int64_t>::max());
}

TEST(MacDisplay, TestDisplayAndEquality) {
    const MacDisplay t = MacDisplay::test();
    EXPECT_EQ(t, (MacDisplay{0, 0, "\xEC\x8B\x9C\xED\x97\x98 \xEA\xB7\xB8\xEB\xA6\xBC", 0, 0, 640, 360, 1280,
                             720, true, 0}));
    EXPECT_EQ(t.scale(), 200);
    MacDisplay other = t;
    other.rotation = 90;
    EXPECT_NE(t, other);
    other = t;
    // Equality compares the origin with floating ==, so a NaN x makes a display unequal even to
    // itself.
    other.x = std::nan("");
    EXPECT_NE(other, other);
}

} // namespace
