/*
 * Wraps one Xlib connection to a test's X server. The constructor opens the display and the
 * destructor closes it only if the open succeeded. fill, setMonitor and atom use the connection
 * directly, so callers check connected() first. fill and setMonitor end with XSync, so the server
 * has handled the request before the test reads the screen or the monitor list.
 */
#include "XvfbScreen.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace testsupport {

namespace {
// Turns the opaque pointer back into a Display*; the header stores it as void* so no X11 header
// leaks into test files.
Display* x(void* display) { return static_cast<Display*>(display); }
} // namespace

XvfbScreen::XvfbScreen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XvfbScreen::~XvfbScreen() {
    if (display_) XCloseDisplay(x(display_));
}

void XvfbScreen::fill(int left, int top, int width, int height, uint32_t rgb) {
    Display* d = x(display_);
    GC gc = DefaultGC(d, DefaultScreen(d));
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, left, top, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    // Waits for the server to finish drawing, so a capture taken right after sees the new colour.
    XSync(d, False);
}

void XvfbScreen::setMonitor(const std::string& name, int left, int top, int width, int height, bool primary,
                            bool withOutput) {
    Display* d = x(display_);
    Window root = DefaultRootWindow(d);
    // One output slot only when the monitor should take over the server's output; with zero it has
    // no output.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(d, withOutput ? 1 : 0);
    monitor->name = XInternAtom(d, name.c_str(), False);
    monitor->primary = primary;
    monitor->automatic = False;
    monitor->x = left;
    monitor->y = top;
    monitor->width = width;
    monitor->height = height;
    monitor->mwidth = width / 4; // millimetres; anything positive
    monitor->mheight = height / 4;
    if (withOutput) {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
        // Takes the first output of the current screen resources, or None when there are none.
        monitor->outputs[0] = resources && resources->noutput > 0 ? resources->outputs[0] : None;
        if (resources) XRRFreeScreenResources(resources);
    }
    XRRSetMonitor(d, root, monitor);
    // Frees the monitor allocated above.
    XRRFreeMonitors(monitor);
    XSync(d, False);
}

uint32_t XvfbScreen::atom(const std::string& name) {
    // Returned as uint32_t, so callers can compare atoms without X11 types.
    return static_cast<uint32_t>(XInternAtom(x(display_), name.c_str(), False));
}

} // namespace testsupport
