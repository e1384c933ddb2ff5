#pragma once
// The one-line status shown on a terminal while the session runs: rates over the last
// second of arrivals, the helper's last reported encode time, and the median latency of
// that second.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace viewer {

class LiveStatus {
  public:
    void video(uint64_t arrivalMicros, size_t bytes, double latencyMs);
    void encodeMs(double ms) { encodeMs_ = ms; }
    std::string line(uint64_t nowMicros);

  private:
    struct Arrival {
        uint64_t at;
        size_t bytes;
        double latencyMs;
    };
    void forget(uint64_t nowMicros);

    std::deque<Arrival> window_;
    int64_t frames_ = 0;
    std::optional<double> encodeMs_;
};

} // namespace viewer
