// The facilities of the GNOME backend other than capture, all on the shared Mutter
// connection: displays from DisplayConfig, input through the remote-desktop session, the
// cursor from the capture streams' metadata, the session's clipboard, idle inhibition through
// the session manager and the lock state from GNOME's screen saver.

#include "Platform/Access.hpp"
#include "Platform/DisplayServices.hpp"
#include "Platform/EventPoster.hpp"
#include "Platform/KeyPositions.hpp"
#include "Platform/Pasteboards.hpp"
#include "Platform/PowerAssertions.hpp"
#include "Platform/SessionInfo.hpp"
#include "Platform/SystemCursor.hpp"
#include "Platform/TextInputSources.hpp"
#include "Platform/TextKeysyms.hpp"
#include "Platform/gnome/GnomePlatform.hpp"
#include "Platform/gnome/Mutter.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace platform::gnome {

namespace {

using namespace std::chrono_literals;

// Status values returned by the display list and power calls below. Only success is zero.
constexpr int32_t success = 0;
constexpr int32_t failure = 1000;
constexpr int32_t illegalArgument = 1001;

// Each query asks Mutter for the monitor list afresh and treats the first monitor as the main
// display.
class GnomeDisplayServices final : public DisplayServices {
  public:
    explicit GnomeDisplayServices(std::shared_ptr<Mutter> mutter) : mutter_(std::move(mutter)) {}

    int32_t activeDisplayList(uint32_t maxDisplays, DisplayID* displays, uint32_t* displayCount) override {
        // displayCount is required. With no monitors the count is set to zero and failure is
        // returned.
        if (!displayCount) return illegalArgument;
        auto monitors = mutter_->monitors();
        if (!monitors || monitors->empty()) {
            *displayCount = 0;
            return failure;
        }
        // A null array asks for the count only.
        if (!displays) {
            *displayCount = uint32_t(monitors->size());
            return success;
        }
        // At most maxDisplays ids are written, in Mutter's order. displayCount then reports how
        // many were written, not how many exist.
        uint32_t filled = std::min<uint32_t>(maxDisplays, uint32_t(monitors->size()));
        for (uint32_t i = 0; i < filled; ++i)
            displays[i] = (*monitors)[i].id;
        *displayCount = filled;
        return success;
    }

    DisplayID mainDisplayID() override {
        auto monitors = mutter_->monitors();
        return monitors && !monitors->empty() ? monitors->front().id : 0;
    }

    DisplayRect displayBounds(DisplayID display) override {
        auto monitors = mutter_->monitors();
        if (!monitors || monitors->empty()) return {};
        const Monitor& main = monitors->front();
        // Bounds are relative to the main display's origin. For example, a monitor at x 1920
        // beside a main display at x 100 gets origin 1820. An unknown id gets an empty rectangle.
        for (const auto& m : *monitors)
            if (m.id == display)
                return DisplayRect{Point{double(m.x - main.x), double(m.y - main.y)},
                                   Size{double(m.width), double(m.height)}};
        return {};
    }

    std::optional<DisplayMode> copyDisplayMode(DisplayID display) override {
        auto monitors = mutter_->monitors();
        if (!monitors) return std::nullopt;
        for (const auto& m : *monitors)
            if (m.id == display) return DisplayMode{m.pixelWidth, m.pixelHeight};
        return std::nullopt;
    }

    double displayRotation(DisplayID display) override {
        auto monitors = mutter_->monitors();
        if (!monitors) return 0;
        for (const auto& m : *monitors)
            if (m.id == display) return double((m.transform % 4) * 90);
        return 0;
    }

    std::vector<Screen> screens() override {
        std::vector<Screen> screens;
        auto monitors = mutter_->monitors();
        if (!monitors) return screens;
        for (const auto& m : *monitors)
            screens.push_back(Screen{m.id, m.displayName == m.connector ? m.connector : m.displayName});
        return screens;
    }

