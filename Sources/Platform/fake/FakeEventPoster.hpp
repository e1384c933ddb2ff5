#pragma once
// A scriptable event poster: keeps every posted event, can refuse to create events of a
// kind, and reports a pointer location set by the test.

#include "Platform/EventPoster.hpp"

#include <mutex>
#include <vector>

namespace platform {

class FakeEventPoster : public EventPoster {
  public:
    struct Posted {
        EventTap tap;
        Event event;
    };

    std::optional<Event> createMouseEvent(uint32_t type, Point location, MouseButton button) override;
    std::optional<Event> createKeyboardEvent(uint16_t virtualKey, bool keyDown) override;
    std::optional<Event> createScrollWheelEvent(ScrollUnit units, uint32_t wheelCount, int32_t wheel1,
                                                int32_t wheel2, int32_t wheel3) override;
    void post(EventTap tap, const Event& event) override;
    std::optional<Point> pointerLocation() override;

    // Script.
    void setPointer(std::optional<Point> location);
    void refuseMouseEvents(bool refuse);
    void refuseKeyboardEvents(bool refuse);
    void refuseScrollEvents(bool refuse);

    // Observation.
    std::vector<Posted> posted() const;
    std::vector<Event> events() const;
    void clear();

  private:
    mutable std::mutex lock_;
    std::vector<Posted> posted_;
    std::optional<Point> pointer_;
    bool refuseMouse_ = false;
    bool refuseKeyboard_ = false;
    bool refuseScroll_ = false;
};

} // namespace platform
