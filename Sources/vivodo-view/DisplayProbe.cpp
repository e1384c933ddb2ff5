#include "DisplayProbe.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace viewer {

bool xDisplayReachable() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(name);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

} // namespace viewer
