// The Linux input sources and the built tool against a private X server whose layout
// groups the tests set with setxkbmap.

#include "Platform/TextInputSources.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

using platform::TextInputSource;
using testsupport::run;
using testsupport::Xvfb;

namespace {

// The text the tool is expected to print when there is nothing to switch to; the second form adds
// a parenthesised hint and is what "next" writes to stderr.
const std::string noOtherSource = "바꿀 다른 입력 소스가 없어요\n";
const std::string noOtherSourceHint =
    "바꿀 다른 입력 소스가 없어요 (시스템 설정 > 키보드 > 입력 소스에서 둘 이상 켜 주세요)\n";

class XkbInputSources : public ::testing::Test {
  protected:
    // Skips rather than fails on machines without Xvfb. The assertion stops the test when the
    // server does not start, so later code can use server.
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        server = Xvfb::start();
        ASSERT_TRUE(server) << "Xvfb did not start";
    }

    // setxkbmap takes comma-separated layout groups. The variants are matched to them by position,
    // and an empty entry means the default variant. A non-zero exit fails the test and prints
    // stderr and the start error.
    void setLayouts(const std::string& layouts, const std::string& variants = "") {
        std::vector<std::string> argv = {"setxkbmap", "-display", server->display(), "-layout", layouts};
        if (!variants.empty()) argv.insert(argv.end(), {"-variant", variants});
        auto result = run(argv);
        ASSERT_EQ(result.status, 0) << result.err << result.startError;
    }

    // Runs the built tool with DISPLAY set to the private server. The arguments are taken by value
    // so the executable path can be put in front.
    testsupport::RunResult tool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VIVODO_TOOL_PATH);
        return run(arguments, {{"DISPLAY", server->display()}});
    }

    // Read through a connection of its own, as any other client would see it.
    std::optional<std::string> serverCurrent() {
        // Makes a fresh backend on each call; gives nullopt when no source is current.
        auto current = platform::makeLinuxTextInputSources(server->display())->currentKeyboardInputSource();
        if (!current) return std::nullopt;
        return current->id;
    }

    // Empty until SetUp starts the server; the tests use it only after that assertion has passed.
    std::optional<Xvfb> server;
};

// The expected ids are "org.xkb.layout." plus the layout, and a dot and the variant when one is
// given. Only us and de are ASCII-capable. Every group is an enabled, selectable keyboard layout
// with a non-empty name. Listing with no category and true as the second argument gives the same
// list, the palette category gives none, and the first group starts out current.
TEST_F(XkbInputSources, ListsEachLayoutGroupWithItsProperties) {
    setLayouts("us,de,ru", ",nodeadkeys,");
    auto sources = platform::makeLinuxTextInputSources(server->display());
    auto listed = sources->inputSourceList(platform::inputSourceCategory::keyboardInputSource, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"org.xkb.layout.us", true}, {"org.xkb.layout.de.nodeadkeys", true}, {"org.xkb.layout.ru", false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& source = (*listed)[i];
        EXPECT_EQ(source.id, expected[i].first);
        EXPECT_EQ(source.asciiCapable, expected[i].second) << expected[i].first;
        EXPECT_TRUE(source.localizedName && !source.localizedName->empty());
        EXPECT_EQ(source.type, std::string(platform::inputSourceType::keyboardLayout));
        EXPECT_EQ(source.category, std::string(platform::inputSourceCategory::keyboardInputSource));
        EXPECT_EQ(source.enabled, true);
        EXPECT_EQ(source.selectCapable, true);
    }
    EXPECT_EQ((*listed)[0].localizedName, "English (US)");
    EXPECT_EQ(sources->inputSourceList(std::nullopt, true), listed);
    auto palettes = sources->inputSourceList(platform::inputSourceCategory::paletteInputSource, false);
    ASSERT_TRUE(palettes);
    EXPECT_TRUE(palettes->empty());
    EXPECT_EQ(sources->currentKeyboardInputSource(), (*listed)[0]);
}

