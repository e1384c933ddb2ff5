/*
 * Tests ClipboardWatch against fake and test-mode pasteboards, reading what it emits back through
 * a CapturedOutput. poll() sends each usable local copy made since the previous poll as a
 * clipboard message. set() writes the parent's text, or refuses over-limit text with an error
 * message and a standard-error line, and the next poll does not send that text back. A watch built
 * without pasteboards does nothing and reports nothing.
 */
#include "CapturedOutput.hpp"
#include "ClipboardWatch.hpp"

#include "Platform/testmode/TestModePlatform.hpp"

#include "Platform/fake/FakePasteboards.hpp"

#include <gtest/gtest.h>

using helper::ClipboardWatch;

namespace {

using helpertest::CapturedOutput;

nlohmann::json clipboard(const std::string& text) { return {{"t", "clipboard"}, {"text", text}}; }

TEST(ClipboardWatch, SendsEachLocalCopyOfUsableText) {
    CapturedOutput captured;
    auto pasteboards = std::make_shared<platform::FakePasteboards>();
    auto board = pasteboards->fakeGeneral();
    board->copyText("there before the helper");
    // The board already holds text when the watch is built, so the first poll treats it as seen
    // and sends nothing.
    ClipboardWatch watch(captured.output, pasteboards);

    // Exactly limit bytes is still sent; limit + 1 is dropped silently, with no error message or
    // line.
    const std::string atLimit(ClipboardWatch::limit, 'a');
    // What the local user copies, and whether the next poll sends it.
    const struct {
        std::optional<std::string> copy; // absent: something that is not text
        bool sent;
    } steps[] = {
        {"안녕하세요 / hello", true},
        {"안녕하세요 / hello", true}, // the same text copied again is a new copy
        {std::nullopt, false},
        {"", false},
        {std::string(ClipboardWatch::limit + 1, 'b'), false},
        {atLimit, true},
    };
    std::vector<nlohmann::json> expected;
    // This first poll sets the starting point that every step below compares against.
    watch.poll();
    EXPECT_TRUE(captured.messages().empty()) << "text there at start is not sent";
    for (const auto& step : steps) {
        if (step.copy)
            board->copyText(*step.copy);
        else
            board->copyNonText();
        watch.poll();
        // A second poll with no copy in between shows that each copy is reported once.
        watch.poll(); // no change in between: nothing more
        // messages() rereads the whole output every time, so expected grows step by step rather
        // than being reset.
        if (step.sent) expected.push_back(clipboard(*step.copy));
        EXPECT_EQ(captured.messages(), expected) << (step.copy ? step.copy->substr(0, 20) : "(not text)");
    }
    EXPECT_EQ(captured.errors(), "");
}

TEST(ClipboardWatch, SetsTheParentsTextUpToTheLimitWithoutEcho) {
    const std::string refused = "글이 너무 길어요 (1 MB까지)";
    const struct {
        std::string text;
        bool taken;
    } cases[] = {
        {"안녕", true},
        {"", true},
        {std::string(ClipboardWatch::limit, 'x'), true},
        {std::string(ClipboardWatch::limit + 1, 'y'), false},
        {std::string(ClipboardWatch::limit - 1, 'z') + "가", false}, // 3-byte character crosses it
    };
    // Each case gets its own output and pasteboard, so one case's messages never reach another's
    // checks.
    for (const auto& c : cases) {
        CapturedOutput captured;
        auto pasteboards = std::make_shared<platform::FakePasteboards>();
        auto board = pasteboards->fakeGeneral();
        board->copyText("old");
        ClipboardWatch watch(captured.output, pasteboards);
        // The limit is checked in bytes: limit - 1 bytes of 'z' plus the three-byte "가" makes
        // limit + 2, so that case is refused.
        watch.set(c.text);
        watch.poll();
        const auto size = std::to_string(c.text.size());
        if (c.taken) {
            EXPECT_EQ(board->string(), c.text) << size;
            EXPECT_TRUE(captured.messages().empty()) << size << ": the parent's own text came back";
            EXPECT_EQ(captured.errors(), "") << size;
        } else {
            EXPECT_EQ(board->string(), "old") << size;
            // Zero writes shows that refused text never touches the board, not even in part.
            EXPECT_EQ(board->writes(), 0) << size;
            EXPECT_EQ(captured.messages(),
                      std::vector<nlohmann::json>{nlohmann::json({{"t", "error"}, {"message", refused}})})
                << size;
            EXPECT_EQ(captured.errors(), refused + "\n") << size;
        }
        // A local copy after the parent's text is still reported.
        board->copyText("local");
        watch.poll();
        EXPECT_EQ(captured.messages().back(), clipboard("local")) << size;
    }
}

TEST(ClipboardWatch, TestModeKeepsToThePasteboardsOfItsProcess) {
    CapturedOutput captured;
    // These are test-mode pasteboards of this process, used here through the general interface
    // rather than fake helpers.
    const auto pasteboards = platform::testmode::bundle(nullptr).pasteboards;
    ClipboardWatch watch(captured.output, pasteboards);
    watch.set("from the parent");
    watch.poll();
    EXPECT_EQ(pasteboards->general()->string(), "from the parent");
    EXPECT_TRUE(captured.messages().empty()) << "the parent's own text came back";
    pasteboards->general()->clearContents();
    pasteboards->general()->setString("copied in test mode");
    watch.poll();
    EXPECT_EQ(captured.messages(), std::vector<nlohmann::json>{clipboard("copied in test mode")});

    // Without a pasteboard facility there is nothing to watch or set, and nothing breaks.
    CapturedOutput bare;
    // With nullptr, set() and poll() must leave both output streams empty.
    ClipboardWatch standalone(bare.output, nullptr);
    standalone.set("kept nowhere");
    standalone.poll();
    EXPECT_TRUE(bare.messages().empty());
    EXPECT_EQ(bare.errors(), "");
}

} // namespace
