/*
 * Checks ScreenPlan::make and its scaling helper scaled(). make turns a source size, an encoder
 * kind, a desktop flag, a client's Ask and an optional minimum quantiser into an output size,
 * frame rate, bit rate and minQP. An Ask with a quality uses that quality's row from settings(),
 * while one without a quality follows a separate legacy path. The table pins exact plans, and the
 * last two tests check relations between qualities and bounds that hold for any input, nonsense
 * sizes included.
 */
#include "ScreenKit/ScreenPlan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using screenkit::ScreenPlan;
using screenkit::ScreenQuality;

namespace {

using Ask = ScreenPlan::Ask;

// One table row; desktop and minQP have defaults so most rows can leave them out.
struct PlanCase {
    std::string name;
    int64_t width, height;
    bool hardware;
    Ask ask;
    ScreenPlan expected;
    bool desktop = false;
    std::optional<int64_t> minQP = std::nullopt;
};

const auto autoQ = ScreenQuality::auto_;
const auto sharp = ScreenQuality::sharp;
const auto smooth = ScreenQuality::smooth;

// Ask fields run quality, maxWidth, kbps, fps, and a plan runs width, height, fps, kbps, minQP.
// Without a quality the plan uses 6000 kbps and minQP 26: hardware gets 1920 wide at 60 fps and
// software 1280 wide at 30 fps, unless asked otherwise. An asked bit rate replaces the computed
// one and is held only to 300–50000 kbps. An asked frame rate is also capped, by the row, by the
// macroblock limit, or on the legacy path by 30 for software and 120 for hardware. An asked width
// above a cap leaves the cap in place. For software smooth, 1964 × 1280 / 3024 = 831.3, which
// rounds to 831 and is evened down to 830.
TEST(ScreenPlan, MakesThePlanForEachQualityAndEncoder) {
    const std::vector<PlanCase> cases = {
        {"retina laptop, auto", 2880, 1800, true, {autoQ}, {2560, 1600, 60, 19700, 20}},
        {"5K, auto", 5120, 2880, true, {autoQ}, {2560, 1440, 60, 17700, 20}},
        {"5K, sharp", 5120, 2880, true, {sharp}, {3840, 2160, 30, 30000, 16}},
        {"5K, sharp at 60 hits the macroblock limit",
         5120,
         2880,
         true,
         {sharp, {}, {}, 60},
         {3840, 2160, 30, 30000, 16}},
        {"1080p software, auto", 1920, 1080, false, {autoQ}, {1920, 1080, 30, 6300, 22}},
        {"software smooth", 3024, 1964, false, {smooth}, {1280, 830, 30, 2200, 26}},
        {"bit-rate floor", 800, 600, true, {smooth}, {800, 600, 60, 1500, 26}},
        {"legacy hardware", 3840, 2160, true, {}, {1920, 1080, 60, 6000, 26}},
        {"largest side, then macroblock limit", 6016, 3384, true, {{}, 0}, {3840, 2160, 30, 6000, 26}},
        {"three shrinking rounds", 3840, 3840, true, {{}, 0, {}, 30}, {2798, 2798, 30, 6000, 26}},
        {"legacy software", 2560, 1440, false, {}, {1280, 720, 30, 6000, 26}},
        {"legacy software, own width", 2560, 1440, false, {{}, 1000}, {1000, 562, 30, 6000, 26}},
        {"every wish", 1920, 1080, true, {autoQ, 1000, 500, 200}, {1000, 562, 120, 500, 20}},
        {"bit rate and frame rate clamped",
         1920,
         1080,
         true,
         {autoQ, {}, 100000, 2},
         {1920, 1080, 5, 50000, 20}},
        {"tiny source", 3, 3, true, {autoQ}, {2, 2, 60, 2500, 20}},
        // Beyond the documented rows: the caps and clamps on their own.
        {"minQP argument capped at 51", 1920, 1080, true, {autoQ}, {1920, 1080, 60, 10000, 51}, false, 60},
        {"minQP argument below the default",
         1920,
         1080,
         true,
         {autoQ},
         {1920, 1080, 60, 10000, 10},
         false,
         10},
        {"desktop column", 5120, 1440, true, {autoQ}, {3840, 1080, 60, 20000, 20}, true},
        {"software fps capped by the row",
         1920,
         1080,
         false,
         {sharp, {}, {}, 60},
         {1920, 1080, 15, 8300, 18}},
        {"maxWidth above the row's cap is ignored",
         2880,
         1800,
         true,
         {autoQ, 3000},
         {2560, 1600, 60, 19700, 20}},
        {"maxWidth 0 keeps the row's cap", 2880, 1800, true, {autoQ, 0}, {2560, 1600, 60, 19700, 20}},
        {"legacy hardware fps stands up to 120",
         1280,
         720,
         true,
         {{}, {}, {}, 500},
         {1280, 720, 120, 6000, 26}},
        {"legacy software fps capped", 1280, 720, false, {{}, {}, {}, 60}, {1280, 720, 30, 6000, 26}},
        {"legacy software width outside 1-1280", 2560, 1440, false, {{}, 2000}, {1280, 720, 30, 6000, 26}},
        {"legacy desktop flag plays no part", 3840, 2160, true, {}, {1920, 1080, 60, 6000, 26}, true},
        {"kbps below the overall floor", 1920, 1080, true, {{}, {}, 100}, {1920, 1080, 60, 300, 26}},
        {"kbps 0 keeps the computed rate", 1920, 1080, true, {autoQ, {}, 0}, {1920, 1080, 60, 10000, 20}},
        {"odd source evened", 1921, 1081, true, {}, {1920, 1080, 60, 6000, 26}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScreenPlan::make(c.width, c.height, c.hardware, c.desktop, c.ask, c.minQP), c.expected)
            << c.name;
    }
}

// A maxWidth of 0 means no cap, and a cap at or above the width leaves the size alone. Otherwise
// the height follows the width ratio and is rounded. Each side is then made even by dropping one,
// and anything under 4 becomes 2.
TEST(ScreenPlan, ScalesAndEvens) {
    struct Case {
        int64_t width, height, maxWidth;
        std::pair<int64_t, int64_t> expected;
    };
    const std::vector<Case> cases = {
        {1921, 1081, 0, {1920, 1080}},
        {1920, 1080, 1920, {1920, 1080}},
        {1920, 1080, 2000, {1920, 1080}},
        {2560, 1440, 1000, {1000, 562}}, // 562.5 rounds up to 563, then evened
        {3, 3, 0, {2, 2}},               // below 4 becomes 2
        {5, 5, 0, {4, 4}},               // odd goes down by one
        {0, -7, 0, {2, 2}},              // nonsense sizes still give a picture
        {100, 50, 1, {2, 2}},
        {1000, 999, 999, {998, 998}}, // 998.001 rounds to 998
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenPlan::scaled(c.width, c.height, c.maxWidth), c.expected)
            << c.width << "x" << c.height << " under " << c.maxWidth;
}

// Sharp must be wider but slower than smooth, with a lower minQP, and auto must sit between them.
// The desktop variant is never narrower than the monitor one. Hardware must beat software on frame
// rate and bit rate while being no narrower.
TEST(ScreenPlan, QualitiesTradeSharpnessForMotionAndHardwareAffordsMore) {
    // A 5K source leaves every cap in play.
    auto plan = [](ScreenQuality quality, bool hardware, bool desktop) {
        return ScreenPlan::make(5120, 2880, hardware, desktop, {quality}, std::nullopt);
    };
    for (bool hardware : {true, false}) {
        SCOPED_TRACE(hardware ? "hardware" : "software");
        const ScreenPlan sharp = plan(ScreenQuality::sharp, hardware, false);
        const ScreenPlan automatic = plan(ScreenQuality::auto_, hardware, false);
        const ScreenPlan smooth = plan(ScreenQuality::smooth, hardware, false);
        EXPECT_GT(sharp.width, automatic.width);
        EXPECT_GT(automatic.width, smooth.width);
        EXPECT_LT(sharp.minQP, automatic.minQP) << "sharper pictures may use finer quantisers";
        EXPECT_LT(automatic.minQP, smooth.minQP);
        EXPECT_LT(sharp.fps, smooth.fps) << "sharp gives up frames, smooth gives up detail";
        EXPECT_LE(automatic.fps, smooth.fps);
        for (ScreenQuality quality : {ScreenQuality::sharp, ScreenQuality::auto_, ScreenQuality::smooth}) {
            const ScreenPlan monitor = plan(quality, hardware, false),
                             desktop = plan(quality, hardware, true);
            EXPECT_GE(desktop.width, monitor.width) << "the whole desktop may be wider than one monitor";
            // settings() gives the row that a quality and encoder use, and its minKbps and maxKbps
            // must bound the computed rate.
            const auto& row = ScreenPlan::settings(quality, hardware);
            EXPECT_GE(monitor.kbps, row.minKbps);
            EXPECT_LE(monitor.kbps, row.maxKbps);
            if (hardware) {
                const ScreenPlan software = plan(quality, false, false);
                EXPECT_GE(monitor.width, software.width);
                EXPECT_GT(monitor.fps, software.fps);
                EXPECT_GT(monitor.kbps, software.kbps);
            }
        }
    }
}

TEST(ScreenPlan, AnySourceGivesAUsablePlan) {
    // Whatever size a display reports (including nonsense), the plan stays inside the
    // encoder's limits and nothing overflows (the sanitizer build checks the latter).
    const int64_t huge = std::numeric_limits<int64_t>::max();
    // Crosses 18 source sizes with 8 asks, both encoder kinds and both desktop flags, 576 plans in
    // all; the sizes include zero, negative and int64-extreme ones.
    const std::vector<std::pair<int64_t, int64_t>> sizes = {
        {0, 0},       {-1, -1},   {1, 1},       {2, 100000},   {4, 10000},   {100000, 2},
        {huge, huge}, {huge, 1},  {1, huge},    {-huge, huge}, {7680, 4320}, {15360, 8640},
        {1366, 768},  {64, 4000}, {3840, 3840}, {1000000, 3},  {4000, 4000}, {8192, 8192},
    };
    const std::vector<Ask> asks = {
        {},
        {ScreenQuality::auto_},
        {ScreenQuality::sharp, 0, {}, 120},
        {ScreenQuality::smooth, 100000},
        {{}, 0, {}, 120},
        {{}, -5},
        {{}, huge, huge, huge},
        {ScreenQuality::sharp, 1, 1, 1},
    };
    for (const auto& [width, height] : sizes)
        for (const auto& ask : asks)
            for (bool hardware : {true, false})
                for (bool desktop : {true, false}) {
                    const ScreenPlan plan = ScreenPlan::make(width, height, hardware, desktop, ask);
                    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
                    EXPECT_GE(plan.width, 2);
                    EXPECT_GE(plan.height, 2);
                    EXPECT_LE(plan.width, ScreenPlan::maxDimension);
                    EXPECT_LE(plan.height, ScreenPlan::maxDimension);
                    EXPECT_EQ(plan.width % 2, 0);
                    EXPECT_EQ(plan.height % 2, 0);
                    EXPECT_GE(plan.fps, 5);
                    EXPECT_LE(plan.fps, 120);
                    EXPECT_GE(plan.kbps, 300);
                    EXPECT_LE(plan.kbps, 50000);
                    EXPECT_LE(plan.minQP, 51);
                }
}

} // namespace