  private:
    std::shared_ptr<Mutter> mutter_;
};

std::optional<uint16_t> evdevCodeOf(uint16_t virtualKey) {
    const KeyPosition* position = keyPositionOf(virtualKey);
    // A virtual key with no known position, or with an evdev code of 0, has no Linux key.
    if (!position || !position->evdevCode) return std::nullopt;
    return position->evdevCode;
}

// Pixel scrolling as wheel clicks, as on X: some 50 pixels a click, the rest carried over.
constexpr double pixelsPerClick = 50;
constexpr int maxClicks = 100;

// Converts pixel deltas on one axis into whole wheel clicks, keeping the remainder between calls.
struct WheelCarry {
    double pending = 0;
    int direction = 0;
    int clicks(int32_t pixels) {
        if (pixels == 0) return 0;
        int sign = pixels > 0 ? 1 : -1;
        // Reversing direction drops whatever was carried, so a leftover never cancels part of a
        // new scroll.
        if (sign != direction) pending = 0;
        direction = sign;
        pending += pixels;
        // Rounds to the nearest click. For example, 30 pixels gives round(0.6) = 1 click and
        // leaves -20 pending; a further 30 pixels gives 10 pending and 0 clicks. At most 100
        // clicks come out per call, and the leftover is clamped to one click either way. So 10000
        // pixels gives 100 clicks and keeps only 50 pending.
        double whole =
            std::clamp(std::round(pending / pixelsPerClick), double(-maxClicks), double(maxClicks));
        pending = std::clamp(pending - whole * pixelsPerClick, -pixelsPerClick, pixelsPerClick);
        return int(whole);
    }
};

// Turns Mac-style events into Mutter remote-desktop calls under one mutex. It remembers which keys
// and buttons it pressed, so releases it never pressed are dropped and the destructor can lift the
// rest.
class GnomeEventPoster final : public EventPoster {
  public:
    explicit GnomeEventPoster(std::shared_ptr<Mutter> mutter) : mutter_(std::move(mutter)) {}

    // Nothing stays pressed once we are gone.
    ~GnomeEventPoster() override {
        std::lock_guard lock(mutex_);
        for (auto code : heldKeys_)
            mutter_->keycode(code, false);
        for (auto button : heldButtons_)
            mutter_->pointerButton(button, false);
    }

    void post(EventTap, const Event& event) override {
        std::lock_guard lock(mutex_);
        // A key event that carries text is typed as keysyms. Any other event first calls interrupt
        // on the text keysym state.
        const bool text =
            (event.type == EventType::keyDown || event.type == EventType::keyUp) && !event.unicode.empty();
        if (!text) textKeysyms_.interrupt();
        switch (event.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            moveTo(event.location);
            break;
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
            moveTo(event.location);
            button(BTN_LEFT, event.type == EventType::leftMouseDown);
            break;
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
            moveTo(event.location);
            button(BTN_RIGHT, event.type == EventType::rightMouseDown);
            break;
        case EventType::otherMouseDown:
        case EventType::otherMouseUp: {
            // The button number defaults to 2, the middle button; 3 and 4 map to side and extra.
            // Any other number is ignored without moving the pointer.
            auto number = event.integerField(EventField::mouseButtonNumber).value_or(2);
            int32_t code = number == 2 ? BTN_MIDDLE : number == 3 ? BTN_SIDE : number == 4 ? BTN_EXTRA : 0;
            if (code) {
                moveTo(event.location);
                button(code, event.type == EventType::otherMouseDown);
            }
            break;
        }
        case EventType::scrollWheel:
            scroll(event);
            break;
        case EventType::keyDown:
        case EventType::keyUp:
            if (text) {
                // Text is typed whole on key down, and the matching key up does nothing.
                if (event.type == EventType::keyDown) type(event.unicode);
            } else {
                key(event.virtualKey, event.type == EventType::keyDown);
            }
            break;
        case EventType::flagsChanged:
            // A modifier key is pressed or released according to the event's keyDown flag.
            key(event.virtualKey, event.keyDown);
            break;
        default:
            break;
        }
    }

    std::optional<Point> pointerLocation() override {
        {
            std::lock_guard lock(mutex_);
            // The last position this poster moved to is preferred. Mutter's cursor report is used
            // only before any move has been posted.
            if (lastMoved_) return lastMoved_;
        }
        return mutter_->cursor().position;
    }

  private:
    void moveTo(Point location) {
        lastMoved_ = location;
        mutter_->pointerMotion(location);
    }

