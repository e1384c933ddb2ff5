#pragma once
// The bit rate the helper should encode at for the pages watching now. The plan's rate suits
// a page beside the server; across a narrow link it only fills queues, and a page that falls
// behind is dropped to the next key frame over and over. So the rate steps down when a page's
// backlog (our send queue plus what the network holds for it) grows and its received rate
// cannot carry the stream, or when its decoder falls behind; and it steps back up towards the
// plan's rate once the link has carried the stream without a backlog for a while.
//
// Every change rebuilds the stream with a key frame, so changes are rare and each goes where
// the figures point in one step: down to a share of what reaches the page (so queues drain and
// the encoder's bursts find room), up to a share of what the link carried when it was last
// behind. A trouble counts once it has lasted two ticks (one when it is plainly seconds of
// backlog), changes are at least `changeGap` apart, and a step up waits for `upWaitFirst` of
// quiet. A try above what the link is known to carry, or up from a still screen that shows
// nothing of the link, waits longer (`probeWaitFirst`), through which every round trip stayed
// at the link's own; that wait doubles each time a try had to be taken back soon after.
// With several pages the slowest one sets the rate, unless it cannot carry even the floor:
// that page is hopelessly behind and keeps being dropped to key frames on its own.
//
// Pure: figures in, a rate out, time given by the caller once a tick (about a second).

#include "PageReport.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace web {

class RatePolicy {
  public:
    using Clock = std::chrono::steady_clock;
    // The plan's own lowest rate: a start request asks for no less.
    static constexpr int floorKbps = 300;
    static constexpr std::chrono::seconds changeGap{4};
    static constexpr std::chrono::seconds upWaitFirst{6};
    static constexpr std::chrono::seconds probeWaitFirst{20};
    static constexpr std::chrono::seconds probeWaitLongest{80};

    // One page's figures as they stand at a tick; byte counts run from the page's joining.
    struct Figures {
        uint64_t written = 0;             // bytes its socket took
        size_t queued = 0;                // bytes waiting in our send queue, the one being written included
        uint64_t droppedVideo = 0;        // video units its queue dropped
        std::optional<PageReport> report; // its latest report
        uint64_t writtenAtReport = 0;     // `written` when that report came
        Clock::time_point reportAt{};     // when it came
    };

    // What the policy made of one page at the last tick, for the server's log and the tests.
    struct View {
        std::optional<double> deliveredKbps; // what reached it, over the last few seconds
        double lagSeconds = 0;               // its backlog, in seconds of the stream
        bool linkBehind = false, decoderBehind = false, hopeless = false;
    };

    // The plan's rate is the ceiling; 0 until it is known (nothing is decided before).
    void setPlan(int kbps);
    int plan() const { return plan_; }
    int rate() const { return rate_; }

    void observe(uint64_t page, const Figures& figures, Clock::time_point now);
    void forget(uint64_t page) { pages_.erase(page); }
    // The new rate when the stream should change now (then `rate()` is it), else absent.
    std::optional<int> decide(Clock::time_point now);

    std::optional<View> view(uint64_t page) const;
    // Why the last change was made, in a few words for the log.
    const char* reason() const { return reason_; }

  private:
    struct Point {
        Clock::time_point at;
        uint64_t bytes;
    };
    struct Page {
        std::deque<Point> delivered; // cumulative bytes that reached it (or left us), recent first last
        bool fromReports = false;
        size_t lagBefore = 0, lagBefore2 = 0;
        uint64_t droppedBefore = 0, behindBefore = 0;
        std::optional<Clock::time_point> reportBefore;
        std::optional<uint32_t> rttBefore, rttLeast;
        bool rttOverBefore = false; // the last round trip was over the floor's slack
        int linkTicks = 0, decoderTicks = 0;
        std::optional<Clock::time_point> troubleAt;
        std::optional<Clock::time_point> queuedAt; // last seen with more than its link's own round trip
        View view;
    };

    double stepDownTarget(const Page& page) const;
    double carried(const Page& page) const;
    bool hasRoom(const Page& page) const;
    void changed(int kbps, Clock::time_point now);

    int plan_ = 0;
    int rate_ = 0;
    std::map<uint64_t, Page> pages_;
    std::optional<Clock::time_point> changedAt_, probedAt_;
    std::optional<double> carries_; // what the slowest page's link carried when it was last behind
    Clock::duration probeWait_ = probeWaitFirst;
    const char* reason_ = "";
};

} // namespace web
