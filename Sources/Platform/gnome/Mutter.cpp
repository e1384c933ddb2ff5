// The session-bus side of the GNOME backend, on sd-bus: libsystemd is linked already (logind
// is asked through it), its calls fit a loop of our own, and it brings no second main-loop
// library into the process. Every sd-bus object lives on the bus thread; other threads hand
// it tasks through an eventfd.

#include "Platform/gnome/Mutter.hpp"
#include "Platform/Thread.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace platform::gnome {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Drives GNOME's Mutter over the user session bus, so that the program can capture monitors,
// inject pointer and keyboard input, share the clipboard, and query the screen saver and idle
// inhibition. Each public method either posts a task or blocks in ask() for a bounded time, and
// every bus call runs on the single thread in loop(). ensureSession() builds a remote-desktop
// session lazily: it creates the session, ties a screen-cast session to it, records each monitor,
// starts the session and waits for the PipeWire nodes. Signal handlers end or update that session
// and the cached monitor and screen-saver state. Cursor, clipboard and screen-saver values that
// other threads read sit behind their own mutexes.
constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* displayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* textMime = "text/plain;charset=utf-8";
// The cursor arrives as metadata beside the picture, so it is never drawn into it.
constexpr uint32_t cursorModeMetadata = 2;
// Mutter answers in milliseconds; a call that takes longer finds a compositor in trouble.
constexpr uint64_t callTimeoutUs = 5'000'000;
// After a lost bus, a new connection is tried at most this often.
constexpr auto reconnectPause = 1s;
// Clipboard text beyond this is not read at all (the helper's own limit is far below).
constexpr size_t clipboardReadLimit = 16u << 20;
// How long owner changes after our own claim are taken as Mutter's steps towards it, should
// Mutter refuse the claim without a word.
constexpr auto claimPatience = std::chrono::seconds(2);

// Owns an sd_bus_error for one call and frees it when it leaves scope. text() picks the most
// specific description: the bus error's message, then its name, and failing both the errno text of
// the absolute return code. For example, r = -ETIMEDOUT with an empty error gives
// strerror(ETIMEDOUT).
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    std::string text(int r) const {
        if (error.message) return error.message;
        if (error.name) return error.name;
        return std::strerror(r < 0 ? -r : r);
    }
};

// Holds one reference to a message, such as a call being built or a reply, and drops it at scope
// end, so every early return in the callers releases the message.
struct MessageRef {
    sd_bus_message* m = nullptr;
    ~MessageRef() { sd_bus_message_unref(m); }
};

// Reads an a{sv} (entered or not), handing each key and the message positioned at its
// variant to `entry`, which must read or skip the variant.
template <class F> int readDictionary(sd_bus_message* m, F&& entry) {
    // The loop stops when entering the next entry returns 0 at the end of the array. A negative
    // return means a malformed message, and that error goes back to the caller.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        if ((r = entry(std::string(key))) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A variant's value when it has the expected type; skipped otherwise.
template <class T> int readVariant(sd_bus_message* m, char type, T* value, bool* found) {
    // The expected type as a one-character signature string, so it can be compared with the
    // signature inside the variant. For example, 'b' becomes "b".
    char signature[2] = {type, 0};
    char peeked = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &peeked, &contents);
    if (r < 0) return r;
    // Only an exact match is read. A variant that holds, say, "u" when 'b' was asked for is
    // skipped, and *found stays as the caller set it.
    if (contents && std::strcmp(contents, signature) == 0) {
        if ((r = sd_bus_message_enter_container(m, 'v', signature)) < 0) return r;
        if ((r = sd_bus_message_read_basic(m, type, value)) < 0) return r;
        if (found) *found = true;
        return sd_bus_message_exit_container(m);
    }
    return sd_bus_message_skip(m, "v");
}

// Some session methods take an options dictionary even when no option is given. This writes an
// a{sv} with no entries.
int appendEmptyDictionary(sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
}

class MutterImpl;

// What a signal callback needs: the object, and which of its handlers to run.
struct SlotHandler {
    MutterImpl* self;
    int (*handle)(MutterImpl*, sd_bus_message*);
};

