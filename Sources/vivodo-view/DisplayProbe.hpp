#pragma once
// Whether the X display named by DISPLAY accepts us. Without one the helper can only show
// its test pattern.

namespace viewer {

bool xDisplayReachable();

} // namespace viewer
