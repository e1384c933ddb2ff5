#pragma once
// Double and triple clicks: a press continues the last press's count when it is the same
// button, soon enough and close enough on each axis.

#include <cstdint>
#include <optional>

namespace screenkit {

struct ClickCounter {
    double interval; // seconds between two presses of one multi-click, at most
    double slop;     // points on each axis between two presses of one multi-click, at most

    ClickCounter(double interval, double slop) : interval(interval), slop(slop) {}

    // The count of this press (1 for a new click), which becomes the last press. A time
    // earlier than the last press still counts as soon enough; NaN never continues a click.
    int64_t press(int64_t button, double at, double x, double y);

    // The count of the most recent press, 1 before any.
    int64_t current() const { return last ? last->count : 1; }

  private:
    struct Press {
        int64_t button;
        double time;
        double x;
        double y;
        int64_t count;
    };
    std::optional<Press> last;
};

} // namespace screenkit
