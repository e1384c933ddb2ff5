// The XTest event poster against a private Xvfb server: what it posts must arrive at a real
// window as the X events an application would get from a real keyboard and mouse.

#include "Platform/Dispatch.hpp"
#include "Platform/EventPoster.hpp"
#include "Platform/linux/XKeyboard.hpp"
#include "Support/Eventually.hpp"
#include "Support/Xvfb.hpp"

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using platform::Event;
using platform::EventPoster;
using platform::EventTap;
using platform::Point;
namespace EventType = platform::EventType;

// A client of the test's server with one mapped, focused window that listens to keys and
// buttons, standing in for the application that receives the input.
class X11EventPosterTest : public ::testing::Test {
  protected:
    static constexpr int windowX = 100, windowY = 80, windowWidth = 600, windowHeight = 400;

    void SetUp() override {
        if (!testsupport::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = testsupport::Xvfb::start();
        ASSERT_TRUE(server_) << "Xvfb did not start";
        display_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display_, nullptr);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask =
            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), windowX, windowY, windowWidth,
                                windowHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attributes);
        XMapWindow(display_, window_);
        XEvent mapped;
        ASSERT_TRUE(next(mapped, [](const XEvent& e) { return e.type == MapNotify; }));
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        poster_ = platform::makeLinuxEventPoster(server_->display());
    }

    void TearDown() override {
        poster_.reset();
        if (display_) XCloseDisplay(display_);
    }

    // The next event that matches, waiting until the deadline.
    template <class Match> bool next(XEvent& event, Match match, std::chrono::milliseconds deadline = 5s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (true) {
            while (XPending(display_) > 0) {
                XNextEvent(display_, &event);
                if (match(event)) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // The next `count` key presses, or fewer when the deadline passes first.
    std::vector<XKeyEvent> keyPresses(size_t count, std::chrono::milliseconds deadline = 5s) {
        std::vector<XKeyEvent> presses;
        XEvent event;
        while (presses.size() < count &&
               next(
                   event, [](const XEvent& e) { return e.type == KeyPress; }, deadline))
            presses.push_back(event.xkey);
        return presses;
    }

    // What a press types, read with the server's keymap as it is now (not a cached copy):
    // the keysym of the key's level for the modifiers and group of the press.
    KeySym symbolOf(const XKeyEvent& press) {
        XkbDescPtr keymap = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
        if (!keymap) return NoSymbol;
        unsigned consumed = 0;
        KeySym symbol = NoSymbol;
        XkbTranslateKeyCode(keymap, static_cast<KeyCode>(press.keycode), press.state, &consumed, &symbol);
        XkbFreeKeyboard(keymap, 0, True);
        return symbol;
    }

    // Whether any key of the server's keymap, as it is now, carries the symbol.
    bool keymapHas(KeySym symbol) {
        XkbDescPtr keymap = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
        if (!keymap) return false;
        bool found = false;
        for (int code = keymap->min_key_code; code <= keymap->max_key_code && !found; ++code) {
            auto key = static_cast<KeyCode>(code);
            for (int i = 0; i < XkbKeyNumSyms(keymap, key) && !found; ++i)
                found = XkbKeySymsPtr(keymap, key)[i] == symbol;
        }
        XkbFreeKeyboard(keymap, 0, True);
        return found;
    }

    void post(const Event& event) { poster_->post(EventTap::hid, event); }

    Event mouse(uint32_t type, Point at, std::optional<int64_t> buttonNumber = std::nullopt) {
        auto event = poster_->createMouseEvent(type, at, platform::MouseButton::left);
        if (buttonNumber) event->setIntegerField(platform::EventField::mouseButtonNumber, *buttonNumber);
        return *event;
    }

    Event keyEvent(uint16_t virtualKey, bool down, bool flagsChanged = false) {
        auto event = poster_->createKeyboardEvent(virtualKey, down);
        if (flagsChanged) event->setType(EventType::flagsChanged);
        return *event;
    }

    void tapKey(uint16_t virtualKey) {
        post(keyEvent(virtualKey, true));
        post(keyEvent(virtualKey, false));
    }

    void typeText(std::u16string_view text) {
        for (bool down : {true, false}) {
            auto event = poster_->createKeyboardEvent(0, down);
            event->setUnicodeString(text);
            event->setFlags(0);
            post(*event);
        }
    }

    Event scroll(platform::ScrollUnit units, int32_t vertical, int32_t horizontal) {
        return *poster_->createScrollWheelEvent(units, 2, vertical, horizontal, 0);
    }

    std::optional<Point> serverPointer() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask))
            return std::nullopt;
        return Point{double(x), double(y)};
    }

    unsigned pointerButtons() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }

    bool keyIsDown(KeySym symbol) {
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        KeyCode code = XKeysymToKeycode(display_, symbol);
        return code != 0 && (keys[code / 8] & (1 << (code % 8)));
    }

    std::optional<testsupport::Xvfb> server_;
    Display* display_ = nullptr;
    Window window_ = 0;
    std::shared_ptr<EventPoster> poster_;
};

