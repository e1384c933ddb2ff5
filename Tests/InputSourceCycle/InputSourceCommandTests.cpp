/*
 * Drives InputSourceCommand against FakeTextInputSources. runCommand captures the exit status and
 * both output streams, and selectedIds records every source the command asked the fake to select.
 * A table of cases covers listing, the current source, cycling forward with wrap-around, mode
 * containers, sources outside the cycle, unknown words and help. The remaining tests cover
 * selecting the listed source object itself, a refused selection, an unreadable source list,
 * sources with missing properties, and the mapping from source type to cycle kind.
 */
#include "InputSourceCommand.hpp"
#include "Platform/fake/FakeTextInputSources.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace InputSourceCycle = inputsource::InputSourceCycle;
using inputsource::InputSourceCommand;

using platform::FakeTextInputSources;
using platform::TextInputSource;
namespace type = platform::inputSourceType;

namespace {

// Printed to standard output by list when there is nothing to switch to; next prints the longer
// hint variant to standard error instead and exits with 1.
const std::string noOtherSource = "바꿀 다른 입력 소스가 없어요\n";
const std::string noOtherSourceHint =
    "바꿀 다른 입력 소스가 없어요 (시스템 설정 > 키보드 > 입력 소스에서 둘 이상 켜 주세요)\n";

// Builds an enabled, selectable keyboard input source; tests reset or change single fields
// afterwards to probe fallbacks.
TextInputSource keyboard(std::string id, std::string name, std::string_view kind = type::keyboardLayout) {
    TextInputSource s;
    s.id = std::move(id);
    s.localizedName = std::move(name);
    s.category = std::string(platform::inputSourceCategory::keyboardInputSource);
    s.type = std::string(kind);
    s.enabled = true;
    s.selectCapable = true;
    return s;
}

// With German current, next is French; with French current, next wraps to U.S.
const std::vector<TextInputSource> threeLayouts = {
    keyboard("com.apple.keylayout.US", "U.S."),
    keyboard("com.apple.keylayout.German", "German"),
    keyboard("com.apple.keylayout.French", "French"),
};

// A Korean input method with two modes, between two layouts.
const std::vector<TextInputSource> withModes = {
    keyboard("com.apple.keylayout.US", "U.S."),
    keyboard("com.apple.inputmethod.Korean", "Korean", type::keyboardInputMethodModeEnabled),
    keyboard("com.apple.inputmethod.Korean.2SetKorean", "2-Set Korean", type::keyboardInputMode),
    keyboard("com.apple.inputmethod.Korean.Roman", "Roman", type::keyboardInputMode),
    keyboard("com.apple.CharacterPaletteIM", "Emoji", type::keyboardInputMethodWithoutModes),
};

// Status starts at -1 so a command that never set it can't pass as 0 or 1.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A new command object is built for each run over the same fake, so the fake's current source
// carries over between runs.
Outcome runCommand(FakeTextInputSources& fake, std::vector<std::string> arguments) {
    std::ostringstream out, err;
    Outcome outcome;
    outcome.status = InputSourceCommand(fake).run(arguments, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// A selection without an id shows up as "?", so it still fails comparisons instead of vanishing.
std::vector<std::string> selectedIds(const FakeTextInputSources& fake) {
    std::vector<std::string> ids;
    for (const auto& s : fake.selections())
        ids.push_back(s.id.value_or("?"));
    return ids;
}

struct Case {
    const char* what;
    std::vector<TextInputSource> sources;
    std::optional<std::string> current;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> selected;
};

// Header line with the current id, then one line per cycle entry as id, tab, name, marked "*" for
// the current source, ">" for the next one and two spaces otherwise.
const std::string threeListedSecondCurrent = "지금: com.apple.keylayout.German\n"
                                             "  com.apple.keylayout.US\tU.S.\n"
                                             "* com.apple.keylayout.German\tGerman\n"
                                             "> com.apple.keylayout.French\tFrench\n";

// Notable rules below: a mode container that is current is shown through its first mode, and next
// goes to the mode after it. The container and the input method without modes are left out of the
// listed cycle. A current source outside the cycle marks the first entry as next. Command words
// are case-sensitive, an empty word is unknown, extra words after next are ignored, and help flags
// win over anything after them.
const std::vector<Case> cases = {
    {"no argument lists",
     threeLayouts,
     "com.apple.keylayout.German",
     {},
     0,
     threeListedSecondCurrent,
     "",
     {}},
    {"list", threeLayouts, "com.apple.keylayout.German", {"list"}, 0, threeListedSecondCurrent, "", {}},
    {"list with the last current marks the first as next",
     threeLayouts,
     "com.apple.keylayout.French",
     {"list"},
     0,
     "지금: com.apple.keylayout.French\n"
     "> com.apple.keylayout.US\tU.S.\n"
     "  com.apple.keylayout.German\tGerman\n"
     "* com.apple.keylayout.French\tFrench\n",
     "",
     {}},
    {"current",
     threeLayouts,
     "com.apple.keylayout.German",
     {"current"},
     0,
     "com.apple.keylayout.German\n",
     "",
     {}},
    {"current without a current source", threeLayouts, std::nullopt, {"current"}, 0, "\n", "", {}},
    {"next",
     threeLayouts,
     "com.apple.keylayout.German",
     {"next"},
     0,
     "com.apple.keylayout.French\n",
     "",
     {"com.apple.keylayout.French"}},
    {"next wraps",
     threeLayouts,
     "com.apple.keylayout.French",
     {"next"},
     0,
     "com.apple.keylayout.US\n",
     "",
     {"com.apple.keylayout.US"}},
    {"next ignores further arguments",
     threeLayouts,
     "com.apple.keylayout.US",
     {"next", "extra"},
     0,
     "com.apple.keylayout.German\n",
     "",
     {"com.apple.keylayout.German"}},
    {"next without a current source takes the first",
     threeLayouts,
     std::nullopt,
     {"next"},
     0,
     "com.apple.keylayout.US\n",
     "",
     {"com.apple.keylayout.US"}},
    {"list without a current source",
     threeLayouts,
     std::nullopt,
     {"list"},
     0,
     "지금: 모름\n"
     "> com.apple.keylayout.US\tU.S.\n"
     "  com.apple.keylayout.German\tGerman\n"
     "  com.apple.keylayout.French\tFrench\n",
     "",
     {}},
    {"one layout: next fails",
     {threeLayouts[0]},
     "com.apple.keylayout.US",
     {"next"},
     1,
     "",
     noOtherSourceHint,
     {}},
    {"one layout: list says so",
     {threeLayouts[0]},
     "com.apple.keylayout.US",
     {"list"},
     0,
     "지금: com.apple.keylayout.US\n* com.apple.keylayout.US\tU.S.\n" + noOtherSource,
     "",
     {}},
    {"no sources: list", {}, std::nullopt, {"list"}, 0, "지금: 모름\n" + noOtherSource, "", {}},
    {"no sources: next", {}, std::nullopt, {"next"}, 1, "", noOtherSourceHint, {}},
    {"a mode container current marks its first mode",
     withModes,
     "com.apple.inputmethod.Korean",
     {"list"},
     0,
     "지금: com.apple.inputmethod.Korean\n"
     "  com.apple.keylayout.US\tU.S.\n"
     "* com.apple.inputmethod.Korean.2SetKorean\t2-Set Korean\n"
     "> com.apple.inputmethod.Korean.Roman\tRoman\n",
     "",
     {}},
    {"next after a mode container",
     withModes,
     "com.apple.inputmethod.Korean",
     {"next"},
     0,
     "com.apple.inputmethod.Korean.Roman\n",
     "",
     {"com.apple.inputmethod.Korean.Roman"}},
    {"a current source outside the cycle",
     withModes,
     "com.apple.CharacterPaletteIM",
     {"list"},
     0,
     "지금: com.apple.CharacterPaletteIM\n"
     "> com.apple.keylayout.US\tU.S.\n"
     "  com.apple.inputmethod.Korean.2SetKorean\t2-Set Korean\n"
     "  com.apple.inputmethod.Korean.Roman\tRoman\n",
     "",
     {}},
    {"next from outside the cycle takes the first",
     withModes,
     "com.apple.PressAndHold",
     {"next"},
     0,
     "com.apple.keylayout.US\n",
     "",
     {"com.apple.keylayout.US"}},
    {"capital letters are another word",
     threeLayouts,
     "com.apple.keylayout.US",
     {"NEXT"},
     1,
     "",
     "모르는 명령: NEXT (next | list | current)\n",
     {}},
    {"an empty word is unknown",
     threeLayouts,
     "com.apple.keylayout.US",
     {""},
     1,
     "",
     "모르는 명령:  (next | list | current)\n",
     {}},
    {"help",
     threeLayouts,
     "com.apple.keylayout.US",
     {"help"},
     0,
     "사용법: vantle-input-source next | list | current\n",
     "",
     {}},
    {"-h", {}, std::nullopt, {"-h"}, 0, "사용법: vantle-input-source next | list | current\n", "", {}},
    {"--help",
     {},
     std::nullopt,
     {"--help", "next"},
     0,
     "사용법: vantle-input-source next | list | current\n",
     "",
     {}},
};

// A fresh fake per case, so earlier selections never show in selectedIds.
TEST(InputSourceCommand, PrintsAndSelectsExactly) {
    for (const auto& c : cases) {
        FakeTextInputSources fake;
        fake.setSources(c.sources);
        fake.setCurrent(c.current);
        auto outcome = runCommand(fake, c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.what;
        EXPECT_EQ(outcome.out, c.out) << c.what;
        EXPECT_EQ(outcome.err, c.err) << c.what;
        EXPECT_EQ(selectedIds(fake), c.selected) << c.what;
    }
}

TEST(InputSourceCommand, NextSelectsTheListedSourceItself) {
    FakeTextInputSources fake;
    fake.setSources(threeLayouts);
    fake.setCurrent("com.apple.keylayout.US");
    ASSERT_EQ(runCommand(fake, {"next"}).status, 0);
    // The very source the platform listed goes back to it, handle included.
    ASSERT_EQ(fake.selections().size(), 1u);
    // Index 1 is German, the entry after U.S. in the fake's own list; the selected source must
    // equal that listed entry, not a copy rebuilt from its id.
    EXPECT_EQ(fake.selections()[0], fake.inputSourceList(std::nullopt, false)->at(1));
    // The fake's current source follows each selection, so later runs step German, French, then
    // wrap to U.S.
    EXPECT_EQ(runCommand(fake, {"current"}).out, "com.apple.keylayout.German\n");
    EXPECT_EQ(runCommand(fake, {"next"}).out, "com.apple.keylayout.French\n");
    EXPECT_EQ(runCommand(fake, {"next"}).out, "com.apple.keylayout.US\n");
}

TEST(InputSourceCommand, ReportsARefusedSelection) {
    // Negative and positive statuses alike count as refusals.
    for (std::int32_t status : {-50, -1, 7}) {
        FakeTextInputSources fake;
        fake.setSources(threeLayouts);
        fake.setCurrent("com.apple.keylayout.US");
        fake.setSelectStatus(status);
        auto outcome = runCommand(fake, {"next"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "TISSelectInputSource 오류 " + std::to_string(status) + "\n");
        // The selection was attempted with German, but the current source stays U.S.
        EXPECT_EQ(selectedIds(fake), std::vector<std::string>{"com.apple.keylayout.German"});
        EXPECT_EQ(fake.current()->id, "com.apple.keylayout.US");
    }
}

TEST(InputSourceCommand, UnreadableListMeansNoSources) {
    FakeTextInputSources fake;
    fake.setSources(threeLayouts);
    fake.setCurrent("com.apple.keylayout.US");
    // With the list unreadable, both list and next behave as with no sources at all; the current
    // id is still printed.
    fake.setListAvailable(false);
    auto listed = runCommand(fake, {});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "지금: com.apple.keylayout.US\n" + noOtherSource);
    auto next = runCommand(fake, {"next"});
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.err, noOtherSourceHint);
    EXPECT_TRUE(fake.selections().empty());
}

TEST(InputSourceCommand, MissingPropertiesFallBack) {
    // Without an id the source is not listed at all.
    TextInputSource noId = keyboard("", "Nameless");
    noId.id.reset();
    // Without a name the id is used as the name, as all[0] shows.
    TextInputSource noName = keyboard("org.example.noname", "");
    noName.localizedName.reset();
    TextInputSource noFlags = keyboard("org.example.noflags", "No flags");
    // A missing select-capable flag reads as not selectable.
    noFlags.selectCapable.reset();
    TextInputSource noType = keyboard("org.example.notype", "No type");
    // A missing type and an unknown type both map to Kind::other.
    noType.type.reset();
    TextInputSource oddType = keyboard("org.example.oddtype", "Odd type", "somethingElse");
    TextInputSource disabled = keyboard("org.example.disabled", "Disabled");
    disabled.enabled = false;
    FakeTextInputSources fake;
    fake.setSources(
        {noId, noName, noFlags, noType, oddType, disabled, keyboard("org.example.plain", "Plain")});
    fake.setCurrent("org.example.noname");

    InputSourceCommand command(fake);
    auto all = command.enabledKeyboardSources();
    // Seven sources minus the one without an id and the disabled one leave five.
    ASSERT_EQ(all.size(), 5u); // no identifier, not enabled: not listed
    EXPECT_EQ(all[0].source, (InputSourceCycle::Source{"org.example.noname", "org.example.noname",
                                                       InputSourceCycle::Kind::layout, true, true}));
    EXPECT_FALSE(all[1].source.selectable);
    EXPECT_EQ(all[2].source.kind, InputSourceCycle::Kind::other);
    EXPECT_EQ(all[3].source.kind, InputSourceCycle::Kind::other);

    // Only noname and plain enter the cycle: noFlags is not selectable, and notype and oddtype are
    // of kind other.
    auto outcome = runCommand(fake, {"list"});
    EXPECT_EQ(outcome.out, "지금: org.example.noname\n"
                           "* org.example.noname\torg.example.noname\n"
                           "> org.example.plain\tPlain\n");
}

TEST(InputSourceCommand, KindOfEachSourceType) {
    using InputSourceCycle::Kind;
    // An empty type string and an absent type both map to Kind::other.
    const std::vector<std::pair<std::optional<std::string>, Kind>> table = {
        {std::string(type::keyboardLayout), Kind::layout},
        {std::string(type::keyboardInputMode), Kind::inputMode},
        {std::string(type::keyboardInputMethodWithoutModes), Kind::inputMethod},
        {std::string(type::keyboardInputMethodModeEnabled), Kind::modeContainer},
        {std::string("paletteThing"), Kind::other},
        {std::string(""), Kind::other},
        {std::nullopt, Kind::other},
    };
    for (const auto& [sourceType, kind] : table) {
        TextInputSource s;
        s.type = sourceType;
        EXPECT_EQ(InputSourceCommand::kind(s), kind) << sourceType.value_or("(absent)");
    }
}

} // namespace
