#pragma once
// Power assertions: a named claim that keeps the system or the display from idle sleep, or
// declares user activity. Held until released.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Assertion types the helper uses.
namespace AssertionType {
inline constexpr std::string_view preventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";
inline constexpr std::string_view userIsActive = "UserIsActive";
} // namespace AssertionType

inline constexpr uint32_t assertionLevelOn = 255;

using AssertionID = uint32_t;

struct AssertionResult {
    int32_t status = 0; // 0 is success; anything else is the platform's error code
    AssertionID id = 0; // meaningful on success only
};

class PowerAssertions {
  public:
    virtual ~PowerAssertions() = default;
    virtual AssertionResult createWithName(std::string_view type, uint32_t level, std::string_view name) = 0;
    // Returns the status, 0 on success.
    virtual int32_t release(AssertionID id) = 0;
};

// The screensaver and DPMS of the X display `displayName` (absent: $DISPLAY): display sleep
// is held off by suspending the screensaver, user activity resets it and forces the display on.
std::shared_ptr<PowerAssertions>
makeLinuxPowerAssertions(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
