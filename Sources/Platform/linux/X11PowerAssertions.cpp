// Power assertions on an X server. What puts an X display to sleep is the server's own idle
// timers: the screen saver and DPMS. Keeping the display awake suspends the screen saver for
// our client (the server lifts that by itself should we die) and turns DPMS off while any
// such assertion is held; user activity resets the idle timers and switches the monitor on,
// which is done the moment the assertion is made, so releasing it has nothing to undo.

#include "Platform/PowerAssertions.hpp"
#include "Platform/linux/XConnection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>
#include <set>

namespace platform {

namespace {

// Statuses in the numbering the helper's callers print, as the Mac power manager has them.
constexpr int32_t badArgument = static_cast<int32_t>(0xE00002C2);  // unknown type or identifier
constexpr int32_t notAvailable = static_cast<int32_t>(0xE00002BC); // no X display to act on

class X11PowerAssertions final : public PowerAssertions {
  public:
    explicit X11PowerAssertions(std::optional<std::string> displayName)
        : connection_(std::move(displayName)) {}

    ~X11PowerAssertions() override {
        std::lock_guard lock(mutex_);
        x11::XConnection* connection = connection_.current();
        if (!keeping_.empty() && connection && !connection->lost()) allowSleep(connection->display());
    }

    X11PowerAssertions(const X11PowerAssertions&) = delete;
    X11PowerAssertions& operator=(const X11PowerAssertions&) = delete;

    AssertionResult createWithName(std::string_view type, uint32_t, std::string_view) override {
        bool keep = type == AssertionType::preventUserIdleDisplaySleep;
        if (!keep && type != AssertionType::userIsActive) return {badArgument, 0};
        std::lock_guard lock(mutex_);
        // Asked again once on a replacement when a server grab held it back.
        bool done = false;
        for (int attempt = 0; attempt < 2 && !done; ++attempt) {
            x11::XConnection* connection = connect();
            if (!connection) return {notAvailable, 0};
            {
                x11::XConnection::Watch watch(*connection);
                Display* display = connection->display();
                if (keep) {
                    if (keeping_.empty()) preventSleep(display);
                } else {
                    wake(display);
                }
                connection->sync();
            }
            done = !connection->lost();
            if (!done && !connection->stalled()) break;
        }
        if (!done) return {notAvailable, 0};
        AssertionID id = next_++;
        if (next_ == 0) next_ = 1;
        (keep ? keeping_ : woken_).insert(id);
        return {0, id};
    }

    int32_t release(AssertionID id) override {
        std::lock_guard lock(mutex_);
        if (woken_.erase(id)) return 0;
        if (!keeping_.erase(id)) return badArgument;
        x11::XConnection* connection = connection_.current();
        if (keeping_.empty() && connection && !connection->lost()) {
            allowSleep(connection->display());
            connection->sync();
        }
        return 0;
    }

  private:
    // A server we connect to again learns what we hold.
    x11::XConnection* connect() {
        auto attempt = connection_.connect();
        // A connection cut for stalling leaves the server as we set it.
        if (attempt.dropped && !attempt.stalled) {
            dpmsTurnedOff_ = false;
            savedTimeout_.reset();
        }
        if (attempt.opened) {
            Display* display = attempt.connection->display();
            int event = 0, error = 0;
            screenSaver_ = XScreenSaverQueryExtension(display, &event, &error);
            dpms_ = DPMSQueryExtension(display, &event, &error) && DPMSCapable(display);
            if (!keeping_.empty()) preventSleep(display);
        }
        return attempt.connection;
    }

    bool dpmsEnabled(Display* display) {
        if (!dpms_) return false;
        CARD16 level = 0;
        BOOL enabled = False;
        return DPMSInfo(display, &level, &enabled) && enabled;
    }

    void preventSleep(Display* display) {
        if (screenSaver_) {
            XScreenSaverSuspend(display, True);
        } else {
            // Without the extension the server-wide timeout goes to zero until release.
            int timeout = 0, interval = 0, blanking = 0, exposures = 0;
            XGetScreenSaver(display, &timeout, &interval, &blanking, &exposures);
            // Set already when a stalled connection was replaced: what was there before us stays.
            if (!savedTimeout_) savedTimeout_ = SavedTimeout{timeout, interval, blanking, exposures};
            XSetScreenSaver(display, 0, interval, blanking, exposures);
        }
        if (dpmsEnabled(display)) {
            DPMSDisable(display); // which also switches the monitor on
            dpmsTurnedOff_ = true;
        }
    }

    void allowSleep(Display* display) {
        if (screenSaver_) {
            XScreenSaverSuspend(display, False);
        } else if (savedTimeout_) {
            XSetScreenSaver(display, savedTimeout_->timeout, savedTimeout_->interval, savedTimeout_->blanking,
                            savedTimeout_->exposures);
            savedTimeout_.reset();
        }
        if (dpmsTurnedOff_) {
            DPMSEnable(display);
            dpmsTurnedOff_ = false;
        }
    }

    void wake(Display* display) {
        XResetScreenSaver(display);
        // Forcing a level is refused while DPMS is off; the monitor is on then anyway.
        if (dpmsEnabled(display)) DPMSForceLevel(display, DPMSModeOn);
    }

    struct SavedTimeout {
        int timeout, interval, blanking, exposures;
    };

    std::mutex mutex_;
    x11::ReconnectingConnection connection_;
    bool screenSaver_ = false;
    bool dpms_ = false;
    bool dpmsTurnedOff_ = false; // by us, to be turned on again
    std::optional<SavedTimeout> savedTimeout_;
    AssertionID next_ = 1;
    std::set<AssertionID> keeping_; // display-sleep assertions held
    std::set<AssertionID> woken_;   // user-activity assertions not yet released
};

} // namespace

std::shared_ptr<PowerAssertions> makeLinuxPowerAssertions(std::optional<std::string> displayName) {
    return std::make_shared<X11PowerAssertions>(std::move(displayName));
}

} // namespace platform
