#pragma once
// A decoded picture in memory: RGBA, row by row from the top, no padding.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace viewer {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba; // width x height x 4

    uint8_t* pixel(int x, int y) { return rgba.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
    const uint8_t* pixel(int x, int y) const {
        return rgba.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
    }
};

} // namespace viewer
