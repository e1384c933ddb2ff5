// What a page may send on to the helper, and the options vivodo-web reads.
#include "PageRequest.hpp"
#include "RefusalLog.hpp"
#include "WebOptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Each case pairs a page's text with the one line pageRequestLine should pass on, or nullopt when
// the text must be dropped. Refused here are a kbd request without "down", an unknown type
// ("launch"), a JSON array, text that is not JSON, and empty text. The kbd case spans two lines in
// its input and comes back with its keys in sorted order.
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
        // ASSERT_EQ ends the test at the first case whose presence differs, so the dereferences
        // below only run when both sides hold a value.
        ASSERT_EQ(line.has_value(), c.line.has_value()) << c.text;
        if (!line) continue;
        // A passed-on request must be a single line. This holds even when the input had a raw
        // newline between fields, and the text value's escaped \n must stay escaped.
        EXPECT_EQ(line->find('\n'), std::string::npos) << c.text;
        // Comparing parsed JSON rather than strings lets key order differ between what the page
        // sent and what is passed on.
        EXPECT_EQ(nlohmann::json::parse(*line), nlohmann::json::parse(*c.line)) << c.text;
    }
}

// readPageAsk sorts a page's text into a kind, and allowedWhenViewOnly says which kinds still go
// through when pages only watch. Of the kinds here, only keyframe and ping are allowed, not input,
// clipboard, sas or releaseAll. start, stop and ime are not read as asks at all.
TEST(PageRequest, APageMayOnlyDoWhatAViewerDoes) {
    using Kind = web::PageAsk::Kind;
    struct Case {
        const char* text;
        std::optional<Kind> kind; // absent: dropped
        bool viewOnly;            // still allowed when pages only watch
    };
    const Case cases[] = {
        {R"({"t":"move","x":1,"y":2})", Kind::input, false},
        {R"({"t":"button","button":0,"down":true})", Kind::input, false},
        {R"({"t":"wheel","dy":3})", Kind::input, false},
        {R"({"t":"kbd","code":"KeyA","down":true})", Kind::input, false},
        {R"({"t":"text","text":"a"})", Kind::input, false},
        {R"({"t":"clipboard","text":"a"})", Kind::clipboard, false},
        {R"({"t":"sas"})", Kind::sas, false},
        {R"({"t":"releaseAll"})", Kind::releaseAll, false},
        {R"({"t":"keyframe"})", Kind::keyframe, true},
        {R"({"t":"ping","c":7})", Kind::ping, true},
        {R"({"t":"start","width":2,"fps":5})", std::nullopt, false},
        {R"({"t":"stop"})", std::nullopt, false},
        {R"({"t":"ime","mode":"alpha"})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto ask = web::readPageAsk(c.text);
        ASSERT_EQ(ask.has_value(), c.kind.has_value()) << c.text;
        if (!ask) continue;
        EXPECT_EQ(ask->kind, *c.kind) << c.text;
        // The view-only rule depends on the kind alone, so it is checked on ask->kind and not on
        // the text.
        EXPECT_EQ(web::allowedWhenViewOnly(ask->kind), c.viewOnly) << c.text;
    }
}

// Seven events leave ControlLeft, ShiftLeft and button 0 held, because KeyA and button 2 were
// pressed and let go again. The first callback reports ShiftLeft as held by another page, so
// release gives only ControlLeft up, then button 0 up. Afterwards nothing counts as held,
// ShiftLeft included.
TEST(PageRequest, HeldInputLetsGoOfWhatThePageHoldsAndNoOtherPageDoes) {
    web::HeldInput held;
    for (const char* text :
         {R"({"t":"kbd","code":"ControlLeft","down":true})", R"({"t":"kbd","code":"ShiftLeft","down":true})",
          R"({"t":"kbd","code":"KeyA","down":true})", R"({"t":"kbd","code":"KeyA","down":false})",
          R"({"t":"button","button":0,"down":true,"x":1,"y":1})", R"({"t":"button","button":2,"down":true})",
          R"({"t":"button","button":2,"down":false})"})
        held.note(web::readPageAsk(text)->request);
    // The first predicate is asked about key codes and the second about button numbers. Answering
    // true keeps that release from being sent.
    auto lines = held.release([](const std::string& code) { return code == "ShiftLeft"; },
                              [](int64_t) { return false; });
    std::vector<nlohmann::json> released;
    released.reserve(lines.size());
    for (const auto& line : lines)
        released.push_back(nlohmann::json::parse(line));
    // This is a vector comparison, so it also fixes the order of the releases: the key before the
    // button.
    EXPECT_EQ(released, (std::vector<nlohmann::json>{{{"t", "kbd"}, {"code", "ControlLeft"}, {"down", false}},
                                                     {{"t", "button"}, {"button", 0}, {"down", false}}}));
    // Each generated release must itself pass readPageAsk, the same reading a page's own request
    // gets.
    for (const auto& line : lines)
        EXPECT_TRUE(web::readPageAsk(line)) << line;
    EXPECT_TRUE(held.empty());
}

// Refusals are logged in lines capped per peer and per interval, and summary counts the rest. 100
// calls from one peer and 1000 from 250 other addresses make 1100 in all; with linesPerInterval
// shown, "refused 1080 more" means twenty lines were shown.
TEST(RefusalLog, FirstFewPerPeerThenACountEachInterval) {
    web::RefusalLog log;
    // Time points built from the clock's epoch keep the test off the real clock.
    const auto start = web::RefusalLog::Clock::time_point{} + std::chrono::hours(1);
    size_t shown = 0;
    for (int i = 0; i < 100; ++i)
        shown += log.shouldLog("127.0.0.1", start) ? 1 : 0;
    EXPECT_EQ(shown, web::RefusalLog::linesPerPeer);
    // Many peers: the interval's lines run out, and addresses past the remembered ones get none.
    for (int i = 0; i < 1000; ++i)
        shown += log.shouldLog("127.0.0." + std::to_string(i % 250 + 2), start) ? 1 : 0;
    EXPECT_EQ(shown, web::RefusalLog::linesPerInterval);
    // Nine seconds in, the interval has not ended, so there is no summary yet.
    EXPECT_FALSE(log.summary(start + std::chrono::seconds(9)));
    auto summary = log.summary(start + web::RefusalLog::interval);
    ASSERT_TRUE(summary);
    EXPECT_NE(summary->find("refused 1080 more requests"), std::string::npos) << *summary;
    // The count starts again after a summary, so an interval with no refusals gives none.
    EXPECT_FALSE(log.summary(start + 2 * web::RefusalLog::interval)); // nothing since
    // A peer that has had its lines gets no more in a new interval; a new one does.
    EXPECT_FALSE(log.shouldLog("127.0.0.1", start + 3 * web::RefusalLog::interval));
    // Four hundred addresses never seen before, in a later interval, bring back refusals worth a
    // summary.
    for (int i = 0; i < 400; ++i)
        log.shouldLog("10.0.0." + std::to_string(i), start + 3 * web::RefusalLog::interval);
    EXPECT_TRUE(log.summary(start + 4 * web::RefusalLog::interval));
}

// Values come either as the next argument or joined with "=". --test, -q and --fps land in
// options.stream, while bind, port, view-only and change notes are this program's own.
TEST(WebOptions, SharedStreamOptionsAndOwnListeningOptions) {
    std::vector<std::string> args = {"--test", "--bind", "::1", "--port=8080", "-q",
                                     "sharp",  "--fps",  "20",  "--view-only", "--no-change-notes"};
    auto parsed = web::parseWebOptions(args);
    ASSERT_TRUE(std::holds_alternative<web::WebOptions>(parsed));
    auto& options = std::get<web::WebOptions>(parsed);
    EXPECT_TRUE(options.stream.test);
    EXPECT_EQ(options.bind, "::1");
    EXPECT_EQ(options.port, 8080);
    EXPECT_TRUE(options.viewOnly);
    EXPECT_FALSE(options.changeNotes);
    // Parses a fresh argument list and reads only changeNotes, to check its default and which of
    // two opposite flags wins.
    auto notes = [](std::vector<std::string> given) {
        return std::get<web::WebOptions>(web::parseWebOptions(given)).changeNotes;
    };
    EXPECT_TRUE(notes({"--test"})) << "on by default";
    EXPECT_TRUE(notes({"--no-change-notes", "--change-notes"})) << "the last one given counts";
    EXPECT_FALSE(notes({"--change-notes", "--no-change-notes"}));
    // The start request carries only the stream's quality and fps, not the listening options.
    EXPECT_EQ(options.stream.startRequest(),
              nlohmann::json({{"t", "start"}, {"quality", "sharp"}, {"fps", 20}}));

    // Each list must yield a UsageError instead of options. The lists cover a port past 65535, a
    // flag missing its value, options not taken here (--out, --forward), zero fps, an empty bind
    // address, and a joined value on a flag that takes none.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "65536"},
                                         {"--port"},
                                         {"--out", "x"},
                                         {"--forward"},
                                         {"--fps", "0"},
                                         {"--bind", ""},
                                         {"--version=1"},
                                         {"--view-only=yes"},
                                         {"--change-notes=1"},
                                         {"--no-change-notes=1"}})
        EXPECT_TRUE(std::holds_alternative<viewer::UsageError>(web::parseWebOptions(bad))) << bad[0];
}

} // namespace