class MutterImpl final : public Mutter {
  public:
    // The eventfd exists before the thread starts, so loop() polls a valid descriptor from its
    // first round. EFD_NONBLOCK lets the drain in loop() never block.
    MutterImpl() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = Thread([this] { loop(); });
    }

    ~MutterImpl() override {
        {
            // Setting quit_ under the lock makes post() refuse any task queued after this point.
            // The loop sees the flag at the top of its next round.
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        // Wakes the poll so the thread notices quit_ now rather than at the next bus event.
        signal();
        // The last owner may let go from inside a task of ours; the thread then ends on its own
        // and the thread yard joins it.
        if (thread_.isCurrent()) {
            thread_.release();
            return;
        }
        // Once joined, loop() has already ended the session and dropped the bus on its own thread,
        // so only the eventfd is left to close here.
        if (thread_.joinable()) thread_.join();
        if (wake_ >= 0) ::close(wake_);
    }

    bool screenCastAvailable(std::chrono::milliseconds deadline) override {
        // A late or failed answer counts as unavailable.
        return ask<bool>([this] { return hasOwner(screenCastName); }, deadline).value_or(false);
    }

    bool remoteDesktopAvailable(std::chrono::milliseconds deadline) override {
        return ask<bool>([this] { return hasOwner(remoteDesktopName); }, deadline).value_or(false);
    }

    std::optional<std::vector<Monitor>> monitors() override {
        // The reply comes from the monitor cache when it is warm, and otherwise from a
        // GetCurrentState call. A timeout and a failed parse both come back as nullopt.
        auto answer = ask<std::optional<std::vector<Monitor>>>([this] { return currentMonitors(); }, 3s);
        return answer ? *answer : std::nullopt;
    }

    void streamNode(uint32_t id, NodeCompletion done) override {
        // The completion runs on the bus thread, either with a node or with an error message,
        // never both.
        post([this, id, done = std::move(done)] {
            std::string error;
            if (!ensureSession(error)) return done(std::nullopt, error);
            for (auto& stream : session_.streams) {
                if (stream.monitor.id != id) continue;
                if (!stream.node) return done(std::nullopt, "화면 스트림의 PipeWire 노드가 오지 않았어요");
                // parseState() puts the primary monitor first and streams are recorded in that
                // order, so the front stream is the primary. Example: a primary at (1920,0) and
                // this monitor at (0,0) give origin (-1920,0).
                const Monitor& primary = session_.streams.front().monitor;
                Point origin{double(stream.monitor.x - primary.x), double(stream.monitor.y - primary.y)};
                return done(StreamNode{*stream.node, stream.monitor, origin}, {});
            }
            done(std::nullopt, "가져올 디스플레이가 없어요");
        });
    }

    uint64_t addSessionListener(std::function<void(const std::string&)> listener) override {
        std::lock_guard lock(listenerMutex_);
        // Tokens start at 1 and only grow, so a token is never reused. Removing an unknown token
        // does nothing.
        uint64_t token = ++lastToken_;
        listeners_.emplace(token, std::move(listener));
        return token;
    }

    void removeSessionListener(uint64_t token) override {
        std::lock_guard lock(listenerMutex_);
        listeners_.erase(token);
    }

    void resetSession(const std::string& reason) override {
        // Stops the session at Mutter as well, and listeners hear the reason. The next input or
        // stream request builds a fresh session.
        post([this, reason] { endSession(reason, true); });
    }

    void pointerMotion(Point global) override {
        {
            std::lock_guard lock(cursorMutex_);
            // Recorded before the task is queued, so updateCursor() can match metadata against the
            // motion as soon as it is asked for.
            lastMotion_ = global;
        }
        post([this, global] {
            std::string error;
            if (!ensureSession(error) || session_.streams.empty()) return;
            // Global points start at the primary monitor's corner; Mutter's layout does not.
            const Monitor& primary = session_.streams.front().monitor;
            double lx = global.x + primary.x, ly = global.y + primary.y;
            const Stream* best = nullptr;
            double bestDistance = 0;
            // Picks the monitor whose rectangle is nearest the point by squared distance, which is
            // 0 for a point inside it. Ties keep the earlier stream, so the primary wins. Example:
            // monitors at (0,0) 1920 wide and at (1920,0) 1280 wide, with lx = 2500: the second is
            // at distance 0.
            for (const auto& stream : session_.streams) {
                const Monitor& m = stream.monitor;
                double dx = std::max({double(m.x) - lx, 0.0, lx - (m.x + m.width - 1)});
                double dy = std::max({double(m.y) - ly, 0.0, ly - (m.y + m.height - 1)});
                double distance = dx * dx + dy * dy;
                if (!best || distance < bestDistance) {
                    best = &stream;
                    bestDistance = distance;
                }
            }
            const Monitor& m = best->monitor;
            // The point becomes local to that monitor and is held to its last pixel. In the
            // example above, x = 2500 - 1920 = 580. A point left of every monitor lands on x = 0
            // of the nearest one.
            double x = std::clamp(lx - m.x, 0.0, double(std::max(m.width - 1, 0)));
            double y = std::clamp(ly - m.y, 0.0, double(std::max(m.height - 1, 0)));
            sendInput("NotifyPointerMotionAbsolute", "sdd", best->path.c_str(), x, y);
        });
    }

    void pointerButton(int32_t button, bool down) override {
        post([this, button, down] {
            std::string error;
            // Input sent before a session exists would be dropped, so each input task first makes
            // sure one is running.
            if (ensureSession(error)) sendInput("NotifyPointerButton", "ib", button, int(down));
        });
    }

    void pointerAxisDiscrete(uint32_t axis, int32_t steps) override {
        post([this, axis, steps] {
            std::string error;
            if (ensureSession(error)) sendInput("NotifyPointerAxisDiscrete", "ui", axis, steps);
        });
    }

    void pointerAxis(double dx, double dy) override {
        post([this, dx, dy] {
            std::string error;
            // Finished, from a wheel-like device: applications treat it as one gesture.
            if (ensureSession(error)) sendInput("NotifyPointerAxis", "ddu", dx, dy, 1u | 8u);
        });
    }

    void keycode(uint32_t code, bool down) override {
        post([this, code, down] {
            std::string error;
            if (ensureSession(error)) sendInput("NotifyKeyboardKeycode", "ub", code, int(down));
        });
    }

    void keysym(uint32_t symbol, bool down) override {
        post([this, symbol, down] {
            std::string error;
            if (ensureSession(error)) sendInput("NotifyKeyboardKeysym", "ub", symbol, int(down));
        });
    }

    // The cursor metadata carries whole pixels, rounded: a pointer moved to the middle of a
    // pixel reads as the pixel right and down of it. Where the metadata agrees with the last
    // motion we asked for (within that rounding) the pointer is where we put it, so that
    // position stands. Metadata that disagrees (older than the motion, or a pointer moved by
    // someone else) is taken as it is.
    void updateCursor(const CursorState& state) override {
        std::lock_guard lock(cursorMutex_);
        cursor_ = state;
        if (!lastMotion_ || !state.position) return;
        // A scale below 1 is treated as 1, so the slack never exceeds half a pixel plus a tiny
        // epsilon. Example: scale 2 gives slack 0.250001, and metadata (100.5, 50.0) against a
        // motion to (100.3, 50.2) keeps (100.3, 50.2).
        const double scale = std::max(state.scale, 1.0);
        const double slack = 0.5 / scale + 1e-6;
        if (std::abs(state.position->x - lastMotion_->x) <= slack &&
            std::abs(state.position->y - lastMotion_->y) <= slack)
            cursor_.position = lastMotion_;
    }

    CursorState cursor() override {
        std::lock_guard lock(cursorMutex_);
        return cursor_;
    }

    int64_t clipboardChanges() override {
        // The clipboard is the session's: without one nobody tells us of changes.
        post([this] {
            std::string error;
            ensureSession(error);
        });
        // The count only grows, as onSelectionOwnerChanged() records foreign changes. A caller
        // compares it with an earlier value to see whether anything changed.
        return clipboardChanges_.load();
    }

    void offerClipboard(std::string text) override {
        {
            std::lock_guard lock(clipboardMutex_);
            // Stored before the task runs, so a SelectionTransfer arriving right after the claim
            // already finds the new text.
            offered_ = std::move(text);
        }
        post([this] {
            std::string error;
            if (!ensureSession(error)) return;
            MessageRef m;
            if (newSessionCall(&m.m, session_.remoteDesktop, "SetSelection") < 0) return;
            if (appendMimeTypes(m.m) < 0) return;
            // The claim is sent without waiting for a reply. Its outcome arrives as
            // SelectionOwnerChanged.
            sd_bus_message_set_expect_reply(m.m, 0);
            if (sd_bus_send(bus_, m.m, nullptr) < 0) return;
            // Mutter takes the clipboard in steps (the old owner goes, an interim owner may
            // come) before it names us; those steps are not the desktop copying anything.
            std::lock_guard lock(clipboardMutex_);
            // Set only once the claim has actually left. onSelectionOwnerChanged() uses it to
            // ignore the interim owner changes.
            claimedAt_ = Clock::now();
        });
    }

    std::optional<std::string> readClipboard() override {
        auto fd = ask<int>(
            [this]() -> int {
                std::string error;
                // Only another client's clipboard is read over the bus. When the text is ours, or
                // there is none, the task answers -1.
                if (!ensureSession(error) || !session_.foreignText) return -1;
                BusError e;
                MessageRef reply;
                int r = sd_bus_call_method(bus_, remoteDesktopName, session_.remoteDesktop.c_str(),
                                           "org.gnome.Mutter.RemoteDesktop.Session", "SelectionRead",
                                           &e.error, &reply.m, "s", textMime);
                if (r < 0) return -1;
                int received = -1;
                if (sd_bus_message_read(reply.m, "h", &received) < 0) return -1;
                // The descriptor read from the reply belongs to the message, which MessageRef
                // releases on return, so the task keeps a close-on-exec duplicate numbered 3 or
                // above.
                return ::fcntl(received, F_DUPFD_CLOEXEC, 3);
            },
            3s);
        // -1 means the bus gave no descriptor. If we hold the clipboard, our own offered text is
        // the answer. A timeout (no value at all) gives nullopt without that fallback.
        if (!fd || *fd < 0) {
            if (fd && *fd < 0) {
                std::lock_guard lock(clipboardMutex_);
                if (ownsClipboard_) return offered_;
            }
            return std::nullopt;
        }
        std::string text;
        const auto deadline = Clock::now() + 2s;
        char chunk[65536];
        bool complete = false;
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
        // Reads until end of file, for at most 2 seconds, and stops once more than
        // clipboardReadLimit bytes have arrived. Only a read that reaches end of file counts as
        // complete, so a timeout or an oversized clipboard yields nullopt, not a truncated text.
        while (Clock::now() < deadline && text.size() <= clipboardReadLimit) {
            ssize_t n = ::read(*fd, chunk, sizeof chunk);
            if (n > 0) {
                text.append(chunk, size_t(n));
                continue;
            }
            if (n == 0) {
                complete = true;
                break;
            }
            if (errno == EINTR) continue;
            // EAGAIN means the writer has not produced more yet. Any other error ends the read as
            // incomplete.
            if (errno != EAGAIN) break;
            pollfd p{*fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ::poll(&p, 1, int(std::max<int64_t>(left.count(), 1)));
        }
        ::close(*fd);
        if (!complete) return std::nullopt;
        return text;
    }

    // Returns the session manager's cookie, or 0 when the bus, the call or the reply fails or the
    // answer is late. Callers treat 0 as no inhibition.
    uint32_t inhibitIdle(const std::string& reason) override {
        return ask<uint32_t>(
                   [this, reason]() -> uint32_t {
                       if (!connect()) return 0;
                       BusError e;
                       MessageRef reply;
                       constexpr uint32_t idle = 8;
                       if (sd_bus_call_method(bus_, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                              "org.gnome.SessionManager", "Inhibit", &e.error, &reply.m,
                                              "susu", "vivodo-dorezo-mac", 0u, reason.c_str(), idle) < 0)
                           return 0;
                       uint32_t cookie = 0;
                       if (sd_bus_message_read(reply.m, "u", &cookie) < 0) return 0;
                       return cookie;
                   },
                   2s)
            .value_or(0);
    }

    // Releases a cookie from inhibitIdle(). It is false when the call fails or gets no answer
    // within 2 seconds.
    bool uninhibit(uint32_t cookie) override {
        return ask<bool>(
                   [this, cookie] {
                       if (!connect()) return false;
                       BusError e;
                       return sd_bus_call_method(bus_, "org.gnome.SessionManager",
                                                 "/org/gnome/SessionManager", "org.gnome.SessionManager",
                                                 "Uninhibit", &e.error, nullptr, "u", cookie) >= 0;
                   },
                   2s)
            .value_or(false);
    }

    std::optional<bool> screenSaverActive() override {
        {
            std::lock_guard lock(screenSaverMutex_);
            // A cached value, filled by a GetActive reply or an ActiveChanged signal, is answered
            // without touching the bus thread.
            if (screenSaverActive_) return screenSaverActive_;
        }
        auto answer = ask<std::optional<bool>>(
            [this]() -> std::optional<bool> {
                if (!connect()) return std::nullopt;
                BusError e;
                MessageRef reply;
                if (sd_bus_call_method(bus_, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                       "org.gnome.ScreenSaver", "GetActive", &e.error, &reply.m, "") < 0)
                    return std::nullopt;
                int active = 0;
                if (sd_bus_message_read(reply.m, "b", &active) < 0) return std::nullopt;
                // The result is also cached, so later calls skip the round trip until a signal or
                // a lost bus clears it.
                std::lock_guard lock(screenSaverMutex_);
                screenSaverActive_ = active != 0;
                return screenSaverActive_;
            },
            300ms);
        return answer ? *answer : std::nullopt;
    }

    // Asks the screen saver to deactivate. The result only says whether the call succeeded, not
    // whether the screen is now on.
    bool wakeScreen() override {
        return ask<bool>(
                   [this] {
                       if (!connect()) return false;
                       BusError e;
                       return sd_bus_call_method(bus_, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                                 "org.gnome.ScreenSaver", "SetActive", &e.error, nullptr, "b",
                                                 0) >= 0;
                   },
                   1s)
            .value_or(false);
    }

  private:
    // One recorded monitor: the stream object's path, the monitor as it was when recorded, and the
    // PipeWire node. The node stays empty until PipeWireStreamAdded names it.
    struct Stream {
        std::string path;
        Monitor monitor;
        std::optional<uint32_t> node;
    };

    struct Session {
        std::string remoteDesktop; // empty: no session
        std::string screenCast;
        std::vector<Stream> streams;
        // Set only while the session is not the owner. readClipboard() asks the bus only when it
        // is true.
        bool foreignText = false; // someone else's clipboard holds text
    };

    // ---- the thread ----

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            // After quit_ the task is dropped without running, so nothing runs on a thread that is
            // finishing.
            if (quit_) return;
            tasks_.push_back(std::move(task));
        }
        signal();
    }

    void signal() {
        uint64_t one = 1;
        // Adds one to the eventfd counter so a blocked poll in loop() returns. The result of the
        // write is ignored.
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

    // Runs `f` on the bus thread and waits at most `deadline` for its answer; absent when
    // it did not come in time (the task still runs, later, on its own).
    template <class T, class F> std::optional<T> ask(F f, std::chrono::milliseconds deadline) {
        // A task asking its own thread would wait on a future that only this thread can fulfil, so
        // on the bus thread f runs directly.
        if (thread_.isCurrent()) return f();
        // Shared with the task, so a task that finishes after the caller gave up still has a
        // promise to set.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
        if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    void loop() {
        for (;;) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(mutex_);
                if (quit_) break;
                // Tasks are taken out under the lock and run without it. A task may then post
                // further tasks, or call ask(), without deadlocking on mutex_.
                tasks.swap(tasks_);
            }
            for (auto& task : tasks)
                task();
            // Runs bus callbacks after the tasks, so replies and signals caused by the tasks are
            // handled before sleeping.
            process();
            pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (bus_) {
                fds[1].fd = sd_bus_get_fd(bus_);
                int events = sd_bus_get_events(bus_);
                // sd-bus reports which events it needs. When it reports none, POLLIN still wakes
                // the loop for incoming traffic.
                fds[1].events = short(events > 0 ? events : POLLIN);
                uint64_t until = 0;
                if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
                    timespec now{};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    uint64_t nowUs = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
                    // Rounds up to whole milliseconds so the loop never wakes just before the bus
                    // timeout and spins. Example: 1500 µs left gives (1500 + 999) / 1000 = 2 ms.
                    timeout = until > nowUs ? int((until - nowUs + 999) / 1000) : 0;
                }
            }
            {
                std::lock_guard lock(mutex_);
                // A task posted while this round ran must not wait for the next event, so the poll
                // returns at once.
                if (!tasks_.empty()) timeout = 0;
            }
            ::poll(fds, bus_ ? 2 : 1, timeout);
            if (fds[0].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            }
        }
        // The session and the bus are torn down here, on the thread that owns them, before the
        // thread ends.
        endSession("", false);
        dropBus();
    }

    void process() {
        while (bus_) {
            // sd_bus_process handles one item per call and returns 0 once nothing is pending, so
            // it is called until then.
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                // A failed connection cannot carry a Stop call, so the session is only forgotten
                // and listeners are told. The next connect() opens a new bus.
                endSession("세션 버스와의 연결이 끊겼어요", false);
                dropBus();
                return;
            }
            if (r == 0) return;
        }
    }

    bool connect() {
        if (bus_) return true;
        // Attempts are counted from the last try, successful or not. After a loss, a new
        // connection waits until at least one second has passed since that try.
        if (lastAttempt_ && Clock::now() - *lastAttempt_ < reconnectPause) return false;
        lastAttempt_ = Clock::now();
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) return false;
        bus_ = bus;
        // Mutter leaving (a crash, a restart) ends the session it gave us.
        addMatch(&busSlots_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameOwnerChanged", &MutterImpl::onNameOwnerChanged);
        addMatch(&busSlots_, nullptr, "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                 "MonitorsChanged", &MutterImpl::onMonitorsChanged);
        addMatch(&busSlots_, nullptr, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
                 &MutterImpl::onActiveChanged);
        return true;
    }

    void dropBus() {
        for (auto* slot : busSlots_)
            sd_bus_slot_unref(slot);
        busSlots_.clear();
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        // The cached monitors and screen-saver state were kept current by this connection's
        // signals. Without it they could go stale, so they are cleared.
        monitors_.reset();
        std::lock_guard lock(screenSaverMutex_);
        screenSaverActive_.reset();
    }

    using Handler = int (*)(MutterImpl*, sd_bus_message*);

    // Subscribes `handler` to one signal and records the slot in `slots`, so that busSlots_ and
    // sessionSlots_ can be dropped separately. If the match cannot be added, nothing is recorded
    // and the handler is freed.
    void addMatch(std::vector<sd_bus_slot*>* slots, const char* sender, const char* path,
                  const char* interface, const char* member, Handler handler) {
        auto* h = new SlotHandler{this, handler};
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_match_signal(
            bus_, &slot, sender, path, interface, member,
            [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
                auto* h = static_cast<SlotHandler*>(userdata);
                h->handle(h->self, m);
                // Always returns 0, so a handler's result never stops other callbacks for the same
                // message.
                return 0;
            },
            h);
        if (r < 0) {
            delete h;
            return;
        }
        sd_bus_slot_set_destroy_callback(slot,
                                         [](void* userdata) { delete static_cast<SlotHandler*>(userdata); });
        slots->push_back(slot);
    }

    // False when there is no bus, the call fails or the name has no owner. Callers cannot tell
    // these apart.
    bool hasOwner(const char* name) {
        if (!connect()) return false;
        BusError e;
        MessageRef reply;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &e.error, &reply.m, "s", name) < 0)
            return false;
        int has = 0;
        return sd_bus_message_read(reply.m, "b", &has) >= 0 && has;
    }

    // ---- signals ----

    static int onNameOwnerChanged(MutterImpl* self, sd_bus_message* m) {
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
        std::string which = name;
        // Any owner change, whether the name is lost or taken, ends the session without a Stop
        // call. endSession() does nothing if no session exists.
        if (which == screenCastName || which == remoteDesktopName) {
            self->endSession("Mutter가 화면 공유를 끝냈어요", false);
        }
        // Mutter's monitor service changed owner, so the cached layout is discarded and the next
        // currentMonitors() asks again.
        if (which == displayConfigName) self->monitors_.reset();
        if (which == "org.gnome.ScreenSaver") {
            std::lock_guard lock(self->screenSaverMutex_);
            self->screenSaverActive_.reset();
        }
        return 0;
    }

    static int onMonitorsChanged(MutterImpl* self, sd_bus_message*) {
        self->monitors_.reset();
        // Every stream records a monitor of the old layout; the next request builds anew.
        self->endSession("디스플레이 구성이 바뀌었어요", true);
        return 0;
    }

    static int onActiveChanged(MutterImpl* self, sd_bus_message* m) {
        int active = 0;
        if (sd_bus_message_read(m, "b", &active) < 0) return 0;
        std::lock_guard lock(self->screenSaverMutex_);
        self->screenSaverActive_ = active != 0;
        return 0;
    }

    static int onClosed(MutterImpl* self, sd_bus_message* m) {
        const char* path = sd_bus_message_get_path(m);
        // Matched per session path, and compared again so a signal queued for an earlier session
        // is ignored.
        if (path && path == self->session_.remoteDesktop)
            self->endSession("원격 데스크톱 세션이 닫혔어요", false);
        return 0;
    }

    static int onStreamAdded(MutterImpl* self, sd_bus_message* m) {
        const char* path = sd_bus_message_get_path(m);
        uint32_t node = 0;
        if (!path || sd_bus_message_read(m, "u", &node) < 0) return 0;
        for (auto& stream : self->session_.streams)
            if (stream.path == path) stream.node = node;
        return 0;
    }

    static int onSelectionOwnerChanged(MutterImpl* self, sd_bus_message* m) {
        const char* path = sd_bus_message_get_path(m);
        if (!path || path != self->session_.remoteDesktop) return 0;
        bool ours = false, text = false;
        // A malformed dictionary stops parsing early. The flags keep whatever was read up to that
        // point.
        readDictionary(m, [&](const std::string& key) -> int {
            if (key == "session-is-owner") {
                int value = 0;
                bool found = false;
                int r = readVariant(m, 'b', &value, &found);
                ours = found && value;
                return r;
            }
            if (key == "mime-types") {
                // Mutter wraps the list in a structure, "(as)"; a bare "as" is read as well.
                char kind = 0;
                const char* contents = nullptr;
                int r = sd_bus_message_peek_type(m, &kind, &contents);
                if (r < 0) return r;
                const bool wrapped = contents && std::strcmp(contents, "(as)") == 0;
                if (!wrapped && !(contents && std::strcmp(contents, "as") == 0))
                    return sd_bus_message_skip(m, "v");
                if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
                // For the wrapped form the structure is entered too, so the string array sits at
                // the same depth in both forms.
                if (wrapped && (r = sd_bus_message_enter_container(m, 'r', "as")) < 0) return r;
                if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0) return r;
                const char* type = nullptr;
                while ((r = sd_bus_message_read(m, "s", &type)) > 0) {
                    std::string name = type;
                    // Any of these four names counts as text, so readClipboard() will ask for
                    // textMime.
                    if (name == textMime || name == "text/plain" || name == "UTF8_STRING" || name == "STRING")
                        text = true;
                }
                if (r < 0) return r;
                if ((r = sd_bus_message_exit_container(m)) < 0) return r;
                if (wrapped && (r = sd_bus_message_exit_container(m)) < 0) return r;
                return sd_bus_message_exit_container(m);
            }
            return sd_bus_message_skip(m, "v");
        });
        trace(std::string("selection owner changed: ours=") + (ours ? "yes" : "no") +
              " text=" + (text ? "yes" : "no"));
        std::lock_guard lock(self->clipboardMutex_);
        self->ownsClipboard_ = ours;
        // Our own claim clears foreignText, so readClipboard() then falls back to offered_ instead
        // of reading from the bus.
        self->session_.foreignText = !ours && text;
        if (ours) {
            self->claimedAt_.reset();
            return 0; // our own text coming back: no change to report
        }
        // Example: a claim at t=0 followed by foreign owner changes at 0.3 s and 1.1 s adds
        // nothing. A foreign change at 2.5 s clears claimedAt_ and adds one.
        if (self->claimedAt_ && Clock::now() - *self->claimedAt_ < claimPatience) return 0;
        self->claimedAt_.reset();
        self->clipboardChanges_.fetch_add(1);
        return 0;
    }

    static int onSelectionTransfer(MutterImpl* self, sd_bus_message* m) {
        const char* path = sd_bus_message_get_path(m);
        const char* mime = nullptr;
        uint32_t serial = 0;
        if (!path || path != self->session_.remoteDesktop || sd_bus_message_read(m, "su", &mime, &serial) < 0)
            return 0;
        trace(std::string("selection transfer of ") + mime);
        std::string text;
        {
            std::lock_guard lock(self->clipboardMutex_);
            // Copies the text under the lock, so the writer thread has its own text even if
            // offerClipboard() replaces it meanwhile.
            text = self->offered_;
        }
        BusError e;
        MessageRef reply;
        int fd = -1;
        if (sd_bus_call_method(self->bus_, remoteDesktopName, path, "org.gnome.Mutter.RemoteDesktop.Session",
                               "SelectionWrite", &e.error, &reply.m, "u", serial) >= 0) {
            int received = -1;
            // The descriptor belongs to the reply, so a duplicate is taken that outlives it.
            if (sd_bus_message_read(reply.m, "h", &received) >= 0) fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
        }
        if (fd < 0) {
            // Without a descriptor the transfer is reported as failed right away, so Mutter does
            // not wait for it.
            self->sendInput("SelectionWriteDone", "ub", serial, 0);
            return 0;
        }
        // The reader is another process that may be slow; neither the bus thread nor anyone
        // else waits for it: the thread yard joins the writer once it has ended.
        std::string session = path;
        Thread([self, fd, serial, session, text = std::move(text)] {
            size_t written = 0;
            while (written < text.size()) {
                ssize_t n = ::write(fd, text.data() + written, text.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                written += size_t(n);
            }
            ::close(fd);
            bool ok = written == text.size();
            // Completion is reported from the bus thread. If the session was replaced in the
            // meantime, the serial belongs to the old one and nothing is sent.
            self->post([self, serial, session, ok] {
                if (session == self->session_.remoteDesktop)
                    self->sendInput("SelectionWriteDone", "ub", serial, int(ok));
            });
        }).release();
        return 0;
    }

    // ---- the session ----

    int newSessionCall(sd_bus_message** m, const std::string& path, const char* member) {
        // Builds a call to one method on the session object at `path`. The caller appends
        // arguments and sends it.
        return sd_bus_message_new_method_call(bus_, m, remoteDesktopName, path.c_str(),
                                              "org.gnome.Mutter.RemoteDesktop.Session", member);
    }

    // Writes the options dictionary {"mime-types": as} with three text types, which SetSelection
    // uses to announce what we offer.
    int appendMimeTypes(sd_bus_message* m) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r < 0) return r;
        if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
        if ((r = sd_bus_message_append(m, "s", "mime-types")) < 0) return r;
        if ((r = sd_bus_message_open_container(m, 'v', "as")) < 0) return r;
        if ((r = sd_bus_message_append(m, "as", 3, textMime, "text/plain", "UTF8_STRING")) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
        return sd_bus_message_close_container(m);
    }

    template <class... Args> void sendInput(const char* member, const char* types, Args... args) {
        // Without a session, input is dropped. The call is fire-and-forget, so a failure at Mutter
        // goes unnoticed here.
        if (!bus_ || session_.remoteDesktop.empty()) return;
        MessageRef m;
        if (newSessionCall(&m.m, session_.remoteDesktop, member) < 0) return;
        if (sd_bus_message_append(m.m, types, args...) < 0) return;
        sd_bus_message_set_expect_reply(m.m, 0);
        sd_bus_send(bus_, m.m, nullptr);
    }

    std::optional<std::vector<Monitor>> currentMonitors() {
        // Only a successful parse is cached. A failure asks the bus again on the next call.
        if (monitors_) return monitors_;
        if (!connect()) return std::nullopt;
        BusError e;
        MessageRef reply;
        if (sd_bus_call_method(bus_, displayConfigName, "/org/gnome/Mutter/DisplayConfig", displayConfigName,
                               "GetCurrentState", &e.error, &reply.m, "") < 0)
            return std::nullopt;
        auto parsed = parseState(reply.m);
        if (parsed) monitors_ = parsed;
        return parsed;
    }

    // One mode of a physical monitor. parseState() keeps only the mode marked current.
    struct Mode {
        int width = 0, height = 0;
        bool current = false;
    };

    // Reads a GetCurrentState reply: a serial, the physical monitors with their modes, and then
    // the logical monitors with position, scale, transform and primary flag. The properties after
    // that are not read. It returns logical monitors with the primary first, or nullopt on any
    // malformed part or when none is usable.
    static std::optional<std::vector<Monitor>> parseState(sd_bus_message* m) {
        uint32_t serial = 0;
        if (sd_bus_message_read(m, "u", &serial) < 0) return std::nullopt;
        struct Physical {
            Mode mode;
            std::string name;
        };
        std::map<std::string, Physical> physical;
        if (sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0) return std::nullopt;
        while (sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
            const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialText = nullptr;
            if (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serialText) < 0)
                return std::nullopt;
            Physical entry;
            std::string name = connector;
            if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") < 0) return std::nullopt;
            while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
                const char* id = nullptr;
                int32_t w = 0, h = 0;
                double refresh = 0, preferred = 0;
                if (sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &preferred) < 0)
                    return std::nullopt;
                // The supported scales of the mode are not needed.
                if (sd_bus_message_skip(m, "ad") < 0) return std::nullopt;
                bool current = false;
                if (readDictionary(m, [&](const std::string& key) -> int {
                        if (key != "is-current") return sd_bus_message_skip(m, "v");
                        int value = 0;
                        bool found = false;
                        int r = readVariant(m, 'b', &value, &found);
                        current = found && value;
                        return r;
                    }) < 0)
                    return std::nullopt;
                // A physical monitor without a current mode keeps a default Mode with current
                // false. The logical pass below leaves it out.
                if (current) entry.mode = Mode{w, h, true};
                if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
            }
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
            if (readDictionary(m, [&](const std::string& key) -> int {
                    if (key != "display-name") return sd_bus_message_skip(m, "v");
                    const char* value = nullptr;
                    bool found = false;
                    int r = readVariant(m, 's', &value, &found);
                    if (found && value) entry.name = value;
                    return r;
                }) < 0)
                return std::nullopt;
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
            // Keyed by connector, so the logical monitors below can find the mode by the connector
            // they list.
            physical[name] = entry;
        }
        if (sd_bus_message_exit_container(m) < 0) return std::nullopt;

        std::vector<Monitor> monitors;
        if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) return std::nullopt;
        while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
            int32_t x = 0, y = 0;
            double scale = 1;
            uint32_t transform = 0;
            int primary = 0;
            if (sd_bus_message_read(m, "iidub", &x, &y, &scale, &transform, &primary) < 0)
                return std::nullopt;
            std::vector<std::string> connectors;
            if (sd_bus_message_enter_container(m, 'a', "(ssss)") < 0) return std::nullopt;
            const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialText = nullptr;
            while (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serialText) > 0)
                connectors.push_back(connector);
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
            if (sd_bus_message_skip(m, "a{sv}") < 0) return std::nullopt;
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
            // A mirrored logical monitor shows one picture; its first connector stands for it.
            if (connectors.empty()) continue;
            auto found = physical.find(connectors.front());
            if (found == physical.end() || !found->second.mode.current) continue;
            Monitor monitor;
            monitor.connector = connectors.front();
            monitor.displayName = found->second.name.empty() ? monitor.connector : found->second.name;
            monitor.id = monitorID(monitor.connector);
            monitor.x = x;
            monitor.y = y;
            monitor.scale = scale > 0 ? scale : 1;
            monitor.transform = transform;
            monitor.primary = primary != 0;
            int w = found->second.mode.width, h = found->second.mode.height;
            // Example: a 3840x2160 mode at transform 1 gives 2160x3840 pixels. At scale 2 that is
            // 1080x1920 in layout units.
            if (transform % 2 == 1) std::swap(w, h); // 90 and 270 degrees, also flipped
            monitor.pixelWidth = w;
            monitor.pixelHeight = h;
            monitor.width = int(std::lround(w / monitor.scale));
            monitor.height = int(std::lround(h / monitor.scale));
            monitors.push_back(monitor);
        }
        if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
        if (monitors.empty()) return std::nullopt;
        if (std::none_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; }))
            monitors.front().primary = true;
        // stable_partition moves primaries to the front and keeps the layout order otherwise.
        // streamNode() and pointerMotion() rely on the front being the primary.
        std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
        return monitors;
    }

    bool ensureSession(std::string& error) {
        // A non-empty remoteDesktop path marks a running session, so later calls cost nothing.
        if (!session_.remoteDesktop.empty()) return true;
        if (!connect()) {
            error = "세션 버스에 연결하지 못했어요";
            return false;
        }
        // Recording needs the connectors, so the layout is fetched first. Without it no session is
        // created at all.
        auto monitors = currentMonitors();
        if (!monitors) {
            error = "Mutter에서 디스플레이 목록을 받지 못했어요";
            return false;
        }
        BusError e;
        MessageRef reply;
        int r = sd_bus_call_method(bus_, remoteDesktopName, "/org/gnome/Mutter/RemoteDesktop",
                                   remoteDesktopName, "CreateSession", &e.error, &reply.m, "");
        const char* path = nullptr;
        if (r < 0 || sd_bus_message_read(reply.m, "o", &path) < 0) {
            error = "원격 데스크톱 세션을 만들지 못했어요: " + e.text(r);
            return false;
        }
        Session session;
        session.remoteDesktop = path;
        // Everything after this point that fails calls endSession() with stop set, so Mutter is
        // told to drop what was half built.
        session_ = session; // from here on endSession() cleans up after us
        char* id = nullptr;
        BusError idError;
        r = sd_bus_get_property_string(bus_, remoteDesktopName, path,
                                       "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", &idError.error,
                                       &id);
        if (r < 0 || !id) {
            error = "원격 데스크톱 세션의 번호를 받지 못했어요: " + idError.text(r);
            endSession("", true);
            return false;
        }
        std::string sessionId = id;
        std::free(id);
        // The session's signals are matched before Start, so a Closed signal or a clipboard signal
        // sent right after the start is not missed.
        addMatch(&sessionSlots_, nullptr, session_.remoteDesktop.c_str(),
                 "org.gnome.Mutter.RemoteDesktop.Session", "Closed", &MutterImpl::onClosed);
        addMatch(&sessionSlots_, nullptr, session_.remoteDesktop.c_str(),
                 "org.gnome.Mutter.RemoteDesktop.Session", "SelectionOwnerChanged",
                 &MutterImpl::onSelectionOwnerChanged);
        addMatch(&sessionSlots_, nullptr, session_.remoteDesktop.c_str(),
                 "org.gnome.Mutter.RemoteDesktop.Session", "SelectionTransfer",
                 &MutterImpl::onSelectionTransfer);

        {
            MessageRef call, answer;
            BusError castError;
            r = sd_bus_message_new_method_call(bus_, &call.m, screenCastName, "/org/gnome/Mutter/ScreenCast",
                                               screenCastName, "CreateSession");
            if (r >= 0)
                r = sd_bus_message_append(call.m, "a{sv}", 1, "remote-desktop-session-id", "s",
                                          sessionId.c_str());
            // sd_bus_call takes an explicit timeout of callTimeoutUs, so a stalled compositor
            // fails the setup instead of blocking the bus thread indefinitely.
            if (r >= 0) r = sd_bus_call(bus_, call.m, callTimeoutUs, &castError.error, &answer.m);
            const char* castPath = nullptr;
            if (r < 0 || sd_bus_message_read(answer.m, "o", &castPath) < 0) {
                error = "화면 공유 세션을 만들지 못했어요: " + castError.text(r);
                endSession("", true);
                return false;
            }
            session_.screenCast = castPath;
        }
        for (const auto& monitor : *monitors) {
            MessageRef call, answer;
            BusError recordError;
            r = sd_bus_message_new_method_call(bus_, &call.m, screenCastName, session_.screenCast.c_str(),
                                               "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor");
            if (r >= 0)
                r = sd_bus_message_append(call.m, "sa{sv}", monitor.connector.c_str(), 1, "cursor-mode", "u",
                                          cursorModeMetadata);
            if (r >= 0) r = sd_bus_call(bus_, call.m, callTimeoutUs, &recordError.error, &answer.m);
            const char* streamPath = nullptr;
            if (r < 0 || sd_bus_message_read(answer.m, "o", &streamPath) < 0) {
                error = "모니터 " + monitor.connector + "를 녹화하지 못했어요: " + recordError.text(r);
                endSession("", true);
                return false;
            }
            // The stream's match is added right after it is recorded, before Start, so its
            // PipeWireStreamAdded cannot arrive unheard.
            session_.streams.push_back(Stream{streamPath, monitor, std::nullopt});
            addMatch(&sessionSlots_, nullptr, streamPath, "org.gnome.Mutter.ScreenCast.Stream",
                     "PipeWireStreamAdded", &MutterImpl::onStreamAdded);
        }
        BusError startError;
        r = sd_bus_call_method(bus_, remoteDesktopName, session_.remoteDesktop.c_str(),
                               "org.gnome.Mutter.RemoteDesktop.Session", "Start", &startError.error, nullptr,
                               "");
        if (r < 0) {
            error = "원격 데스크톱 세션을 시작하지 못했어요: " + startError.text(r);
            endSession("", true);
            return false;
        }
        // The session's virtual keyboard and pointer join the seat now, but a client hears of
        // them only when they are first used, and drops that first event: a Shift tap and a
        // motion by nothing spend it before anyone's real input.
        sendInput("NotifyKeyboardKeycode", "ub", uint32_t(42 /* left Shift */), 1);
        sendInput("NotifyKeyboardKeycode", "ub", uint32_t(42), 0);
        sendInput("NotifyPointerMotionRelative", "dd", 0.0, 0.0);
        {
            MessageRef call;
            if (newSessionCall(&call.m, session_.remoteDesktop, "EnableClipboard") >= 0 &&
                appendEmptyDictionary(call.m) >= 0) {
                sd_bus_message_set_expect_reply(call.m, 0);
                sd_bus_send(bus_, call.m, nullptr);
            }
        }
        // The nodes follow the start as signals; wait for them here, on our own thread.
        const auto deadline = Clock::now() + 5s;
        auto missing = [this] {
            return std::any_of(session_.streams.begin(), session_.streams.end(),
                               [](const Stream& s) { return !s.node; });
        };
        // Processing here also runs the other handlers, such as onClosed(), which can end the
        // session. The wait stops at the 5-second deadline even if nodes are missing, and the
        // session still counts as started. streamNode() then reports the missing node.
        while (bus_ && !session_.remoteDesktop.empty() && missing() && Clock::now() < deadline) {
            r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                endSession("세션 버스와의 연결이 끊겼어요", false);
                dropBus();
                break;
            }
            if (r > 0) continue;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            // Sleeps on the bus for the time left, at least 1 µs, so the wait never becomes
            // unbounded.
            sd_bus_wait(bus_, uint64_t(std::max<int64_t>(left.count(), 1)));
        }
        // An empty path here means a handler ended the session during the wait, or the bus was
        // lost.
        if (session_.remoteDesktop.empty()) {
            error = "원격 데스크톱 세션이 시작하자마자 닫혔어요";
            return false;
        }
        trace("session " + session_.remoteDesktop + " started with " +
              std::to_string(session_.streams.size()) + " streams");
        return true;
    }

    // Ends the session; listeners hear `reason` unless it is empty. `stop`: ask Mutter to stop
    // it (there is a Mutter to ask).
    void endSession(const std::string& reason, bool stop) {
        if (session_.remoteDesktop.empty()) return;
        trace("session ends: " + reason);
        // Releasing the session's slots first means no handler for this session runs once it is
        // gone.
        for (auto* slot : sessionSlots_)
            sd_bus_slot_unref(slot);
        sessionSlots_.clear();
        if (stop && bus_) {
            MessageRef m;
            if (newSessionCall(&m.m, session_.remoteDesktop, "Stop") >= 0) {
                sd_bus_message_set_expect_reply(m.m, 0);
                sd_bus_send(bus_, m.m, nullptr);
            }
        }
        // Clearing session_ marks that no session exists. Stream nodes and foreignText go with it.
        session_ = Session{};
        {
            std::lock_guard lock(clipboardMutex_);
            ownsClipboard_ = false;
            claimedAt_.reset();
        }
        if (reason.empty()) return;
        // Listeners are copied and called outside the lock, so a listener may add or remove
        // listeners without deadlocking. They run on the bus thread.
        std::vector<std::function<void(const std::string&)>> listeners;
        {
            std::lock_guard lock(listenerMutex_);
            for (auto& [token, listener] : listeners_)
                listeners.push_back(listener);
        }
        for (auto& listener : listeners)
            listener(reason);
    }

    // The eventfd through which other threads wake loop(), or -1 if it could not be created.
    int wake_ = -1;
    Thread thread_;
    std::mutex mutex_;
    // Tasks for the bus thread, run in the order they were posted. Guarded by mutex_.
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;

    // Bus thread only.
    sd_bus* bus_ = nullptr;
    // Matches that belong to the connection, dropped with it. sessionSlots_ holds those of the
    // current session and is dropped by endSession().
    std::vector<sd_bus_slot*> busSlots_;
    std::vector<sd_bus_slot*> sessionSlots_;
    // When connect() last tried to open the bus, used to space out retries.
    std::optional<Clock::time_point> lastAttempt_;
    // The last parsed layout. It is cleared by MonitorsChanged, a DisplayConfig owner change or a
    // lost bus.
    std::optional<std::vector<Monitor>> monitors_;
    Session session_;

    std::mutex listenerMutex_;
    std::map<uint64_t, std::function<void(const std::string&)>> listeners_;
    uint64_t lastToken_ = 0;

    std::mutex cursorMutex_;
    // The latest cursor metadata, with its position replaced by lastMotion_ when the two agree
    // within rounding.
    CursorState cursor_;
    std::optional<Point> lastMotion_; // global points, as last asked for

    std::mutex clipboardMutex_;
    // The text we offer, served on each SelectionTransfer, and returned by readClipboard() while
    // we own the clipboard.
    std::string offered_;
    // Set from session-is-owner in SelectionOwnerChanged, and cleared when the session ends.
    bool ownsClipboard_ = false;
    std::optional<Clock::time_point> claimedAt_; // we asked for the clipboard and Mutter has not yet named us
    // Atomic so clipboardChanges() can read it without taking the bus thread's locks.
    std::atomic<int64_t> clipboardChanges_{0};

    std::mutex screenSaverMutex_;
    // Empty when unknown. screenSaverActive() then asks the bus.
    std::optional<bool> screenSaverActive_;
};

} // namespace

