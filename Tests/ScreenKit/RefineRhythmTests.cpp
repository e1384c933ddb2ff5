/*
 * Feeds the gaps between pictures into RefineRhythm and checks firstRefinement(), the wait before
 * the first refinement.
 */
#include "ScreenKit/RefineRhythm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using screenkit::RefineRhythm;

// The expected waits equal 1.25 times the longest of the last four gaps, kept within 0.1–0.75 s,
// so typing's 0.25 gives 0.3125. A long gap such as 2 s, a negative gap or NaN clears what came
// before, leaving 0.1 until new gaps arrive.
TEST(RefineRhythm, FirstRefinementWaitsPastTheRhythmOfRecentChanges) {
    struct Case {
        const char* name;
        std::vector<double> gaps; // seconds between pictures, in order
        double wait;
    };
    const Case cases[] = {
        {"nothing yet", {}, 0.1},
        {"a change after a quiet spell", {5.0}, 0.1},
        {"steady motion", {0.033, 0.033, 0.033}, 0.1},
        {"typing", {0.2, 0.25, 0.2}, 0.3125},
        {"the longest of the recent gaps counts", {0.4, 0.1, 0.1}, 0.5},
        {"only the last four count", {0.4, 0.1, 0.1, 0.1, 0.1}, 0.125},
        {"a slow rhythm waits at most 0.75 s", {0.9, 0.9}, 0.75},
        {"a quiet spell forgets the rhythm", {0.3, 0.3, 2.0}, 0.1},
        {"and a new rhythm starts after it", {0.3, 2.0, 0.2}, 0.25},
        {"a clock that went back is no gap", {0.3, -1.0}, 0.1},
        {"nor is a gap that is not a number", {0.3, std::nan("")}, 0.1},
    };
    for (const auto& c : cases) {
        RefineRhythm rhythm;
        for (double gap : c.gaps)
            rhythm.picture(gap);
        EXPECT_DOUBLE_EQ(rhythm.firstRefinement(), c.wait) << c.name;
    }
}