TEST_F(X11EventPosterTest, PointerGoesToThePixelOfTheLocation) {
    struct Case {
        Point at;
        Point expected;
    };
    // The screen is 1280 x 720; a point inside a pixel is that pixel, and the server keeps
    // the pointer on the screen.
    const Case cases[] = {{{123.7, 45.2}, {123, 45}},
                          {{0.5, 719.9}, {0, 719}},
                          {{-50, 5000}, {0, 719}},
                          {{1279.99, 0}, {1279, 0}}};
    for (const auto& c : cases) {
        post(mouse(EventType::mouseMoved, c.at));
        EXPECT_TRUE(eventually([&] { return serverPointer() == c.expected; }))
            << "moving to " << c.at.x << "," << c.at.y;
        EXPECT_EQ(poster_->pointerLocation(), c.expected);
    }
    // A drag moves the pointer too.
    post(mouse(EventType::leftMouseDragged, {300, 200}));
    EXPECT_TRUE(eventually([&] { return serverPointer() == Point{300, 200}; }));
}

TEST_F(X11EventPosterTest, ButtonsArriveAsTheirXButtonsWhereTheyArePosted) {
    struct Case {
        uint32_t down, up;
        std::optional<int64_t> number;
        unsigned xButton;
    };
    const Case cases[] = {
        {EventType::leftMouseDown, EventType::leftMouseUp, std::nullopt, 1},
        {EventType::rightMouseDown, EventType::rightMouseUp, std::nullopt, 3},
        {EventType::otherMouseDown, EventType::otherMouseUp, std::nullopt, 2},
        {EventType::otherMouseDown, EventType::otherMouseUp, 2, 2},
        {EventType::otherMouseDown, EventType::otherMouseUp, 3, 8},
        {EventType::otherMouseDown, EventType::otherMouseUp, 4, 9},
    };
    int offset = 0;
    for (const auto& c : cases) {
        Point at{windowX + 50.0 + offset, windowY + 60.0};
        post(mouse(c.down, at, c.number));
        post(mouse(c.up, at, c.number));
        XEvent press, release;
        ASSERT_TRUE(next(press, [](const XEvent& e) { return e.type == ButtonPress; })) << c.xButton;
        ASSERT_TRUE(next(release, [](const XEvent& e) { return e.type == ButtonRelease; })) << c.xButton;
        EXPECT_EQ(press.xbutton.button, c.xButton);
        EXPECT_EQ(release.xbutton.button, c.xButton);
        EXPECT_EQ(press.xbutton.x, 50 + offset);
        EXPECT_EQ(press.xbutton.y, 60);
        offset += 10;
    }
    EXPECT_EQ(pointerButtons(), 0u);
}

