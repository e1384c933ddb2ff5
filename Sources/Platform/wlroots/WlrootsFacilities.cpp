// The facilities of the wlroots backend other than capture, on the shared compositor
// connection: displays from wl_output and xdg-output, input through the virtual pointer and
// keyboard, the clipboard through data control. What wlroots offers no way to do (the
// cursor's shape apart from the picture, keeping the display awake, the lock state) is said
// once on standard error and answered as a machine without it would.

#include "Platform/Access.hpp"
#include "Platform/DisplayServices.hpp"
#include "Platform/EventPoster.hpp"
#include "Platform/KeyPositions.hpp"
#include "Platform/Pasteboards.hpp"
#include "Platform/PowerAssertions.hpp"
#include "Platform/SessionInfo.hpp"
#include "Platform/TextKeysyms.hpp"
#include "Platform/wlroots/Compositor.hpp"
#include "Platform/wlroots/WlrootsPlatform.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace platform::wlroots {

namespace {

using namespace std::chrono_literals;

// Status codes the facilities return: 0 for success, 1000 for failure, 1001 for a bad argument.
constexpr int32_t success = 0;
constexpr int32_t failure = 1000;
constexpr int32_t illegalArgument = 1001;

// The main display is the one at the layout's origin (else the first): global points are
// measured from its top-left corner.
const Output* mainOf(const std::vector<Output>& outputs) {
    if (outputs.empty()) return nullptr;
    auto atOrigin =
        std::find_if(outputs.begin(), outputs.end(), [](const Output& o) { return o.x == 0 && o.y == 0; });
    // With outputs at (1920,0) and then (0,0), the second is main; when none sits at the origin,
    // the first is main.
    return atOrigin != outputs.end() ? &*atOrigin : &outputs.front();
}

class WlrootsDisplayServices final : public DisplayServices {
  public:
    explicit WlrootsDisplayServices(std::shared_ptr<Compositor> compositor)
        : compositor_(std::move(compositor)) {}

    // With displays null, only the count is reported. Otherwise up to maxDisplays ids are written,
    // main first, and displayCount says how many were written. No compositor or no outputs gives 0
    // and failure.
    int32_t activeDisplayList(uint32_t maxDisplays, DisplayID* displays, uint32_t* displayCount) override {
        if (!displayCount) return illegalArgument;
        auto outputs = ordered();
        if (!outputs || outputs->empty()) {
            *displayCount = 0;
            return failure;
        }
        if (!displays) {
            *displayCount = uint32_t(outputs->size());
            return success;
        }
        const uint32_t filled = std::min<uint32_t>(maxDisplays, uint32_t(outputs->size()));
        for (uint32_t i = 0; i < filled; ++i)
            displays[i] = (*outputs)[i].id;
        *displayCount = filled;
        return success;
    }

    DisplayID mainDisplayID() override {
        auto outputs = compositor_->outputs();
        const Output* main = outputs ? mainOf(*outputs) : nullptr;
        return main ? main->id : 0;
    }

    // The bounds are relative to main's top-left corner: an output at layout (1920,0), with main
    // at (0,0), has origin (1920,0). An unknown id or no compositor gives an empty rect.
    DisplayRect displayBounds(DisplayID display) override {
        auto outputs = compositor_->outputs();
        const Output* main = outputs ? mainOf(*outputs) : nullptr;
        if (!main) return {};
        for (const auto& o : *outputs)
            if (o.id == display)
                return DisplayRect{Point{double(o.x - main->x), double(o.y - main->y)},
                                   Size{double(o.width), double(o.height)}};
        return {};
    }

    std::optional<DisplayMode> copyDisplayMode(DisplayID display) override {
        auto outputs = compositor_->outputs();
        if (!outputs) return std::nullopt;
        for (const auto& o : *outputs)
            if (o.id == display && o.pixelWidth > 0) return DisplayMode{o.pixelWidth, o.pixelHeight};
        return std::nullopt;
    }

