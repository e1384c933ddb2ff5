/*
 * Converts one browser wheel delta per call: 240 gives -200, and -60 gives 50.
 */
#include "ScreenKit/MacWheel.hpp"

#include "ScreenKit/ScreenClamp.hpp"
#include "ScreenKit/ScreenJSON.hpp"

namespace screenkit {

namespace MacWheel {

int32_t pixels(int64_t delta) { return ScreenClamp::toInt32(roundHalfAway(double(delta) * -100.0 / 120.0)); }

} // namespace MacWheel

} // namespace screenkit