TEST_F(X11EventPosterTest, WheelBecomesButtonClicksWithPixelsCarriedOver) {
    using platform::ScrollUnit;
    struct Step {
        Event event;
        std::vector<unsigned> buttons;
    };
    // 100 pixels (one notch of the viewer's wheel) make a click; what is left carries on in
    // the same direction and is dropped when the direction turns.
    const Step steps[] = {
        {scroll(ScrollUnit::pixel, -100, 0), {5}},   // down: one notch, one click
        {scroll(ScrollUnit::pixel, -20, 0), {}},     // a fifth of a click
        {scroll(ScrollUnit::pixel, -30, 0), {5}},    // half a click with the rest rounds to one
        {scroll(ScrollUnit::pixel, 60, 0), {4}},     // up: the downward rest is gone
        {scroll(ScrollUnit::pixel, 0, 200), {6, 6}}, // left
        {scroll(ScrollUnit::pixel, 0, -120), {7}},   // right
        {scroll(ScrollUnit::line, 3, 0), {4, 4, 4}}, // lines are clicks
        {scroll(ScrollUnit::line, 0, -1), {7}},
    };
    post(mouse(EventType::mouseMoved, {windowX + 10.0, windowY + 10.0}));
    for (const auto& step : steps) {
        post(step.event);
        // A left click marks the end of what this step posted.
        post(mouse(EventType::leftMouseDown, {windowX + 10.0, windowY + 10.0}));
        post(mouse(EventType::leftMouseUp, {windowX + 10.0, windowY + 10.0}));
        std::vector<unsigned> seen;
        XEvent event;
        while (next(event, [](const XEvent& e) { return e.type == ButtonPress; }) &&
               event.xbutton.button != 1)
            seen.push_back(event.xbutton.button);
        EXPECT_EQ(seen, step.buttons) << "step " << (&step - steps);
    }
}

TEST_F(X11EventPosterTest, MacKeysPressTheKeysAtTheirPlaces) {
    struct Case {
        uint16_t virtualKey;
        KeySym symbol;
    };
    // Keys of the US layout Xvfb starts with, and keys that layout has nothing for (the
    // JIS yen and ro keys), which type their usual symbol on a lent key code.
    const Case cases[] = {
        {0, XK_a},          {11, XK_b},       {29, XK_0},
        {18, XK_1},         {27, XK_minus},   {50, XK_grave},
        {36, XK_Return},    {48, XK_Tab},     {53, XK_Escape},
        {51, XK_BackSpace}, {117, XK_Delete}, {122, XK_F1},
        {111, XK_F12},      {123, XK_Left},   {126, XK_Up},
        {115, XK_Home},     {121, XK_Next},   {76, XK_KP_Enter},
        {69, XK_KP_Add},    {104, XK_Hangul}, {102, XK_Hangul_Hanja},
        {10, XK_less},      {93, XK_yen},     {94, XK_underscore},
        {105, XK_Print}, // F13: Print Screen's place
    };
    for (const auto& c : cases)
        tapKey(c.virtualKey);
    auto presses = keyPresses(std::size(cases));
    ASSERT_EQ(presses.size(), std::size(cases));
    for (size_t i = 0; i < presses.size(); ++i)
        EXPECT_EQ(symbolOf(presses[i]), cases[i].symbol) << "virtual key " << cases[i].virtualKey;
}

TEST_F(X11EventPosterTest, ModifierKeysHoldTheirXModifiers) {
    struct Case {
        uint16_t modifier;
        KeySym modifierSymbol;
        unsigned mask;
    };
    const Case cases[] = {{56, XK_Shift_L, ShiftMask},     {60, XK_Shift_R, ShiftMask},
                          {59, XK_Control_L, ControlMask}, {62, XK_Control_R, ControlMask},
                          {58, XK_Alt_L, Mod1Mask},        {55, XK_Super_L, Mod4Mask}};
    for (const auto& c : cases) {
        post(keyEvent(c.modifier, true, true));
        tapKey(0);
        post(keyEvent(c.modifier, false, true));
        auto presses = keyPresses(2);
        ASSERT_EQ(presses.size(), 2u) << c.modifierSymbol;
        EXPECT_EQ(symbolOf(presses[0]), c.modifierSymbol);
        EXPECT_EQ(presses[1].state & c.mask, c.mask) << "the letter is typed with the modifier held";
        EXPECT_EQ(symbolOf(presses[1]), c.mask == ShiftMask ? XK_A : XK_a);
        EXPECT_TRUE(eventually([&] { return !keyIsDown(c.modifierSymbol); }));
    }
    // Caps Lock: its press and release lock capitals, the next press and release unlock.
    post(keyEvent(57, true, true));
    post(keyEvent(57, false, true));
    tapKey(0);
    post(keyEvent(57, true, true));
    post(keyEvent(57, false, true));
    tapKey(0);
    auto presses = keyPresses(4);
    ASSERT_EQ(presses.size(), 4u);
    EXPECT_EQ(presses[1].state & LockMask, unsigned(LockMask));
    EXPECT_EQ(presses[3].state & LockMask, 0u);
}

