/*
 * Tests a keep-the-display-awake controller against fake power assertions and a settable clock.
 * The Rig hands its `now` field to the controller through a lambda, so each step sets the time
 * before making its call. The tests check four things: that one display-sleep assertion is held
 * while the display is kept awake, that user-activity assertions are released at once, that
 * ordinary wake-ups are throttled, and that failures are reported. A destroyed controller must let
 * the display sleep, and one without a power source does nothing.
 */
#include "CapturedOutput.hpp"
#include "DisplayAwake.hpp"

#include "Platform/fake/FakePowerAssertions.hpp"

#include <gtest/gtest.h>

using helper::DisplayAwake;

namespace {

using helpertest::CapturedOutput;
using platform::AssertionType::preventUserIdleDisplaySleep;
using platform::AssertionType::userIsActive;

// Members are initialised in declaration order, so now, captured and power all exist before awake
// captures them.
struct Rig {
    double now = 100.0;
    CapturedOutput captured;
    std::shared_ptr<platform::FakePowerAssertions> power = std::make_shared<platform::FakePowerAssertions>();
    DisplayAwake awake{power, captured.output, [this] { return now; }};

    // Counts the assertions of one type created so far, and checks that every created assertion
    // carries level 255 and the fixed name.
    size_t created(std::string_view type) {
        size_t count = 0;
        for (const auto& c : power->created()) {
            EXPECT_EQ(c.level, 255u);
            EXPECT_EQ(c.name, "Vantle Code remote screen");
            count += c.type == type ? 1 : 0;
        }
        return count;
    }
};

enum class Op { keep, wake, wakeNow, release };

// In these steps ordinary wake-ups land at 100.0, 101.0 and 102.0, each at least 1.0 s after the
// last ordinary one. 100.2 and 102.9 fall too soon, and 99.0 lies before the mark. Each keep and
// wakeNow creates a wake-up without moving that mark.
TEST(DisplayAwake, HoldsOneAssertionAndThrottlesOrdinaryWakeUps) {
    Rig rig;
    const struct {
        Op op;
        double at;
        size_t wakeUps;   // user-activity assertions made so far
        size_t sleepHeld; // display-sleep assertions held now
    } steps[] = {
        {Op::wake, 100.0, 1, 0},    {Op::wake, 100.2, 1, 0},    {Op::wake, 101.0, 2, 0},
        {Op::keep, 101.1, 3, 1},    {Op::keep, 101.2, 4, 1}, // each keep wakes, past the throttle
        {Op::wake, 101.9, 4, 1},    {Op::wake, 102.0, 5, 1}, // forced wake-ups left the last one in place
        {Op::wakeNow, 102.1, 6, 1}, {Op::wake, 102.9, 6, 1},    {Op::release, 103.0, 6, 0},
        {Op::release, 103.1, 6, 0}, {Op::wake, 99.0, 6, 0}, // earlier than the last: never due
        {Op::keep, 104.0, 7, 1},    {Op::release, 104.1, 7, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        rig.now = steps[i].at;
        switch (steps[i].op) {
        case Op::keep:
            rig.awake.keep();
            break;
        case Op::wake:
            rig.awake.wake(false);
            break;
        case Op::wakeNow:
            rig.awake.wake(true);
            break;
        case Op::release:
            rig.awake.release();
            break;
        }
        EXPECT_EQ(rig.created(userIsActive), steps[i].wakeUps) << "step " << i;
        EXPECT_EQ(rig.power->held(userIsActive), 0u) << "step " << i << ": activity is released at once";
        EXPECT_EQ(rig.power->held(preventUserIdleDisplaySleep), steps[i].sleepHeld) << "step " << i;
        // held() is nonzero exactly while the display-sleep assertion is held.
        EXPECT_EQ(rig.awake.held() != 0, steps[i].sleepHeld == 1) << "step " << i;
    }
    // Two display-sleep assertions in all: one held from 101.1 to 103.0 and reused by the second
    // keep, and a new one at 104.0.
    EXPECT_EQ(rig.created(preventUserIdleDisplaySleep), 2u);
    EXPECT_EQ(rig.captured.errors(), "");
}

TEST(DisplayAwake, ReportsAFailedSleepAssertionAndTriesAgainNextTime) {
    Rig rig;
    // Both assertion types fail. Each failed keep writes one error line with the display-sleep
    // failure code, and no record is written.
    rig.power->failCreating(preventUserIdleDisplaySleep, int32_t(0xE00002C7));
    rig.power->failCreating(userIsActive, int32_t(0xE00002BC));
    rig.awake.keep();
    rig.awake.keep();
    EXPECT_EQ(rig.awake.held(), 0u);
    EXPECT_EQ(rig.captured.errors(), "화면을 켜 두지 못했어요 (-536870201)\n"
                                     "화면을 켜 두지 못했어요 (-536870201)\n");
    EXPECT_TRUE(rig.captured.records().empty());

    // A code of 0 stops the failure, so the next keep tries again and now holds the assertion.
    rig.power->failCreating(preventUserIdleDisplaySleep, 0);
    rig.awake.keep();
    EXPECT_NE(rig.awake.held(), 0u);
    EXPECT_EQ(rig.power->held(preventUserIdleDisplaySleep), 1u);
}

TEST(DisplayAwake, LetsTheDisplaySleepWhenDestroyed) {
    auto power = std::make_shared<platform::FakePowerAssertions>();
    {
        // A null output is accepted; the destructor must still release the assertion taken by
        // keep.
        DisplayAwake awake(power, nullptr);
        awake.keep();
        EXPECT_EQ(power->held(preventUserIdleDisplaySleep), 1u);
    }
    EXPECT_EQ(power->held(preventUserIdleDisplaySleep), 0u);
    // Without a power source, every call does nothing and held stays 0.
    DisplayAwake without(nullptr, nullptr);
    without.keep();
    without.wake(true);
    without.release();
    EXPECT_EQ(without.held(), 0u);
}

} // namespace
