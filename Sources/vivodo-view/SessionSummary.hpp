#pragma once
// What one session brought: counts of every kind of record, the video's size and the
// capture-to-arrival latency of each video record, and how the session ended.

#include "ScreenKit/ScreenWireReader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace viewer {

struct SessionSummary {
    int64_t frames = 0; // video records
    int64_t keyFrames = 0;
    int64_t refinements = 0;
    int64_t bytes = 0; // video payload bytes
    std::vector<double> latenciesMs;
    int64_t decodedFrames = 0;
    int64_t decodeErrors = 0;
    std::optional<int> videoWidth, videoHeight; // of the last decoded picture
    int64_t screens = 0;
    int64_t cursorShapes = 0;
    int64_t cursorPositions = 0;
    std::map<std::string, int64_t> messages; // by "t"
    std::vector<std::string> helperErrors;   // texts of the helper's "error" messages
    double encodeMsSum = 0;                  // from the helper's stats, weighted by frames
    int64_t encodeMsFrames = 0;
    double seconds = 0; // how long the session ran, start-up and shutdown included
    std::optional<uint64_t> firstVideoAt, lastVideoAt; // arrivals, microseconds

    bool failed = false;
    std::string reason;     // why the session failed, when it did
    std::string helperExit; // "status 0", "signal 9", ...

    // Arrival is the viewer's wall clock when the record was complete.
    void addVideo(const screenkit::ScreenWire::Record& record, uint64_t arrivalMicros);
    // A message body that passed the record check; also follows stats and errors.
    void addMessage(const nlohmann::json& body);

    std::optional<double> latencyMedian() const;
    std::optional<double> latencyP99() const;
    // The time the video covered: from the first arrival to the last, plus one mean
    // interval for the last frame's own turn. Absent with fewer than two frames.
    std::optional<double> videoSeconds() const;

    nlohmann::json json() const;
    // The few lines printed when the session ends.
    std::string text() const;
};

} // namespace viewer
