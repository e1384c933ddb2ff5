// The helper on a private X server as a user's desktop would meet it: text typed into a
// real client arrives exactly and the keymap is left as it was, monitor edits rebuild the
// stream and input follows them, and the server may go away at any moment without taking
// the helper with it.

#include "Support/Child.hpp"
#include "Support/Eventually.hpp"
#include "Support/KeyWitness.hpp"
#include "Support/Run.hpp"
#include "Support/XvfbTest.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

// After GoogleTest: X11 defines macros (None, Bool, Status) that its headers must not see.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::eventually;
using testsupport::KeyWitness;
using testsupport::utf32;
using testsupport::Xvfb;

constexpr uint8_t screenKind = 3;
constexpr uint8_t cursorPositionKind = 4;

// Every key code's symbols, as `xmodmap -pke` would list them.
std::vector<KeySym> keymap(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return {};
    int low = 0, high = 0, width = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* symbols = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &width);
    std::vector<KeySym> all(symbols, symbols + (high - low + 1) * width);
    XFree(symbols);
    XCloseDisplay(display);
    return all;
}

std::optional<std::pair<int, int>> pointer(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return std::nullopt;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(display);
    return std::pair{x, y};
}

std::unique_ptr<Child> startHelper(const std::string& display) {
    return std::make_unique<Child>(std::vector<std::string>{VIVODO_HELPER_PATH},
                                   Child::Env{{"DISPLAY", display}});
}

nlohmann::json body(const testsupport::Record& record) { return nlohmann::json::parse(record.text()); }

std::string textRequest(const std::string& text) {
    return nlohmann::json{{"t", "text"}, {"text", text}}.dump();
}

bool answersPing(Child& helper, int value) {
    helper.send(R"({"t":"ping","c":)" + std::to_string(value) + "}");
    auto pong = helper.nextMessage("pong", 10s);
    return pong && body(*pong)["c"] == value;
}

using X11Desktop = testsupport::XvfbTest;

TEST_F(X11Desktop, LongTextArrivesExactlyAndTheKeymapIsGivenBack) {
    const std::string display = server_->display();
    KeyWitness witness(display, 1280, 720);
    ASSERT_TRUE(witness.ok());
    const auto before = keymap(display);
    ASSERT_FALSE(before.empty());

    // Forty distinct CJK characters and thirty emoji, far more than the spare key codes.
    const std::string cjk =
        "日本語の文字列中國漢字書法東西南北春夏秋冬山川草木鳥獸蟲魚金銀銅鐵風雨雷電父母兄弟";
    const std::string emoji = "😀😁😂😃😄😅😆😇😈😉😊😋😌😍😎😏😐😑😒😓😔😕😖😗😘😙😚😛😜😝";
    const std::vector<std::string> texts = {
        "가나다라마바사아자차카타\n",
        "파하거너더러머버서어저처커\n",
        "안녕하세요. 오늘 회의는 세 시에 시작합니다. 자료를 미리 검토해 주세요.\n",
        cjk + "\n",
        emoji + "\n",
        "ÄÖÜÉÑÀÎÕÆØÅ äöüß\n",
    };
    std::u32string expected;
    auto helper = startHelper(display);
    for (const auto& text : texts) {
        helper->send(textRequest(text));
        expected += utf32(text);
    }
    EXPECT_TRUE(eventually([&] { return witness.text().size() >= expected.size(); }, 60s));
    EXPECT_EQ(witness.text(), expected);

    // releaseAll gives every borrowed key code back.
    helper->send(R"({"t":"releaseAll"})");
    ASSERT_TRUE(answersPing(*helper, 1));
    EXPECT_EQ(keymap(display), before) << "after releaseAll";

    // So does the end of input, before the helper exits.
    helper->send(textRequest("ÿ한"));
    expected += U"ÿ한";
    EXPECT_TRUE(eventually([&] { return witness.text() == expected; }));
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
    EXPECT_EQ(keymap(display), before) << "after the end of input";

    // A run that is killed leaves its lent key codes; the next run gives them back.
    helper = startHelper(display);
    helper->send(textRequest("Þ국"));
    expected += U"Þ국";
    EXPECT_TRUE(eventually([&] { return witness.text() == expected; }));
    ::kill(helper->pid(), SIGKILL);
    helper->wait();
    EXPECT_NE(keymap(display), before) << "the killed run left its key codes lent";
    helper = startHelper(display);
    helper->send(textRequest("a"));
    expected += U"a";
    EXPECT_TRUE(eventually([&] { return witness.text() == expected; }));
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
    EXPECT_EQ(keymap(display), before) << "the next run gave back what the killed one left";
}

testsupport::RunResult xrandr(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    return testsupport::run(args, {{"DISPLAY", display}});
}

