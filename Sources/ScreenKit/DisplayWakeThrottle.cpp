#include "ScreenKit/DisplayWakeThrottle.hpp"

bool DisplayWakeThrottle::due(double at) {
    if (last && at - *last < interval) return false;
    last = at;
    return true;
}
