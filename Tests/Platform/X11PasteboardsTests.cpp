// The CLIPBOARD pasteboard against a private Xvfb server, with xclip as the other client:
// text both ways, large texts in INCR chunks, the change count, and the in-process
// pasteboards beside it; the PRIMARY selection, alone and mirrored with the clipboard.

#include "Platform/Pasteboards.hpp"
#include "Support/Eventually.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using testsupport::eventually;
// A text of exactly `bytes` UTF-8 bytes with Hangul and line breaks in it.
std::string largeText(size_t bytes) {
    std::string text;
    while (text.size() + 7 <= bytes)
        text += "abc\xed\x95\x9c\n"; // "abc한\n"
    text.append(bytes - text.size(), 'x');
    return text;
}

class X11PasteboardsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        if (!testsupport::findExecutable("xclip")) GTEST_SKIP() << "xclip is not installed";
        server_ = testsupport::Xvfb::start();
        ASSERT_TRUE(server_) << "Xvfb did not start";
        pasteboards_ = platform::makeLinuxPasteboards(server_->display());
        board_ = pasteboards_->general();
    }
    void TearDown() override {
        board_.reset();
        pasteboards_.reset();
    }

    // Another client copies: xclip takes the selection and serves it from the background
    // (until someone else takes it or the server goes). It reads the text from a file: the
    // shell that starts it has closed its output by the time the text would be fed.
    void xclipCopy(const std::string& text, const std::string& target = "UTF8_STRING",
                   const std::string& selection = "clipboard") {
        char path[] = "/tmp/x11-pasteboard-XXXXXX";
        int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
        auto result = testsupport::run(
            {"sh", "-c",
             "exec xclip -selection " + selection + " -i -t " + target + " < " + path + " >/dev/null 2>&1"},
            {{"DISPLAY", server_->display()}});
        ::unlink(path);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Another client pastes.
    testsupport::RunResult xclipPaste(const std::string& target = "UTF8_STRING",
                                      const std::string& selection = "clipboard") {
        return testsupport::run({"xclip", "-selection", selection, "-o", "-t", target},
                                {{"DISPLAY", server_->display()}});
    }

    void put(const std::string& text) {
        board_->clearContents();
        ASSERT_TRUE(board_->setString(text));
    }

    std::optional<testsupport::Xvfb> server_;
    std::shared_ptr<platform::Pasteboards> pasteboards_;
    std::shared_ptr<platform::Pasteboard> board_;
};

TEST_F(X11PasteboardsTest, OurTextIsPastedByOthersInEveryTextForm) {
    const std::string text = "h\xc3\xa9llo \xec\x84\xb8\xea\xb3\x84 \xe2\x9c\x93"; // "héllo 세계 ✓"
    int64_t before = board_->changeCount();
    put(text);
    int64_t after = board_->changeCount();
    EXPECT_GT(after, before);

    auto pasted = xclipPaste();
    EXPECT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out, text);
    auto targets = xclipPaste("TARGETS");
    for (const char* target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"})
        EXPECT_NE(targets.out.find(target), std::string::npos) << target;
    // STRING is Latin-1: é is one byte, what Latin-1 lacks is "?".
    EXPECT_EQ(xclipPaste("STRING").out, "h\xe9llo ?? ?");
    EXPECT_EQ(board_->string(), text);
    // Those pastes went through the clipboard thread after the notice of our own takeover:
    // it did not count as a change made by someone else.
    EXPECT_EQ(board_->changeCount(), after);

    // Text changed while we own the selection is what the next paste gets.
    ASSERT_TRUE(board_->setString("second"));
    EXPECT_EQ(xclipPaste().out, "second");
    EXPECT_EQ(board_->changeCount(), after);
}

TEST_F(X11PasteboardsTest, TextCopiedByOthersIsReadAndCounted) {
    put("ours");
    int64_t start = board_->changeCount();
    xclipCopy("from xclip\n");
    ASSERT_TRUE(eventually([&] { return board_->changeCount() > start; }));
    EXPECT_EQ(board_->string(), "from xclip\n");

    // The same text copied again is another change.
    int64_t once = board_->changeCount();
    xclipCopy("from xclip\n");
    ASSERT_TRUE(eventually([&] { return board_->changeCount() > once; }));
    EXPECT_EQ(board_->string(), "from xclip\n");

    // An owner that offers only Latin-1 STRING, and one that offers broken UTF-8.
    int64_t twice = board_->changeCount();
    xclipCopy("caf\xe9", "STRING");
    ASSERT_TRUE(eventually([&] { return board_->changeCount() > twice; }));
    EXPECT_EQ(board_->string(), "caf\xc3\xa9");
    int64_t thrice = board_->changeCount();
    xclipCopy("\xff\xc3 ok", "UTF8_STRING");
    ASSERT_TRUE(eventually([&] { return board_->changeCount() > thrice; }));
    EXPECT_EQ(board_->string(), "\xef\xbf\xbd\xef\xbf\xbd ok");
}

