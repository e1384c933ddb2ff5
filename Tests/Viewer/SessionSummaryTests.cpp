// The figures a session ends with.
#include "Percentile.hpp"
#include "SessionSummary.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using viewer::percentile;

// Unsorted input is sorted first, and the expected values follow linear interpolation at rank
// p/100 × (n − 1). For 1..100 at p99 the rank is 98.01, which lies between 99 and 100 and gives
// 99.01. For {10, 20, 30, 40} at p99 the rank is 2.97, giving 30 + 0.97 × 10 = 39.7.
TEST(Percentile, InterpolatesBetweenTheNearestRanks) {
    std::vector<double> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 1.0); // 1 .. 100
    std::vector<double> shuffled = {40, 10, 30, 20};
    struct Case {
        std::vector<double> values;
        double p;
        double expected;
    };
    const Case cases[] = {
        {hundred, 50, 50.5}, {hundred, 99, 99.01},  {hundred, 0, 1},    {hundred, 100, 100},
        {shuffled, 50, 25},  {shuffled, 99, 39.7},  {{3, 1, 2}, 50, 2}, {{7}, 99, 7},
        {{-2, 4}, 50, 1},    {{5, 5, 5, 5}, 99, 5},
    };
    for (const auto& c : cases) {
        auto value = percentile(c.values, c.p);
        ASSERT_TRUE(value);
        EXPECT_NEAR(*value, c.expected, 1e-9) << "p" << c.p << " of " << c.values.size() << " values";
    }
    // An empty list gives an empty result rather than a number.
    EXPECT_FALSE(percentile({}, 50));
}

TEST(SessionSummary, CountsVideoAndMessagesAndReportsLatency) {
    viewer::SessionSummary summary;
    // Each unit's capture timestamp is its arrival minus its age, so the recorded latencies are
    // the ages: 40, 10, 30 and 20 ms.
    const uint64_t now = 1'700'000'000'000'000ULL;
    struct Unit {
        uint8_t flags;
        size_t bytes;
        uint64_t ageMicros;     // arrival minus capture
        uint64_t arrivalMicros; // after the first arrival
    };
    // The flags 1, 0, 2 and 3 count bit 1 as a key frame and bit 2 as a refinement, so the units
    // with 1 and 3 are key and those with 2 and 3 refine. The bytes add up to 1000 + 100 + 50 +
    // 850 = 2000.
    const Unit units[] = {
        {1, 1000, 40'000, 0}, {0, 100, 10'000, 100'000}, {2, 50, 30'000, 200'000}, {3, 850, 20'000, 300'000}};
    for (const auto& unit : units)
        summary.addVideo({ScreenWire::Kind::video, unit.flags, now + unit.arrivalMicros - unit.ageMicros,
                          ScreenWire::Bytes(unit.bytes)},
                         now + unit.arrivalMicros);
    summary.addMessage({{"t", "stats"}, {"fps", 30}, {"kbps", 900}, {"encodeMs", 2.0}});
    summary.addMessage({{"t", "stats"}, {"fps", 10}, {"kbps", 900}, {"encodeMs", 6.0}});
    summary.addMessage({{"t", "error"}, {"message", "모니터를 찾지 못했어요"}});
    summary.addMessage({{"t", "status"}, {"state", "ok"}});
    summary.seconds = 2; // start-up and shutdown are not part of the rates

    auto json = summary.json();
    EXPECT_EQ(json["outcome"], "ok");
    EXPECT_EQ(json["frames"], 4);
    EXPECT_EQ(json["keyFrames"], 2);
    EXPECT_EQ(json["refinements"], 2);
    EXPECT_EQ(json["bytes"], 2000);
    // The latencies sort to 10, 20, 30 and 40 ms, the same set as the shuffled percentile case, so
    // the median is 25 and p99 is 39.7.
    EXPECT_DOUBLE_EQ(json["latencyMs"]["median"].get<double>(), 25.0);
    EXPECT_DOUBLE_EQ(json["latencyMs"]["p99"].get<double>(), 39.7);
    EXPECT_DOUBLE_EQ(json["latencyMs"]["min"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(json["latencyMs"]["max"].get<double>(), 40.0);
    // The stats messages give (30 × 2 + 10 × 6) / (30 + 10) = 3.0 ms, not the plain mean of 4.0.
    EXPECT_DOUBLE_EQ(json["encodeMs"].get<double>(), 3.0); // weighted by the frames of each second
    // Four frames 0.1 s apart cover 0.4 s.
    EXPECT_DOUBLE_EQ(json["videoSeconds"].get<double>(), 0.4);
    // The rates use videoSeconds, not seconds: 4 frames / 0.4 s = 10 fps, and 2000 bytes × 8 / 0.4
    // s = 40,000 bit/s = 40 kbps.
    EXPECT_DOUBLE_EQ(json["fps"].get<double>(), 10.0);
    EXPECT_EQ(json["kbps"], 40);
    EXPECT_DOUBLE_EQ(json["seconds"].get<double>(), 2.0);
    // Messages are counted by their "t" value.
    EXPECT_EQ(json["messages"], (nlohmann::json{{"error", 1}, {"stats", 2}, {"status", 1}}));
    // Only the text of "error" messages is collected.
    EXPECT_EQ(json["helperErrors"], (nlohmann::json{"모니터를 찾지 못했어요"}));
    // The "reason" field appears only on a failed summary.
    EXPECT_FALSE(json.contains("reason"));

    auto text = summary.text();
    EXPECT_NE(text.find("frames 4 (key 2, refinements 2), 2000 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("latency median 25.0 ms, p99 39.7 ms"), std::string::npos) << text;
}

TEST(SessionSummary, WithoutVideoSaysSoAndCarriesTheFailure) {
    viewer::SessionSummary summary;
    summary.failed = true;
    summary.reason = "broken record at byte 0: unknown record kind 9";
    auto json = summary.json();
    EXPECT_EQ(json["outcome"], "failed");
    EXPECT_EQ(json["reason"], summary.reason);
    EXPECT_EQ(json["frames"], 0);
    // With no frames there are no latencies, so the whole latencyMs object is left out rather than
    // filled with zeros.
    EXPECT_FALSE(json.contains("latencyMs"));
    EXPECT_FALSE(json.contains("fps")); // no video: no rate to give
    EXPECT_NE(summary.text().find("no video record arrived"), std::string::npos);
}

} // namespace
