/*
 * Converts between a display's global points and its pixel grid and describes it for the viewer:
 * point and pixel scale each axis by its own pixel-to-point ratio, scale uses the horizontal one
 * only, and integer results pass through ScreenClamp so odd geometry cannot make a cast undefined.
 */
#include "ScreenKit/MacDisplay.hpp"

#include "ScreenKit/ScreenClamp.hpp"
#include "ScreenKit/ScreenJSON.hpp"

#include <algorithm>
#include <cmath>

namespace screenkit {

namespace {

// The last column or row of a grid, 0 for an empty one; written so that a nonsense size
// near the bottom of the range cannot wrap.
int64_t lastIndex(int64_t count) { return count >= 1 ? count - 1 : 0; }

} // namespace

int64_t MacDisplay::scale() const {
    // The negated test also sends a NaN width to 100. Example: 2880 pixels over 1440 points gives
    // 200.
    if (!(pointWidth > 0)) return 100;
    return ScreenClamp::toInt64(roundHalfAway(double(pixelWidth) / pointWidth * 100.0));
}

MacDisplay::Point MacDisplay::point(int64_t fromPixelX, int64_t y) const {
    const double sx = pixelWidth >= 1 ? pointWidth / double(pixelWidth) : 1.0;
    const double sy = pixelHeight >= 1 ? pointHeight / double(pixelHeight) : 1.0;
    // On the test display (1280 pixels over 640 points, sx 0.5), pixel 10 gives point 5.25. Pixel
    // -3 clamps to 0 and gives 0.25, and pixel 5000 clamps to 1279 and gives 639.75.
    const int64_t cx = std::min(std::max<int64_t>(fromPixelX, 0), lastIndex(pixelWidth));
    const int64_t cy = std::min(std::max<int64_t>(y, 0), lastIndex(pixelHeight));
    return {this->x + (double(cx) + 0.5) * sx, this->y + (double(cy) + 0.5) * sy};
}

std::optional<MacDisplay::Pixel> MacDisplay::pixel(double fromPointX, double y) const {
    const double px = fromPointX;
    const double py = y;
    // The positive-size tests make the divisions below safe, and any NaN fails a comparison and
    // yields absent. Example on the test display: point 5.25 gives column floor(10.5) = 10, and
    // point 640 is off the display.
    const bool on = px >= this->x && py >= this->y && px < this->x + pointWidth && pointHeight > 0 &&
                    pointWidth > 0 && py < this->y + pointHeight;
    if (!on) return std::nullopt;
    const double column = std::floor((px - this->x) * (double(pixelWidth) / pointWidth));
    const double row = std::floor((py - this->y) * (double(pixelHeight) / pointHeight));
    return Pixel{ScreenClamp::toInt32(column), ScreenClamp::toInt32(row)};
}

nlohmann::json MacDisplay::wire() const {
    return nlohmann::json{
        {"index", index},
        {"name", name},
        {"x", ScreenClamp::toInt64(roundHalfAway(x))},
        {"y", ScreenClamp::toInt64(roundHalfAway(y))},
        {"width", pixelWidth},
        {"height", pixelHeight},
        {"primary", primary},
        {"rotation", rotation},
        {"scale", scale()},
    };
}

// Its scale is 200 and its origin is the global origin.
MacDisplay MacDisplay::test() { return MacDisplay{0, 0, "시험 그림", 0, 0, 640, 360, 1280, 720, true, 0}; }

} // namespace screenkit
