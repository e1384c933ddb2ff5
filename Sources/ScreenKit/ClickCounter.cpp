#include "ScreenKit/ClickCounter.hpp"

#include <cmath>
#include <limits>

namespace screenkit {

int64_t ClickCounter::press(int64_t button, double at, double x, double y) {
    int64_t count = 1;
    // Written as "at most" comparisons so that any NaN fails them.
    if (last && button == last->button && at - last->time <= interval && std::fabs(x - last->x) <= slop &&
        std::fabs(y - last->y) <= slop)
        count = last->count == std::numeric_limits<int64_t>::max() ? last->count : last->count + 1;
    last = Press{button, at, x, y, count};
    return count;
}

} // namespace screenkit
