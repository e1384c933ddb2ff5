/*
 * Sends pointer input through XTest: absolute motion in root pixels, and button presses with a
 * record of held buttons so that stray releases are dropped and everything held can be let go.
 * Wheels are sent as press/release pairs of buttons 4 to 7. Line amounts are used directly as
 * clicks, while pixel amounts go through one WheelCarry per axis, which rounds them to clicks and
 * keeps the remainder.
 */
#include "Platform/linux/XPointer.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>

namespace platform::x11 {

namespace {

void fakeButton(xcb_connection_t* c, unsigned number, bool down) {
    xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(number),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

} // namespace

int WheelCarry::clicks(int32_t pixels) {
    if (pixels == 0) return 0;
    int sign = pixels > 0 ? 1 : -1;
    // A reversal drops the carry. Example: -40 pending, then +30 gives pending 30, not -10.
    if (sign != direction_) pending_ = 0;
    direction_ = sign;
    pending_ += pixels;
    // Example: 30 then 30 gives 0 clicks, then 1 click with pending 60 - 100 = -40; a further 30
    // leaves -10.
    double whole = std::round(pending_ / pixelsPerClick); // halves away from zero
    whole = std::clamp(whole, double(-maxClicks), double(maxClicks));
    // The clamp only matters after a capped event: 50000 pixels make 100 clicks and keep 100, not
    // 40000.
    pending_ = std::clamp(pending_ - whole * pixelsPerClick, -pixelsPerClick, pixelsPerClick);
    return static_cast<int>(whole);
}

void XPointer::moveTo(xcb_connection_t* c, Point location) {
    if (!std::isfinite(location.x) || !std::isfinite(location.y)) return;
    auto coordinate = [](double value) {
        // Flooring puts -0.5 in pixel -1; the clamp keeps values within int16.
        return static_cast<int>(std::clamp(std::floor(value), -32768.0, 32767.0));
    };
    // Detail 0: absolute; no root: the screen the pointer is on.
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_NONE,
                        static_cast<int16_t>(coordinate(location.x)),
                        static_cast<int16_t>(coordinate(location.y)), 0);
}

// Mac button numbers of the other buttons: 2 the middle one, 3 back, 4 forward.
std::optional<unsigned> XPointer::otherButton(const Event& event) {
    // A missing button number counts as 2, the middle button.
    auto number = event.integerField(EventField::mouseButtonNumber).value_or(2);
    switch (number) {
    case 2:
        return 2u;
    case 3:
        return 8u;
    case 4:
        return 9u;
    default:
        return std::nullopt;
    }
}

void XPointer::button(xcb_connection_t* c, unsigned number, bool down) {
    // A press of a button already held is sent again; the set still keeps one entry.
    if (!down && !held_.contains(number)) return;
    fakeButton(c, number, down);
    if (down) {
        held_.insert(number);
    } else {
        held_.erase(number);
    }
}

void XPointer::releaseAll(xcb_connection_t* c) {
    for (unsigned number : held_)
        fakeButton(c, number, false);
    held_.clear();
}

void XPointer::clicks(xcb_connection_t* c, int count, unsigned positive, unsigned negative) {
    unsigned number = count > 0 ? positive : negative;
    // A count of 0 sends nothing, even though it picks the negative button.
    for (int i = 0; i < std::min(std::abs(count), WheelCarry::maxClicks); ++i) {
        fakeButton(c, number, true);
        fakeButton(c, number, false);
    }
}

// Wheel 1 is vertical, positive up; wheel 2 horizontal, positive left. X wheels are
// buttons: 4 up, 5 down, 6 left, 7 right, one press per click.
void XPointer::scroll(xcb_connection_t* c, const Event& event) {
    // The second wheel counts only when the event says it carries two wheels.
    int32_t horizontalAmount = event.wheelCount >= 2 ? event.wheel2 : 0;
    int vertical = 0, horizontal = 0;
    if (event.units == ScrollUnit::line) {
        // Line scrolling leaves the carries untouched.
        vertical = std::clamp(event.wheel1, -WheelCarry::maxClicks, WheelCarry::maxClicks);
        horizontal = std::clamp(horizontalAmount, -WheelCarry::maxClicks, WheelCarry::maxClicks);
    } else {
        vertical = vertical_.clicks(event.wheel1);
        horizontal = horizontal_.clicks(horizontalAmount);
    }
    clicks(c, vertical, 4, 5);
    clicks(c, horizontal, 6, 7);
}

} // namespace platform::x11