    void button(int32_t code, bool down) {
        // A release of a button this poster never pressed is dropped, as key() does for keys.
        if (!down && !heldButtons_.contains(code)) return; // not pressed by us
        mutter_->pointerButton(code, down);
        if (down)
            heldButtons_.insert(code);
        else
            heldButtons_.erase(code);
    }

    void key(uint16_t virtualKey, bool down) {
        auto code = evdevCodeOf(virtualKey);
        if (!code) return;
        if (!down && !heldKeys_.contains(*code)) return;
        mutter_->keycode(*code, down);
        if (down)
            heldKeys_.insert(*code);
        else
            heldKeys_.erase(*code);
    }

    // Mutter types a keysym on whatever key carries it in the current layout.
    void type(std::u16string_view text) {
        for (uint32_t symbol : textKeysyms_.take(text)) {
            mutter_->keysym(symbol, true);
            mutter_->keysym(symbol, false);
        }
    }

    void scroll(const Event& event) {
        // wheel2 is read as the horizontal amount only when there is a second wheel.
        int32_t horizontalAmount = event.wheelCount >= 2 ? event.wheel2 : 0;
        int vertical = 0, horizontal = 0;
        // Line units pass straight through as clicks, clamped to 100 each way; pixel units go
        // through the carry.
        if (event.units == ScrollUnit::line) {
            vertical = std::clamp(event.wheel1, -maxClicks, maxClicks);
            horizontal = std::clamp(horizontalAmount, -maxClicks, maxClicks);
        } else {
            vertical = verticalCarry_.clicks(event.wheel1);
            horizontal = horizontalCarry_.clicks(horizontalAmount);
        }
        // Positive Mac wheel values scroll up and left; Wayland steps count down and right.
        if (vertical) mutter_->pointerAxisDiscrete(0, -vertical);
        if (horizontal) mutter_->pointerAxisDiscrete(1, -horizontal);
    }

    std::shared_ptr<Mutter> mutter_;
    std::mutex mutex_;
    std::set<uint16_t> heldKeys_;
    std::set<int32_t> heldButtons_;
    TextKeysyms textKeysyms_;
    std::optional<Point> lastMoved_;
    WheelCarry verticalCarry_, horizontalCarry_;
};

class GnomeSystemCursor final : public SystemCursor {
  public:
    explicit GnomeSystemCursor(std::shared_ptr<Mutter> mutter) : mutter_(std::move(mutter)) {}
    std::optional<Cursor> current() override { return mutter_->cursor().cursor; }
    std::optional<Point> pointerLocation() override { return mutter_->cursor().position; }

  private:
    std::shared_ptr<Mutter> mutter_;
};

class GnomeClipboard final : public ClaimedClipboard {
  public:
    explicit GnomeClipboard(std::shared_ptr<Mutter> mutter) : mutter_(std::move(mutter)) {}

  private:
    int64_t foreignChanges() override { return mutter_->clipboardChanges(); }
    void offer(const std::string& text) override { mutter_->offerClipboard(text); }
    std::optional<std::string> read() override { return mutter_->readClipboard(); }

    std::shared_ptr<Mutter> mutter_;
};

class GnomePowerAssertions final : public PowerAssertions {
  public:
    explicit GnomePowerAssertions(std::shared_ptr<Mutter> mutter) : mutter_(std::move(mutter)) {}

    // Idle inhibitions still held are lifted on destruction. User-activity entries hold cookie 0
    // and are skipped.
    ~GnomePowerAssertions() override {
        std::lock_guard lock(mutex_);
        for (auto& [id, cookie] : cookies_)
            if (cookie) mutter_->uninhibit(cookie);
    }

    AssertionResult createWithName(std::string_view type, uint32_t, std::string_view name) override {
        std::lock_guard lock(mutex_);
        // A user-activity assertion only wakes the screen, once. It still gets an identifier with
        // cookie 0, so release accepts it without calling Mutter.
        if (type == AssertionType::userIsActive) {
            // Waking the screen is what user activity means to a screen that blanked.
            if (!mutter_->wakeScreen()) return {failure, 0};
            AssertionID id = ++lastID_;
            cookies_[id] = 0;
            return {success, id};
        }
        // Any type other than these two is refused with illegalArgument.
        if (type != AssertionType::preventUserIdleDisplaySleep) return {illegalArgument, 0};
        uint32_t cookie = mutter_->inhibitIdle(std::string(name));
        // A cookie of 0 from Mutter is treated as failure, and no identifier is used up.
        if (!cookie) return {failure, 0};
        AssertionID id = ++lastID_;
        cookies_[id] = cookie;
        return {success, id};
    }

