/*
 * Keeps the video arrivals of the last second in a deque ordered by arrival time. Old arrivals are
 * dropped each time a frame arrives or a line is asked for, and the status line is built from what
 * remains.
 */
#include "LiveStatus.hpp"

#include "Percentile.hpp"

#include <cstdio>
#include <vector>

namespace viewer {

namespace {
constexpr uint64_t windowMicros = 1'000'000;
}

void LiveStatus::video(uint64_t arrivalMicros, size_t bytes, double latencyMs) {
    ++frames_;
    window_.push_back({arrivalMicros, bytes, latencyMs});
    forget(arrivalMicros);
}

void LiveStatus::forget(uint64_t nowMicros) {
    // An arrival is dropped once it is a full second old: one at 2,000,000 µs goes as soon as now
    // reaches 3,000,000.
    while (!window_.empty() && window_.front().at + windowMicros <= nowMicros)
        window_.pop_front();
}

std::string LiveStatus::line(uint64_t nowMicros) {
    forget(nowMicros);
    size_t bytes = 0;
    std::vector<double> latencies;
    for (const auto& arrival : window_) {
        bytes += arrival.bytes;
        latencies.push_back(arrival.latencyMs);
    }
    char text[160];
    int used =
        std::snprintf(text, sizeof text, "frames %lld  %zu fps  %llu kbps", static_cast<long long>(frames_),
                      window_.size(), static_cast<unsigned long long>(bytes * 8 / 1000));
    std::string out(text, size_t(used));
    if (encodeMs_) {
        std::snprintf(text, sizeof text, "  encode %.1f ms", *encodeMs_);
        out += text;
    } else {
        out += "  encode - ms";
    }
    if (auto median = percentile(latencies, 50)) {
        std::snprintf(text, sizeof text, "  latency %.1f ms", *median);
        out += text;
    } else {
        out += "  latency - ms";
    }
    return out;
}

} // namespace viewer
