// The helper in its long-running mode, driven through its pipes like the parent does.
#include "Support/Child.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

// Each test gets its own helper process; with test set, the extra variable puts it on its test
// source, and DISPLAY goes in the third list passed to Child.
std::unique_ptr<Child> startHelper(bool test = true) {
    Child::Env env;
    if (test) env.push_back({"VANTLE_SCREEN_TEST_SOURCE", "1"});
    return std::make_unique<Child>(std::vector<std::string>{VIVODO_HELPER_PATH}, env,
                                   std::vector<std::string>{"DISPLAY"});
}

// Parses a record's text as JSON; nlohmann throws on text that is not JSON, which fails the test.
nlohmann::json body(const testsupport::Record& r) { return nlohmann::json::parse(r.text()); }

TEST(HelperSession, PingIsAnsweredWithItsValue) {
    auto helper = startHelper();
    // The pong's "c" as text, so an integer that went through a double would show.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"t":"ping","c":42})", "42"},
        {R"({"t":"ping","c":"abc"})", R"("abc")"},
        {R"({"t":"ping"})", "null"},
        {R"({"t":"ping","c":null})", "null"},
        {R"({"t":"ping","c":{"seq":[1,2.5,"x/y"]}})", R"({"seq":[1,2.5,"x/y"]})"},
        {R"({"t":"ping","c":12345678901234567})", "12345678901234567"},
        {R"({"t":"ping","c":-9223372036854775808})", "-9223372036854775808"},
        {R"({"t":"ping","c":18446744073709551615})", "18446744073709551615"},
        {R"({"t":"ping","c":-42})", "-42"},
        {R"({"t":"ping","c":0.1})", "0.1"},
        {R"({"t":"ping","c":-2.5e-300})", "-2.5e-300"},
        {R"({"t":"ping","c":1e16})", "1e+16"},
        {R"({"t":"ping","c":[[9007199254740993],{"a":{"b":[true,false]}}]})",
         R"([[9007199254740993],{"a":{"b":[true,false]}}])"},
    };
    // Each ping is answered before the next is sent, so every pong belongs to the line before it.
    for (const auto& [line, c] : cases) {
        helper->send(line);
        auto pong = helper->nextMessage("pong");
        ASSERT_TRUE(pong) << line;
        // A pong carries no flags.
        EXPECT_EQ(pong->flags, 0);
        auto json = body(*pong);
        // The dump must match exactly, so 1e16 has to come back in nlohmann's double form, 1e+16,
        // and not as an integer.
        EXPECT_EQ(json["c"].dump(), c) << line;
        EXPECT_EQ(json["c"], nlohmann::json::parse(c)) << line;
        // h must be an unsigned integer above a fixed floor.
        EXPECT_TRUE(json["h"].is_number_unsigned());
        EXPECT_GT(json["h"].get<uint64_t>(), 1'600'000'000'000'000ULL);
        EXPECT_EQ(json.size(), 3u);
    }
    // Closing standard input ends the session, and the helper must exit with status 0.
    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0);
}

TEST(HelperSession, SasIsAnError) {
    auto helper = startHelper();
    helper->send(R"({"t":"sas"})");
    auto error = helper->nextMessage("error");
    ASSERT_TRUE(error);
    // The error arrives twice: as an error record with exactly this text, and as the same message
    // plus a newline on standard error.
    EXPECT_EQ(error->text(), R"({"message":"Mac에는 Ctrl+Alt+Del이 없어요","t":"error"})");
    EXPECT_TRUE(helper->waitForError("Mac에는 Ctrl+Alt+Del이 없어요\n"));
    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0);
}

TEST(HelperSession, BadLinesAreSkippedAndTheHelperKeepsAnswering) {
    auto helper = startHelper();
    const std::string bad[] = {
        "",
        "not json",
        "\xff\xfe{\"t\":\"ping\"}",
        R"({"t":"text","text":")" + std::string("\xc3\x28") + "\"}",
        std::string(20 << 20, 'x'), // longer than any request may be
        R"({"t":"ping","c":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
        R"({"t":"ping","c":)" + std::string(200000, '{'),
        R"({"t":"move","x":1e999,"y":-1e999})",
        R"({"t":"start","monitor":1e308,"fps":-1e308,"kbps":"x"})",
        "[]",
        "{\"t\":\"ping\"",
    };
    // Every bad line goes out before any reply is read, so only the ping after them shows that the
    // helper got past all of them.
    for (const auto& line : bad)
        helper->send(line);
    helper->send(R"({"t":"ping","c":"after"})");
    // The longer wait leaves time for the 20 MiB line (20 << 20 bytes) and the 200000-deep
    // nesting.
    auto pong = helper->nextMessage("pong", 30s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(body(*pong)["c"], "after");
    helper->closeInput();
    EXPECT_EQ(helper->wait(30s), 0);
    EXPECT_FALSE(helper->malformed());
}

TEST(HelperSession, KeepsReadingAfterTheParentStopsReading) {
    auto helper = startHelper();
    // With the read end closed, none of the 2000 pongs can be delivered, yet the helper must keep
    // reading requests and exit 0 at end of input.
    helper->closeOutput();
    for (int i = 0; i < 2000; ++i)
        helper->send(R"({"t":"ping","c":"0123456789abcdef0123456789abcdef"})");
    helper->closeInput();
    EXPECT_EQ(helper->wait(30s), 0);
}

TEST(HelperSession, EndOfInputWithoutANewlineStillHandlesTheLastLine) {
    auto helper = startHelper();
    // Unlike send, sendRaw adds no newline, so the request ends at end of input.
    helper->sendRaw(R"({"t":"ping","c":1})");
    helper->closeInput();
    // The pong is read only after input closed, so it can come only from the unterminated last
    // line.
    auto pong = helper->nextMessage("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ(helper->wait(), 0);
}

} // namespace
