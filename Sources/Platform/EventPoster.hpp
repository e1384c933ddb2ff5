#pragma once
// Synthetic input events: created as plain values, adjusted field by field, then posted into
// the system's event stream. Types, buttons, field numbers and flag bits are the Mac event
// numbers the helper speaks; a backend translates them for its own input system.

#include "Platform/Geometry.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace EventType {
inline constexpr uint32_t null = 0;
inline constexpr uint32_t leftMouseDown = 1;
inline constexpr uint32_t leftMouseUp = 2;
inline constexpr uint32_t rightMouseDown = 3;
inline constexpr uint32_t rightMouseUp = 4;
inline constexpr uint32_t mouseMoved = 5;
inline constexpr uint32_t leftMouseDragged = 6;
inline constexpr uint32_t rightMouseDragged = 7;
inline constexpr uint32_t keyDown = 10;
inline constexpr uint32_t keyUp = 11;
inline constexpr uint32_t flagsChanged = 12;
inline constexpr uint32_t scrollWheel = 22;
inline constexpr uint32_t otherMouseDown = 25;
inline constexpr uint32_t otherMouseUp = 26;
inline constexpr uint32_t otherMouseDragged = 27;
} // namespace EventType

enum class MouseButton : uint32_t { left = 0, right = 1, center = 2 };

// Integer fields of an event.
namespace EventField {
inline constexpr uint32_t mouseClickState = 1;
inline constexpr uint32_t mouseButtonNumber = 3;
} // namespace EventField

enum class ScrollUnit : uint32_t { pixel = 0, line = 1 };

// Where an event enters the event stream; the HID tap is where hardware events enter.
enum class EventTap : uint32_t { hid = 0 };

struct Event {
    uint32_t type = EventType::null;
    Point location;
    uint64_t flags = 0;
    std::map<uint32_t, int64_t> integerFields;

    // Mouse events.
    MouseButton button = MouseButton::left;

    // Keyboard events. `keyDown` is what the event was created as; it survives a change of
    // type to flags-changed, which is how a modifier key's own event is told apart.
    uint16_t virtualKey = 0;
    bool keyDown = false;
    std::u16string unicode;

    // Scroll events: up to three wheels, 1 vertical, 2 horizontal, 3 depth.
    ScrollUnit units = ScrollUnit::pixel;
    uint32_t wheelCount = 0;
    int32_t wheel1 = 0;
    int32_t wheel2 = 0;
    int32_t wheel3 = 0;

    void setIntegerField(uint32_t field, int64_t value) { integerFields[field] = value; }
    std::optional<int64_t> integerField(uint32_t field) const;
    void setType(uint32_t value) { type = value; }
    void setFlags(uint64_t value) { flags = value; }
    void setLocation(Point value) { location = value; }
    void setUnicodeString(std::u16string_view text) { unicode = text; }

    bool operator==(const Event&) const = default;
};

class EventPoster {
  public:
    virtual ~EventPoster() = default;

    // The constructors fill in a value and cannot fail here; a backend that must reserve
    // something for an event overrides them and answers absent when it cannot.
    virtual std::optional<Event> createMouseEvent(uint32_t type, Point location, MouseButton button);
    // A key-down or key-up of a virtual key code, with no flags and no text.
    virtual std::optional<Event> createKeyboardEvent(uint16_t virtualKey, bool keyDown);
    virtual std::optional<Event> createScrollWheelEvent(ScrollUnit units, uint32_t wheelCount, int32_t wheel1,
                                                        int32_t wheel2, int32_t wheel3);

    virtual void post(EventTap tap, const Event& event) = 0;

    // Where the pointer is now, in global points; absent when it cannot be read.
    virtual std::optional<Point> pointerLocation() = 0;

    // Gives back what the backend borrowed from the system to post keys (key codes lent to
    // characters the layout lacks), once what it typed has been delivered. Called when the
    // user's input ends: at stop, on release of everything held, at end of input.
    virtual void giveBackKeys() {}
};

// XTest on the X display `displayName` (absent: $DISPLAY); Mac key codes are mapped to X keys.
std::shared_ptr<EventPoster> makeLinuxEventPoster(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