    double displayRotation(DisplayID display) override {
        auto outputs = compositor_->outputs();
        if (!outputs) return 0;
        // Only the rotation is kept: transform 5, flipped and turned a quarter, gives 90.
        for (const auto& o : *outputs)
            if (o.id == display) return double((o.transform % 4) * 90);
        return 0;
    }

    std::vector<Screen> screens() override {
        std::vector<Screen> screens;
        if (auto outputs = compositor_->outputs())
            for (const auto& o : *outputs)
                screens.push_back(Screen{o.id, o.name});
        return screens;
    }

    // The compositor calls this on its connection's thread, not on the caller's.
    void setReconfigurationCallback(std::function<void()> changed) override {
        compositor_->setOutputsChanged(std::move(changed));
    }

  private:
    // The main display first, as the other backends list it.
    std::optional<std::vector<Output>> ordered() {
        auto outputs = compositor_->outputs();
        if (!outputs) return outputs;
        if (const Output* main = mainOf(*outputs)) {
            const DisplayID id = main->id;
            // A stable partition moves only main to the front and keeps the others in the
            // compositor's order.
            std::stable_partition(outputs->begin(), outputs->end(),
                                  [id](const Output& o) { return o.id == id; });
        }
        return outputs;
    }

    std::shared_ptr<Compositor> compositor_;
};

// Pixel scrolling as wheel clicks: some 50 pixels a click, the rest carried over.
constexpr double pixelsPerClick = 50;
constexpr int maxClicks = 100;

// Turns pixel deltas into whole clicks and carries the remainder to the next call in the same
// direction; a change of direction drops it. Three deltas of 30 give 1 click (pending -20), then 0
// (pending 10), then 1 (pending -10).
struct WheelCarry {
    double pending = 0;
    int direction = 0;
    int clicks(int32_t pixels) {
        if (pixels == 0) return 0;
        const int sign = pixels > 0 ? 1 : -1;
        if (sign != direction) pending = 0;
        direction = sign;
        pending += pixels;
        const double whole =
            std::clamp(std::round(pending / pixelsPerClick), double(-maxClicks), double(maxClicks));
        // Clamping the carry keeps a huge delta, cut to 100 clicks, from leaving a backlog of
        // clicks for later calls.
        pending = std::clamp(pending - whole * pixelsPerClick, -pixelsPerClick, pixelsPerClick);
        return int(whole);
    }
};

class WlrootsEventPoster final : public EventPoster {
  public:
    explicit WlrootsEventPoster(std::shared_ptr<Compositor> compositor)
        : compositor_(std::move(compositor)) {}

    // Keys and buttons still held when the poster goes away are released.
    ~WlrootsEventPoster() override { compositor_->releaseAll(); }

    void post(EventTap, const Event& event) override {
        // Posts may come from several threads; the lock serializes them over textKeysyms_ and the
        // wheel carries.
        std::lock_guard lock(mutex_);
        const bool text =
            (event.type == EventType::keyDown || event.type == EventType::keyUp) && !event.unicode.empty();
        // Any event other than a key event carrying text calls textKeysyms_.interrupt() before it
        // is handled.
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
            // The pointer moves first, so the button goes down or up at the event's location.
            moveTo(event.location);
            compositor_->pointerButton(BTN_LEFT, event.type == EventType::leftMouseDown);
            break;
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
            moveTo(event.location);
            compositor_->pointerButton(BTN_RIGHT, event.type == EventType::rightMouseDown);
            break;
        case EventType::otherMouseDown:
        case EventType::otherMouseUp: {
            // An absent button number counts as 2. Numbers 2, 3 and 4 map to middle, side and
            // extra; any other number sends nothing and does not move the pointer.
            const auto number = event.integerField(EventField::mouseButtonNumber).value_or(2);
            const uint32_t code = number == 2   ? BTN_MIDDLE
                                  : number == 3 ? BTN_SIDE
                                  : number == 4 ? BTN_EXTRA
                                                : 0;
            if (code) {
                moveTo(event.location);
                compositor_->pointerButton(code, event.type == EventType::otherMouseDown);
            }
            break;
        }
        case EventType::scrollWheel:
            scroll(event);
            break;
        case EventType::keyDown:
        case EventType::keyUp:
            if (text) {
                // Only keyDown types the text; the keyUp of a text event sends nothing.
                if (event.type == EventType::keyDown) compositor_->type(textKeysyms_.take(event.unicode));
            } else {
                key(event.virtualKey, event.type == EventType::keyDown);
            }
            break;
        case EventType::flagsChanged:
            // flagsChanged carries its direction in keyDown rather than in its type.
            key(event.virtualKey, event.keyDown);
            break;
        default:
            break;
        }
    }

