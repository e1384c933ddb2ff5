#pragma once
// A desktop-like test picture for the benchmarks: a gradient background, windows with
// title bars, borders and lines of small high-contrast glyphs, a bar chart, and in one
// window text that scrolls by three rows per picture, so consecutive pictures differ the
// way a desktop does while someone reads a page. Painted straight into NV12.

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace desktop {

inline uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

struct Planes {
    uint8_t* luma;
    int64_t lumaRow;
    uint8_t* chroma;
    int64_t chromaRow;
    int64_t width;
    int64_t height;
};

inline void fillRect(const Planes& p, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t y, uint8_t u,
                     uint8_t v) {
    x0 = std::clamp<int64_t>(x0, 0, p.width);
    x1 = std::clamp<int64_t>(x1, 0, p.width);
    y0 = std::clamp<int64_t>(y0, 0, p.height);
    y1 = std::clamp<int64_t>(y1, 0, p.height);
    if (x0 >= x1 || y0 >= y1) return;
    for (int64_t row = y0; row < y1; ++row)
        std::memset(p.luma + row * p.lumaRow + x0, y, size_t(x1 - x0));
    for (int64_t row = y0 / 2; row < (y1 + 1) / 2; ++row) {
        uint8_t* c = p.chroma + row * p.chromaRow;
        for (int64_t col = x0 / 2; col < (x1 + 1) / 2; ++col) {
            c[col * 2] = u;
            c[col * 2 + 1] = v;
        }
    }
}

// Lines of 7x12 glyph cells whose 5x8 bitmaps come from a hash of the character number;
// `firstLine` shifts the text (scrolling), clipped to the rectangle.
inline void text(const Planes& p, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t scrollRows,
                 uint8_t ink) {
    constexpr int cellW = 7, cellH = 12;
    for (int64_t row = std::max<int64_t>(y0, 0); row < std::min(y1, p.height); ++row) {
        int64_t virtualRow = row - y0 + scrollRows;
        int64_t line = virtualRow / cellH;
        int64_t inCell = virtualRow % cellH - 2;
        if (inCell < 0 || inCell >= 8) continue;
        // Ragged line ends like real prose.
        int64_t lineLength =
            20 + hash(uint32_t(line) * 31u + 7u) % uint32_t(std::max<int64_t>((x1 - x0) / cellW - 20, 1));
        uint8_t* out = p.luma + row * p.lumaRow;
        for (int64_t x = std::max<int64_t>(x0 + 4, 0); x < std::min(x1 - 4, p.width); ++x) {
            int64_t column = (x - x0 - 4) / cellW;
            int64_t inColumn = (x - x0 - 4) % cellW;
            if (column >= lineLength || inColumn >= 5) continue;
            uint32_t glyph = hash(uint32_t(line * 131 + column));
            if (glyph % 6 == 0) continue; // spaces between words
            if ((hash(glyph + uint32_t(inCell) * 5u + uint32_t(inColumn)) & 3u) < 2) out[x] = ink;
        }
    }
}

inline void paint(const Planes& p, int64_t frame) {
    // Background: a soft vertical gradient.
    for (int64_t row = 0; row < p.height; ++row)
        std::memset(p.luma + row * p.lumaRow, int(60 + 50 * row / std::max<int64_t>(p.height, 1)),
                    size_t(p.width));
    for (int64_t row = 0; row < (p.height + 1) / 2; ++row) {
        uint8_t* c = p.chroma + row * p.chromaRow;
        for (int64_t col = 0; col < (p.width + 1) / 2; ++col) {
            c[col * 2] = 150;
            c[col * 2 + 1] = 110;
        }
    }
    auto W = p.width, H = p.height;
    // Menu bar.
    fillRect(p, 0, 0, W, H / 40 + 8, 225, 128, 128);
    text(p, 8, 0, W / 2, H / 40 + 8, 0, 40);
    struct Window {
        int64_t x0, y0, x1, y1;
        bool scrolls;
    };
    const Window windows[] = {
        {W / 20, H / 10, W * 11 / 20, H * 9 / 10, true},
        {W * 12 / 20, H / 8, W * 19 / 20, H / 2, false},
        {W * 12 / 20, H * 11 / 20, W * 19 / 20, H * 17 / 20, false},
    };
    int index = 0;
    for (const auto& w : windows) {
        fillRect(p, w.x0 - 1, w.y0 - 1, w.x1 + 1, w.y1 + 1, 40, 128, 128); // border
        fillRect(p, w.x0, w.y0, w.x1, w.y0 + 24, 200, 120, 132);           // title bar
        text(p, w.x0 + 30, w.y0 + 4, w.x1 - 60, w.y0 + 22, 0, 50);
        fillRect(p, w.x0, w.y0 + 24, w.x1, w.y1, 235, 128, 128); // body
        if (index == 2) {
            // A bar chart in colour.
            int64_t bars = 12, span = (w.x1 - w.x0 - 20) / bars;
            for (int64_t b = 0; b < bars; ++b) {
                int64_t h = (w.y1 - w.y0 - 60) * int64_t(20 + hash(uint32_t(b)) % 80) / 100;
                fillRect(p, w.x0 + 10 + b * span, w.y1 - 10 - h, w.x0 + 10 + b * span + span * 2 / 3,
                         w.y1 - 10, 90 + uint8_t(b * 8), uint8_t(90 + b * 10), uint8_t(200 - b * 9));
            }
        } else {
            text(p, w.x0, w.y0 + 28, w.x1, w.y1 - 4, w.scrolls ? frame * 3 : 0, 30);
        }
        ++index;
    }
}

} // namespace desktop