TEST_F(X11EventPosterTest, TextArrivesAsItsCharactersWithoutModifiers) {
    // ASCII on its own keys (the capital and "!" with Shift), Latin-1 and Hangul that the
    // layout lacks on lent key codes, a line break.
    typeText(u"aA!\u00e9\ud55c\n");
    const KeySym expected[] = {XK_a, XK_A, XK_exclam, XK_eacute, 0x0100d55c, XK_Return};
    auto presses = keyPresses(std::size(expected) + 2); // the two Shift presses
    std::vector<KeySym> typed;
    for (const auto& press : presses) {
        KeySym symbol = symbolOf(press);
        if (symbol != XK_Shift_L) typed.push_back(symbol);
    }
    EXPECT_EQ(typed, std::vector<KeySym>(std::begin(expected), std::end(expected)));

    // Held Shift and locked Caps Lock do not touch typed text, and are as they were after.
    post(keyEvent(57, true, true));
    post(keyEvent(57, false, true));
    post(keyEvent(56, true, true));
    typeText(u"b\u00e9");
    auto more = keyPresses(4);
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(symbolOf(more[0]), XK_Caps_Lock);
    EXPECT_EQ(symbolOf(more[1]), XK_Shift_L);
    for (size_t i : {2u, 3u})
        EXPECT_EQ(more[i].state & (ShiftMask | LockMask), 0u) << "typed with neither Shift nor Caps Lock";
    EXPECT_EQ(symbolOf(more[2]), XK_b);
    EXPECT_EQ(symbolOf(more[3]), XK_eacute);
    EXPECT_TRUE(eventually([&] { return keyIsDown(XK_Shift_L); })) << "Shift is held again";
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.locked_mods & LockMask, unsigned(LockMask)) << "Caps Lock is locked again";
    post(keyEvent(56, false, true));
}

TEST_F(X11EventPosterTest, TextThatMustWaitGoesOnLaterOnItsQueueAndWhatFollowsWaitsItsTurn) {
    // A key code just lent must wait before it is typed on. On a queue, the poster does not
    // wait there: it comes back later on the same queue, which time on the manual clock
    // lets happen only when the test moves it.
    platform::ManualClock clock;
    auto queue = platform::Queue::serial("test.input");
    queue->sync([&] {
        typeText(u"\ud55c\u00e9");
        tapKey(6); // Z
    });
    EXPECT_TRUE(keyPresses(1, 300ms).empty()) << "typed before the clock moved: the queue was held";
    std::vector<KeySym> typed;
    for (int round = 0; round < 100 && typed.size() < 3; ++round) {
        clock.advance(100ms);
        for (const auto& press : keyPresses(3 - typed.size(), 100ms))
            typed.push_back(symbolOf(press));
    }
    EXPECT_EQ(typed, (std::vector<KeySym>{0x0100d55c, XK_eacute, XK_z}));
    queue->sync([&] { poster_.reset(); });
}

TEST_F(X11EventPosterTest, SurrogatePairSplitBetweenRunsIsOneCharacter) {
    const std::u16string face = u"\U0001F600";
    typeText(face.substr(0, 1));
    typeText(face.substr(1, 1));
    typeText(u"\r");
    typeText(u"\nz");
    auto presses = keyPresses(3);
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_EQ(symbolOf(presses[0]), KeySym(0x0101f600));
    EXPECT_EQ(symbolOf(presses[1]), XK_Return) << "CR LF across two runs is one line break";
    EXPECT_EQ(symbolOf(presses[2]), XK_z);
}