    // The releases posted before this have reached the compositor when it returns.
    void giveBackKeys() override { compositor_->settle(); }

    std::optional<Point> pointerLocation() override {
        auto layout = compositor_->lastPointer();
        if (!layout) return std::nullopt;
        auto outputs = compositor_->outputs();
        const Output* main = outputs ? mainOf(*outputs) : nullptr;
        // Without outputs the layout point is returned as it is; otherwise main's origin is
        // subtracted to give a global point.
        if (!main) return layout;
        return Point{layout->x - main->x, layout->y - main->y};
    }

  private:
    // Global points are measured from the main display; the layout from its own origin.
    void moveTo(Point global) {
        auto outputs = compositor_->outputs();
        const Output* main = outputs ? mainOf(*outputs) : nullptr;
        // A global (10,20), with main at layout (1920,0), moves the pointer to (1930,20).
        compositor_->pointerMotion(main ? Point{global.x + main->x, global.y + main->y} : global);
    }

    void key(uint16_t virtualKey, bool down) {
        const KeyPosition* position = keyPositionOf(virtualKey);
        // Virtual keys with no known position, or a position without an evdev code, are dropped.
        if (!position || !position->evdevCode) return;
        compositor_->key(position->evdevCode, down);
    }

    void scroll(const Event& event) {
        // A second wheel counts only when the event reports at least two.
        const int32_t horizontalAmount = event.wheelCount >= 2 ? event.wheel2 : 0;
        int vertical = 0, horizontal = 0;
        // Line units are taken as clicks, up to 100 each way; pixel units go through the carries.
        if (event.units == ScrollUnit::line) {
            vertical = std::clamp(event.wheel1, -maxClicks, maxClicks);
            horizontal = std::clamp(horizontalAmount, -maxClicks, maxClicks);
        } else {
            vertical = verticalCarry_.clicks(event.wheel1);
            horizontal = horizontalCarry_.clicks(horizontalAmount);
        }
        // Positive Mac wheel values scroll up and left; Wayland steps count down and right.
        if (vertical) compositor_->pointerAxis(WL_POINTER_AXIS_VERTICAL_SCROLL_COMPAT, -vertical);
        if (horizontal) compositor_->pointerAxis(WL_POINTER_AXIS_HORIZONTAL_SCROLL_COMPAT, -horizontal);
    }

    // The compositor takes axis 0 as vertical and 1 as horizontal.
    static constexpr uint32_t WL_POINTER_AXIS_VERTICAL_SCROLL_COMPAT = 0;
    static constexpr uint32_t WL_POINTER_AXIS_HORIZONTAL_SCROLL_COMPAT = 1;

    std::shared_ptr<Compositor> compositor_;
    std::mutex mutex_;
    TextKeysyms textKeysyms_;
    WheelCarry verticalCarry_, horizontalCarry_;
};

// Each call is handed straight to the shared compositor connection.
class WlrootsClipboard final : public ClaimedClipboard {
  public:
    explicit WlrootsClipboard(std::shared_ptr<Compositor> compositor) : compositor_(std::move(compositor)) {}

  private:
    int64_t foreignChanges() override { return compositor_->foreignChanges(); }
    void offer(const std::string& text) override { compositor_->offerClipboard(text); }
    std::optional<std::string> read() override { return compositor_->readClipboard(); }

