#include "CapturedOutput.hpp"
#include "InputInjector.hpp"
#include "PostedInput.hpp"

#include "Platform/fake/FakeEventPoster.hpp"
#include "Platform/fake/FakeTextInputSources.hpp"
#include "Platform/testmode/TestModePlatform.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

using helper::InputInjector;
using helper::PostedInput;

using screenkit::MacDisplay;
using screenkit::ScreenRequest;

namespace {

using helpertest::CapturedOutput;
using platform::Event;

ScreenRequest move(int64_t x, int64_t y) { return {ScreenRequest::Move{x, y}}; }
ScreenRequest press(int64_t b, bool down, std::optional<ScreenRequest::Point> at = std::nullopt) {
    return {ScreenRequest::Button{b, down, at}};
}
ScreenRequest down(int64_t b, std::optional<ScreenRequest::Point> at = std::nullopt) {
    return press(b, true, at);
}
ScreenRequest up(int64_t b) { return press(b, false); }
ScreenRequest wheel(int64_t dx, int64_t dy) { return {ScreenRequest::Wheel{dx, dy}}; }
ScreenRequest key(std::string name, bool isDown) { return {ScreenRequest::Key{std::move(name), isDown}}; }
ScreenRequest keyDown(std::string name) { return key(std::move(name), true); }
ScreenRequest keyUp(std::string name) { return key(std::move(name), false); }
ScreenRequest text(std::string s) { return {ScreenRequest::Text{std::move(s)}}; }
ScreenRequest ime(bool alpha) { return {ScreenRequest::Ime{alpha}}; }
ScreenRequest releaseAll() { return {ScreenRequest::ReleaseAll{}}; }

std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::string hex(uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// One posted event as a line holding exactly the fields that matter for its kind.
std::string describe(const Event& e) {
    std::string line;
    const auto at = " at " + number(e.location.x) + "," + number(e.location.y);
    switch (e.type) {
    case platform::EventType::keyDown:
    case platform::EventType::keyUp:
    case platform::EventType::flagsChanged:
        line = "key " + std::to_string(e.virtualKey) + (e.keyDown ? " down" : " up") +
               " type=" + std::to_string(e.type) + " flags=" + hex(e.flags);
        if (!e.unicode.empty()) line += " units=" + std::to_string(e.unicode.size());
        return line;
    case platform::EventType::scrollWheel:
        return "scroll unit=" + std::to_string(uint32_t(e.units)) + " count=" + std::to_string(e.wheelCount) +
               " v=" + std::to_string(e.wheel1) + " h=" + std::to_string(e.wheel2) +
               " w3=" + std::to_string(e.wheel3) + " flags=" + hex(e.flags) + at;
    default:
        line = "mouse " + std::to_string(e.type) + " button=" + std::to_string(uint32_t(e.button));
        if (auto click = e.integerField(platform::EventField::mouseClickState))
            line += " click=" + std::to_string(*click);
        if (auto n = e.integerField(platform::EventField::mouseButtonNumber))
            line += " number=" + std::to_string(*n);
        return line + " flags=" + hex(e.flags) + at;
    }
}

struct Rig {
    explicit Rig(bool test = false) {
        injector = std::make_unique<InputInjector>(sink(test), [this] { return now; });
    }
    // Test mode's trace into the captured standard error, or events posted to the fakes.
    std::shared_ptr<platform::InputSink> sink(bool test) const {
        if (test)
            return platform::testmode::makeTraceInput(
                [output = captured.output](std::string line) { output->diagnostic(line); });
        return std::make_shared<PostedInput>(events, sources, mainQueue);
    }
    std::vector<std::string> posted() const {
        std::vector<std::string> lines;
        for (const auto& p : events->posted()) {
            EXPECT_EQ(p.tap, platform::EventTap::hid);
            lines.push_back(describe(p.event));
        }
        return lines;
    }
    std::vector<std::string> traces() const {
        std::vector<std::string> lines;
        std::istringstream in(captured.errors());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    double now = 100.0;
    CapturedOutput captured;
    std::shared_ptr<platform::FakeEventPoster> events = std::make_shared<platform::FakeEventPoster>();
    std::shared_ptr<platform::FakeTextInputSources> sources =
        std::make_shared<platform::FakeTextInputSources>();
    std::shared_ptr<platform::Queue> mainQueue = platform::Queue::serial("test.main");
    std::unique_ptr<InputInjector> injector;
};

struct Step {
    ScreenRequest request;
    double at = 100.0; // clock reading, seconds of uptime
};

struct EventCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> posted;
};

// On the test display: pixel (200, 400) is point (100.25, 200.25), pixel (0, 0) is (0.25, 0.25).
TEST(InputInjector, PostsTheEventsOfEachRequest) {
    const EventCase cases[] = {
        {"move with nothing held, then drags by held buttons",
         {{move(200, 400)}, {down(2)}, {move(202, 400)}, {down(0)}, {move(204, 400)}, {up(0)}, {up(2)}},
         {"mouse 5 button=2 flags=0 at 100.25,200.25", "mouse 3 button=1 click=1 flags=0 at 100.25,200.25",
          "mouse 7 button=1 flags=0 at 101.25,200.25", "mouse 1 button=0 click=1 flags=0 at 101.25,200.25",
          "mouse 6 button=0 flags=0 at 102.25,200.25", "mouse 2 button=0 click=1 flags=0 at 102.25,200.25",
          "mouse 4 button=1 click=1 flags=0 at 102.25,200.25"}},
        {"other buttons: numbers for 3 and 4 only, other-drag",
         {{down(3, ScreenRequest::Point{0, 0})}, {move(5000, -3)}, {up(3)}, {down(1)}, {up(1)}, {down(4)}},
         {"mouse 25 button=2 click=1 number=3 flags=0 at 0.25,0.25",
          "mouse 27 button=2 flags=0 at 639.75,0.25",
          "mouse 26 button=2 click=1 number=3 flags=0 at 639.75,0.25",
          "mouse 25 button=2 click=1 flags=0 at 639.75,0.25",
          "mouse 26 button=2 click=1 flags=0 at 639.75,0.25",
          "mouse 25 button=2 click=1 number=4 flags=0 at 639.75,0.25"}},
        {"double and triple clicks, then too late, too far, another button",
         {{down(0, ScreenRequest::Point{200, 400}), 10.0},
          {up(0), 10.1},
          {down(0), 10.4},
          {up(0), 10.45},
          {down(0, ScreenRequest::Point{208, 400}), 10.8}, // 4 points away still counts
          {up(0), 10.85},
          {down(0), 11.31},
          {down(0, ScreenRequest::Point{217, 400}), 11.4}, // 4.5 points away
          {down(2), 11.5},
          {up(0), 11.6}},
         {"mouse 1 button=0 click=1 flags=0 at 100.25,200.25",
          "mouse 2 button=0 click=1 flags=0 at 100.25,200.25",
          "mouse 1 button=0 click=2 flags=0 at 100.25,200.25",
          "mouse 2 button=0 click=2 flags=0 at 100.25,200.25",
          "mouse 1 button=0 click=3 flags=0 at 104.25,200.25",
          "mouse 2 button=0 click=3 flags=0 at 104.25,200.25",
          "mouse 1 button=0 click=1 flags=0 at 104.25,200.25",
          "mouse 1 button=0 click=1 flags=0 at 108.75,200.25",
          "mouse 3 button=1 click=1 flags=0 at 108.75,200.25",
          // a release carries the count of the latest press of any button
          "mouse 2 button=0 click=1 flags=0 at 108.75,200.25"}},
        {"wheel: vertical, horizontal, nothing, with modifiers",
         {{move(200, 400)},
          {wheel(0, 120)},
          {wheel(1, 0)},
          {wheel(0, 0)},
          {keyDown("ShiftLeft")},
          {wheel(-3, 6)}},
         {"mouse 5 button=2 flags=0 at 100.25,200.25",
          "scroll unit=0 count=2 v=-100 h=0 w3=0 flags=0 at 100.25,200.25",
          "scroll unit=0 count=2 v=0 h=-1 w3=0 flags=0 at 100.25,200.25", "key 56 down type=12 flags=20000",
          "scroll unit=0 count=2 v=-5 h=3 w3=0 flags=20000 at 100.25,200.25"}},
        {"modifier keys change flags, twins keep them",
         {{keyDown("ShiftLeft")},
          {keyDown("KeyA")},
          {keyDown("ShiftRight")},
          {keyUp("ShiftLeft")},
          {keyUp("KeyA")},
          {keyUp("ShiftRight")},
          {keyUp("KeyA")},
          {keyDown("Nope")},
          {keyDown("MetaLeft")},
          {down(0)}},
         {"key 56 down type=12 flags=20000", "key 0 down type=10 flags=20000",
          "key 60 down type=12 flags=20000", "key 56 up type=12 flags=20000", "key 0 up type=11 flags=20000",
          "key 60 up type=12 flags=0", "key 55 down type=12 flags=100000",
          "mouse 1 button=0 click=1 flags=100000 at 0,0"}},
        {"caps lock latches on its key-down only",
         {{keyDown("CapsLock")},
          {keyDown("KeyA")},
          {keyUp("CapsLock")},
          {keyUp("KeyA")},
          {keyDown("CapsLock")},
          {keyDown("KeyA")}},
         {"key 57 down type=12 flags=10000", "key 0 down type=10 flags=10000",
          "key 57 up type=12 flags=10000", "key 0 up type=11 flags=10000", "key 57 down type=12 flags=0",
          "key 0 down type=10 flags=0"}},
        {"pinned: caps lock is dropped and does not latch",
         {{ime(true)},
          {keyDown("CapsLock")},
          {keyUp("CapsLock")},
          {keyDown("KeyA")},
          {ime(false)},
          {keyDown("CapsLock")}},
         {"key 0 down type=10 flags=0", "key 57 down type=12 flags=10000"}},
        {"text in runs of 20 units with no flags; pairs kept whole; empty text",
         {{keyDown("ShiftLeft")},
          {text(std::string(45, 'x'))},
          {text("")},
          {text(std::string(19, 'a') + "\xF0\x9F\x98\x80" + "b")},
          {text(std::string(18, 'a') + "\xF0\x9F\x98\x80" + "b")}},
         {"key 56 down type=12 flags=20000", "key 0 down type=10 flags=0 units=20",
          "key 0 up type=11 flags=0 units=20", "key 0 down type=10 flags=0 units=20",
          "key 0 up type=11 flags=0 units=20", "key 0 down type=10 flags=0 units=5",
          "key 0 up type=11 flags=0 units=5", "key 0 down type=10 flags=0 units=19",
          "key 0 up type=11 flags=0 units=19", "key 0 down type=10 flags=0 units=3",
          "key 0 up type=11 flags=0 units=3", "key 0 down type=10 flags=0 units=20",
          "key 0 up type=11 flags=0 units=20", "key 0 down type=10 flags=0 units=1",
          "key 0 up type=11 flags=0 units=1"}},
        {"releaseAll: keys in text order, modifiers as flags-changed, then buttons; once",
         {{keyDown("ShiftLeft")},
          {keyDown("KeyC")},
          {down(2, ScreenRequest::Point{200, 400})},
          {down(0)},
          {releaseAll()},
          {releaseAll()}},
         {"key 56 down type=12 flags=20000", "key 8 down type=10 flags=20000",
          "mouse 3 button=1 click=1 flags=20000 at 100.25,200.25",
          "mouse 1 button=0 click=1 flags=20000 at 100.25,200.25", "key 8 up type=11 flags=0",
          "key 56 up type=12 flags=0", "mouse 2 button=0 flags=0 at 100.25,200.25",
          "mouse 4 button=1 flags=0 at 100.25,200.25"}},
        {"releaseAll keeps the caps-lock latch",
         {{keyDown("CapsLock")}, {down(0)}, {releaseAll()}, {keyDown("KeyA")}},
         {"key 57 down type=12 flags=10000", "mouse 1 button=0 click=1 flags=10000 at 0,0",
          "mouse 2 button=0 flags=10000 at 0,0", "key 0 down type=10 flags=10000"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        for (const auto& step : c.steps) {
            rig.now = step.at;
            rig.injector->handle(step.request);
        }
        EXPECT_EQ(rig.posted(), c.posted) << c.name;
        EXPECT_EQ(rig.captured.errors(), "") << c.name << ": traces outside test mode";
    }
}

TEST(InputInjector, TextBecomesUTF16AndIllFormedBytesBecomeReplacements) {
    const struct {
        std::string text;
        std::u16string units;
    } cases[] = {
        {"a가😀", u"a가😀"},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"}, // cut short at the end
        {"\xE2\x82"
         "x",
         u"\uFFFDx"},                    // cut short inside
        {"\xC0\xAF", u"\uFFFD\uFFFD"},   // overlong
        {"\xED\xA0\x80", u"\uFFFD"},     // a surrogate written as UTF-8
        {"\xF4\x90\x80\x80", u"\uFFFD"}, // beyond U+10FFFF
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.injector->handle(text(c.text));
        const auto posted = rig.events->events();
        ASSERT_EQ(posted.size(), 2u) << c.text;
        EXPECT_EQ(posted[0].unicode, c.units) << c.text;
        EXPECT_EQ(posted[1].unicode, c.units) << c.text;
        EXPECT_TRUE(posted[0].keyDown);
        EXPECT_FALSE(posted[1].keyDown);
    }
}

TEST(InputInjector, RefusedEventsAreSkippedButTheirStateStays) {
    Rig rig;
    rig.events->refuseMouseEvents(true);
    rig.events->refuseKeyboardEvents(true);
    rig.events->refuseScrollEvents(true);
    for (const auto& request : {down(0, ScreenRequest::Point{200, 400}), keyDown("ShiftLeft"), wheel(0, 120),
                                text("abc"), keyDown("CapsLock")})
        rig.injector->handle(request);
    EXPECT_TRUE(rig.events->posted().empty());
    rig.events->refuseMouseEvents(false);
    rig.events->refuseKeyboardEvents(false);
    rig.injector->handle(move(202, 400));
    rig.injector->handle(keyUp("ShiftLeft"));
    EXPECT_EQ(rig.posted(), (std::vector<std::string>{"mouse 6 button=0 flags=30000 at 101.25,200.25",
                                                      "key 56 up type=12 flags=10000"}));
}

TEST(InputInjector, StartsAtThePointerAndClicksWhereItLastWent) {
    Rig rig;
    rig.events->setPointer(platform::Point{33.5, 44.5});
    rig.injector = std::make_unique<InputInjector>(rig.sink(false), [] { return 1.0; });
    rig.injector->handle(down(0));
    rig.injector->handle(up(0));
    // The local user moving the pointer does not move where the viewer clicks.
    rig.events->setPointer(platform::Point{300, 300});
    rig.injector->handle(down(2));
    MacDisplay right{1, 9, "right", 640, 0, 100, 100, 200, 200, false, 0};
    rig.injector->setDisplay(right);
    rig.injector->handle(down(1, ScreenRequest::Point{10, 10}));
    EXPECT_EQ(rig.posted(), (std::vector<std::string>{"mouse 1 button=0 click=1 flags=0 at 33.5,44.5",
                                                      "mouse 2 button=0 click=1 flags=0 at 33.5,44.5",
                                                      "mouse 3 button=1 click=1 flags=0 at 33.5,44.5",
                                                      "mouse 25 button=2 click=1 flags=0 at 645.25,5.25"}));

    // Without a readable pointer, and always in test mode, it starts at (0, 0).
    for (bool test : {false, true}) {
        InputInjector fresh(rig.sink(test));
        EXPECT_EQ(fresh.position(), (test ? MacDisplay::Point{0, 0} : MacDisplay::Point{300, 300}));
    }
    rig.events->setPointer(std::nullopt);
    EXPECT_EQ(InputInjector(std::make_shared<PostedInput>(rig.events, nullptr)).position(),
              (MacDisplay::Point{0, 0}));
}

TEST(InputInjector, PinsAnASCIICapableSourceBeforeCharacterKeys) {
    platform::TextInputSource us{
        0, "org.xkb.layout.us", "English (US)", "keyboardInputSource", "keyboardLayout", true, true, true};
    platform::TextInputSource korean{
        1, "org.xkb.layout.kr", "Korean", "keyboardInputSource", "keyboardLayout", true, true, false};
    Rig rig;
    rig.sources->setSources({us, korean});
    // Each step starts on the Korean layout (or on US), then the queue the switch goes to
    // is drained.
    const struct {
        ScreenRequest request;
        std::string currentBefore;
        bool switched;
    } steps[] = {
        {keyDown("KeyA"), "org.xkb.layout.kr", false}, // not pinned yet
        {ime(true), "org.xkb.layout.kr", true},
        {ime(true), "org.xkb.layout.us", false}, // already types ASCII
        {keyDown("KeyA"), "org.xkb.layout.kr", true},
        {keyDown("Digit1"), "org.xkb.layout.kr", true},
        {keyDown("Space"), "org.xkb.layout.kr", true},
        {keyDown("Enter"), "org.xkb.layout.kr", false},
        {keyUp("KeyA"), "org.xkb.layout.kr", false},
        {keyDown("MetaLeft"), "org.xkb.layout.kr", false},
        {keyDown("KeyB"), "org.xkb.layout.kr", false}, // command held
        {keyUp("MetaLeft"), "org.xkb.layout.kr", false},
        {keyDown("ControlRight"), "org.xkb.layout.kr", false},
        {keyDown("KeyC"), "org.xkb.layout.kr", false}, // control held
        {keyUp("ControlRight"), "org.xkb.layout.kr", false},
        {keyDown("ShiftLeft"), "org.xkb.layout.kr", false},
        {keyDown("KeyD"), "org.xkb.layout.kr", true}, // shift does not stop it
        {ime(false), "org.xkb.layout.kr", false},
        {keyDown("KeyE"), "org.xkb.layout.kr", false},
    };
    size_t selections = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        rig.sources->setCurrent(steps[i].currentBefore);
        rig.injector->handle(steps[i].request);
        rig.mainQueue->sync([] {});
        const auto made = rig.sources->selections();
        ASSERT_EQ(made.size(), selections + (steps[i].switched ? 1 : 0)) << "step " << i;
        if (steps[i].switched) {
            EXPECT_EQ(made.back().id, us.id) << "step " << i;
        }
        selections = made.size();
    }

    // No current source, or no ASCII-capable one: nothing is selected, nothing breaks.
    rig.sources->setCurrentSource(std::nullopt);
    rig.injector->handle(ime(true));
    rig.mainQueue->sync([] {});
    rig.sources->setCurrent("org.xkb.layout.kr");
    rig.sources->setSources({korean});
    rig.injector->handle(ime(true));
    rig.mainQueue->sync([] {});
    EXPECT_EQ(rig.sources->selections().size(), selections);
}

// The trace of a whole session in test mode, line for line.
TEST(InputInjector, TracesEveryEventInTestMode) {
    Rig rig(true);
    const Step steps[] = {
        {move(200, 400), 10.0},
        {down(0), 10.0},
        {move(202, 400), 10.1},
        {up(0), 10.2},
        {down(0, ScreenRequest::Point{202, 400}), 10.3},
        {up(0), 10.35},
        {down(2, ScreenRequest::Point{0, 0}), 10.4},
        {up(2), 10.45},
        {wheel(0, 120)},
        {wheel(0, 0)},
        {wheel(1, -3)},
        {keyDown("ShiftLeft")},
        {keyDown("ShiftRight")},
        {keyUp("ShiftLeft")},
        {keyDown("KeyA")},
        {keyUp("KeyA")},
        {keyUp("ShiftRight")},
        {keyUp("KeyB")},
        {keyDown("Nope")},
        {keyDown("CapsLock")},
        {keyUp("CapsLock")},
        {text("안녕 😀 a/b")},
        {text("")},
        {ime(true)},
        {keyDown("KeyC")},
        {keyDown("CapsLock")},
        {keyDown("ControlLeft")},
        {keyDown("KeyV")},
        {keyDown("Enter")},
        {ime(false)},
        {keyDown("CapsLock")},
        {down(3)},
        {move(5000, -3)},
        {releaseAll()},
        {releaseAll()},
        {keyDown("F5")},
    };
    for (const auto& step : steps) {
        rig.now = step.at;
        rig.injector->handle(step.request);
    }
    const std::vector<std::string> expected = {
        "input mouse 5 100,200 count=0",
        "input mouse 1 100,200 count=1",
        "input mouse 6 101,200 count=0",
        "input mouse 2 101,200 count=1",
        "input mouse 1 101,200 count=2",
        "input mouse 2 101,200 count=2",
        "input mouse 3 0,0 count=1",
        "input mouse 4 0,0 count=1",
        "input wheel 0,-100",
        "input wheel -1,3",
        "input key ShiftLeft down vk=56 flags=20000",
        "input key ShiftRight down vk=60 flags=20000",
        "input key ShiftLeft up vk=56 flags=20000",
        "input key KeyA down vk=0 flags=20000",
        "input key KeyA up vk=0 flags=20000",
        "input key ShiftRight up vk=60 flags=0",
        "input key CapsLock down vk=57 flags=10000",
        "input key CapsLock up vk=57 flags=10000",
        "input text 안녕 😀 a/b",
        "input text ",
        "input ime alpha",
        "input ime alpha",
        "input key KeyC down vk=8 flags=10000",
        "input key ControlLeft down vk=59 flags=50000",
        "input key KeyV down vk=9 flags=50000",
        "input key Enter down vk=36 flags=50000",
        "input key CapsLock down vk=57 flags=40000",
        "input mouse 25 0,0 count=1",
        "input mouse 27 639,0 count=0",
        "input release ControlLeft",
        "input release Enter",
        "input release KeyC",
        "input release KeyV",
        "input mouse 26 639,0 count=0",
        "input key F5 down vk=96 flags=0",
    };
    EXPECT_EQ(rig.traces(), expected);
    EXPECT_TRUE(rig.events->posted().empty());
    EXPECT_TRUE(rig.sources->selections().empty());
    EXPECT_TRUE(rig.captured.records().empty()) << "traces never go to standard output";
}

} // namespace
