/*
 * Drives a StepPolicy through scripted runs of dropped and encoded pictures and checks which Step
 * it ends on. It also checks that dropped() and encoded() return a Step only on the call that
 * changes it. A third test applies each Step to a copy of opened x264 parameters and checks that
 * the settings fixed once the stream is open stay as they were. Each case builds its own policy,
 * so no history carries from one case to the next.
 */
#include "Platform/x264/X264Steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::x264backend::Step;
using platform::x264backend::StepPolicy;

namespace {

// What the session tells the policy: a picture given up, or one encoded with room to
// spare (4 ms of a 33 ms interval) or without (30 ms).
enum class Event { drop, roomy, tight };
// A run of one event repeated `times` times, so a case can say "drop twice, then 150 roomy
// pictures" in one entry.
struct Events {
    Event event;
    int times = 1;
};

// Feeds every run to the policy in order and returns the step it settles on. Both encoded kinds
// are reported against a 1000/30 ≈ 33.3 ms interval.
Step play(StepPolicy& policy, const std::vector<Events>& runs) {
    for (const auto& run : runs)
        for (int i = 0; i < run.times; ++i) {
            if (run.event == Event::drop)
                policy.dropped();
            else
                policy.encoded(run.event == Event::roomy ? 4.0 : 30.0, 1000.0 / 30);
        }
    return policy.step();
}

} // namespace

// Traces from the table: a second drop after 5 tight pictures steps down, but not after 40. Twelve
// drops stop at lightest. Two drops (lighter) need 150 roomy pictures to get back to full, and 149
// are not enough. Four drops reach lightest, and 150 roomy pictures bring back only lighter. When
// a step up is followed at once by two more drops, the next step up needs 300 roomy pictures.
TEST(X264StepPolicy, StepsDownOnRepeatedDropsAndUpAfterACalmWithRoom) {
    using enum Event;
    struct Case {
        std::string name;
        std::vector<Events> runs;
        Step expected;
    };
    const Case cases[] = {
        {"one picture given up is no reason", {{drop}, {roomy, 500}}, Step::full},
        {"two close together step down", {{drop}, {tight, 5}, {drop}}, Step::lighter},
        {"two far apart do not", {{drop}, {tight, 40}, {drop}}, Step::full},
        {"repeated falls go to the cheapest and no further", {{drop, 12}}, Step::lightest},
        {"a calm stretch with room steps back up", {{drop, 2}, {roomy, 150}}, Step::full},
        {"not before the stretch is over", {{drop, 2}, {roomy, 149}}, Step::lighter},
        {"a calm stretch without room stays down", {{drop, 2}, {tight, 600}}, Step::lighter},
        {"one step up per stretch", {{drop, 4}, {roomy, 150}}, Step::lighter},
        {"a drop restarts the stretch", {{drop, 2}, {roomy, 100}, {drop}, {roomy, 100}}, Step::lighter},
        // Back up, fell behind again at once: that step waits twice as long now.
        {"a step up that did not hold waits longer",
         {{drop, 2}, {roomy, 150}, {drop, 2}, {roomy, 150}},
         Step::lighter},
        {"and is tried again after the longer wait",
         {{drop, 2}, {roomy, 150}, {drop, 2}, {roomy, 300}},
         Step::full},
    };
    for (const auto& c : cases) {
        // A new policy per case, since a longer wait from an earlier case would change the result.
        StepPolicy policy;
        EXPECT_EQ(play(policy, c.runs), c.expected) << c.name;
    }
}

// The return values show the step only on the call where it changes. The second drop steps down.
// Then 149 encodes taking 1 ms of 33 return nothing, and the 150th returns full.
TEST(X264StepPolicy, SaysWhenTheStepChangesAndOnlyThen) {
    StepPolicy policy;
    EXPECT_EQ(policy.dropped(), std::nullopt);
    EXPECT_EQ(policy.dropped(), Step::lighter);
    EXPECT_EQ(policy.dropped(), std::nullopt) << "two more are needed for the next step";
    for (int i = 0; i < 149; ++i)
        ASSERT_EQ(policy.encoded(1, 33), std::nullopt);
    EXPECT_EQ(policy.encoded(1, 33), Step::full);
}

// The encoder is opened with UMH motion search and range 64, so the test can tell whether a step
// changed the search method.
TEST(X264StepPolicy, EachStepOnlyTouchesWhatARunningEncoderCanChange) {
    x264_param_t opened;
    ASSERT_EQ(x264_param_default_preset(&opened, "superfast", "zerolatency"), 0);
    opened.analyse.i_me_method = X264_ME_UMH;
    opened.analyse.i_me_range = 64;
    for (Step step : {Step::full, Step::lighter, Step::lightest}) {
        x264_param_t p = opened;
        platform::x264backend::applyStep(step, p);
        // Fixed once the stream is open: the entropy coder, adaptive quantisation,
        // weighted prediction, references, rate control.
        EXPECT_EQ(p.b_cabac, opened.b_cabac);
        EXPECT_EQ(p.rc.i_aq_mode, opened.rc.i_aq_mode);
        EXPECT_EQ(p.analyse.i_weighted_pred, opened.analyse.i_weighted_pred);
        EXPECT_EQ(p.i_frame_reference, opened.i_frame_reference);
        EXPECT_EQ(p.rc.i_bitrate, opened.rc.i_bitrate);
        // Holds for every step, not only the lighter ones.
        EXPECT_NE(p.analyse.i_subpel_refine, 0) << "x264 cannot leave subme 0 again";
        // Only full keeps UMH; lighter and lightest must change the method.
        EXPECT_EQ(p.analyse.i_me_method == X264_ME_UMH, step == Step::full);
    }
}
