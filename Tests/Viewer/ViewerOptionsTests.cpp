// The viewer's command line.
#include "ViewerOptions.hpp"

#include <gtest/gtest.h>

namespace {

using viewer::parseViewerOptions;
using viewer::UsageError;
using viewer::ViewerOptions;

// Takes a vector by value so each test can pass a braced list of strings.
std::variant<ViewerOptions, UsageError> parse(std::vector<std::string> args) {
    return parseViewerOptions(args);
}

TEST(ViewerOptions, BuildTheStartRequestFromWhatIsGiven) {
    struct Case {
        std::vector<std::string> args;
        nlohmann::json request;
    };
    // Only the options given appear in the request. Width 0, monitor -1, the "=" form and the
    // short flags are all accepted, and each maps to its request key, with --width becoming
    // maxWidth.
    const Case cases[] = {
        {{}, {{"t", "start"}}},
        {{"--quality", "sharp", "--width", "1280", "--kbps", "3000", "--fps", "30"},
         {{"t", "start"}, {"quality", "sharp"}, {"maxWidth", 1280}, {"kbps", 3000}, {"fps", 30}}},
        {{"-q", "auto", "-w", "0", "-b", "1", "-r", "1", "-m", "-1"},
         {{"t", "start"}, {"quality", "auto"}, {"maxWidth", 0}, {"kbps", 1}, {"fps", 1}, {"monitor", -1}}},
        {{"--quality=smooth", "--monitor=63", "--fps=60"},
         {{"t", "start"}, {"quality", "smooth"}, {"monitor", 63}, {"fps", 60}}},
        {{"--fps", "30", "--fps", "15"}, {{"t", "start"}, {"fps", 15}}}, // the last one counts
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<ViewerOptions>(parsed)) << std::get<UsageError>(parsed).message;
        EXPECT_EQ(std::get<ViewerOptions>(parsed).startRequest(), c.request);
    }
}

// These settings shape the session but stay out of the start request.
TEST(ViewerOptions, ReadTheSessionSettings) {
    auto parsed = parse({"-o", "out/x", "--helper", "/opt/h", "--test", "-d", "2.5", "--forward"});
    ASSERT_TRUE(std::holds_alternative<ViewerOptions>(parsed));
    const auto& options = std::get<ViewerOptions>(parsed);
    EXPECT_EQ(options.out, "out/x");
    EXPECT_EQ(options.helper, std::filesystem::path("/opt/h"));
    EXPECT_TRUE(options.test);
    EXPECT_EQ(options.duration, 2.5);
    EXPECT_TRUE(options.forward);
    EXPECT_FALSE(options.help);

    // With no arguments, the output folder defaults to out/view, helper and duration are empty,
    // and test and forward are off.
    auto defaults = std::get<ViewerOptions>(parse({}));
    EXPECT_EQ(defaults.out, "out/view");
    EXPECT_FALSE(defaults.helper);
    EXPECT_FALSE(defaults.duration);
    EXPECT_FALSE(defaults.test || defaults.forward);
    // -h still parses to options, with help set, rather than giving an error.
    EXPECT_TRUE(std::get<ViewerOptions>(parse({"-h"})).help);
}

TEST(ViewerOptions, RefuseUnknownOptionsAndBadValuesWithAReason) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The accepted ranges: fps 1 or more, kbps not negative and not too large to read, width 0 or
    // more, and monitor from -1 to 63. Duration must be a finite number above 0. Messages are
    // matched as substrings, so some cases check only the tail.
    const Case cases[] = {
        {{"--colour"}, "unknown option --colour"},
        {{"stream"}, "unknown option stream"},
        {{"--quality", "Sharp"}, "'Sharp' is not auto, sharp or smooth"},
        {{"--quality"}, "--quality: needs a value"},
        {{"--fps", "0"}, "'0' is not a frame rate of 1 or more"},
        {{"--fps", "30fps"}, "'30fps' is not a frame rate"},
        {{"--kbps", "-5"}, "'-5' is not a bit rate"},
        {{"--kbps", "99999999999"}, "is not a bit rate"},
        {{"--width", "-1"}, "'-1' is not a width of 0 or more"},
        {{"--monitor", "64"}, "'64' is not a display index"},
        {{"--monitor", "-2"}, "'-2' is not a display index"},
        {{"--duration", "0"}, "'0' is not a number of seconds above 0"},
        {{"--duration", "nan"}, "is not a number of seconds"},
        {{"--duration", "-3"}, "is not a number of seconds"},
        {{"--out", ""}, "--out: needs a folder"},
        {{"--helper"}, "--helper: needs a program path"},
        {{"--test=yes"}, "--test: takes no value"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        // A failing case is named by its first argument.
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.args.front();
        EXPECT_NE(std::get<UsageError>(parsed).message.find(c.message), std::string::npos)
            << std::get<UsageError>(parsed).message;
    }
}

} // namespace