// Selecting changes the group that a separate connection sees. When the current layout cannot type
// ASCII, the ASCII question answers with the first layout that can. After the layouts change, both
// old sources are refused with paramErr, even listed[1], whose position now holds us. The server
// stays on fr, the first new group.
TEST_F(XkbInputSources, SelectingLocksTheGroupAndAnswersTheASCIIQuestions) {
    setLayouts("us,ru,de");
    auto sources = platform::makeLinuxTextInputSources(server->display());
    auto listed = sources->inputSourceList(std::nullopt, false).value_or(std::vector<TextInputSource>{});
    ASSERT_EQ(listed.size(), 3u);

    ASSERT_EQ(sources->selectInputSource(listed[1]), platform::TextInputSources::noErr);
    EXPECT_EQ(serverCurrent(), "org.xkb.layout.ru");
    EXPECT_EQ(sources->currentKeyboardInputSource(), listed[1]);
    // Russian does not type ASCII: the first layout that does stands in.
    EXPECT_EQ(sources->currentASCIICapableKeyboardInputSource(), listed[0]);

    ASSERT_EQ(sources->selectInputSource(listed[2]), platform::TextInputSources::noErr);
    EXPECT_EQ(serverCurrent(), "org.xkb.layout.de");
    EXPECT_EQ(sources->currentASCIICapableKeyboardInputSource(), listed[2]);

    // A source from before the layouts changed is not selected by accident.
    setLayouts("fr,us");
    EXPECT_EQ(sources->selectInputSource(listed[2]), platform::TextInputSources::paramErr);
    EXPECT_EQ(sources->selectInputSource(listed[1]), platform::TextInputSources::paramErr);
    EXPECT_EQ(serverCurrent(), "org.xkb.layout.fr");
}

// The list output has a header naming the current id, then one line per source: "*" marks the
// current one, ">" marks the one next would pick, then a tab and the name. Three nexts wrap from
// us back to us. Running with no arguments prints the same as list.
TEST_F(XkbInputSources, ToolListsAndCyclesThroughThreeLayouts) {
    setLayouts("us,de,fr");
    auto listed = tool({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "지금: org.xkb.layout.us\n"
                          "* org.xkb.layout.us\tEnglish (US)\n"
                          "> org.xkb.layout.de\tGerman\n"
                          "  org.xkb.layout.fr\tFrench\n");
    EXPECT_EQ(listed.err, "");

    for (const char* expected : {"org.xkb.layout.de", "org.xkb.layout.fr", "org.xkb.layout.us"}) {
        auto next = tool({"next"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.out, std::string(expected) + "\n");
        EXPECT_EQ(serverCurrent(), expected);
        EXPECT_EQ(tool({"current"}).out, std::string(expected) + "\n");
    }
    EXPECT_EQ(tool({"next"}).out, "org.xkb.layout.de\n");
    EXPECT_EQ(tool({}).out, "지금: org.xkb.layout.de\n"
                            "  org.xkb.layout.us\tEnglish (US)\n"
                            "* org.xkb.layout.de\tGerman\n"
                            "> org.xkb.layout.fr\tFrench\n");
}

// With one layout, next exits 1, prints nothing to stdout, writes the hint to stderr and leaves
// the group alone. list still exits 0, shows no ">" line and ends with the no-other-source text.
TEST_F(XkbInputSources, ToolWithOneLayoutHasNothingToSwitchTo) {
    setLayouts("us");
    auto next = tool({"next"});
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.out, "");
    EXPECT_EQ(next.err, noOtherSourceHint);
    EXPECT_EQ(serverCurrent(), "org.xkb.layout.us");
    auto listed = tool({"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "지금: org.xkb.layout.us\n* org.xkb.layout.us\tEnglish (US)\n" + noOtherSource);
}

// With an empty display name the backend lists nothing, has no current source and refuses any
// selection. The tool run with an empty DISPLAY reports the current source as unknown in list,
// prints an empty line for current with status 0, and fails next with status 1.
TEST(XkbInputSourcesWithoutServer, NothingIsListedOrCurrent) {
    auto sources = platform::makeLinuxTextInputSources(std::string());
    EXPECT_EQ(sources->inputSourceList(std::nullopt, false).value_or(std::vector<TextInputSource>{}).size(),
              0u);
    EXPECT_EQ(sources->currentKeyboardInputSource(), std::nullopt);
    EXPECT_EQ(sources->currentASCIICapableKeyboardInputSource(), std::nullopt);
    EXPECT_NE(sources->selectInputSource(TextInputSource{}), platform::TextInputSources::noErr);

    const std::vector<std::pair<std::string, std::string>> noDisplay = {{"DISPLAY", ""}};
    auto listed = run({VIVODO_TOOL_PATH}, noDisplay);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "지금: 모름\n" + noOtherSource);
    auto next = run({VIVODO_TOOL_PATH, "next"}, noDisplay);
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.err, noOtherSourceHint);
    auto current = run({VIVODO_TOOL_PATH, "current"}, noDisplay);
    EXPECT_EQ(current.status, 0);
    EXPECT_EQ(current.out, "\n");
}

} // namespace
