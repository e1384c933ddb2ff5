#pragma once
// Cheaper configurations for a real-time x264 session that falls behind, and when to take
// them. Only what x264_encoder_reconfig can change in a running stream is stepped: the
// analysis (motion search, partitions, 8x8 transform) and the deblocking filter. The
// entropy coder is fixed by the picture parameter set, and adaptive quantisation and
// weighted prediction are not copied by reconfig, so those stay as the stream opened.

#include <cstdint>
#include <optional>

#include <x264.h>

namespace platform::x264backend {

enum class Step : uint8_t {
    full,     // the session's own parameters
    lighter,  // the small diamond search, no sub-macroblock partitions
    lightest, // also no 8x8 transform and no deblocking filter
};

// Changes `p` (the session's parameters) to what `step` runs with.
void applyStep(Step step, x264_param_t& p);

// Steps down while the newest-first path keeps giving pictures up, and back up after a
// calm stretch with room to spare. The thresholds differ on the way down and up, and a
// step up that is followed by a step down soon after makes the next one wait longer, so
// a load at the edge does not flip the configuration every few pictures.
class StepPolicy {
  public:
    struct Tuning {
        int dropsToStepDown = 2; // pictures given up ...
        int dropWindow = 30;     // ... among this many pictures in a row
        int calmToStepUp = 150;  // pictures without one given up before trying the step above
        double room = 0.5;       // and their mean encode time at most this share of the interval
        int longestCalm = 2400;  // the wait grows (doubling) up to this
    };
    StepPolicy() : StepPolicy(Tuning{}) {}
    explicit StepPolicy(Tuning tuning);

    // A picture given up for a newer one. The new step when this changes it.
    std::optional<Step> dropped();
    // A picture encoded in `ms`, with `intervalMs` between pictures.
    std::optional<Step> encoded(double ms, double intervalMs);

    Step step() const { return step_; }

  private:
    Tuning tuning_;
    Step step_ = Step::full;
    int64_t pictures_ = 0;     // encoded or given up, since the start
    int64_t firstDrop_ = -1;   // the earliest drop counted in the window
    int drops_ = 0;            // drops in the window
    int calm_ = 0;             // pictures since the last drop or step
    double calmMs_ = 0;        // their encode time
    int calmNeeded_ = 0;       // the wait for the next step up
    int64_t steppedUpAt_ = -1; // when the last step up was
};

} // namespace platform::x264backend
