#include "RatePolicy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace web {

namespace {

using namespace std::chrono_literals;

// How far back the received rate is measured.
constexpr auto window = 3s;
// A page that has not reported for this long is taken to receive nothing meanwhile.
constexpr auto reportSilence = 2500ms;
// A backlog worth this many seconds of the stream is a link behind, unless it is shrinking;
// one this long is plainly so, and is acted on at once.
constexpr double lagLimit = 0.5;
constexpr double lagPlain = 1.5;
// A round trip this much longer than the page's shortest is a queue standing somewhere on the
// way (its own main thread and the encoder's bursts add less), unless it is falling fast;
// this much longer is plainly so. Within `rttSlackMs` of the shortest, nothing is queued.
constexpr uint32_t rttExcessMs = 250;
constexpr uint32_t rttPlainMs = 800;
constexpr uint32_t rttFallMs = 150;
constexpr uint32_t rttSlackMs = 80;
// Decoder units waiting beyond the page's own small queue of two.
constexpr uint32_t backlogLimit = 3;
constexpr int ticksToAct = 2;
// The share of what a link carries the stream is aimed at: the encoder may spend half as much
// again as its rate within a second, and what it spends above the link's rate waits in
// queues a change would have to cross.
constexpr double headroom = 0.8;
// A try above what the links are known to carry goes this far.
constexpr double probeStep = 1.5;

double seconds(RatePolicy::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

void RatePolicy::setPlan(int kbps) {
    if (kbps <= 0) return;
    plan_ = kbps;
    if (rate_ == 0 || rate_ > kbps || !changedAt_) rate_ = kbps;
}

void RatePolicy::observe(uint64_t id, const Figures& figures, Clock::time_point now) {
    Page& page = pages_[id];
    const bool reports = figures.report.has_value();
    if (reports != page.fromReports) {
        page.delivered.clear();
        page.fromReports = reports;
    }
    // The page's own count when it reports, else what our socket took; a page claiming more
    // than it was sent is held to what it was sent.
    Point point = reports
                      ? Point{figures.reportAt, std::min(figures.report->received, figures.writtenAtReport)}
                      : Point{now, figures.written};
    if (page.delivered.empty() || point.at > page.delivered.back().at) page.delivered.push_back(point);
    while (page.delivered.size() > 2 && now - page.delivered[1].at >= window)
        page.delivered.pop_front();

    View& view = page.view;
    view.deliveredKbps.reset();
    if (page.delivered.size() >= 2 || (reports && !page.delivered.empty())) {
        Point first = page.delivered.front(), last = page.delivered.back();
        if (reports && now - last.at > reportSilence) last.at = now;
        const double span = seconds(last.at - first.at);
        if (span >= 0.5) view.deliveredKbps = static_cast<double>(last.bytes - first.bytes) * 8 / 1000 / span;
    }

    size_t lag = figures.queued;
    if (reports && figures.writtenAtReport > point.bytes) lag += figures.writtenAtReport - point.bytes;
    view.lagSeconds = rate_ > 0 ? static_cast<double>(lag) * 8 / (rate_ * 1000.0) : 0;
    // A backlog that shrank twice in a row is draining at this rate, however long it still
    // is; so is a queue that drops video to a key frame meanwhile. One that merely wavers
    // around its budget is not.
    const bool draining = lag < page.lagBefore && page.lagBefore < page.lagBefore2;
    const bool dropped = figures.droppedVideo > page.droppedBefore;

    const bool fresh = reports && (!page.reportBefore || figures.reportAt != *page.reportBefore);
    bool rttLong = false, rttPlain = false;
    if (fresh && figures.report->rttMs) {
        const uint32_t rtt = *figures.report->rttMs;
        page.rttLeast = std::min(page.rttLeast.value_or(rtt), rtt);
        const bool falling = page.rttBefore && rtt + rttFallMs < *page.rttBefore;
        rttLong = rtt > *page.rttLeast + rttExcessMs && !falling;
        rttPlain = rttLong && rtt > *page.rttLeast + rttPlainMs;
        // One long round trip alone may be the page's own main thread busy for a moment.
        const bool over = rtt > *page.rttLeast + rttSlackMs;
        if (over && page.rttOverBefore) page.queuedAt = now;
        page.rttOverBefore = over;
        page.rttBefore = rtt;
    } else if (!reports && lag > 0) {
        // Without round trips, what still waits for it is all we know of a queue.
        page.queuedAt = now;
    }
    view.linkBehind = ((view.lagSeconds > lagLimit || dropped) && !draining) || rttLong;
    page.linkTicks = view.linkBehind ? page.linkTicks + 1 : 0;
    // A backlog of seconds, or a round trip of a second more than the link's own, is not a
    // burst: waiting for a second tick only lets it grow.
    if (view.linkBehind && ((view.lagSeconds > lagPlain && !draining) || rttPlain))
        page.linkTicks = std::max(page.linkTicks, ticksToAct);
    if (fresh) {
        view.decoderBehind =
            figures.report->backlog >= backlogLimit || figures.report->behind > page.behindBefore;
        page.decoderTicks = view.decoderBehind ? page.decoderTicks + 1 : 0;
        page.behindBefore = figures.report->behind;
        page.reportBefore = figures.reportAt;
    }
    if (view.linkBehind || (fresh && view.decoderBehind)) page.troubleAt = now;
    // A backlog, and what reaches it would not carry even the floor: no rate helps this page.
    view.hopeless = (view.lagSeconds > lagLimit || dropped) && view.deliveredKbps &&
                    *view.deliveredKbps * 0.8 < floorKbps;
    page.lagBefore2 = page.lagBefore;
    page.lagBefore = lag;
    page.droppedBefore = figures.droppedVideo;
}

double RatePolicy::stepDownTarget(const Page& page) const {
    double target = rate_;
    // Until what reaches it is known (two reports), a step would be a guess: the next one,
    // once it is, would make two restarts of one.
    if (page.linkTicks >= ticksToAct && page.view.deliveredKbps) {
        // Below what actually reaches the page, in one step, so its backlog drains and the
        // encoder's bursts find room.
        target = std::min(rate_ * 0.85, *page.view.deliveredKbps * headroom);
    }
    if (page.decoderTicks >= ticksToAct) target = std::min(target, rate_ * 0.75);
    return target;
}

double RatePolicy::carried(const Page& page) const {
    if (page.linkTicks >= ticksToAct && page.view.deliveredKbps) return *page.view.deliveredKbps;
    return rate_;
}

bool RatePolicy::hasRoom(const Page& page) const {
    // The stream used a good part of its rate and it all got through without a backlog.
    return page.view.deliveredKbps && *page.view.deliveredKbps >= rate_ * 0.5 &&
           page.view.lagSeconds < lagLimit;
}

void RatePolicy::changed(int kbps, Clock::time_point now) {
    rate_ = kbps;
    changedAt_ = now;
    // What was behind was behind the old rate; troubles count again from here.
    for (auto& [id, page] : pages_) {
        page.linkTicks = 0;
        page.decoderTicks = 0;
    }
}

std::optional<int> RatePolicy::decide(Clock::time_point now) {
    if (plan_ <= 0 || (changedAt_ && now - *changedAt_ < changeGap)) return std::nullopt;

    double lowest = rate_;
    double carries = std::numeric_limits<double>::max();
    const char* why = "";
    for (const auto& [id, page] : pages_) {
        if (page.view.hopeless) continue;
        const double target = stepDownTarget(page);
        if (target < rate_) carries = std::min(carries, carried(page));
        if (target < lowest)
            why = page.linkTicks >= ticksToAct ? "a page's link is behind" : "a page's decoder is behind";
        lowest = std::min(lowest, target);
    }
    if (lowest < rate_) {
        const int next = std::max(floorKbps, static_cast<int>(lowest) / 100 * 100);
        if (next >= rate_) return std::nullopt;
        // Taken back soon after a try above what the links were known to carry: they have no
        // room for more, so wait longer before the next try.
        if (probedAt_ && now - *probedAt_ <= upWaitFirst + 2 * changeGap)
            probeWait_ = std::min<Clock::duration>(probeWait_ * 2, probeWaitLongest);
        probedAt_.reset();
        carries_ = carries;
        reason_ = why;
        changed(next, now);
        return next;
    }

    if (rate_ >= plan_ || (changedAt_ && now - *changedAt_ < upWaitFirst)) return std::nullopt;
    bool anyone = false, roomShown = true, settled = true;
    for (const auto& [id, page] : pages_) {
        if (page.view.hopeless) continue;
        if (page.troubleAt && now - *page.troubleAt < upWaitFirst) return std::nullopt;
        roomShown = roomShown && hasRoom(page);
        settled = settled && !(page.queuedAt && now - *page.queuedAt < probeWait_);
        anyone = true;
    }
    if (!anyone) return std::nullopt;
    // A try that held through the wait without trouble: the links have widened.
    if (probedAt_) {
        probedAt_.reset();
        carries_.reset();
        probeWait_ = probeWaitFirst;
    }
    // With motion that got through without a queue: up to a little under what the link carried
    // when it was last behind.
    const double safe = carries_ ? *carries_ * headroom : plan_;
    double next = std::min({safe, rate_ * 1.5, static_cast<double>(plan_)});
    // A step that would leave the plan's rate a few percent above is made whole: a restart
    // for the last tenth costs more than the tenth is worth.
    if (safe >= plan_ && next >= plan_ * 0.9) next = plan_;
    if (!roomShown || safe < std::min(rate_ * 1.2, static_cast<double>(plan_))) {
        // Past that, or on a still screen that shows nothing of the link, only as a try: after
        // a longer wait through which every round trip stayed at the link's own, so the
        // stream's bursts found the way empty. What it sends then is the try's measure.
        if ((changedAt_ && now - *changedAt_ < probeWait_) || !settled) return std::nullopt;
        next = std::min(rate_ * probeStep, static_cast<double>(plan_));
        probedAt_ = now;
    }
    reason_ = probedAt_
                  ? (roomShown ? "the links had room; trying more" : "the links were quiet; trying more")
                  : "the links have room";
    const int rounded = std::min(plan_, static_cast<int>(std::ceil(next / 100)) * 100);
    if (rounded <= rate_) return std::nullopt;
    changed(rounded, now);
    return rounded;
}

std::optional<RatePolicy::View> RatePolicy::view(uint64_t page) const {
    auto found = pages_.find(page);
    if (found == pages_.end()) return std::nullopt;
    return found->second.view;
}

} // namespace web
