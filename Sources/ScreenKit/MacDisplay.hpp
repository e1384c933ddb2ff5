#pragma once
// One display of the Mac: where it sits in global points (origin at the main display's
// top-left corner, y down) and how big its pixel grid is.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace screenkit {

struct MacDisplay {
    int64_t index = 0; // position in enumeration order; the viewer picks a monitor by it
    uint32_t id = 0;   // the platform's display identifier
    std::string name;
    double x = 0;
    double y = 0;
    double pointWidth = 0;
    double pointHeight = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    bool primary = false;
    int64_t rotation = 0; // whole degrees

    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Pixel {
        int32_t x = 0;
        int32_t y = 0;
        bool operator==(const Pixel&) const = default;
    };

    // Pixels per point in percent (200 on a 2x display), from the horizontal ratio only;
    // 100 when the point width is not positive.
    int64_t scale() const;

    // The global point at the centre of a display pixel. The pixel is first clamped into
    // the grid, so the point always lies on this display.
    Point point(int64_t fromPixelX, int64_t y) const;

    // The display pixel under a global point; absent off the display (right and bottom
    // edges excluded).
    std::optional<Pixel> pixel(double fromPointX, double y) const;

    // The display as the viewer sees it in "monitors": origin in whole points, size in
    // pixels, no identifier.
    nlohmann::json wire() const;

    // All eleven fields; a NaN never compares equal.
    bool operator==(const MacDisplay&) const = default;

    // The one display of test mode: 640 x 360 points, 1280 x 720 pixels.
    static MacDisplay test();
};

} // namespace screenkit
