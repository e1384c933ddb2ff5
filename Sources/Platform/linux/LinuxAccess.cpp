#include "Platform/Access.hpp"

#include "XConnection.hpp"

#include <atomic>
#include <mutex>

namespace platform {

namespace {

// Safe to ask from any queue. The questions are asked on the control queue (the capture
// one once a second by the session watch), so they keep a connection: a new one would wait
// for any server grab to end (a window manager moving a window holds one), and the control
// queue with it. The connection records protocol errors and survives a lost server.
class LinuxAccess final : public Access {
  public:
    explicit LinuxAccess(std::optional<std::string> displayName)
        : connection_(std::move(displayName), std::chrono::milliseconds(0)) {}

    bool preflightScreenCapture() override {
        std::lock_guard lock(mutex_);
        // Asked again once on a replacement when a server grab held the question back: a
        // no here would stop the stream.
        for (int attempt = 0; attempt < 2; ++attempt) {
            x11::XConnection* connection = connection_.connect().connection;
            if (!connection) return false;
            bool allowed = false;
            {
                x11::XConnection::Watch watch(*connection);
                connection->takeError();
                auto image = connection->reply<xcb_get_image_reply>(xcb_get_image(
                    connection->xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root(), 0, 0, 1, 1, ~0U));
                allowed = image && connection->sync() == 0 && !connection->lost();
            }
            if (!connection->stalled()) return allowed;
        }
        return false;
    }
    void requestScreenCapture() override {} // X11 has nothing to prompt for
    // Asked before every input request. XTest does not go away from a server, nor does the
    // answer change for the next server on the display, so once yes stays yes: a fresh
    // connection per mouse move would cost a connect each time.
    bool isProcessTrusted() override {
        if (trusted_.load(std::memory_order_acquire)) return true;
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connection_.connect().connection;
        if (!connection) return false;
        x11::XConnection::Watch watch(*connection);
        bool trusted = x11::hasXTest(*connection) && !connection->lost();
        if (trusted) trusted_.store(true, std::memory_order_release);
        return trusted;
    }
    void promptForTrust() override {}

  private:
    std::atomic<bool> trusted_{false};
    std::mutex mutex_;
    x11::ReconnectingConnection connection_;
};

} // namespace

std::shared_ptr<Access> makeLinuxAccess(std::optional<std::string> displayName) {
    return std::make_shared<LinuxAccess>(std::move(displayName));
}

} // namespace platform
