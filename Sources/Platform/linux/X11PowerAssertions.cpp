// Power assertions on an X server. What puts an X display to sleep is the server's own idle
// timers: the screen saver and DPMS. Keeping the display awake suspends the screen saver for
// our client (the server lifts that by itself should we die) and turns DPMS off while any
// such assertion is held; user activity resets the idle timers and switches the monitor on,
// which is done the moment the assertion is made, so releasing it has nothing to undo.

#include "Platform/PowerAssertions.hpp"
#include "Platform/linux/XConnection.hpp"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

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
        if (!keeping_.empty() && connection && !connection->lost()) {
            allowSleep(*connection);
            xcb_flush(connection->xcb());
        }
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
                if (keep) {
                    if (keeping_.empty()) preventSleep(*connection);
                } else {
                    wake(*connection);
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
            allowSleep(*connection);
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
            x11::XConnection& connection = *attempt.connection;
            screenSaver_ = screenSaverPresent(connection);
            dpms_ = dpmsCapable(connection);
            if (!keeping_.empty()) preventSleep(connection);
        }
        return attempt.connection;
    }

    static bool screenSaverPresent(x11::XConnection& connection) {
        return connection.has(xcb_screensaver_id) &&
               connection.reply<xcb_screensaver_query_version_reply>(
                   xcb_screensaver_query_version(connection.xcb(), 1, 1)) != nullptr;
    }

    static bool dpmsCapable(x11::XConnection& connection) {
        xcb_connection_t* c = connection.xcb();
        if (!connection.has(xcb_dpms_id)) return false;
        if (!connection.reply<xcb_dpms_get_version_reply>(xcb_dpms_get_version(c, 1, 1))) return false;
        auto capable = connection.reply<xcb_dpms_capable_reply>(xcb_dpms_capable(c));
        return capable && capable->capable;
    }

    bool dpmsEnabled(x11::XConnection& connection) {
        if (!dpms_) return false;
        auto info = connection.reply<xcb_dpms_info_reply>(xcb_dpms_info(connection.xcb()));
        return info && info->state;
    }

    void preventSleep(x11::XConnection& connection) {
        xcb_connection_t* c = connection.xcb();
        if (screenSaver_) {
            xcb_screensaver_suspend(c, 1);
        } else {
            // Without the extension the server-wide timeout goes to zero until release.
            auto now = connection.reply<xcb_get_screen_saver_reply>(xcb_get_screen_saver(c));
            SavedTimeout current{};
            // The protocol sets the times as signed, though it reports them unsigned.
            if (now)
                current = {static_cast<int16_t>(now->timeout), static_cast<int16_t>(now->interval),
                           now->prefer_blanking, now->allow_exposures};
            // Set already when a stalled connection was replaced: what was there before us stays.
            if (!savedTimeout_) savedTimeout_ = current;
            xcb_set_screen_saver(c, 0, current.interval, current.blanking, current.exposures);
        }
        if (dpmsEnabled(connection)) {
            xcb_dpms_disable(c); // which also switches the monitor on
            dpmsTurnedOff_ = true;
        }
    }

    void allowSleep(x11::XConnection& connection) {
        xcb_connection_t* c = connection.xcb();
        if (screenSaver_) {
            xcb_screensaver_suspend(c, 0);
        } else if (savedTimeout_) {
            xcb_set_screen_saver(c, savedTimeout_->timeout, savedTimeout_->interval, savedTimeout_->blanking,
                                 savedTimeout_->exposures);
            savedTimeout_.reset();
        }
        if (dpmsTurnedOff_) {
            xcb_dpms_enable(c);
            dpmsTurnedOff_ = false;
        }
    }

    void wake(x11::XConnection& connection) {
        xcb_force_screen_saver(connection.xcb(), XCB_SCREEN_SAVER_RESET);
        // Forcing a level is refused while DPMS is off; the monitor is on then anyway.
        if (dpmsEnabled(connection)) xcb_dpms_force_level(connection.xcb(), XCB_DPMS_DPMS_MODE_ON);
    }

    struct SavedTimeout {
        int16_t timeout, interval;
        uint8_t blanking, exposures;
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
