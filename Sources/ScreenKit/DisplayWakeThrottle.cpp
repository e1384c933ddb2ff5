/*
 * Passes a wake-up at most once per second of clock.
 */
#include "ScreenKit/DisplayWakeThrottle.hpp"

namespace screenkit {

bool DisplayWakeThrottle::due(double at) {
    if (last && at - *last < interval) return false;
    last = at;
    return true;
}

} // namespace screenkit
