#include "Platform/Access.hpp"

#include "XConnection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace platform {

namespace {

// Each question opens its own short connection: they are rare (a stream start, once a
// second in the session watch) and this keeps them safe to ask from any queue. The
// connection records protocol errors and survives a lost server instead of ending the
// process, as Xlib's default handlers would.
class LinuxAccess final : public Access {
  public:
    explicit LinuxAccess(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

    bool preflightScreenCapture() override {
        auto connection = x11::XConnection::open(displayName_);
        if (!connection) return false;
        Display* display = connection->display();
        XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
        bool failed = connection->sync() != 0 || connection->lost();
        if (image) XDestroyImage(image);
        return image && !failed;
    }
    void requestScreenCapture() override {} // X11 has nothing to prompt for
    bool isProcessTrusted() override {
        auto connection = x11::XConnection::open(displayName_);
        if (!connection) return false;
        int event, error, major, minor;
        return XTestQueryExtension(connection->display(), &event, &error, &major, &minor) &&
               !connection->lost();
    }
    void promptForTrust() override {}

  private:
    const std::optional<std::string> displayName_;
};

} // namespace

std::shared_ptr<Access> makeLinuxAccess(std::optional<std::string> displayName) {
    return std::make_shared<LinuxAccess>(std::move(displayName));
}

} // namespace platform
