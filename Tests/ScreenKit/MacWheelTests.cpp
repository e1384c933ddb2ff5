/*
 * Checks MacWheel::pixels, which flips a wheel delta's sign, scales 120 to 100, rounds half away
 * from zero and clamps to the int32 range.
 */
#include "ScreenKit/MacWheel.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace MacWheel = screenkit::MacWheel;

namespace {

// Inputs as large as the int64 extremes pin at the int32 limits instead of wrapping.
TEST(MacWheel, Pixels) {
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    const int64_t max64 = std::numeric_limits<int64_t>::max();
    const std::vector<std::pair<int64_t, int32_t>> cases = {
        {120, -100},
        {-120, 100},
        {1, -1},
        {3, -3}, // -2.5 away from zero
        {-3, 3},
        {0, 0},
        {6, -5},
        {-1, 1},
        {-3000000000, 2147483647},
        {3000000000, -2147483648},
        {min64, 2147483647},
        {max64, -2147483648},
    };
    for (const auto& [delta, pixels] : cases)
        EXPECT_EQ(MacWheel::pixels(delta), pixels) << delta;
}

} // namespace
