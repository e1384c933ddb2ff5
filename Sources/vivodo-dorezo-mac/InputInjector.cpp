#include "InputInjector.hpp"

#include "ScreenKit/MacKeys.hpp"
#include "ScreenKit/MacWheel.hpp"
#include "ScreenKit/ScreenClamp.hpp"

#include <cstdio>

namespace {

using platform::MouseButton;
using platform::EventType::flagsChanged;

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

// UTF-8 to UTF-16. The request reader only lets valid UTF-8 through, but text is never
// trusted to be: an ill-formed sequence becomes U+FFFD instead of stopping the text.
std::u16string utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        uint32_t scalar = 0xFFFD;
        size_t length = 1;
        size_t need = 0;
        uint32_t min = 0;
        if (lead < 0x80) {
            scalar = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1, min = 0x80, scalar = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2, min = 0x800, scalar = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3, min = 0x10000, scalar = lead & 0x07;
        }
        if (need > 0) {
            size_t taken = 0;
            while (taken < need && i + 1 + taken < text.size() &&
                   (static_cast<uint8_t>(text[i + 1 + taken]) & 0xC0) == 0x80) {
                scalar = (scalar << 6) | (static_cast<uint8_t>(text[i + 1 + taken]) & 0x3F);
                ++taken;
            }
            length = 1 + taken;
            if (taken < need || scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
                scalar = 0xFFFD;
        }
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            out.push_back(char16_t(0xD800 + (scalar >> 10)));
            out.push_back(char16_t(0xDC00 + (scalar & 0x3FF)));
        } else {
            out.push_back(char16_t(scalar));
        }
        i += length;
    }
    return out;
}

std::string hex(uint64_t value) {
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

} // namespace

double InputInjector::systemUptime() { return double(platform::uptimeNanoseconds()) / 1e9; }

InputInjector::InputInjector(bool test, std::shared_ptr<Output> output,
                             std::shared_ptr<platform::EventPoster> events,
                             std::shared_ptr<platform::TextInputSources> inputSources,
                             std::shared_ptr<platform::Queue> mainQueue, Clock uptime)
    : test_(test), output_(std::move(output)), events_(std::move(events)),
      inputSources_(std::move(inputSources)), mainQueue_(std::move(mainQueue)),
      uptime_(uptime ? std::move(uptime) : Clock(systemUptime)) {
    if (posting())
        if (auto location = events_->pointerLocation()) position_ = {location->x, location->y};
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

void InputInjector::trace(std::string line) {
    if (output_) output_->diagnostic(line);
}

void InputInjector::mouse(uint32_t type, MouseButton button, std::optional<int64_t> clickCount,
                          std::optional<int64_t> buttonNumber) {
    if (test_) {
        trace("input mouse " + std::to_string(type) + " " +
              std::to_string(ScreenClamp::toInt64(position_.x)) + "," +
              std::to_string(ScreenClamp::toInt64(position_.y)) +
              " count=" + std::to_string(clickCount.value_or(0)));
        return;
    }
    if (!events_) return;
    auto event = events_->createMouseEvent(type, {position_.x, position_.y}, button);
    if (!event) return;
    if (clickCount) event->setIntegerField(platform::EventField::mouseClickState, *clickCount);
    if (buttonNumber) event->setIntegerField(platform::EventField::mouseButtonNumber, *buttonNumber);
    event->setFlags(state_.flags());
    events_->post(platform::EventTap::hid, *event);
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
    scroll(h, v);
}

void InputInjector::scroll(int32_t h, int32_t v) {
    if (test_) {
        trace("input wheel " + std::to_string(h) + "," + std::to_string(v));
        return;
    }
    if (!events_) return;
    auto event = events_->createScrollWheelEvent(platform::ScrollUnit::pixel, 2, v, h, 0);
    if (!event) return;
    event->setLocation({position_.x, position_.y});
    event->setFlags(state_.flags());
    events_->post(platform::EventTap::hid, *event);
}

void InputInjector::key(const std::string& name, bool down) {
    const auto vk = MacKeys::code(name);
    if (!vk) return;
    if (pinned_) {
        // While alphabetic input is pinned, caps lock would only switch the input source
        // back on some layouts; it is left alone entirely.
        if (name == "CapsLock") return;
        if (down && MacKeys::isCharacterKey(name) && (state_.flags() & controlOrCommand) == 0) pinASCII();
    }
    const auto modifier = MacKeys::modifier(name);
    if (!state_.key(name, down) && !down) return;
    if (test_) {
        trace("input key " + name + (down ? " down" : " up") + " vk=" + std::to_string(*vk) +
              " flags=" + hex(state_.flags()));
        return;
    }
    if (!events_) return;
    auto event = events_->createKeyboardEvent(*vk, down);
    if (!event) return;
    if (modifier) event->setType(flagsChanged);
    event->setFlags(state_.flags());
    events_->post(platform::EventTap::hid, *event);
}

void InputInjector::text(std::string_view text) {
    if (test_) {
        trace("input text " + std::string(text));
        return;
    }
    if (!events_) return;
    const std::u16string units = utf16(text);
    size_t at = 0;
    while (at < units.size()) {
        size_t length = std::min(textRun, units.size() - at);
        // A surrogate pair is one character: it never straddles two events.
        const char16_t last = units[at + length - 1];
        if (length > 1 && at + length < units.size() && last >= 0xD800 && last <= 0xDBFF) --length;
        const std::u16string_view run(units.data() + at, length);
        for (bool down : {true, false}) {
            auto event = events_->createKeyboardEvent(0, down);
            if (!event) continue;
            event->setUnicodeString(run);
            event->setFlags(0);
            events_->post(platform::EventTap::hid, *event);
        }
        at += length;
    }
}

void InputInjector::ime(bool alpha) {
    pinned_ = alpha;
    if (alpha) pinASCII();
}

void InputInjector::pinASCII() {
    if (test_) {
        trace("input ime alpha");
        return;
    }
    if (!inputSources_ || !mainQueue_) return;
    // Input sources belong to the main thread; the key that asked goes on without waiting.
    mainQueue_->async([sources = inputSources_] {
        auto current = sources->currentKeyboardInputSource();
        if (!current) return;
        if (current->asciiCapable.value_or(false)) return;
        if (auto ascii = sources->currentASCIICapableKeyboardInputSource())
            sources->selectInputSource(*ascii);
    });
}

void InputInjector::releaseAll() {
    const MacInputState::Released released = state_.releaseAll();
    for (const auto& name : released.keys) {
        const auto vk = MacKeys::code(name);
        if (!vk) continue;
        if (test_) {
            trace("input release " + name);
            continue;
        }
        if (!events_) continue;
        auto event = events_->createKeyboardEvent(*vk, false);
        if (!event) continue;
        if (MacKeys::modifier(name)) event->setType(flagsChanged);
        event->setFlags(0);
        events_->post(platform::EventTap::hid, *event);
    }
    for (int64_t b : released.buttons) {
        const auto events = buttonEvents(b);
        if (!events) continue;
        if (test_) {
            mouse(events->release, events->button, 0, std::nullopt);
            continue;
        }
        if (!events_) continue;
        auto event = events_->createMouseEvent(events->release, {position_.x, position_.y}, events->button);
        if (!event) continue;
        event->setFlags(state_.flags());
        events_->post(platform::EventTap::hid, *event);
    }
    // Nothing is held now; the keymap goes back to how the user had it.
    if (!test_ && events_) events_->giveBackKeys();
}
