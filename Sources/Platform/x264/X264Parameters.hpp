#pragma once
// How the settings of a compression session become x264 parameters. Private to the x264
// backend (and its benchmark, which drives bare x264 with the very same parameters).

#include "Platform/CompressionSessions.hpp"

#include <cstdint>
#include <optional>

#include <x264.h>

namespace platform::x264backend {

// Everything a session's properties said, with the platform's defaults for the rest.
struct SessionSettings {
    int width = 0;
    int height = 0;
    bool realTime = false;
    ProfileLevel profile = ProfileLevel::h264HighAutoLevel;
    bool allowFrameReordering = true;
    int64_t averageBitRate = 0; // bits per second; 0: quality-based rate control
    // One limit: at most `bytes` in any window of `seconds`.
    struct DataRateLimit {
        int64_t bytes = 0;
        double seconds = 0;
    };
    std::optional<DataRateLimit> dataRateLimit;
    double expectedFrameRate = 0;           // 0: not said
    int64_t maxKeyFrameInterval = 0;        // frames; 0: no limit
    double maxKeyFrameIntervalDuration = 0; // seconds; 0: no limit
    std::optional<int64_t> minQP;
    EntropyMode entropyMode = EntropyMode::cabac;
    std::optional<ColorStandard> colorPrimaries;
    std::optional<ColorStandard> transferFunction;
    std::optional<ColorStandard> yCbCrMatrix;
    // Set while one picture is coded as a refinement: its quantiser instead of the floor.
    std::optional<int32_t> refinementQP;
    // Bytes the refinement's VBV buffer holds (0: the ordinary split of the limit). Its
    // rate refills that buffer whole within one picture interval, so the refinement after
    // it finds the budget x264 would otherwise have left empty behind the one before.
    double refinementBuffer = 0;
    // Bytes an ordinary picture's VBV buffer holds after refinements (0: the ordinary
    // split): x264 keeps the fill a refinement's buffer left until a picture's refill is
    // clamped again, so the ordinary pictures after one are held to an account of their
    // own, in which refinements cost nothing.
    double ordinaryBuffer = 0;
    // How many frame intervals the time since the picture before spans, when the
    // pictures of a peak-limited stream do not come at the frame rate (a still screen,
    // refinements 0.1 s apart): VBV credits that picture as many intervals' worth.
    double intervalsSincePrevious = 1;
    // The decoded pictures are compared, one with the next, so each must be finished,
    // loop filter included, when x264 hands it out.
    bool changedAreas = false;
};

// The most frame intervals one picture is credited: a refill that fits the buffer.
double creditableIntervals(const SessionSettings& settings);

struct RealTimeSetup {
    const char* preset;
    int threads; // sliced threads
};

// The preset and slice count that keep one picture well inside its frame interval.
RealTimeSetup realTimeSetup(int64_t width, int64_t height, double fps, unsigned cores);

// The frame rate x264 is told about when nobody said one.
inline constexpr double defaultFrameRate = 30;

// The quantiser a constant-quality stream codes its pictures at (the floor, or the
// refinement's own); x264's default when no floor was said.
inline constexpr double defaultRateFactor = 23;
double rateFactor(const SessionSettings& settings);

// Whether the stream is coded at constant quality under a peak limit (real time with a
// data-rate limit), where a refinement is a change of rate factor, not a forced quantiser.
bool constantQuality(const SessionSettings& settings);

// False when x264 cannot honour the combination.
bool parameters(const SessionSettings& settings, unsigned cores, x264_param_t& out);

} // namespace platform::x264backend
