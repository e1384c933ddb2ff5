#pragma once
// Where the viewer's input goes once the injector has decided what it means: one call per
// event it would post (already placed, flagged and counted), per text typed, per key let
// go of by a release of everything, and per wish for an ASCII-capable layout. The desktop
// bundles leave it absent, and the helper posts through EventPoster and TextInputSources;
// a bundle with no desktop to post to takes the input here instead.

#include "Platform/EventPoster.hpp"
#include "Platform/Geometry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

class InputSink {
  public:
    virtual ~InputSink() = default;

    // Where the pointer is now, in global points; absent when it cannot be read.
    virtual std::optional<Point> pointerLocation() = 0;
    // A mouse event of `type` (EventType) at `location`; the click count and the button
    // number are absent where the event carries none.
    virtual void mouse(uint32_t type, Point location, MouseButton button, std::optional<int64_t> clickCount,
                       std::optional<int64_t> buttonNumber, uint64_t flags) = 0;
    // A pixel scroll of both wheels at `location`.
    virtual void scroll(int32_t horizontal, int32_t vertical, Point location, uint64_t flags) = 0;
    // A key of the viewer's keyboard (its name and Mac key code); a modifier's own event
    // says the modifier changed. `flags` already counts this key.
    virtual void key(std::string_view name, uint16_t virtualKey, bool down, bool modifier,
                     uint64_t flags) = 0;
    // UTF-8 text typed as it stands, whatever keys are held; may be empty.
    virtual void text(std::string_view text) = 0;
    // A held key let go of when everything is released; carries no modifier flags.
    virtual void release(std::string_view name, uint16_t virtualKey, bool modifier) = 0;
    // Switches to an ASCII-capable keyboard layout unless the current one types ASCII.
    virtual void pinASCII() = 0;
    // Nothing is held any more: whatever was borrowed to post keys can go back.
    virtual void nothingHeld() = 0;
};

} // namespace platform
