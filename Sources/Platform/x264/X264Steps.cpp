#include "Platform/x264/X264Steps.hpp"

#include <algorithm>

namespace platform::x264backend {

// Measured with the clip benchmark (1080p30, 4 sliced threads): see its README entry for
// what each step saves and costs.
void applyStep(Step step, x264_param_t& p) {
    if (step == Step::full) return;
    p.analyse.i_me_method = X264_ME_DIA;
    p.analyse.i_me_range = 16;
    p.analyse.inter = 0;
    p.analyse.intra = 0;
    if (step == Step::lighter) return;
    p.analyse.b_transform_8x8 = 0;
    p.analyse.b_chroma_me = 0;
    p.b_deblocking_filter = 0;
}

StepPolicy::StepPolicy(Tuning tuning) : tuning_(tuning), calmNeeded_(tuning.calmToStepUp) {}

std::optional<Step> StepPolicy::dropped() {
    ++pictures_;
    calm_ = 0;
    calmMs_ = 0;
    if (drops_ == 0 || pictures_ - firstDrop_ >= tuning_.dropWindow) {
        firstDrop_ = pictures_;
        drops_ = 0;
    }
    if (++drops_ < tuning_.dropsToStepDown || step_ == Step::lightest) return std::nullopt;
    // Fell behind again soon after a step up: that step did not fit, wait longer next time.
    if (steppedUpAt_ >= 0 && pictures_ - steppedUpAt_ < int64_t(calmNeeded_))
        calmNeeded_ = std::min(calmNeeded_ * 2, tuning_.longestCalm);
    step_ = static_cast<Step>(static_cast<int>(step_) + 1);
    drops_ = 0;
    return step_;
}

std::optional<Step> StepPolicy::encoded(double ms, double intervalMs) {
    ++pictures_;
    ++calm_;
    calmMs_ += std::max(ms, 0.0);
    if (step_ == Step::full || calm_ < calmNeeded_) return std::nullopt;
    const bool room = calmMs_ / calm_ <= tuning_.room * intervalMs;
    calm_ = 0;
    calmMs_ = 0;
    if (!room) return std::nullopt;
    step_ = static_cast<Step>(static_cast<int>(step_) - 1);
    steppedUpAt_ = pictures_;
    return step_;
}

} // namespace platform::x264backend