TEST_F(X11EventPosterTest, NothingStaysPressedWhenThePosterGoes) {
    post(keyEvent(56, true, true));
    post(keyEvent(93, true)); // on a lent key code
    post(mouse(EventType::leftMouseDown, {windowX + 20.0, windowY + 20.0}));
    post(mouse(EventType::rightMouseDown, {windowX + 20.0, windowY + 20.0}));
    ASSERT_TRUE(
        eventually([&] { return keyIsDown(XK_Shift_L) && pointerButtons() == (Button1Mask | Button3Mask); }));
    poster_.reset();
    EXPECT_TRUE(eventually([&] { return !keyIsDown(XK_Shift_L) && pointerButtons() == 0; }));
    EXPECT_FALSE(keymapHas(XK_yen)) << "the lent key code is given back";
}

TEST_F(X11EventPosterTest, AServerThatGoesAwayIsNoHarm) {
    post(keyEvent(56, true, true));
    ASSERT_TRUE(poster_->pointerLocation());
    XCloseDisplay(display_);
    display_ = nullptr;
    server_.reset();
    // One thread finds the server gone, others use the poster after it, and it goes: none
    // of that may crash or hang. (Whether a later call reaches a server depends on whether
    // another one has taken the display number meanwhile.) The work runs on a thread of its
    // own with a copy of the poster, so that a hang fails the test instead of stalling it.
    std::vector<Event> events = {keyEvent(56, false, true), mouse(EventType::mouseMoved, {5, 5})};
    auto text = *poster_->createKeyboardEvent(0, true);
    text.setUnicodeString(u"\ud55c");
    events.push_back(text);
    auto use = [events](const std::shared_ptr<EventPoster>& poster) {
        for (const auto& event : events)
            poster->post(EventTap::hid, event);
        poster->pointerLocation();
    };
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([poster = std::exchange(poster_, nullptr), use, done]() mutable {
        std::thread([&] { poster->pointerLocation(); }).join();
        use(poster);
        std::thread([&] { use(poster); }).join();
        poster.reset();
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << "the poster hangs";
}

TEST(X11EventPoster, WithoutADisplayPostsNothingAndKnowsNoPointer) {
    auto poster = platform::makeLinuxEventPoster("no-such-display");
    auto event = poster->createMouseEvent(EventType::leftMouseDown, {1, 1}, platform::MouseButton::left);
    ASSERT_TRUE(event);
    poster->post(EventTap::hid, *event);
    EXPECT_FALSE(poster->pointerLocation());
}

// Without XKB a Mac key is looked up in the core keyboard mapping, which only the core
// protocol's reading of a row turns into the keysyms a key types.
TEST(X11EventPoster, WithoutXkbTheCoreMappingReadsAsTheCoreProtocolSays) {
    struct Case {
        std::vector<uint32_t> row;
        size_t column;
        uint32_t keysym;
    };
    const std::vector<Case> cases = {
        {{XK_a, NoSymbol}, 0, XK_a},
        {{XK_a, NoSymbol}, 1, XK_A}, // a lone letter is its own upper case
        {{XK_A}, 0, XK_a},
        {{XK_a}, 3, XK_A},             // a short row serves the second pair
        {{XK_semicolon}, 1, NoSymbol}, // no case, no shifted keysym
        {{XK_1, XK_exclam, NoSymbol, NoSymbol}, 2, XK_1},
        {{XK_1, XK_exclam, NoSymbol, NoSymbol}, 3, XK_exclam},
        {{XK_a, XK_A, XK_Cyrillic_ef, NoSymbol}, 3, XK_Cyrillic_EF},
        {{XK_a, XK_A, XK_Cyrillic_ef, XK_Cyrillic_EF}, 2, XK_Cyrillic_ef},
        {{XK_a, XK_A, XK_b, XK_B, XK_c, NoSymbol}, 4, XK_c},
        {{XK_a, XK_A, XK_b, XK_B, XK_c, NoSymbol}, 5, NoSymbol}, // beyond the pairs, as it is
        {{XK_a, XK_A}, 7, NoSymbol},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::x11::coreKeysym(c.row, c.column), c.keysym)
            << "column " << c.column << " of a row starting " << std::hex << c.row[0];
    }
}

} // namespace