    std::shared_ptr<Compositor> compositor_;
};

// Idle inhibition needs a surface of our own on screen: the display's sleep is the
// compositor's to decide. Assertions are taken (the helper carries on) but hold nothing.
class WlrootsPowerAssertions final : public PowerAssertions {
  public:
    // Only the two display-awake assertion types are accepted; any other type gets illegalArgument
    // and id 0. Ids start at 1 and only grow.
    AssertionResult createWithName(std::string_view type, uint32_t, std::string_view) override {
        if (type != AssertionType::userIsActive && type != AssertionType::preventUserIdleDisplaySleep)
            return {illegalArgument, 0};
        std::lock_guard lock(mutex_);
        AssertionID id = ++lastID_;
        held_.insert(id);
        return {success, id};
    }
    int32_t release(AssertionID id) override {
        std::lock_guard lock(mutex_);
        // Releasing an unknown or already released id gives illegalArgument.
        return held_.erase(id) ? success : illegalArgument;
    }

  private:
    std::mutex mutex_;
    std::set<AssertionID> held_;
    AssertionID lastID_ = 0;
};

class WlrootsAccess final : public Access {
  public:
    explicit WlrootsAccess(std::shared_ptr<Compositor> compositor) : compositor_(std::move(compositor)) {}
    bool preflightScreenCapture() override {
        // A compositor that does not answer within 2 seconds counts as offering no screen copy.
        auto offer = compositor_->offer(2s);
        return offer && offer->screenCopy;
    }
    void requestScreenCapture() override {} // the compositor asks nobody
    bool isProcessTrusted() override {
        auto offer = compositor_->offer(2s);
        // Trust here means the compositor offers both the virtual pointer and the virtual
        // keyboard.
        return offer && offer->virtualPointer && offer->virtualKeyboard;
    }
    void promptForTrust() override {}

  private:
    std::shared_ptr<Compositor> compositor_;
};

void sayWhatIsMissing() {
    static std::once_flag once;
    // The message is printed at most once per process, however many times install runs.
    std::call_once(once, [] {
        std::fputs(
            "vivodo-dorezo-mac: wlroots 컴포지터에는 커서 모양, 화면 깨우기 유지, 잠금 상태를 알려 주는 "
            "방법이 없어요: 포인터는 화면 그림 안에 그려 보내요\n",
            stderr);
    });
}

} // namespace

// Needs a non-empty WAYLAND_DISPLAY, then asks the shared compositor for its globals. True only
// when screen copy and both virtual devices are offered.
bool wlrootsOffered(std::chrono::milliseconds deadline) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) return false;
    auto compositor = Compositor::shared();
    auto offer = compositor->offer(deadline);
    const bool offered = offer && offer->screenCopy && offer->virtualPointer && offer->virtualKeyboard;
    // The connection (and its virtual devices) is the one the backend goes on with.
    static std::shared_ptr<Compositor> kept;
    // A static reference keeps the connection alive after this call returns, so install can go on
    // with it.
    if (offered) kept = compositor;
    return offered;
}

void install(Platform& platform) {
    // Every facility that needs the compositor shares this one connection; cursor and inputSources
    // stay null.
    auto compositor = Compositor::shared();
    sayWhatIsMissing();
    platform.access = std::make_shared<WlrootsAccess>(compositor);
    platform.session = makeLinuxSessionInfo();
    platform.displays = std::make_shared<WlrootsDisplayServices>(compositor);
    platform.capture = makeScreenCapture(compositor);
    platform.events = std::make_shared<WlrootsEventPoster>(compositor);
    platform.cursor = nullptr; // the pointer is in the picture
    platform.pasteboards = withClipboard(std::make_shared<WlrootsClipboard>(compositor));
    platform.power = std::make_shared<WlrootsPowerAssertions>();
    platform.inputSources = nullptr;
}

} // namespace platform::wlroots
