/*
 * Tests the input-source cycling rules: converting a Kind to and from its raw string, filtering a
 * source list with candidates(), finding the current source with index(), and picking the one
 * after it with next(). Each test builds Source lists with the source() helper and compares
 * results by id through ids(). The expectations fix the rules. Only enabled, selectable sources of
 * the layout, inputMode and inputMethod kinds are kept, minus some id prefixes, in input order.
 * next() gives the same answer on a raw list as on its filtered form, wraps to the first
 * candidate, and gives nothing when there is no other source to switch to.
 */
#include "InputSourceCycle/InputSourceCycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace InputSourceCycle = inputsource::InputSourceCycle;

using InputSourceCycle::Kind;
using InputSourceCycle::Source;

namespace {

// The name is derived from the id, so two calls with the same arguments build equal Sources; the
// last test compares a whole Source this way. The defaults make a plain, enabled, selectable
// layout.
Source source(std::string id, Kind kind = Kind::layout, bool enabled = true, bool selectable = true) {
    return Source{id, "name of " + id, kind, enabled, selectable};
}

// Reduces sources to their ids, so a failed EXPECT_EQ prints short, readable lists.
std::vector<std::string> ids(const std::vector<Source>& sources) {
    std::vector<std::string> result;
    result.reserve(sources.size());
    for (const auto& s : sources)
        result.push_back(s.id);
    return result;
}

// kindFromRaw must undo rawValue for each of the five kinds. It must match case-sensitively with
// no trimming: wrong case, the empty string, a trailing space and a partial word all give nullopt.
TEST(InputSourceKind, RawValuesRoundTripAndMatchExactly) {
    for (Kind kind : {Kind::layout, Kind::inputMode, Kind::inputMethod, Kind::modeContainer, Kind::other}) {
        EXPECT_EQ(InputSourceCycle::kindFromRaw(InputSourceCycle::rawValue(kind)), kind);
    }
    EXPECT_EQ(InputSourceCycle::rawValue(Kind::modeContainer), "modeContainer");
    for (const char* text : {"Layout", "inputmode", "", "layout ", "mode"}) {
        EXPECT_EQ(InputSourceCycle::kindFromRaw(text), std::nullopt) << text;
    }
}

// Disabled or unselectable sources are dropped, as are the modeContainer and other kinds. Ids
// starting with an excluded prefix are dropped whatever their kind. Prefixes match with exact case
// and only at the start of the id, and the bare inputmethod id and the Korean mode are not caught
// by them. Input order and duplicates are kept.
TEST(InputSourceCycleCandidates, KeepsEnabledSelectableKeyboardSourcesInOrder) {
    struct Case {
        const char* what;
        std::vector<Source> sources;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"flags",
         {source("on"), source("disabled", Kind::layout, false), source("fixed", Kind::layout, true, false),
          source("off", Kind::layout, false, false)},
         {"on"}},
        {"kinds",
         {source("method.mode", Kind::inputMode), source("container", Kind::modeContainer),
          source("plain", Kind::inputMethod), source("odd", Kind::other), source("kbd", Kind::layout)},
         {"method.mode", "plain", "kbd"}},
        {"excluded prefixes",
         {source("com.apple.inputmethod.ironwood"), source("com.apple.PressAndHold"),
          source("com.apple.CharacterPaletteIM"), source("com.apple.inputmethod.EmojiFunctionRowItem"),
          source("com.apple.KeyboardViewer.extra"),
          source("com.apple.inputmethod.ironwoodPlus", Kind::inputMode), source("com.apple.keylayout.US")},
         {"com.apple.keylayout.US"}},
        {"near misses of the prefixes stay",
         {source("com.apple.inputmethod", Kind::inputMethod), source("com.apple.pressandhold"),
          source("com.apple.inputmethod.Korean.2SetKorean", Kind::inputMode),
          source("x.com.apple.PressAndHold")},
         {"com.apple.inputmethod", "com.apple.pressandhold", "com.apple.inputmethod.Korean.2SetKorean",
          "x.com.apple.PressAndHold"}},
        {"no sorting, no de-duplication", {source("b"), source("a"), source("b")}, {"b", "a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(InputSourceCycle::candidates(c.sources)), c.expected) << c.what;
    }
}

// An exact id match wins. Otherwise the id matches the first inputMode source whose id continues
// it after a dot: "kbd.two" finds "kbd.two.alpha" at 1. "kbd.tw" has no dot boundary, and
// "kbd.two." and "" match nothing. In containerFirst, "a.b" finds its exact match at 1 even though
// the mode "a.b.c" comes earlier, while "a" finds that mode at 0.
TEST(InputSourceCycleIndex, ExactMatchFirstThenFirstModeOfAnInputMethod) {
    const std::vector<Source> modes = {source("kbd.one"), source("kbd.two.alpha", Kind::inputMode),
                                       source("kbd.two.beta", Kind::inputMode)};
    const std::vector<Source> containerFirst = {source("a.b.c", Kind::inputMode), source("a.b")};
    struct Case {
        std::optional<std::string> id;
        const std::vector<Source>* in;
        std::optional<std::size_t> expected;
    };
    const std::vector<Source> empty;
    const std::vector<Case> cases = {
        {std::nullopt, &modes, std::nullopt},
        {"kbd.one", &modes, 0},
        {"kbd.two", &modes, 1},
        {"kbd.two.beta", &modes, 2},
        {"kbd.tw", &modes, std::nullopt},
        {"kbd.two.", &modes, std::nullopt},
        {"", &modes, std::nullopt},
        {"kbd.one", &empty, std::nullopt},
        {"a.b", &containerFirst, 1},
        {"a", &containerFirst, 0},
    };
    for (const auto& c : cases) {
        // The string_view points into the case's string, which outlives the call within this
        // iteration.
        std::optional<std::string_view> id;
        if (c.id) id = *c.id;
        EXPECT_EQ(InputSourceCycle::index(id, *c.in), c.expected) << c.id.value_or("(absent)");
    }
}

// Advances from the current candidate and wraps from the last to the first. An unknown, absent or
// filtered-out current id gives the first candidate. A container id such as "im" resolves to its
// first mode, so next steps past that mode to "im.second". A list with only one candidate gives
// nullopt even when the current id is the disabled one or absent, and a list with no candidates
// does the same.
TEST(InputSourceCycleNext, FollowsTheCurrentSourceAndWraps) {
    const std::vector<Source> abc = {source("A"), source("B"), source("C")};
    const std::vector<Source> mixed = {source("off", Kind::layout, false), source("A"),
                                       source("com.apple.PressAndHold"),   source("B"),
                                       source("im", Kind::modeContainer),  source("C")};
    const std::vector<Source> modes = {source("L"), source("im", Kind::modeContainer),
                                       source("im.first", Kind::inputMode),
                                       source("im.second", Kind::inputMode)};
    struct Case {
        std::optional<std::string> after;
        const std::vector<Source>* in;
        std::optional<std::string> expected;
    };
    const std::vector<Source> one = {source("A"), source("B", Kind::layout, false)};
    const std::vector<Source> none = {source("x", Kind::other)};
    const std::vector<Case> cases = {
        {"A", &abc, "B"},
        {"B", &abc, "C"},
        {"C", &abc, "A"},
        {"nowhere", &abc, "A"},
        {std::nullopt, &abc, "A"},
        {"A", &mixed, "B"},
        {"C", &mixed, "A"},
        {"com.apple.PressAndHold", &mixed, "A"},
        {"im", &modes, "im.second"},
        {"im.second", &modes, "L"},
        {"A", &one, std::nullopt},
        {"B", &one, std::nullopt},
        {std::nullopt, &one, std::nullopt},
        {"x", &none, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> after;
        if (c.after) after = *c.after;
        // next returns an optional Source, so only its id is compared here.
        auto result = InputSourceCycle::next(after, *c.in);
        std::optional<std::string> id;
        if (result) id = result->id;
        EXPECT_EQ(id, c.expected) << c.after.value_or("(absent)");
    }
}

// For every current id, including the disabled one and one removed by prefix, next on the raw list
// must equal next on candidates() output, so next filters the list itself. It returns the full
// Source, equal in every field to a freshly built one.
TEST(InputSourceCycleNext, ReturnsTheWholeSourceAndIgnoresWhatIsFilteredOut) {
    const std::vector<Source> mixed = {source("off", Kind::layout, false), source("A"),
                                       source("com.apple.KeyboardViewer"), source("B", Kind::inputMethod),
                                       source("C", Kind::inputMode)};
    auto filtered = InputSourceCycle::candidates(mixed);
    for (const char* after : {"A", "B", "C", "off", "com.apple.KeyboardViewer"}) {
        EXPECT_EQ(InputSourceCycle::next(after, mixed), InputSourceCycle::next(after, filtered)) << after;
    }
    EXPECT_EQ(InputSourceCycle::next("A", mixed), source("B", Kind::inputMethod));
}

} // namespace
