/*
 * Tests ScreenRequest::parse, which reads one JSON line into one of several request kinds or into
 * nothing, and ScreenJSON, the value type it reads with. An unknown kind, a missing or wrong-typed
 * required field, invalid UTF-8 or text after the object refuses the whole line. A wrong-typed
 * optional field instead falls back to its default or is dropped. Numbers bound for integer fields
 * are rounded and clamped the way ScreenJSON::integer() does it, and ping payloads are written
 * back as compact JSON.
 */
#include "ScreenKit/ScreenRequest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using screenkit::ScreenJSON;
using screenkit::ScreenQuality;
using screenkit::ScreenRequest;
using screenkit::ScreenStart;
using screenkit::ScreenTarget;

namespace {

using R = ScreenRequest;

std::optional<ScreenRequest> parse(std::string_view line) { return ScreenRequest::parse(line); }

// Returns a line's Start payload. When the line is no start request, it records a failure and
// returns a default ScreenStart, so the loop keeps going.
ScreenStart startOf(std::string_view line) {
    auto request = parse(line);
    EXPECT_TRUE(request && request->as<R::Start>()) << line;
    return request && request->as<R::Start>() ? request->as<R::Start>()->start : ScreenStart{};
}

// Beyond malformed JSON, the kind name is case-sensitive, button must round into 0–4 and come with
// a boolean down, and ime mode ALPHA is refused even though alpha is accepted.
TEST(ScreenRequest, LinesThatAreNoRequest) {
    for (std::string_view line : {
             "",
             "   ",
             "[1,2]",
             "\"start\"",
             "{\"t\":5}",
             "{}",
             "{\"t\":\"Start\"}",
             "{\"t\":\"key\"}",
             "{\"t\":\"start\"",
             "{\"t\":\"move\",\"x\":1}",
             "{\"t\":\"move\",\"x\":1,\"y\":true}",
             "{\"t\":\"button\",\"button\":5,\"down\":true}",
             "{\"t\":\"button\",\"button\":-1,\"down\":true}",
             "{\"t\":\"button\",\"button\":1,\"down\":1}",
             "{\"t\":\"button\",\"down\":true}",
             "{\"t\":\"kbd\",\"code\":\"KeyA\"}",
             "{\"t\":\"kbd\",\"code\":5,\"down\":true}",
             "{\"t\":\"text\"}",
             "{\"t\":\"text\",\"text\":null}",
             "{\"t\":\"clipboard\",\"text\":1}",
             "{\"t\":\"ime\",\"mode\":\"ALPHA\"}",
             "{\"t\":\"ime\"}",
             "{\"t\":\"ime\",\"mode\":true}",
             "{\"t\":\"text\",\"text\":\"\xff\"}", // not UTF-8
             "{\"t\":\"ping\"} trailing",
         })
        EXPECT_FALSE(parse(line)) << line;
}

// Fields a kind does not use are ignored, as with stop. A button gets a point only when both x and
// y are numbers. Wheel deltas default to 0 when missing or not numbers, and −2.5 rounds to −3.
TEST(ScreenRequest, EveryKind) {
    struct Case {
        std::string_view line;
        ScreenRequest expected;
    };
    const Case cases[] = {
        {R"({"t":"keyframe"})", {R::Keyframe{}}},
        {R"({"t":"stop","x":1})", {R::Stop{}}},
        {R"({"t":"releaseAll"})", {R::ReleaseAll{}}},
        {R"({"t":"sas"})", {R::Sas{}}},
        {R"({"t":"move","x":10.5,"y":-3})", {R::Move{11, -3}}},
        {R"({"t":"move","x":1e12,"y":-1e12})", {R::Move{2147483647, -2147483648LL}}},
        {R"({"t":"button","button":4.4,"down":true})", {R::Button{4, true, std::nullopt}}},
        {R"({"t":"button","button":0,"down":false,"x":3,"y":4})", {R::Button{0, false, R::Point{3, 4}}}},
        {R"({"t":"button","button":2,"down":true,"x":3})", {R::Button{2, true, std::nullopt}}},
        {R"({"t":"button","button":2,"down":true,"x":3,"y":"4"})", {R::Button{2, true, std::nullopt}}},
        {R"({"t":"wheel"})", {R::Wheel{0, 0}}},
        {R"({"t":"wheel","dx":-2.5,"dy":"x"})", {R::Wheel{-3, 0}}},
        {R"({"t":"kbd","code":"KeyA","down":true})", {R::Key{"KeyA", true}}},
        {R"({"t":"text","text":""})", {R::Text{""}}},
        {R"({"t":"text","text":"안녕 / \u00e9"})", {R::Text{"안녕 / é"}}},
        {R"({"t":"clipboard","text":"x"})", {R::Clipboard{"x"}}},
        {R"({"t":"ime","mode":"alpha"})", {R::Ime{true}}},
        {R"({"t":"ime","mode":"off"})", {R::Ime{false}}},
    };
    for (const auto& c : cases) {
        auto request = parse(c.line);
        ASSERT_TRUE(request) << c.line;
        EXPECT_EQ(*request, c.expected) << c.line;
    }
}

// A monitor of −1 selects the whole desktop and 0–63 a single monitor, judged after rounding, so
// 63.5 (which rounds to 64) and −2 are dropped. An unknown quality, a negative maxWidth, a kbps or
// fps of zero, or any wrong type drops only that key. A maxWidth of 0 is kept, and a kbps of 1e12
// clamps to the int32 maximum.
TEST(ScreenRequest, StartKeys) {
    struct Case {
        std::string_view line;
        ScreenStart expected;
    };
    const Case cases[] = {
        {R"({"t":"start"})", {}},
        {R"({"t":"start","monitor":-1})", {.monitor = ScreenTarget::desktop()}},
        {R"({"t":"start","monitor":-1.4})", {.monitor = ScreenTarget::desktop()}},
        {R"({"t":"start","monitor":63.4})", {.monitor = ScreenTarget::monitor(63)}},
        {R"({"t":"start","monitor":63.5})", {}},
        {R"({"t":"start","monitor":64})", {}},
        {R"({"t":"start","monitor":-2})", {}},
        {R"({"t":"start","monitor":"1"})", {}},
        {R"({"t":"start","monitor":0})", {.monitor = ScreenTarget::monitor(0)}},
        {R"({"t":"start","quality":"sharp"})", {.quality = ScreenQuality::sharp}},
        {R"({"t":"start","quality":"auto"})", {.quality = ScreenQuality::auto_}},
        {R"({"t":"start","quality":"Sharp","fps":30})", {.fps = 30}},
        {R"({"t":"start","maxWidth":0})", {.maxWidth = 0}},
        {R"({"t":"start","maxWidth":-1})", {}},
        {R"({"t":"start","kbps":0,"fps":0})", {}},
        {R"({"t":"start","fps":0.4})", {}},
        {R"({"t":"start","kbps":1e12})", {.kbps = 2147483647}},
        {R"({"t":"start","kbps":true,"fps":"30"})", {}},
        {R"({"t":"start","monitor":1,"quality":"smooth","maxWidth":1920,"kbps":8000,"fps":60})",
         {ScreenTarget::monitor(1), ScreenQuality::smooth, 1920, 8000, 60}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startOf(c.line), c.expected) << c.line;
}

// The c field is stored as compact JSON text, or as nothing when c is missing or null.
// Whole-valued doubles print as integers: 7.0 gives 7 and −0.0 gives 0, while 1e16 prints as
// 1e+16. Object keys come out sorted, and each payload must read back through ScreenJSON::read.
TEST(ScreenRequest, PingPayloadIsCompactJSON) {
    struct Case {
        std::string_view line;
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        {R"({"t":"ping"})", std::nullopt},
        {R"({"t":"ping","c":null})", std::nullopt},
        {R"({"t":"ping","c":7.0})", "7"},
        {R"({"t":"ping","c":-0.0})", "0"},
        {R"({"t":"ping","c":42})", "42"},
        {R"({"t":"ping","c":2.5})", "2.5"},
        {R"({"t":"ping","c":1e16})", "1e+16"},
        {R"({"t":"ping","c":"abc"})", "\"abc\""},
        {R"({"t":"ping","c":[1, true, null, "a/b"]})", R"([1,true,null,"a/b"])"},
        {R"({"t":"ping","c":{"b": 1, "a": [ ]}})", R"({"a":[],"b":1})"},
        // Integers that a double cannot hold come back exactly; other numbers in the
        // shortest text that reads back to the same double.
        {R"({"t":"ping","c":12345678901234567})", "12345678901234567"},
        {R"({"t":"ping","c":-9223372036854775808})", "-9223372036854775808"},
        {R"({"t":"ping","c":18446744073709551615})", "18446744073709551615"},
        {R"({"t":"ping","c":[9007199254740993,{"n":-9007199254740993}]})",
         R"([9007199254740993,{"n":-9007199254740993}])"},
        {R"({"t":"ping","c":0.1})", "0.1"},
        {R"({"t":"ping","c":-1.7976931348623157e308})", "-1.7976931348623157e+308"},
        {R"({"t":"ping","c":18446744073709551616})", "18446744073709551616"}, // a double
    };
    for (const auto& c : cases) {
        auto request = parse(c.line);
        ASSERT_TRUE(request && request->as<R::Ping>()) << c.line;
        EXPECT_EQ(request->as<R::Ping>()->correlation, c.payload) << c.line;
        if (c.payload) {
            EXPECT_TRUE(ScreenJSON::read(*c.payload)) << *c.payload;
        }
    }
}

// Nesting 100000 brackets deep is refused, as is an object left open. 200 levels pass and come
// back as 400 characters. A text of 4 << 20 = 4,194,304 bytes is accepted whole.
TEST(ScreenRequest, HostileLinesAreRefusedWithoutHarm) {
    std::string deep = R"({"t":"ping","c":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(parse(deep));
    std::string deepButFine = R"({"t":"ping","c":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto ping = parse(deepButFine);
    ASSERT_TRUE(ping && ping->as<R::Ping>()->correlation);
    EXPECT_EQ(ping->as<R::Ping>()->correlation->size(), 400u);
    std::string unbalanced = R"({"t":"ping","c":)" + std::string(100000, '{');
    EXPECT_FALSE(parse(unbalanced));
    std::string longText = R"({"t":"text","text":")" + std::string(4 << 20, 'a') + "\"}";
    auto text = parse(longText);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->as<R::Text>()->text.size(), size_t(4 << 20));
}

