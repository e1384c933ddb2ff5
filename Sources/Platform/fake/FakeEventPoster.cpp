/*
 * Creates events through the base EventPoster unless the test refuses that kind, and records every
 * posted event with its tap, in order, instead of delivering it. The refusal flags, the pointer
 * and the record share one mutex.
 */
#include "Platform/fake/FakeEventPoster.hpp"

namespace platform {

std::optional<Event> FakeEventPoster::createMouseEvent(uint32_t type, Point location, MouseButton button) {
    {
        // The flag is read under the lock, then the lock is released before the base creation
        // runs, so the base is never called with lock_ held.
        std::lock_guard guard(lock_);
        if (refuseMouse_) return std::nullopt;
    }
    return EventPoster::createMouseEvent(type, location, button);
}

std::optional<Event> FakeEventPoster::createKeyboardEvent(uint16_t virtualKey, bool keyDown) {
    {
        std::lock_guard guard(lock_);
        if (refuseKeyboard_) return std::nullopt;
    }
    return EventPoster::createKeyboardEvent(virtualKey, keyDown);
}

std::optional<Event> FakeEventPoster::createScrollWheelEvent(ScrollUnit units, uint32_t wheelCount,
                                                             int32_t wheel1, int32_t wheel2, int32_t wheel3) {
    {
        std::lock_guard guard(lock_);
        if (refuseScroll_) return std::nullopt;
    }
    return EventPoster::createScrollWheelEvent(units, wheelCount, wheel1, wheel2, wheel3);
}

// Any event is recorded, including ones this poster did not create; nothing reaches the system.
void FakeEventPoster::post(EventTap tap, const Event& event) {
    std::lock_guard guard(lock_);
    posted_.push_back({tap, event});
}

std::optional<Point> FakeEventPoster::pointerLocation() {
    std::lock_guard guard(lock_);
    // Empty until the test calls setPointer.
    return pointer_;
}

void FakeEventPoster::setPointer(std::optional<Point> location) {
    std::lock_guard guard(lock_);
    pointer_ = location;
}

void FakeEventPoster::refuseMouseEvents(bool refuse) {
    std::lock_guard guard(lock_);
    refuseMouse_ = refuse;
}

void FakeEventPoster::refuseKeyboardEvents(bool refuse) {
    std::lock_guard guard(lock_);
    refuseKeyboard_ = refuse;
}

void FakeEventPoster::refuseScrollEvents(bool refuse) {
    std::lock_guard guard(lock_);
    refuseScroll_ = refuse;
}

std::vector<FakeEventPoster::Posted> FakeEventPoster::posted() const {
    std::lock_guard guard(lock_);
    return posted_;
}

// The same events in posting order, without their taps.
std::vector<Event> FakeEventPoster::events() const {
    std::lock_guard guard(lock_);
    std::vector<Event> result;
    result.reserve(posted_.size());
    for (const auto& p : posted_)
        result.push_back(p.event);
    return result;
}

void FakeEventPoster::clear() {
    std::lock_guard guard(lock_);
    // Only the record is emptied; the refusal flags and the pointer stay as set.
    posted_.clear();
}

} // namespace platform
