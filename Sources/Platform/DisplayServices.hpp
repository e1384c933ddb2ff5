#pragma once
// The attached displays as the window server reports them: which are active, which one is
// the main display, where each sits in global points, its current mode's pixel size and
// its rotation; and the screens of the user interface with their names. The calls are
// the raw questions; ordering and naming the displays is done above this layer.

#include "Platform/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using DisplayID = uint32_t;

// A display's rectangle in global points.
struct DisplayRect {
    Point origin;
    Size size;
    bool operator==(const DisplayRect&) const = default;
};

// The display's current mode, as far as the helper needs it.
struct DisplayMode {
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
};

// One screen of the user interface. `screenNumber` is the display identifier the screen's
// description carries; absent when the description has none, or has something other than
// a number there.
struct Screen {
    std::optional<uint32_t> screenNumber;
    std::string localizedName;
};

class DisplayServices {
  public:
    virtual ~DisplayServices() = default;
    // With `displays` null: only the number of active displays, in `displayCount`.
    // Otherwise fills at most `maxDisplays` identifiers and sets `displayCount` to how many
    // it filled. 0 on success, the platform's error code otherwise.
    virtual int32_t activeDisplayList(uint32_t maxDisplays, DisplayID* displays, uint32_t* displayCount) = 0;
    virtual DisplayID mainDisplayID() = 0;
    // A display that is not there has an empty rectangle.
    virtual DisplayRect displayBounds(DisplayID display) = 0;
    // Absent when the display has no current mode.
    virtual std::optional<DisplayMode> copyDisplayMode(DisplayID display) = 0;
    // Degrees, as the platform reports them.
    virtual double displayRotation(DisplayID display) = 0;
    virtual std::vector<Screen> screens() = 0;

    // `changed` is called, on a thread of the platform's, whenever the display
    // configuration may have changed: a mode set, a display added, removed or moved, the
    // window server restarted. Replaces the callback set before; an empty one stops the
    // calls. Platforms that cannot watch never call it.
    virtual void setReconfigurationCallback(std::function<void()> changed) { (void)changed; }
};

// The RandR monitors of an X display (absent: the one DISPLAY names).
std::shared_ptr<DisplayServices>
makeLinuxDisplayServices(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
