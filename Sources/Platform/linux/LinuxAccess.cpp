#include "Platform/Access.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace platform {

namespace {

// Each question opens its own short connection: they are rare (start, once a second in the
// session watch) and this keeps them safe to ask from any queue.
struct Connection {
    Display* display = XOpenDisplay(nullptr);
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

class LinuxAccess final : public Access {
public:
    bool preflightScreenCapture() override {
        Connection c;
        if (!c.display) return false;
        auto previous = XSetErrorHandler(ignoreErrors);
        Window root = DefaultRootWindow(c.display);
        XImage* image = XGetImage(c.display, root, 0, 0, 1, 1, AllPlanes, ZPixmap);
        XSync(c.display, False);
        XSetErrorHandler(previous);
        if (!image) return false;
        XDestroyImage(image);
        return true;
    }
    void requestScreenCapture() override {}
    bool isProcessTrusted() override {
        Connection c;
        if (!c.display) return false;
        int event, error, major, minor;
        return XTestQueryExtension(c.display, &event, &error, &major, &minor);
    }
    void promptForTrust() override {}
};

} // namespace

std::shared_ptr<Access> makeLinuxAccess() { return std::make_shared<LinuxAccess>(); }

} // namespace platform
