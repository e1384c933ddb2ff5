#include "ScreenKit/RefineRhythm.hpp"

#include <algorithm>

namespace screenkit {

void RefineRhythm::picture(double gap) {
    if (!(gap >= 0) || gap > rhythm) {
        // A quiet spell ends whatever rhythm there was.
        gaps_.fill(0);
        return;
    }
    gaps_[next_] = gap;
    next_ = (next_ + 1) % gaps_.size();
}

double RefineRhythm::firstRefinement() const {
    const double longestGap = *std::max_element(gaps_.begin(), gaps_.end());
    return std::clamp(longestGap * margin, shortest, longest);
}

} // namespace screenkit
