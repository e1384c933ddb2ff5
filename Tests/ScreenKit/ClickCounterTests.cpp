/*
 * Tests ClickCounter built with a 0.5 interval and 4.0 slop. Each press returns the click count,
 * and current() then reports the same count. In the traces, 0.4 and exactly 0.5 apart continue the
 * run, 0.6 starts over, and an earlier time still continues. A 4.01 move on one axis starts over,
 * as do another button and NaN in time or position. There is no cap on the count.
 */
#include "ScreenKit/ClickCounter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using screenkit::ClickCounter;

namespace {

// One press and the count expected after it.
struct Press {
    int64_t button;
    double time, x, y;
    int64_t count;
};

TEST(ClickCounter, Sequences) {
    const double nan = std::nan("");
    const std::vector<std::pair<std::string, std::vector<Press>>> sequences = {
        {"triple click", {{0, 10.0, 5, 5, 1}, {0, 10.4, 5, 5, 2}, {0, 10.8, 5, 5, 3}}},
        {"counts on without a cap",
         {{0, 1.0, 0, 0, 1}, {0, 1.1, 0, 0, 2}, {0, 1.2, 0, 0, 3}, {0, 1.3, 0, 0, 4}}},
        {"too slow", {{0, 10.2, 5, 5, 1}, {0, 10.8, 5, 5, 1}}},
        {"exactly the interval", {{0, 10.0, 5, 5, 1}, {0, 10.5, 5, 5, 2}}},
        {"earlier time still counts", {{0, 10.0, 5, 5, 1}, {0, 9.0, 5, 5, 2}}},
        {"slop on each axis", {{0, 1.0, 100, 100, 1}, {0, 1.1, 104, 96, 2}, {0, 1.2, 108.01, 96, 1}}},
        {"slop just past on y", {{0, 1.0, 100, 100, 1}, {0, 1.1, 100, 104.01, 1}}},
        {"other button restarts",
         {{0, 10.0, 5, 5, 1},
          {0, 10.1, 5, 5, 2},
          {2, 10.2, 5, 5, 1},
          {0, 10.3, 5, 5, 1},
          {0, 10.4, 5, 5, 2}}},
        {"not a number never continues",
         {{0, 1.0, 5, 5, 1}, {0, nan, 5, 5, 1}, {0, 1.1, 5, 5, 1}, {0, 1.2, nan, 5, 1}}},
    };
    for (const auto& [name, presses] : sequences) {
        // A new counter per sequence, starting at count 1 before any press.
        ClickCounter clicks(0.5, 4.0);
        EXPECT_EQ(clicks.current(), 1) << name;
        for (size_t i = 0; i < presses.size(); ++i) {
            const Press& p = presses[i];
            EXPECT_EQ(clicks.press(p.button, p.time, p.x, p.y), p.count) << name << ", press " << i;
            EXPECT_EQ(clicks.current(), p.count) << name << ", press " << i;
        }
    }
}

} // namespace
