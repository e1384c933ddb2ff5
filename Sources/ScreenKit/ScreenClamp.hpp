#pragma once
// Doubles into integers without undefined behaviour: a cast of a value outside the target
// range is undefined, so geometry no real display produces (huge, infinite or NaN values)
// is pinned to the nearest representable integer first. NaN becomes 0.

#include <cstdint>
#include <limits>

namespace screenkit {

namespace ScreenClamp {

inline int64_t toInt64(double value) {
    if (value != value) return 0;
    // 2^63 is exact as a double; everything below it (and down to -2^63) converts.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

inline int32_t toInt32(double value) {
    if (value != value) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

} // namespace ScreenClamp

} // namespace screenkit