TEST_F(X11PasteboardsTest, OneMebibyteGoesBothWays) {
    const std::string text = largeText(1 << 20);
    put(text);
    auto pasted = xclipPaste();
    EXPECT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out.size(), text.size());
    EXPECT_TRUE(pasted.out == text);

    int64_t start = board_->changeCount();
    const std::string theirs = largeText((1 << 20) - 3) + "end";
    xclipCopy(theirs);
    ASSERT_TRUE(eventually([&] { return board_->changeCount() > start; }));
    auto read = board_->string();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), theirs.size());
    EXPECT_TRUE(*read == theirs);
}

TEST_F(X11PasteboardsTest, ClearedClipboardHoldsNoText) {
    put("something");
    int64_t before = board_->changeCount();
    EXPECT_EQ(board_->clearContents(), before + 1);
    EXPECT_FALSE(board_->string());
    auto pasted = xclipPaste();
    EXPECT_TRUE(pasted.out.empty());
    EXPECT_NE(pasted.status, 0);
}

TEST_F(X11PasteboardsTest, NamedPasteboardsStayInTheProcess) {
    put("general");
    auto named = pasteboards_->named("org.example.private");
    EXPECT_EQ(named, pasteboards_->named("org.example.private"));
    named->clearContents();
    ASSERT_TRUE(named->setString("private"));
    EXPECT_EQ(named->string(), "private");
    EXPECT_EQ(xclipPaste().out, "general");
    EXPECT_EQ(board_->string(), "general");
}

TEST_F(X11PasteboardsTest, WhenTheServerGoesTheClipboardStaysInTheProcess) {
    put("before");
    const std::string display = server_->display();
    server_.reset();
    // No other test's server may take the number meanwhile: the clipboard would follow it.
    testsupport::DisplayNumberHold hold(display);
    ASSERT_TRUE(hold.held());
    // Once the clipboard thread has seen the server go, text stays in the process.
    ASSERT_TRUE(eventually([&] { return board_->setString("after"); }));
    EXPECT_EQ(board_->string(), "after");
    int64_t before = board_->changeCount();
    EXPECT_EQ(board_->clearContents(), before + 1);
    EXPECT_FALSE(board_->string());
}

TEST_F(X11PasteboardsTest, TheSelectionIsPrimaryApartFromTheClipboard) {
    auto selection = pasteboards_->selection();
    ASSERT_TRUE(selection);
    put("copied");
    selection->clearContents();
    ASSERT_TRUE(selection->setString("selected"));
    EXPECT_EQ(xclipPaste("UTF8_STRING", "primary").out, "selected");
    EXPECT_EQ(xclipPaste().out, "copied");

    int64_t start = selection->changeCount(), clipboard = board_->changeCount();
    xclipCopy("picked in a terminal", "UTF8_STRING", "primary");
    ASSERT_TRUE(eventually([&] { return selection->changeCount() > start; }));
    EXPECT_EQ(selection->string(), "picked in a terminal");
    EXPECT_EQ(board_->changeCount(), clipboard);
    EXPECT_EQ(board_->string(), "copied");
}

TEST_F(X11PasteboardsTest, MirroredTheLatestOfEitherIsReadAndTextGoesOnBoth) {
    auto mirrored = platform::withSelectionMirrored(pasteboards_)->general();
    mirrored->clearContents();
    ASSERT_TRUE(mirrored->setString("to both"));
    EXPECT_EQ(xclipPaste("UTF8_STRING", "primary").out, "to both");
    EXPECT_EQ(xclipPaste().out, "to both");

    // Whichever changed last is the text: a selection, then a copy, then a selection.
    const std::pair<const char*, const char*> steps[] = {
        {"primary", "selected"}, {"clipboard", "copied"}, {"primary", "selected again"}};
    for (const auto& [where, text] : steps) {
        int64_t before = mirrored->changeCount();
        xclipCopy(text, "UTF8_STRING", where);
        ASSERT_TRUE(eventually([&] { return mirrored->changeCount() > before; })) << text;
        EXPECT_EQ(mirrored->string(), text);
    }

    // Where there is no selection, the general pasteboard is left as it is.
    auto process = platform::makeProcessPasteboards();
    EXPECT_EQ(platform::withSelectionMirrored(process)->general(), process->general());
}

TEST(X11Pasteboards, WithoutADisplayTheGeneralPasteboardLivesInTheProcess) {
    auto pasteboards = platform::makeLinuxPasteboards("no-such-display");
    auto board = pasteboards->general();
    ASSERT_TRUE(board);
    EXPECT_FALSE(board->string());
    int64_t before = board->changeCount();
    EXPECT_EQ(board->clearContents(), before + 1);
    EXPECT_TRUE(board->setString("kept here"));
    EXPECT_EQ(board->string(), "kept here");
    EXPECT_EQ(board->changeCount(), before + 1);
    EXPECT_NE(pasteboards->named("other"), board);
}

} // namespace
