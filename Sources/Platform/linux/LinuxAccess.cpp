#include "Platform/Access.hpp"

#include "XConnection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>

namespace platform {

namespace {

// Each question opens its own short connection: they are rare (a stream start, once a
// second in the session watch; trust only until it is seen) and this keeps them safe to ask
// from any queue. The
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
    // Asked before every input request. XTest does not go away from a server, nor does the
    // answer change for the next server on the display, so once yes stays yes: a fresh
    // connection per mouse move would cost a connect each time.
    bool isProcessTrusted() override {
        if (trusted_.load(std::memory_order_acquire)) return true;
        auto connection = x11::XConnection::open(displayName_);
        if (!connection) return false;
        int event, error, major, minor;
        bool trusted =
            XTestQueryExtension(connection->display(), &event, &error, &major, &minor) && !connection->lost();
        if (trusted) trusted_.store(true, std::memory_order_release);
        return trusted;
    }
    void promptForTrust() override {}

  private:
    const std::optional<std::string> displayName_;
    std::atomic<bool> trusted_{false};
};

} // namespace

std::shared_ptr<Access> makeLinuxAccess(std::optional<std::string> displayName) {
    return std::make_shared<LinuxAccess>(std::move(displayName));
}

} // namespace platform
