#include "PostedInput.hpp"

#include <algorithm>

namespace helper {

namespace {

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

} // namespace

PostedInput::PostedInput(std::shared_ptr<platform::EventPoster> events,
                         std::shared_ptr<platform::TextInputSources> inputSources,
                         std::shared_ptr<platform::Queue> mainQueue)
    : events_(std::move(events)), inputSources_(std::move(inputSources)), mainQueue_(std::move(mainQueue)) {}

std::optional<platform::Point> PostedInput::pointerLocation() {
    return events_ ? events_->pointerLocation() : std::nullopt;
}

void PostedInput::mouse(uint32_t type, platform::Point location, platform::MouseButton button,
                        std::optional<int64_t> clickCount, std::optional<int64_t> buttonNumber,
                        uint64_t flags) {
    if (!events_) return;
    auto event = events_->createMouseEvent(type, location, button);
    if (!event) return;
    if (clickCount) event->setIntegerField(platform::EventField::mouseClickState, *clickCount);
    if (buttonNumber) event->setIntegerField(platform::EventField::mouseButtonNumber, *buttonNumber);
    event->setFlags(flags);
    events_->post(platform::EventTap::hid, *event);
}

void PostedInput::scroll(int32_t horizontal, int32_t vertical, platform::Point location, uint64_t flags) {
    if (!events_) return;
    auto event = events_->createScrollWheelEvent(platform::ScrollUnit::pixel, 2, vertical, horizontal, 0);
    if (!event) return;
    event->setLocation(location);
    event->setFlags(flags);
    events_->post(platform::EventTap::hid, *event);
}

void PostedInput::key(std::string_view, uint16_t virtualKey, bool down, bool modifier, uint64_t flags) {
    if (!events_) return;
    auto event = events_->createKeyboardEvent(virtualKey, down);
    if (!event) return;
    if (modifier) event->setType(platform::EventType::flagsChanged);
    event->setFlags(flags);
    events_->post(platform::EventTap::hid, *event);
}

void PostedInput::text(std::string_view text) {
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

void PostedInput::release(std::string_view name, uint16_t virtualKey, bool modifier) {
    key(name, virtualKey, false, modifier, 0);
}

void PostedInput::pinASCII() {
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

void PostedInput::nothingHeld() {
    if (events_) events_->giveBackKeys();
}

} // namespace helper