    int32_t release(AssertionID id) override {
        std::lock_guard lock(mutex_);
        auto found = cookies_.find(id);
        if (found == cookies_.end()) return illegalArgument;
        uint32_t cookie = found->second;
        // The entry is erased before uninhibit is called, so even after a failed uninhibit a
        // second release answers illegalArgument.
        cookies_.erase(found);
        if (cookie && !mutter_->uninhibit(cookie)) return failure;
        return success;
    }

  private:
    std::shared_ptr<Mutter> mutter_;
    std::mutex mutex_;
    std::map<AssertionID, uint32_t> cookies_;
    AssertionID lastID_ = 0;
};

// GNOME's screen saver knows whether the screen is locked; where it is not running,
// logind's LockedHint does.
class GnomeSessionInfo final : public SessionInfo {
  public:
    GnomeSessionInfo(std::shared_ptr<Mutter> mutter, std::shared_ptr<SessionInfo> fallback)
        : mutter_(std::move(mutter)), fallback_(std::move(fallback)) {}

    std::optional<SessionDictionary> currentDictionary() override {
        // A known screen-saver state becomes a dictionary holding only the lock key. Otherwise the
        // fallback is asked, and with no fallback the answer is absent.
        if (auto active = mutter_->screenSaverActive()) {
            SessionDictionary dictionary;
            dictionary[sessionScreenIsLockedKey] = *active;
            return dictionary;
        }
        return fallback_ ? fallback_->currentDictionary() : std::nullopt;
    }

  private:
    std::shared_ptr<Mutter> mutter_;
    std::shared_ptr<SessionInfo> fallback_;
};

class GnomeAccess final : public Access {
  public:
    explicit GnomeAccess(std::shared_ptr<Mutter> mutter) : mutter_(std::move(mutter)) {}
    // Both availability checks give Mutter two seconds to answer.
    bool preflightScreenCapture() override { return mutter_->screenCastAvailable(2s); }
    void requestScreenCapture() override {} // Mutter asks nobody: there is nothing to prompt
    bool isProcessTrusted() override { return mutter_->remoteDesktopAvailable(2s); }
    void promptForTrust() override {}

  private:
    std::shared_ptr<Mutter> mutter_;
};

bool isWayland() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // A non-empty WAYLAND_DISPLAY, or an XDG_SESSION_TYPE equal to wayland, counts as Wayland.
    return (display && *display) || (type && std::string(type) == "wayland");
}

} // namespace

bool isGnomeWaylandSession(std::chrono::milliseconds deadline) {
    // The environment is checked first, so Mutter is not contacted outside a Wayland session.
    return isWayland() && Mutter::shared()->screenCastAvailable(deadline);
}

Abilities abilities(std::chrono::milliseconds deadline) {
    auto mutter = Mutter::shared();
    return Abilities{mutter->screenCastAvailable(deadline), mutter->remoteDesktopAvailable(deadline)};
}

// Every facility but the text input sources shares the one Mutter connection. Session info falls
// back to the Linux session info.
void install(Platform& platform) {
    auto mutter = Mutter::shared();
    platform.access = std::make_shared<GnomeAccess>(mutter);
    platform.session = std::make_shared<GnomeSessionInfo>(mutter, makeLinuxSessionInfo());
    platform.displays = std::make_shared<GnomeDisplayServices>(mutter);
    platform.capture = makeScreenCapture(mutter);
    platform.events = std::make_shared<GnomeEventPoster>(mutter);
    platform.cursor = std::make_shared<GnomeSystemCursor>(mutter);
    platform.pasteboards = withClipboard(std::make_shared<GnomeClipboard>(mutter));
    platform.power = std::make_shared<GnomePowerAssertions>(mutter);
    platform.inputSources = makeTextInputSources();
}

} // namespace platform::gnome
