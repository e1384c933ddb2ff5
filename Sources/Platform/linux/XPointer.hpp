#pragma once
// The pointer side of synthetic input through XTest: moves, buttons and wheels.

#include "Platform/EventPoster.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <set>

namespace platform::x11 {

// Pixel scrolling becomes wheel clicks. A viewer's wheel notch arrives as 100 pixels, and
// one X click is one notch of a local wheel, so 100 pixels make a click; what is left over
// carries into the next scroll in the same direction, so small smooth deltas add up.
class WheelCarry {
  public:
    static constexpr double pixelsPerClick = 100;
    // The most clicks one event makes on one axis, so that an absurd amount cannot keep the
    // server busy for minutes.
    static constexpr int maxClicks = 100;

    int clicks(int32_t pixels);

  private:
    double pending_ = 0;
    int direction_ = 0;
};

class XPointer {
  public:
    // X pointer coordinates are whole pixels of the root window, which here are also the
    // global points; a point inside a pixel belongs to that pixel.
    void moveTo(xcb_connection_t* c, Point location);
    // A button press or release; a release of a button we did not press is dropped.
    void button(xcb_connection_t* c, unsigned number, bool down);
    // The X button of a Mac "other" button; absent for numbers X has no button for.
    static std::optional<unsigned> otherButton(const Event& event);
    void scroll(xcb_connection_t* c, const Event& event);
    // Lets go of every button we hold.
    void releaseAll(xcb_connection_t* c);
    // The server is new: nothing is held there.
    void forget() { held_.clear(); }

  private:
    void clicks(xcb_connection_t* c, int count, unsigned positive, unsigned negative);

    std::set<unsigned> held_;
    WheelCarry vertical_;
    WheelCarry horizontal_;
};

} // namespace platform::x11
