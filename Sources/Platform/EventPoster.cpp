#include "Platform/EventPoster.hpp"

namespace platform {

std::optional<int64_t> Event::integerField(uint32_t field) const {
    auto found = integerFields.find(field);
    if (found == integerFields.end()) return std::nullopt;
    return found->second;
}

std::optional<Event> EventPoster::createMouseEvent(uint32_t type, Point location, MouseButton button) {
    Event event;
    event.type = type;
    event.location = location;
    event.button = button;
    return event;
}

std::optional<Event> EventPoster::createKeyboardEvent(uint16_t virtualKey, bool keyDown) {
    Event event;
    event.type = keyDown ? EventType::keyDown : EventType::keyUp;
    event.virtualKey = virtualKey;
    event.keyDown = keyDown;
    return event;
}

std::optional<Event> EventPoster::createScrollWheelEvent(ScrollUnit units, uint32_t wheelCount,
                                                         int32_t wheel1, int32_t wheel2, int32_t wheel3) {
    Event event;
    event.type = EventType::scrollWheel;
    event.units = units;
    event.wheelCount = wheelCount;
    event.wheel1 = wheel1;
    event.wheel2 = wheel2;
    event.wheel3 = wheel3;
    return event;
}

} // namespace platform
