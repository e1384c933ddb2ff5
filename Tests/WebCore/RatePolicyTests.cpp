// The stream's rate on recorded and simulated figures: down on a narrow link or a decoder
// behind, back up when the link widens, the slowest page that can still be served followed.
#include "RatePolicy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using web::PageReport;
using web::RatePolicy;
using namespace std::chrono_literals;
using Clock = RatePolicy::Clock;

const Clock::time_point start{};

Clock::time_point at(double secondsIn) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsIn));
}

// A page behind a link of `kbps`, the stream pushed into our queue at the policy's rate while
// the screen moves. The kernel's socket buffer takes what it has room for and the link drains
// it; past its budget our queue drops video, as the send queue does.
struct SimulatedPage {
    double kbps;
    bool reports = true;
    uint32_t baseRttMs = 80;
    uint32_t backlog = 0;
    double userQueue = 0, kernelQueue = 0;
    uint64_t written = 0, received = 0, dropped = 0;

    static constexpr double kernelBuffer = 512 * 1024;
    static constexpr double budget = 1024 * 1024;

    RatePolicy::Figures second(double offeredBytes, Clock::time_point now) {
        // In tenths of a second: the kernel's buffer refills as the link drains it.
        for (int tenth = 0; tenth < 10; ++tenth) {
            if (userQueue + offeredBytes / 10 > budget)
                ++dropped;
            else
                userQueue += offeredBytes / 10;
            const double moved = std::min(userQueue, kernelBuffer - kernelQueue);
            userQueue -= moved;
            kernelQueue += moved;
            written += static_cast<uint64_t>(moved);
            const double delivered = std::min(kernelQueue, kbps * 125 / 10);
            kernelQueue -= delivered;
            received += static_cast<uint64_t>(delivered);
        }
        RatePolicy::Figures figures;
        figures.written = written;
        figures.queued = static_cast<size_t>(userQueue);
        figures.droppedVideo = dropped;
        if (reports) {
            const auto queueMs = static_cast<uint32_t>((userQueue + kernelQueue) / (kbps * 125) * 1000);
            figures.report = PageReport{received, 0, 0, backlog, 0, baseRttMs + queueMs};
            figures.writtenAtReport = written;
            figures.reportAt = now;
        }
        return figures;
    }
};

struct Session {
    RatePolicy policy;
    std::vector<SimulatedPage> pages;
    double second = 0;
    std::vector<std::pair<double, int>> changes; // (second, new rate)
    std::vector<int> rates;                      // the rate through each second

    Session(int plan, std::vector<SimulatedPage> simulated) : pages(std::move(simulated)) {
        policy.setPlan(plan);
    }

    // `seconds` ticks with the screen moving (the stream fills its rate) or still.
    void run(double seconds, bool moving = true) {
        for (double end = second + seconds; second < end; second += 1) {
            const double offered = moving ? policy.rate() * 125.0 : 0;
            for (size_t i = 0; i < pages.size(); ++i)
                policy.observe(i, pages[i].second(offered, at(second)), at(second));
            if (auto next = policy.decide(at(second))) changes.emplace_back(second, *next);
            rates.push_back(policy.rate());
        }
    }

    // The share of the seconds from `from` on whose rate was at most `kbps`.
    double shareAtMost(double kbps, size_t from) const {
        auto within = std::count_if(rates.begin() + static_cast<long>(from), rates.end(),
                                    [&](int rate) { return rate <= kbps; });
        return static_cast<double>(within) / static_cast<double>(rates.size() - from);
    }

    std::string trace() const {
        std::string text;
        for (auto [s, r] : changes)
            text += " " + std::to_string(static_cast<int>(s)) + "s:" + std::to_string(r);
        return text;
    }

    double gapBetweenChanges() const {
        double least = 1e9;
        for (size_t i = 1; i < changes.size(); ++i)
            least = std::min(least, changes[i].first - changes[i - 1].first);
        return least;
    }
};