// Writes a line to stderr when tracing is on.
void trace(const std::string& text) {
    // The environment is read once per process. Tracing is on when VIVODO_GNOME_TRACE is set, not
    // empty and not "0".
    static const bool on = [] {
        const char* value = std::getenv("VIVODO_GNOME_TRACE");
        return value && *value && std::string(value) != "0";
    }();
    if (on) std::fprintf(stderr, "gnome: %s\n", text.c_str());
}

// Gives a connector a stable 32-bit id by hashing its bytes. The same connector name always maps
// to the same id across sessions.
uint32_t monitorID(const std::string& connector) {
    uint32_t hash = 2166136261u; // FNV-1a
    for (unsigned char c : connector) {
        hash ^= c;
        hash *= 16777619u;
    }
    // A hash of 0 becomes 1, so an id is never 0.
    return hash ? hash : 1;
}

// Hands out one shared instance. Only a weak reference is kept here, so once every holder lets go
// the thread ends, and the next call starts a new instance with a new thread.
std::shared_ptr<Mutter> Mutter::shared() {
    static std::mutex mutex;
    static std::weak_ptr<Mutter> instance;
    std::lock_guard lock(mutex);
    auto existing = instance.lock();
    if (existing) return existing;
    auto made = std::make_shared<MutterImpl>();
    instance = made;
    return made;
}

} // namespace platform::gnome
