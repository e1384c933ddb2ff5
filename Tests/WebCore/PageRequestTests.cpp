// What a page may send on to the helper, and the options vivodo-web reads.
#include "PageRequest.hpp"
#include "WebOptions.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PageRequest, KnownRequestsBecomeOneLineAndEverythingElseIsDropped) {
    struct Case {
        const char* text;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {R"({"t":"move","x":1,"y":2})", R"({"t":"move","x":1,"y":2})"},
        {"{\"t\":\"kbd\",\n\"code\":\"KeyA\",\"down\":true}", R"({"code":"KeyA","down":true,"t":"kbd"})"},
        {R"({"t":"text","text":"a\nb 한"})", R"({"t":"text","text":"a\nb 한"})"},
        {R"({"t":"releaseAll"})", R"({"t":"releaseAll"})"},
        {R"({"t":"kbd","code":"KeyA"})", std::nullopt}, // no "down"
        {R"({"t":"launch","path":"/bin/sh"})", std::nullopt},
        {R"(["t","move"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto line = web::pageRequestLine(c.text);
        ASSERT_EQ(line.has_value(), c.line.has_value()) << c.text;
        if (!line) continue;
        EXPECT_EQ(line->find('\n'), std::string::npos) << c.text;
        EXPECT_EQ(nlohmann::json::parse(*line), nlohmann::json::parse(*c.line)) << c.text;
    }
}

TEST(WebOptions, SharedStreamOptionsAndOwnListeningOptions) {
    std::vector<std::string> args = {"--test", "--bind", "::1", "--port=8080", "-q", "sharp", "--fps", "20"};
    auto parsed = web::parseWebOptions(args);
    ASSERT_TRUE(std::holds_alternative<web::WebOptions>(parsed));
    auto& options = std::get<web::WebOptions>(parsed);
    EXPECT_TRUE(options.stream.test);
    EXPECT_EQ(options.bind, "::1");
    EXPECT_EQ(options.port, 8080);
    EXPECT_EQ(options.stream.startRequest(),
              nlohmann::json({{"t", "start"}, {"quality", "sharp"}, {"fps", 20}}));

    for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "65536"},
                                         {"--port"},
                                         {"--out", "x"},
                                         {"--forward"},
                                         {"--fps", "0"},
                                         {"--bind", ""},
                                         {"--version=1"}})
        EXPECT_TRUE(std::holds_alternative<viewer::UsageError>(web::parseWebOptions(bad))) << bad[0];
}

} // namespace
