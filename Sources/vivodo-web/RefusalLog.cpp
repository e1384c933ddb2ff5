#include "RefusalLog.hpp"

namespace web {

void RefusalLog::begin(Clock::time_point now) {
    started_ = now;
    linesNow_ = 0;
    unshown_ = 0;
}

bool RefusalLog::shouldLog(const std::string& peer, Clock::time_point now) {
    if (!started_) begin(now);
    auto found = logged_.find(peer);
    if (found == logged_.end() && logged_.size() < peersRemembered) found = logged_.emplace(peer, 0).first;
    const bool peerHasLines = found != logged_.end() && found->second < linesPerPeer;
    if (peerHasLines && linesNow_ < linesPerInterval) {
        ++found->second;
        ++linesNow_;
        return true;
    }
    ++unshown_;
    return false;
}

std::optional<std::string> RefusalLog::summary(Clock::time_point now) {
    if (!started_ || now - *started_ < interval) return std::nullopt;
    const uint64_t unshown = unshown_;
    begin(now);
    if (unshown == 0) return std::nullopt;
    return "refused " + std::to_string(unshown) + " more request" + (unshown == 1 ? "" : "s") +
           " in the last " + std::to_string(interval.count()) + " s (not each shown)";
}

} // namespace web
