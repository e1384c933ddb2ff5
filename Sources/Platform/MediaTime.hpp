#pragma once
// A point or span on a media timeline as a rational number of seconds: `value` over
// `timescale`. A timescale of 0 marks a time that is not given (an invalid time), which is
// how "no duration" and "up to the end" are said.

#include <cstdint>

namespace platform {

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime make(int64_t value, int32_t timescale) { return {value, timescale}; }

    constexpr bool isValid() const { return timescale > 0; }
    constexpr double seconds() const { return isValid() ? static_cast<double>(value) / timescale : 0.0; }

    bool operator==(const MediaTime&) const = default;
};

} // namespace platform
