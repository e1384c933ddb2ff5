#pragma once
// The Mac's displays in the order the viewer numbers its monitors: the main display first,
// the others from left to right. Taken fresh at every stream start; nothing is cached.

#include "Platform/DisplayServices.hpp"
#include "ScreenKit/MacDisplay.hpp"

#include <vector>

namespace helper {

namespace Displays {

// Never fails: any platform failure, or no active display, gives an empty list. Called on
// the main queue.
std::vector<screenkit::MacDisplay> list(platform::DisplayServices& services);

} // namespace Displays

} // namespace helper
