#pragma once
// Which refusals are worth a log line. Anyone who can reach the port can be refused as often
// as they like, from as many loopback addresses as they like; the log must stay readable and
// small all the same. So each peer address gets its first few lines, with a bound on lines
// in each interval and on the addresses remembered, and the rest is a count at the end of
// the interval.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace web {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t linesPerPeer = 3;
    static constexpr size_t linesPerInterval = 20;
    static constexpr size_t peersRemembered = 256;
    static constexpr std::chrono::seconds interval{10};

    // Whether this refusal of `peer` (its address, without the port) gets its own line; when
    // not, it is counted for the next summary.
    bool shouldLog(const std::string& peer, Clock::time_point now);

    // Once an interval has passed since the interval began: the line that counts what was not
    // shown in it, if anything was not.
    std::optional<std::string> summary(Clock::time_point now);

  private:
    void begin(Clock::time_point now);

    std::map<std::string, size_t> logged_; // lines given to each address
    std::optional<Clock::time_point> started_;
    size_t linesNow_ = 0;
    uint64_t unshown_ = 0;
};

} // namespace web
