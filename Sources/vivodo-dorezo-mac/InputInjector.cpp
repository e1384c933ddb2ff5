#include "InputInjector.hpp"

#include "PostedInput.hpp"

#include "ScreenKit/MacKeys.hpp"
#include "ScreenKit/MacWheel.hpp"

namespace helper {

namespace MacKeys = screenkit::MacKeys;
namespace MacWheel = screenkit::MacWheel;
using screenkit::MacInputState;
using screenkit::ScreenRequest;

namespace {

using platform::MouseButton;

constexpr uint64_t controlOrCommand =
    MacKeys::flag(MacKeys::Modifier::control) | MacKeys::flag(MacKeys::Modifier::command);

// What a request button becomes: the event types of its press and release, the mouse
// button the events name, and the button number the other buttons beyond the middle carry.
struct ButtonEvents {
    uint32_t press;
    uint32_t release;
    MouseButton button;
    std::optional<int64_t> number;
};

std::optional<ButtonEvents> buttonEvents(int64_t b) {
    using namespace platform::EventType;
    switch (b) {
    case 0:
        return ButtonEvents{leftMouseDown, leftMouseUp, MouseButton::left, std::nullopt};
    case 2:
        return ButtonEvents{rightMouseDown, rightMouseUp, MouseButton::right, std::nullopt};
    case 1:
        return ButtonEvents{otherMouseDown, otherMouseUp, MouseButton::center, std::nullopt};
    case 3:
    case 4:
        return ButtonEvents{otherMouseDown, otherMouseUp, MouseButton::center, b};
    default:
        return std::nullopt;
    }
}

} // namespace

double InputInjector::systemUptime() { return double(platform::uptimeNanoseconds()) / 1e9; }

InputInjector::InputInjector(std::shared_ptr<platform::InputSink> sink, Clock uptime)
    : sink_(sink ? std::move(sink) : std::make_shared<PostedInput>(nullptr, nullptr, nullptr)),
      uptime_(uptime ? std::move(uptime) : Clock(systemUptime)) {
    if (auto location = sink_->pointerLocation()) position_ = {location->x, location->y};
}

void InputInjector::handle(const ScreenRequest& request) {
    std::visit(
        [this](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ScreenRequest::Move>)
                move(r.x, r.y);
            else if constexpr (std::is_same_v<R, ScreenRequest::Button>)
                button(r.button, r.down, r.at);
            else if constexpr (std::is_same_v<R, ScreenRequest::Wheel>)
                wheel(r.dx, r.dy);
            else if constexpr (std::is_same_v<R, ScreenRequest::Key>)
                key(r.code, r.down);
            else if constexpr (std::is_same_v<R, ScreenRequest::Text>)
                text(r.text);
            else if constexpr (std::is_same_v<R, ScreenRequest::Ime>)
                ime(r.alpha);
            else if constexpr (std::is_same_v<R, ScreenRequest::ReleaseAll>)
                releaseAll();
        },
        request.value);
}

void InputInjector::mouse(uint32_t type, MouseButton button, std::optional<int64_t> clickCount,
                          std::optional<int64_t> buttonNumber) {
    sink_->mouse(type, {position_.x, position_.y}, button, clickCount, buttonNumber, state_.flags());
}

uint32_t InputInjector::dragType() const {
    if (state_.buttons.contains(0)) return platform::EventType::leftMouseDragged;
    if (state_.buttons.contains(2)) return platform::EventType::rightMouseDragged;
    return platform::EventType::otherMouseDragged;
}

MouseButton InputInjector::dragButton() const {
    if (state_.buttons.contains(0)) return MouseButton::left;
    if (state_.buttons.contains(2)) return MouseButton::right;
    return MouseButton::center;
}

void InputInjector::move(int64_t x, int64_t y) {
    position_ = display_.point(x, y);
    const uint32_t type = state_.buttons.empty() ? platform::EventType::mouseMoved : dragType();
    mouse(type, dragButton(), std::nullopt, std::nullopt);
}

void InputInjector::button(int64_t b, bool down, std::optional<ScreenRequest::Point> at) {
    if (!buttonEvents(b)) return;
    if (at) position_ = display_.point(at->x, at->y);
    press(b, down);
}

void InputInjector::press(int64_t b, bool down) {
    const ButtonEvents events = *buttonEvents(b);
    const int64_t count = down ? clicks_.press(b, uptime_(), position_.x, position_.y) : clicks_.current();
    state_.button(b, down);
    mouse(down ? events.press : events.release, events.button, count, events.number);
}

void InputInjector::wheel(int64_t dx, int64_t dy) {
    const int32_t v = MacWheel::pixels(dy);
    const int32_t h = MacWheel::pixels(dx);
    if (v == 0 && h == 0) return;
    sink_->scroll(h, v, {position_.x, position_.y}, state_.flags());
}

void InputInjector::key(const std::string& name, bool down) {
    const auto vk = MacKeys::code(name);
    if (!vk) return;
    if (pinned_) {
        // While alphabetic input is pinned, caps lock would only switch the input source
        // back on some layouts; it is left alone entirely.
        if (name == "CapsLock") return;
        if (down && MacKeys::isCharacterKey(name) && (state_.flags() & controlOrCommand) == 0)
            sink_->pinASCII();
    }
    const bool modifier = MacKeys::modifier(name).has_value();
    if (!state_.key(name, down) && !down) return;
    sink_->key(name, *vk, down, modifier, state_.flags());
}

void InputInjector::text(std::string_view text) { sink_->text(text); }

void InputInjector::ime(bool alpha) {
    pinned_ = alpha;
    if (alpha) sink_->pinASCII();
}

void InputInjector::releaseAll() {
    const MacInputState::Released released = state_.releaseAll();
    for (const auto& name : released.keys)
        if (const auto vk = MacKeys::code(name))
            sink_->release(name, *vk, MacKeys::modifier(name).has_value());
    for (int64_t b : released.buttons)
        if (const auto events = buttonEvents(b))
            sink_->mouse(events->release, {position_.x, position_.y}, events->button, std::nullopt,
                         std::nullopt, state_.flags());
    // Nothing is held now; the keymap goes back to how the user had it.
    sink_->nothingHeld();
}

} // namespace helper
