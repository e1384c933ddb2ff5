#include "CursorOverlay.hpp"

#include <algorithm>
#include <cmath>

namespace viewer {

void drawCursor(Picture& picture, const CursorShape& shape, const CursorPosition& position,
                DisplayScale scale) {
    if (!position.visible || shape.width == 0 || shape.height == 0) return;
    if (shape.rgba.size() != size_t(shape.width) * shape.height * 4) return;
    if (!(scale.x > 0) || !(scale.y > 0) || !std::isfinite(scale.x) || !std::isfinite(scale.y)) return;

    // The cursor's rectangle in video pixels, its hot spot on the position.
    double left = (double(position.x) - shape.hotX) * scale.x;
    double top = (double(position.y) - shape.hotY) * scale.y;
    double right = left + shape.width * scale.x;
    double bottom = top + shape.height * scale.y;
    // Clamped as doubles first: a position far off the picture must not overflow an int.
    auto within = [](double value, int limit) {
        return static_cast<int>(std::clamp(value, 0.0, double(limit)));
    };
    int x0 = within(std::floor(left), picture.width);
    int y0 = within(std::floor(top), picture.height);
    int x1 = within(std::ceil(right), picture.width);
    int y1 = within(std::ceil(bottom), picture.height);

    for (int y = y0; y < y1; ++y) {
        // Nearest cursor pixel for the centre of this video pixel.
        int sy = static_cast<int>(std::floor((y + 0.5 - top) / scale.y));
        if (sy < 0 || sy >= shape.height) continue;
        for (int x = x0; x < x1; ++x) {
            int sx = static_cast<int>(std::floor((x + 0.5 - left) / scale.x));
            if (sx < 0 || sx >= shape.width) continue;
            const uint8_t* src = shape.rgba.data() + (size_t(sy) * shape.width + size_t(sx)) * 4;
            uint8_t* dst = picture.pixel(x, y);
            unsigned alpha = src[3];
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<uint8_t>((src[c] * alpha + dst[c] * (255 - alpha) + 127) / 255);
            dst[3] = static_cast<uint8_t>(alpha + dst[3] * (255 - alpha) / 255);
        }
    }
}

} // namespace viewer
