// The screen-lock state of the login session. logind knows it for every desktop that locks
// through it (LockedHint of our session); where there is no logind (containers, CI) the X
// screen saver is asked, which only xscreensaver answers: it publishes whether it has locked
// the screen in a root window property. A blanked screen is not a locked one. When neither
// can tell, the dictionary has no lock key, which reads as unlocked.
//
// The session watch asks once a second on the control queue, so nothing here may block:
// the bus call has a short deadline, and a logind that failed is left alone for a while.

#include "Platform/SessionInfo.hpp"
#include "Platform/linux/XConnection.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// logind answers in a few milliseconds; a bus that takes longer is treated as absent.
constexpr auto busDeadline = 300ms;
// After a failure, logind is asked again only after this pause.
constexpr auto busRetryPause = 10s;

uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// The session object of this process: its own session, the one the environment names, or
// logind's pick for the caller ("auto": its session, else the user's graphical one).
std::string sessionPath() {
    char* id = nullptr;
    std::string name;
    if (sd_pid_get_session(0, &id) >= 0 && id) {
        name = id;
    } else if (const char* fromEnvironment = std::getenv("XDG_SESSION_ID");
               fromEnvironment && *fromEnvironment) {
        name = fromEnvironment;
    }
    std::free(id);
    if (!name.empty()) {
        char* path = nullptr;
        if (sd_bus_path_encode("/org/freedesktop/login1/session", name.c_str(), &path) >= 0 && path) {
            std::string encoded = path;
            std::free(path);
            return encoded;
        }
    }
    return "/org/freedesktop/login1/session/auto";
}

struct LockedReply {
    bool done = false;
    std::optional<bool> locked;
};

int onLockedReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& reply = *static_cast<LockedReply*>(userdata);
    reply.done = true;
    if (sd_bus_message_is_method_error(message, nullptr)) return 0;
    int locked = 0;
    if (sd_bus_message_enter_container(message, 'v', "b") >= 0 &&
        sd_bus_message_read(message, "b", &locked) >= 0)
        reply.locked = locked != 0;
    return 0;
}

class LogindSessionInfo final : public SessionInfo {
  public:
    explicit LogindSessionInfo(std::optional<std::string> displayName)
        : connection_(std::move(displayName)) {}

    ~LogindSessionInfo() override {
        if (bus_) sd_bus_close_unref(bus_);
    }

    LogindSessionInfo(const LogindSessionInfo&) = delete;
    LogindSessionInfo& operator=(const LogindSessionInfo&) = delete;

    std::optional<SessionDictionary> currentDictionary() override {
        std::lock_guard lock(mutex_);
        SessionDictionary dictionary;
        if (auto locked = logindLocked()) {
            dictionary[sessionScreenIsLockedKey] = *locked;
        } else if (auto saver = screenSaverLocked()) {
            dictionary[sessionScreenIsLockedKey] = *saver;
        }
        return dictionary;
    }

  private:
    std::optional<bool> logindLocked() {
        auto now = Clock::now();
        if (retryAfter_ && now < *retryAfter_) return std::nullopt;
        auto locked = askLogind();
        if (!locked) retryAfter_ = Clock::now() + busRetryPause;
        return locked;
    }

    // Closed without flushing: a flush waits for a bus that does not answer.
    void dropBus() {
        if (bus_) sd_bus_close_unref(bus_);
        bus_ = nullptr;
    }

    std::optional<bool> askLogind() {
        if (!bus_ && sd_bus_open_system(&bus_) < 0) {
            bus_ = nullptr;
            return std::nullopt;
        }
        if (path_.empty()) path_ = sessionPath();
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.login1", path_.c_str(),
                                           "org.freedesktop.DBus.Properties", "Get") < 0) {
            dropBus();
            return std::nullopt;
        }
        LockedReply reply;
        sd_bus_slot* slot = nullptr;
        uint64_t timeout = std::chrono::duration_cast<std::chrono::microseconds>(busDeadline).count();
        int sent = sd_bus_message_append(call, "ss", "org.freedesktop.login1.Session", "LockedHint");
        if (sent >= 0) sent = sd_bus_call_async(bus_, &slot, call, onLockedReply, &reply, timeout);
        sd_bus_message_unref(call);
        if (sent < 0) {
            dropBus();
            return std::nullopt;
        }
        // Our own deadline, not the bus's: connecting and authenticating count too.
        uint64_t deadline = monotonicMicroseconds() + timeout;
        bool failed = false;
        while (!reply.done) {
            int processed = sd_bus_process(bus_, nullptr);
            if (processed < 0) {
                failed = true;
                break;
            }
            if (processed > 0) continue;
            uint64_t now = monotonicMicroseconds();
            if (now >= deadline) {
                failed = true;
                break;
            }
            if (sd_bus_wait(bus_, deadline - now) < 0) {
                failed = true;
                break;
            }
        }
        sd_bus_slot_unref(slot); // cancels the call if it is still out
        if (failed) dropBus();
        return reply.locked;
    }

    // xscreensaver's status: the first of its integers is the atom LOCK while it has the
    // screen locked (BLANK while it only blanks it). Absent when no xscreensaver runs.
    std::optional<bool> screenSaverLocked() {
        // Asked again once on a replacement when a server grab held the question back.
        for (int attempt = 0; attempt < 2; ++attempt) {
            x11::XConnection* connection = connection_.connect().connection;
            if (!connection) return std::nullopt;
            std::optional<bool> locked;
            {
                x11::XConnection::Watch watch(*connection);
                locked = screenSaverLocked(*connection);
            }
            if (!connection->stalled()) return locked;
        }
        return std::nullopt;
    }

    std::optional<bool> screenSaverLocked(x11::XConnection& connection) {
        xcb_atom_t status = connection.existingAtom("_SCREENSAVER_STATUS");
        if (status == XCB_ATOM_NONE) return std::nullopt;
        std::optional<bool> locked;
        auto property = connection.reply<xcb_get_property_reply>(
            xcb_get_property(connection.xcb(), 0, connection.root(), status, XCB_ATOM_INTEGER, 0, 3));
        if (property && property->type == XCB_ATOM_INTEGER && property->format == 32 &&
            property->value_len >= 1) {
            xcb_atom_t lockAtom = connection.existingAtom("LOCK");
            uint32_t first = 0;
            std::memcpy(&first, xcb_get_property_value(property.get()), sizeof first);
            locked = lockAtom != XCB_ATOM_NONE && first == lockAtom;
        }
        connection.takeError();
        return locked;
    }

    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    std::string path_;
    std::optional<Clock::time_point> retryAfter_;
    x11::ReconnectingConnection connection_;
};

} // namespace

std::shared_ptr<SessionInfo> makeLinuxSessionInfo(std::optional<std::string> displayName) {
    return std::make_shared<LogindSessionInfo>(std::move(displayName));
}

} // namespace platform
