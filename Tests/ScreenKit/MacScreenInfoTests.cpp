/*
 * Checks the JSON body that MacScreenInfo builds from the current display, the display list, an
 * encoding plan and encoder details. Keys come out sorted. The pixel size and rotation come from
 * the display and the video size from the plan. Quality and fallback appear only when set.
 */
#include "ScreenKit/MacScreenInfo.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;
using screenkit::MacScreenInfo;
using screenkit::ScreenQuality;

namespace {

// Serialises through ScreenWire::json, so the expected strings carry its key order and compact
// spacing.
std::string text(const nlohmann::json& body) {
    const auto bytes = ScreenWire::json(body);
    return std::string(bytes.begin(), bytes.end());
}

const MacDisplay left{0, 5, "Left", -1920, -200, 1920, 1080, 1920, 1080, false, 0};
const MacDisplay main_{1, 1, "Built-in", 0, 0, 1440, 900, 2880, 1800, true, 0};

// monitor is the chosen display's index, and monitors follows the display list in the order given.
// platform and ime are filled without any input field.
TEST(MacScreenInfo, BodyWithEverything) {
    const MacScreenInfo info{main_,  {left, main_}, {2560, 1600, 30, 8000, 22}, ScreenQuality::auto_,
                             "x264", false,         "소프트웨어 인코더"};
    EXPECT_EQ(
        text(info.json()),
        R"({"encoder":"x264","fallback":"소프트웨어 인코더","fps":30,"hardware":false,"height":1800,)"
        R"("ime":true,"kbps":8000,"minQp":22,"monitor":1,"monitors":[)"
        R"({"height":1080,"index":0,"name":"Left","primary":false,"rotation":0,"scale":100,"width":1920,"x":-1920,"y":-200},)"
        R"({"height":1800,"index":1,"name":"Built-in","primary":true,"rotation":0,"scale":200,"width":2880,"x":0,"y":0}],)"
        R"("platform":"macOS","quality":"auto","rotation":0,"videoHeight":1600,"videoWidth":2560,"width":2880})");
}

// Without quality and fallback, the body keeps 14 of the 16 keys seen in the full body above.
TEST(MacScreenInfo, OptionalKeysOnlyWhenPresent) {
    const MacScreenInfo info{.display = MacDisplay::test(),
                             .displays = {MacDisplay::test()},
                             .plan = {1280, 720, 30, 6000, 26},
                             .encoder = "H.264",
                             .hardware = true};
    const nlohmann::json body = info.json();
    EXPECT_FALSE(body.contains("quality"));
    EXPECT_FALSE(body.contains("fallback"));
    EXPECT_EQ(body.size(), 14u);
    EXPECT_EQ(body["ime"], true);
    EXPECT_EQ(body["platform"], "macOS");
    EXPECT_EQ(body["monitors"].size(), 1u);

    // Each remaining quality is written as its lower-case name.
    for (auto [quality, raw] :
         {std::pair{ScreenQuality::sharp, "sharp"}, std::pair{ScreenQuality::smooth, "smooth"}}) {
        MacScreenInfo with = info;
        with.quality = quality;
        EXPECT_EQ(with.json()["quality"], raw);
    }
}

} // namespace
