#pragma once
// Lets an ordinary display wake-up through at most once a second, on the monotonic clock.

#include <optional>

namespace screenkit {

class DisplayWakeThrottle {
  public:
    static constexpr double interval = 1.0; // seconds

    // Whether a wake-up at clock value `at` (seconds) may go through; if so it becomes the
    // last one. A clock value earlier than the last is never due.
    bool due(double at);

  private:
    std::optional<double> last;
};

} // namespace screenkit
