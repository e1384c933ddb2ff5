#pragma once
// Keeps the display on while a stream is wanted (one display-sleep assertion, held from
// keep() to release()) and wakes it when the viewer acts: a user-activity assertion made and
// dropped at once, at most once a second unless the wake-up is forced. Control queue only.

#include "Output.hpp"

#include "Platform/PowerAssertions.hpp"
#include "ScreenKit/DisplayWakeThrottle.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace helper {

class DisplayAwake {
  public:
    // Seconds of monotonic uptime; the wake-up throttle measures its interval on it.
    using Clock = std::function<double()>;
    static double systemUptime();

    static constexpr std::string_view assertionName = "Vantle Code remote screen";

    // A failed display-sleep assertion is reported on `output`'s standard error.
    DisplayAwake(std::shared_ptr<platform::PowerAssertions> power, std::shared_ptr<Output> output,
                 Clock uptime = systemUptime);
    // Lets the display sleep again if it is still kept awake.
    ~DisplayAwake();
    DisplayAwake(const DisplayAwake&) = delete;
    DisplayAwake& operator=(const DisplayAwake&) = delete;

    // Keeps the display from idle sleep (one assertion however often it is called) and wakes
    // it now.
    void keep();
    // Wakes the display; at most once a second unless `now`.
    void wake(bool now);
    // Stops keeping the display awake.
    void release();

    // The display-sleep assertion held; 0 when none.
    platform::AssertionID held() const { return held_; }

  private:
    const std::shared_ptr<platform::PowerAssertions> power_;
    const std::shared_ptr<Output> output_;
    const Clock uptime_;
    platform::AssertionID held_ = 0;
    screenkit::DisplayWakeThrottle throttle_;
};

} // namespace helper
