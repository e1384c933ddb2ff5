#pragma once
// Wheel deltas as the viewer's browser sends them (120 to a notch) to the pixel amounts of a
// scroll event, whose sign runs the other way.

#include <cstdint>

namespace screenkit {

namespace MacWheel {

// delta x -100 / 120, halves away from zero, clamped to 32 bits: 120 gives -100.
int32_t pixels(int64_t delta);

} // namespace MacWheel

} // namespace screenkit
