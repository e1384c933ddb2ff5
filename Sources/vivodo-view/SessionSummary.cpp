/*
 * Accumulates a session's counters as records arrive through addVideo and addMessage. Rates and
 * latency percentiles are worked out only when json or text is asked for. Both outputs take their
 * rates from videoSeconds, so neither shows fps or kbps with fewer than two frames.
 */
#include "SessionSummary.hpp"

#include "Percentile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ScreenWire = screenkit::ScreenWire;

namespace viewer {

namespace {

// Rounds to a multiple of unit: 12.34567 with a unit of 0.001 gives 12.346, within floating-point
// precision.
double rounded(double value, double unit) { return std::round(value / unit) * unit; }

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

} // namespace

void SessionSummary::addVideo(const ScreenWire::Record& record, uint64_t arrivalMicros) {
    ++frames;
    if (record.flags & ScreenWire::Flag::key) ++keyFrames;
    if (record.flags & ScreenWire::Flag::refine) ++refinements;
    bytes += static_cast<int64_t>(record.payload.size());
    if (!firstVideoAt) firstVideoAt = arrivalMicros;
    lastVideoAt = arrivalMicros;
    // Latency is arrival minus the record's timestamp, both in microseconds, so a frame stamped
    // 1,000,000 that arrives at 1,016,500 counts 16.5 ms. Subtracting as doubles turns a timestamp
    // later than its arrival into a negative latency instead of a wrapped one.
    latenciesMs.push_back((double(arrivalMicros) - double(record.timestamp)) / 1000.0);
}

void SessionSummary::addMessage(const nlohmann::json& body) {
    // A body without "t" is counted under the empty string.
    auto type = body.value("t", std::string());
    ++messages[type];
    if (type == "error") {
        auto text = body.find("message");
        helperErrors.push_back(text != body.end() && text->is_string() ? text->get<std::string>()
                                                                       : body.dump());
    } else if (type == "stats") {
        auto fps = body.find("fps");
        auto ms = body.find("encodeMs");
        if (fps != body.end() && fps->is_number() && ms != body.end() && ms->is_number()) {
            // Each stats message's encodeMs is weighted by its fps, so 10 ms at 30 fps and 20 ms
            // at 10 fps average to (300 + 200) / 40 = 12.5 ms.
            encodeMsSum += ms->get<double>() * fps->get<double>();
            encodeMsFrames += fps->get<int64_t>();
        }
    }
}

std::optional<double> SessionSummary::latencyMedian() const { return percentile(latenciesMs, 50); }
std::optional<double> SessionSummary::latencyP99() const { return percentile(latenciesMs, 99); }

std::optional<double> SessionSummary::videoSeconds() const {
    if (frames < 2 || !firstVideoAt || !lastVideoAt || *lastVideoAt <= *firstVideoAt) return std::nullopt;
    double span = double(*lastVideoAt - *firstVideoAt) / 1e6;
    // Three frames that arrive 0.1 s apart span 0.2 s from first to last; scaling by 3/2 gives 0.3
    // s, which makes the rate 10 fps.
    return span * double(frames) / double(frames - 1);
}

nlohmann::json SessionSummary::json() const {
    nlohmann::json out = {
        {"outcome", failed ? "failed" : "ok"},
        {"seconds", rounded(seconds, 0.001)},
        {"frames", frames},
        {"keyFrames", keyFrames},
        {"refinements", refinements},
        {"bytes", bytes},
        {"decodedFrames", decodedFrames},
        {"decodeErrors", decodeErrors},
        {"screens", screens},
        {"cursorShapes", cursorShapes},
        {"cursorPositions", cursorPositions},
        {"messages", messages},
        {"helperErrors", helperErrors},
        {"helperExit", helperExit},
    };
    if (failed) out["reason"] = reason;
    if (videoWidth && videoHeight) {
        out["videoWidth"] = *videoWidth;
        out["videoHeight"] = *videoHeight;
    }
    if (!latenciesMs.empty()) {
        // Min and max are found by a scan here, because percentile sorts only its own copy.
        double low = latenciesMs.front(), high = latenciesMs.front();
        for (double v : latenciesMs)
            low = std::min(low, v), high = std::max(high, v);
        // These dereferences hold because latenciesMs was checked to be non-empty above.
        out["latencyMs"] = {{"median", rounded(*latencyMedian(), 0.001)},
                            {"p99", rounded(*latencyP99(), 0.001)},
                            {"min", rounded(low, 0.001)},
                            {"max", rounded(high, 0.001)}};
    }
    if (encodeMsFrames > 0) out["encodeMs"] = rounded(encodeMsSum / double(encodeMsFrames), 0.01);
    if (auto span = videoSeconds()) {
        out["videoSeconds"] = rounded(*span, 0.001);
        out["fps"] = rounded(double(frames) / *span, 0.1);
        // Kilobits a second: 500,000 bytes over 2 s give 500,000 × 8 / 1000 / 2 = 2000 kbps.
        out["kbps"] = std::llround(double(bytes) * 8 / 1000 / *span);
    }
    return out;
}

std::string SessionSummary::text() const {
    std::string out = "frames " + std::to_string(frames) + " (key " + std::to_string(keyFrames) +
                      ", refinements " + std::to_string(refinements) + "), " + std::to_string(bytes) +
                      " bytes in " + fixed(seconds, 1) + " s";
    if (auto span = videoSeconds())
        out += "; " + fixed(double(frames) / *span, 1) + " fps, " +
               std::to_string(std::llround(double(bytes) * 8 / 1000 / *span)) + " kbps while video came";
    out += "\n";
    if (auto median = latencyMedian())
        out += "latency median " + fixed(*median, 1) + " ms, p99 " + fixed(*latencyP99(), 1) +
               " ms (capture to arrival)\n";
    else
        out += "latency: no video record arrived\n";
    if (encodeMsFrames > 0)
        out += "encode " + fixed(encodeMsSum / double(encodeMsFrames), 2) + " ms a frame\n";
    out += "decoded " + std::to_string(decodedFrames) + " pictures";
    if (videoWidth && videoHeight)
        out += " of " + std::to_string(*videoWidth) + "x" + std::to_string(*videoHeight);
    if (decodeErrors > 0) out += ", " + std::to_string(decodeErrors) + " decoding errors";
    out += "\n";
    if (!helperErrors.empty()) out += "helper errors: " + std::to_string(helperErrors.size()) + "\n";
    return out;
}

} // namespace viewer