TEST_F(X11Desktop, MonitorEditsRebuildTheStreamAndInputFollows) {
    const std::string display = server_->display();
    auto helper = startHelper(display);
    helper->send(R"({"t":"start"})");
    auto first = helper->nextOfKind(screenKind, 20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(body(*first)["width"], 1280);

    // The monitor on the one output shrinks: no event tells of it, the monitor list does.
    ASSERT_EQ(xrandr(display, {"--setmonitor", "edited", "1000/250x600/150+0+0", "screen"}).status, 0);
    auto second = helper->nextOfKind(screenKind, 10s);
    ASSERT_TRUE(second);
    auto info = body(*second);
    EXPECT_EQ(info["width"], 1000);
    EXPECT_EQ(info["height"], 600);
    EXPECT_EQ(info["monitors"][0]["name"], "edited");
    // Input is mapped to the new geometry: a move past its corner stays on it.
    helper->send(R"({"t":"move","x":1200,"y":700})");
    EXPECT_TRUE(eventually([&] { return pointer(display) == std::pair{999, 599}; }));

    // A name that is not UTF-8 is mended, not the cause of an empty record.
    ASSERT_EQ(xrandr(display, {"--setmonitor", "BAD\xff\xfeNAME", "800/200x500/125+0+0", "screen"}).status,
              0);
    auto third = helper->nextOfKind(screenKind, 10s);
    ASSERT_TRUE(third);
    info = body(*third);
    EXPECT_EQ(info["width"], 800);
    EXPECT_EQ(info["monitors"][0]["name"], "BAD\xef\xbf\xbd\xef\xbf\xbdNAME");

    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST_F(X11Desktop, PointerFollowsAMainMonitorAwayFromTheRootOrigin) {
    const std::string display = server_->display();
    // Two monitors side by side, the main one on the right: global points start at its
    // top-left corner, root pixels at the left monitor's.
    ASSERT_EQ(xrandr(display, {"--setmonitor", "left", "640/160x720/180+0+0", "none"}).status, 0);
    ASSERT_EQ(xrandr(display, {"--setmonitor", "*right", "640/160x720/180+640+0", "screen"}).status, 0);
    auto helper = startHelper(display);
    helper->send(R"({"t":"start"})");
    auto screen = helper->nextOfKind(screenKind, 20s);
    ASSERT_TRUE(screen);
    ASSERT_EQ(body(*screen)["monitors"][0]["name"], "right");
    ASSERT_EQ(body(*screen)["width"], 640);

    helper->send(R"({"t":"move","x":10,"y":20})");
    EXPECT_TRUE(eventually([&] { return pointer(display) == std::pair{650, 20}; }));
    // The pointer moved by someone else is reported on the streamed display where it is.
    Display* mover = XOpenDisplay(display.c_str());
    ASSERT_TRUE(mover);
    XWarpPointer(mover, 0, DefaultRootWindow(mover), 0, 0, 0, 0, 700, 30);
    XSync(mover, False);
    XCloseDisplay(mover);
    EXPECT_TRUE(eventually([&] {
        auto record = helper->nextOfKind(cursorPositionKind, 100ms);
        if (!record || !(record->flags & 1) || record->payload.size() != 8) return false;
        auto le = [&](size_t at) {
            return int32_t(uint32_t(record->payload[at]) | uint32_t(record->payload[at + 1]) << 8 |
                           uint32_t(record->payload[at + 2]) << 16 | uint32_t(record->payload[at + 3]) << 24);
        };
        return le(0) == 60 && le(4) == 30;
    }));
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST_F(X11Desktop, TheHelperOutlivesItsServer) {
    if (!testsupport::findExecutable("xclip")) GTEST_SKIP() << "xclip is not installed";
    const std::string display = server_->display();
    auto helper = startHelper(display);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screenKind, 20s));
    auto flow = [&](int count) {
        for (int i = 0; i < count; ++i) {
            helper->send(R"({"t":"move","x":)" + std::to_string(i % 1280) + R"(,"y":)" +
                         std::to_string(i % 720) + "}");
            if (i % 25 == 0) helper->send(textRequest("é한"));
        }
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The server dies while moves and text flow.
        flow(150);
        ::kill(server_->pid(), SIGKILL);
        server_.reset();
        auto hold = std::make_optional<testsupport::DisplayNumberHold>(display);
        ASSERT_TRUE(hold->held()) << "another server took the display number at once";
        flow(150);
        ASSERT_TRUE(answersPing(*helper, round))
            << "the helper lives; status " << helper->wait(1s).value_or(-1) << "; " << helper->errorText();

        hold.reset();
        server_ = Xvfb::start({display});
        ASSERT_TRUE(server_) << "Xvfb did not start again";
        ASSERT_TRUE(helper->nextOfKind(screenKind, 20s)) << "the stream is rebuilt on the new server";
        // The first move after the return lands.
        helper->send(R"({"t":"move","x":)" + std::to_string(300 + round) + R"(,"y":200})");
        EXPECT_TRUE(eventually([&] { return pointer(display) == std::pair{300 + round, 200}; }));

        // The clipboard works both ways again.
        const std::string fromViewer = "viewer " + std::to_string(round);
        helper->send(nlohmann::json{{"t", "clipboard"}, {"text", fromViewer}}.dump());
        EXPECT_TRUE(eventually(
            [&] {
                auto pasted =
                    testsupport::run({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", display}});
                return pasted.status == 0 && pasted.out == fromViewer;
            },
            15s));
        const std::string fromDesktop = "desktop " + std::to_string(round);
        auto copied = testsupport::run(
            {"sh", "-c",
             "printf %s '" + fromDesktop + "' | exec xclip -selection clipboard -i >/dev/null 2>&1"},
            {{"DISPLAY", display}});
        ASSERT_EQ(copied.status, 0);
        auto message = helper->nextMessage("clipboard", 15s);
        ASSERT_TRUE(message);
        EXPECT_EQ(body(*message)["text"], fromDesktop);
    }
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

} // namespace
