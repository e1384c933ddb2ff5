#include "ScreenKit/DisplayWakeThrottle.hpp"

#include <gtest/gtest.h>

#include <vector>

using screenkit::DisplayWakeThrottle;

namespace {

TEST(DisplayWakeThrottle, OncePerInterval) {
    struct Step {
        double at;
        bool due;
    };
    const std::vector<Step> steps = {
        {100.0, true},  // first wake-up always goes through
        {100.5, false}, // within the interval
        {101.0, true},  // exactly one interval later counts
        {99.0, false},  // an earlier clock value is never due
        {101.2, false}, // a refused wake-up moved nothing: still measured from 101
        {102.0, true},  {250.0, true},
    };
    DisplayWakeThrottle throttle;
    for (const auto& step : steps)
        EXPECT_EQ(throttle.due(step.at), step.due) << step.at;
    EXPECT_EQ(DisplayWakeThrottle::interval, 1.0);
}

} // namespace
