// What the server says when the helper's plan gives less than was asked: one table of
// wishes against screen records.
#include "PlanShortfall.hpp"
#include "WebOptions.hpp"

#include <gtest/gtest.h>

using screenkit::ScreenQuality;
using screenkit::ScreenStart;

namespace {

// Builds a screen record body with the four figures planShortfall reads. width is the screen's own
// width, which a maxWidth of 0 asks for in full, and videoWidth is the width the plan gives.
nlohmann::json screen(int64_t width, int64_t videoWidth, int64_t fps, int64_t kbps) {
    return {{"width", width}, {"videoWidth", videoWidth}, {"fps", fps}, {"kbps", kbps}};
}

// planShortfall gives an empty string when nothing asked for is cut. Otherwise it gives one
// sentence listing asked figures, then the plan's figures, in the order fps, width, kbit/s. Asking
// 1001 px and getting 1000 counts as given. An ask wider than the screen is met by the full screen
// width. A body that is not an object, or lacks figures, gives nothing.
TEST(PlanShortfall, NamesEveryAskedFigureThePlanFallsShortOf) {
    struct Case {
        const char* name;
        ScreenStart asked;
        nlohmann::json screen;
        std::string said;
    };
    const Case cases[] = {
        {"nothing asked", {}, screen(2560, 1920, 30, 6000), ""},
        {"fps capped", {.fps = 60}, screen(1600, 1600, 30, 4400), "asked 60 fps; the plan gives 30 fps"},
        {"fps given", {.fps = 30}, screen(1600, 1600, 30, 4400), ""},
        {"width given", {.maxWidth = 1600}, screen(2560, 1600, 30, 4400), ""},
        {"width capped",
         {.maxWidth = 1600},
         screen(2560, 1280, 30, 4400),
         "asked 1600 px wide; the plan gives 1280 px wide"},
        {"odd width evened", {.maxWidth = 1001}, screen(1920, 1000, 30, 4400), ""},
        {"no limit given", {.maxWidth = 0}, screen(1600, 1600, 30, 4400), ""},
        {"no limit capped",
         {.maxWidth = 0},
         screen(2560, 1920, 30, 4400),
         "asked the full 2560 px width; the plan gives 1920 px wide"},
        {"wider than the screen", {.maxWidth = 4000}, screen(1600, 1600, 30, 4400), ""},
        {"bit rate over the ceiling",
         {.kbps = 60000},
         screen(1600, 1600, 30, 50000),
         "asked 60000 kbit/s; the plan gives 50000 kbit/s"},
        {"three at once",
         {.maxWidth = 0, .kbps = 60000, .fps = 60},
         screen(2560, 1920, 30, 50000),
         "asked 60 fps, the full 2560 px width and 60000 kbit/s; the plan gives 30 fps, 1920 px wide and "
         "50000 kbit/s"},
        {"not a screen body", {.fps = 60}, nlohmann::json::array(), ""},
        {"figures missing", {.fps = 60}, nlohmann::json{{"width", 10}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::planShortfall(c.asked, c.screen), c.said) << c.name;
}

// mergeAsk overwrites only the fields a later ask sets. fps 60 survives, maxWidth 0 counts as set
// rather than absent, and quality becomes sharp.
TEST(PlanShortfall, LaterStartRequestsChangeOnlyTheFieldsTheyName) {
    ScreenStart asked{.quality = ScreenQuality::auto_, .fps = 60};
    web::mergeAsk(asked, {.maxWidth = 0});
    web::mergeAsk(asked, {.quality = ScreenQuality::sharp});
    EXPECT_EQ(asked, (ScreenStart{.quality = ScreenQuality::sharp, .maxWidth = 0, .fps = 60}));
}

// With no arguments, and with only --width given, quality stays auto_. Both --quality and -q
// choose another.
TEST(WebOptions, AsksForTheAutoQualityUnlessAnotherIsGiven) {
    struct Case {
        std::vector<std::string> args;
        ScreenQuality quality;
    };
    const Case cases[] = {{{}, ScreenQuality::auto_},
                          {{"--width", "0"}, ScreenQuality::auto_},
                          {{"--quality", "smooth"}, ScreenQuality::smooth},
                          {{"-q", "sharp"}, ScreenQuality::sharp}};
    for (const auto& c : cases) {
        auto parsed = web::parseWebOptions(c.args);
        ASSERT_TRUE(std::holds_alternative<web::WebOptions>(parsed));
        EXPECT_EQ(std::get<web::WebOptions>(parsed).stream.start.quality, c.quality);
    }
}

} // namespace