TEST(RatePolicy, FollowsANarrowLinkDownAndBackUpWhenItWidens) {
    struct Case {
        const char* name;
        double narrowKbps;
        int plan;
        bool reports; // a page that says what it received, or only our socket's figures
    };
    const Case cases[] = {
        {"2 Mbit/s under a 4000 kbit/s plan, with reports", 2000, 4000, true},
        {"1 Mbit/s under 4000, with reports", 1000, 4000, true},
        {"5 Mbit/s under 8000, with reports", 5000, 8000, true},
        {"1 Mbit/s under 4000, a page that does not report", 1000, 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session run(c.plan, {SimulatedPage{c.narrowKbps, c.reports}});
        run.run(30);
        ASSERT_FALSE(run.changes.empty());
        EXPECT_LE(run.changes.front().first, 8) << "reacts within seconds";
        // Within what the link carries most of the time (a try above it now and then), and
        // never far below it.
        const auto settled = static_cast<size_t>(run.changes.front().first);
        EXPECT_GE(run.shareAtMost(c.narrowKbps, settled), 0.7);
        EXPECT_GE(*std::min_element(run.rates.begin(), run.rates.end()), c.narrowKbps * 0.5);
        EXPECT_LE(run.changes.size(), 5u);

        run.pages[0].kbps = 50'000;
        run.run(60);
        EXPECT_EQ(run.policy.rate(), c.plan)
            << "back at the plan's rate once the link is wide" << run.trace();
        EXPECT_LT(run.changes[run.changes.size() - 2].second, c.plan * 0.9)
            << "no restart for the last tenth";
        EXPECT_GE(run.gapBetweenChanges(), 4) << "never two changes within four seconds";
    }
}

TEST(RatePolicy, GoesBelowTheLinkInOneStep) {
    // From the plan's rate to a share of what the link carries, leaving the encoder's bursts
    // room, without a second change while the screen keeps moving.
    struct Case {
        double linkKbps;
        int plan;
    };
    const Case cases[] = {{2000, 6300}, {5000, 6300}, {1000, 4000}, {5000, 20'000}, {20'000, 50'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linkKbps);
        Session run(c.plan, {SimulatedPage{c.linkKbps}});
        run.run(18);
        ASSERT_EQ(run.changes.size(), 1u);
        EXPECT_LE(run.changes[0].first, 3) << "within seconds";
        EXPECT_GE(run.policy.rate(), c.linkKbps * 0.6);
        EXPECT_LE(run.policy.rate(), c.linkKbps * 0.85);
    }
}

TEST(RatePolicy, ARoundTripStandingOverItsFloorIsALinkBehind) {
    // Every byte sent is received (no backlog of ours to see), but the round trip says bytes
    // wait somewhere on the way: two reports over the floor act, one far over it acts at once,
    // and one falling fast is a queue draining.
    struct Case {
        const char* name;
        std::vector<uint32_t> rtts; // one report a second
        std::optional<size_t> actsAt;
    };
    const Case cases[] = {
        {"standing 400 ms over", {80, 85, 80, 480, 470, 480, 480}, 4},
        {"a single burst", {80, 85, 80, 480, 90, 85, 80}, std::nullopt},
        {"within the slack of a busy page", {80, 200, 250, 300, 260, 300, 280}, std::nullopt},
        {"a second over", {80, 85, 80, 1100, 1200}, 3},
        {"draining fast", {80, 85, 80, 900, 700, 500, 340, 120}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RatePolicy policy;
        policy.setPlan(4000);
        uint64_t bytes = 0;
        std::optional<size_t> acted;
        for (size_t s = 0; s < c.rtts.size() && !acted; ++s) {
            bytes += 400'000;
            RatePolicy::Figures figures;
            figures.written = figures.writtenAtReport = bytes;
            figures.report = PageReport{bytes, 0, 0, 0, 0, c.rtts[s]};
            figures.reportAt = at(static_cast<double>(s));
            policy.observe(1, figures, at(static_cast<double>(s)));
            if (policy.decide(at(static_cast<double>(s)))) acted = s;
        }
        EXPECT_EQ(acted, c.actsAt);
        if (acted) {
            EXPECT_LE(policy.rate(), 4000 * 0.85);
        }
    }
}

TEST(RatePolicy, AWideLinkAndShortBurstsLeaveThePlanAlone) {
    Session run(4000, {SimulatedPage{20'000}, SimulatedPage{8000}});
    run.run(20);
    EXPECT_TRUE(run.changes.empty());

    // One large key frame (a second of the stream at once) on a link that clears it quickly.
    RatePolicy policy;
    policy.setPlan(4000);
    RatePolicy::Figures figures;
    const double queued[] = {0, 600'000, 100'000, 0, 0, 0};
    for (int s = 0; s < 6; ++s) {
        figures.queued = static_cast<size_t>(queued[s]);
        figures.written += 500'000;
        policy.observe(1, figures, at(s));
        EXPECT_FALSE(policy.decide(at(s))) << "second " << s;
    }
}

TEST(RatePolicy, TheSlowestPageThatCanBeServedSetsTheRate) {
    // A fast page and one behind 1.5 Mbit/s: the stream follows the slower.
    Session both(6000, {SimulatedPage{30'000}, SimulatedPage{1500}});
    both.run(30);
    EXPECT_LE(both.policy.rate(), 1500);
    EXPECT_GE(both.policy.rate(), 600);

    // A page that reads nothing at all (a stalled tab) and one that cannot carry the floor:
    // both are left to drop to key frames; the fast page keeps the plan's rate.
    Session stalled(6000, {SimulatedPage{30'000}, SimulatedPage{0, false}, SimulatedPage{200}});
    stalled.run(30);
    EXPECT_TRUE(stalled.changes.empty());
    EXPECT_TRUE(stalled.policy.view(1)->hopeless);
    EXPECT_TRUE(stalled.policy.view(2)->hopeless);
    EXPECT_FALSE(stalled.policy.view(0)->hopeless);
}

TEST(RatePolicy, ADecoderBehindSlowsTheStreamForThatPage) {
    struct Row {
        uint32_t backlog;
        uint64_t behind;
        std::optional<int> change; // what decide says after this report
    };
    // One report a second on a wide link; a backlog of three or more, or a decoder that had
    // to start again, counts; two in a row act.
    const Row rows[] = {
        {2, 0, {}},   {3, 0, {}},   {5, 0, 3000}, // 0.75 of 4000
        {5, 0, {}},   {5, 0, {}},   {5, 0, {}},   // four seconds between changes
        {4, 0, 2200}, {0, 1, {}},   {0, 2, {}},   // a decoder that had to start again is behind too
        {0, 3, {}},   {0, 4, 1600}, {0, 4, {}},   {1, 4, {}},
    };
    RatePolicy policy;
    policy.setPlan(4000);
    uint64_t bytes = 0;
    for (size_t s = 0; s < std::size(rows); ++s) {
        SCOPED_TRACE(s);
        bytes += 400'000;
        RatePolicy::Figures figures;
        figures.written = figures.writtenAtReport = bytes;
        figures.report = PageReport{bytes, 0, 0, rows[s].backlog, rows[s].behind, 20};
        figures.reportAt = at(static_cast<double>(s));
        policy.observe(7, figures, at(static_cast<double>(s)));
        EXPECT_EQ(policy.decide(at(static_cast<double>(s))), rows[s].change);
    }
}

TEST(RatePolicy, AStillScreenTriesMoreOnlyWhileTheRoundTripStaysAtItsFloor) {
    // After a step down the screen goes still and the link widens. A still stream shows
    // nothing of the link, but a round trip at the link's own through a quiet spell says
    // nothing waits on the way: the rate is tried higher, a step at a time, so motion that
    // comes back finds it there. A round trip standing over its floor (another's traffic on
    // the link) keeps the lowered rate.
    struct Case {
        const char* name;
        uint32_t crossTrafficMs; // added to every round trip once the link's own was seen
        int hiccupEvery;         // one report in this many 200 ms slower (the page's main thread busy)
        bool stepsUp;
    };
    const Case cases[] = {{"round trip at its floor", 0, 0, true},
                          {"round trip over its floor", 150, 0, false},
                          {"at its floor but for a lone slow report now and then", 0, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session still(4000, {SimulatedPage{1000}});
        still.run(20);
        const int low = still.policy.rate();
        ASSERT_LT(low, 4000);
        const double lowered = still.changes.back().first;
        still.pages[0].kbps = 50'000;
        const size_t before = still.changes.size();
        still.run(5, /*moving=*/false); // the queue drains: the link's own round trip is seen
        still.pages[0].baseRttMs += c.crossTrafficMs;
        const uint32_t base = still.pages[0].baseRttMs;
        for (int s = 0; s < 95; ++s) {
            still.pages[0].baseRttMs = base + (c.hiccupEvery && s % c.hiccupEvery == 0 ? 200 : 0);
            still.run(1, /*moving=*/false);
        }
        still.pages[0].baseRttMs = base;
        if (!c.stepsUp) {
            EXPECT_EQ(still.policy.rate(), low) << still.trace();
            continue;
        }
        ASSERT_GT(still.changes.size(), before) << still.trace();
        EXPECT_GE(still.changes[before].first - lowered, RatePolicy::probeWaitFirst.count())
            << "after a quiet spell";
        EXPECT_EQ(still.policy.rate(), 4000) << still.trace();
        EXPECT_GE(still.gapBetweenChanges(), 4);

        // Motion at the raised rate on a link that is narrow again: back down at once.
        still.pages[0].kbps = 1000;
        still.pages[0].baseRttMs -= c.crossTrafficMs;
        const size_t raised = still.changes.size();
        still.run(10);
        ASSERT_GT(still.changes.size(), raised);
        EXPECT_LE(still.policy.rate(), 1000);
    }
}

TEST(RatePolicy, StepsUpOnlyOnEvidenceAndWaitsLongerAfterAFailedTry) {
    // A link that stays narrow: each step up is taken back, and each wait before the next try
    // is longer than the one before.
    Session narrow(4000, {SimulatedPage{1000}});
    narrow.run(200);
    std::vector<double> ups;
    for (size_t i = 1; i < narrow.changes.size(); ++i)
        if (narrow.changes[i].second > narrow.changes[i - 1].second) ups.push_back(narrow.changes[i].first);
    ASSERT_GE(ups.size(), 3u);
    for (size_t i = 2; i < ups.size(); ++i)
        EXPECT_GT(ups[i] - ups[i - 1], ups[i - 1] - ups[i - 2] - 1) << "try " << i;
    EXPECT_LE(narrow.changes.size(), 16u) << "a rebuild every twelve seconds at most, on average";
}

TEST(RatePolicy, APageClaimingMoreThanItWasSentIsHeldToWhatItWasSent) {
    RatePolicy policy;
    policy.setPlan(4000);
    RatePolicy::Figures figures;
    for (int s = 0; s < 3; ++s) {
        figures.written = figures.writtenAtReport = static_cast<uint64_t>(s + 1) * 100'000;
        figures.report = PageReport{uint64_t{1} << 50, 0, 0, 0, 0, std::nullopt};
        figures.reportAt = at(s);
        policy.observe(1, figures, at(s));
    }
    ASSERT_TRUE(policy.view(1)->deliveredKbps);
    EXPECT_NEAR(*policy.view(1)->deliveredKbps, 800, 1);
}

} // namespace

TEST(PageReport, OnlyAWellFormedReportIsRead) {
    const PageReport full{1000, 30, 29, 1, 0, 42};
    struct Case {
        const char* text;
        std::optional<PageReport> report;
    };
    const Case cases[] = {
        {R"({"t":"report","received":1000,"decoded":30,"painted":29,"backlog":1,"behind":0,"rtt":42})", full},
        {R"({"t":"report","received":1000,"decoded":30,"painted":29,"backlog":1,"behind":0})",
         PageReport{1000, 30, 29, 1, 0, std::nullopt}},
        {R"({"t":"report","received":1000,"decoded":30,"painted":29,"backlog":1,"behind":0,"rtt":42,"x":[1]})",
         full},
        {R"({"t":"report","received":1000,"decoded":30,"painted":29,"backlog":1})", std::nullopt},
        {R"({"t":"report","received":-1,"decoded":30,"painted":29,"backlog":1,"behind":0})", std::nullopt},
        {R"({"t":"report","received":1.5,"decoded":30,"painted":29,"backlog":1,"behind":0})", std::nullopt},
        {R"({"t":"report","received":"9","decoded":30,"painted":29,"backlog":1,"behind":0})", std::nullopt},
        {R"({"t":"report","received":1e300,"decoded":30,"painted":29,"backlog":1,"behind":0})", std::nullopt},
        {R"({"t":"report","received":18446744073709551615,"decoded":0,"painted":0,"backlog":0,"behind":0})",
         std::nullopt},
        {R"({"t":"report","received":1,"decoded":0,"painted":0,"backlog":100001,"behind":0})", std::nullopt},
        {R"({"t":"report","received":1,"decoded":0,"painted":0,"backlog":0,"behind":0,"rtt":600001})",
         std::nullopt},
        {R"({"t":"report","received":1,"decoded":0,"painted":0,"backlog":0,"behind":0,"rtt":null})",
         std::nullopt},
        {R"({"t":"ping","c":"report"})", std::nullopt},
        {R"(["report"])", std::nullopt},
        {R"({"t":"report",)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::readPageReport(c.text), c.report) << c.text;

    std::string padded = R"({"t":"report","received":1,"decoded":0,"painted":0,"backlog":0,"behind":0})";
    padded.insert(1, std::string(web::pageReportLimit, ' '));
    EXPECT_FALSE(web::readPageReport(padded)) << "longer than any report";
}