// integer() gives nothing for infinity, NaN and non-numbers. It rounds −0.4 to 0 and pins ±3e9 at
// the int32 limits even though its result type is int64.
TEST(ScreenJSON, IntegerView) {
    struct Case {
        ScreenJSON value;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {-0.4, 0},
        {2147483647.0, 2147483647},
        {3e9, 2147483647},
        {-3e9, -2147483648LL},
        {-2147483648.4, -2147483648LL},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
        {true, std::nullopt},
        {"5", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.integer(), c.expected) << c.value.write().value_or("?");
}

// Indexing an object yields a pointer that is null for a missing key. A number beyond the uint64
// range still reads as a number.
TEST(ScreenJSON, ReadClassifiesValues) {
    auto value = ScreenJSON::read(R"({"b":true,"n":1,"s":"x","a":[null],"o":{}})");
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)["b"]->isBool());
    EXPECT_TRUE((*value)["n"]->isNumber());
    EXPECT_TRUE((*value)["s"]->isString());
    EXPECT_TRUE((*value)["a"]->isArray());
    EXPECT_TRUE((*(*value)["a"]->array())[0].isNull());
    EXPECT_TRUE((*value)["o"]->isObject());
    EXPECT_EQ((*value)["missing"], nullptr);
    EXPECT_EQ(ScreenJSON::read("18446744073709551616")->number() != nullptr, true);
}

} // namespace
