// The built helper on a private headless GNOME (Mutter on virtual monitors, PipeWire): what
// it streams, what its input reaches, the clipboard both ways, and a compositor restart.
// Wayland-native witnesses: foot (a terminal) shows a colour and records what it is sent,
// wl-clipboard reads and writes the clipboard.
#include "Support/Child.hpp"
#include "Support/Eventually.hpp"
#include "Support/HeadlessGnome.hpp"
#include "Support/Pictures.hpp"
#include "Support/Run.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::HeadlessGnome;
using testsupport::Record;
using testsupport::unitsUntilQuiet;

constexpr uint8_t video = 1, screen = 3;

#define START_GNOME(session, ...)                                                                            \
    auto missing = HeadlessGnome::missingPrograms();                                                         \
    for (const char* client : {"foot", "wl-copy", "wl-paste", "ffmpeg"})                                     \
        if (!testsupport::findExecutable(client)) missing.push_back(client);                                 \
    if (!missing.empty()) {                                                                                  \
        std::string names;                                                                                   \
        for (auto& m : missing)                                                                              \
            names += " " + m;                                                                                \
        GTEST_SKIP() << "headless GNOME needs" << names << " (scripts/setup installs them)";                 \
    }                                                                                                        \
    auto session = HeadlessGnome::start(__VA_ARGS__);                                                        \
    ASSERT_TRUE(session) << "the headless GNOME session did not come up"

std::unique_ptr<Child> startHelper(const HeadlessGnome& session) {
    auto env = session.env();
    env.emplace_back("VIVODO_BACKEND", "gnome");
    return std::make_unique<Child>(std::vector<std::string>{VIVODO_HELPER_PATH}, env,
                                   std::vector<std::string>{"DISPLAY", "VANTLE_SCREEN_TEST_SOURCE"});
}

nlohmann::json body(const Record& r) { return nlohmann::json::parse(r.text()); }

// A full-screen terminal in a strong red that records every byte it is sent (keys, and
// mouse reports once it asks for them) into `out`.
pid_t startWitness(HeadlessGnome& session, const std::string& out) {
    return session.spawn(
        {"foot", "--fullscreen", "-o", "colors.background=c81414", "-o", "cursor.blink=no", "sh", "-c",
         "printf '\\033[?1000h\\033[?1006h'; stty raw -echo; exec dd bs=1 status=none of=" + out});
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GnomeEndToEnd, StreamsTheMonitorWithTheWindowOnItThenRefinesAStillScreenThreeTimes) {
    START_GNOME(session);
    // A still desktop first: one picture, three refinements, then nothing.
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    auto info = helper->nextOfKind(screen, 20s);
    ASSERT_TRUE(info) << helper->errorText();
    auto screenInfo = body(*info);
    EXPECT_EQ(screenInfo["width"], 1280);
    EXPECT_EQ(screenInfo["height"], 720);
    auto still = unitsUntilQuiet(*helper, 2500ms, 20s);
    // A busy encoder may skip a refinement; never more than the three.
    EXPECT_GE(still.size(), 2u) << "a key frame and refinements of a still screen";
    EXPECT_LE(still.size(), 4u) << "a key frame and at most three refinements of a still screen";
    EXPECT_FALSE(helper->nextOfKind(video, 1500ms)) << "nothing more while the screen stays still";

    // A red window over the whole monitor shows in the stream.
    auto dir = session->runtimeDir();
    startWitness(*session, dir + "/typed");
    bool red = false;
    std::string seen;
    std::vector<Record> units = still;
    for (int attempt = 0; attempt < 10 && !red; ++attempt) {
        auto more = unitsUntilQuiet(*helper, 1500ms, 10s);
        units.insert(units.end(), more.begin(), more.end());
        auto frames = testsupport::decodeRgb(units, 1280, 720, "gnome");
        ASSERT_FALSE(frames.empty());
        const auto& last = frames.back();
        int samples = 0;
        for (int y = 200; y < 700; y += 100)
            for (int x = 200; x < 1200; x += 200) {
                const uint8_t* p = &last[(size_t(y) * 1280 + x) * 3];
                samples += p[0] > 170 && p[1] < 50 && p[2] < 50;
            }
        red = samples == 25;
        const uint8_t* centre = &last[(size_t(360) * 1280 + 640) * 3];
        seen = std::to_string(units.size()) + " units, " + std::to_string(frames.size()) + " pictures, " +
               std::to_string(samples) + " of 25 red, centre " + std::to_string(centre[0]) + "," +
               std::to_string(centre[1]) + "," + std::to_string(centre[2]);
    }
    EXPECT_TRUE(red) << "the window's colour across the monitor: " << seen << "\n"
                     << helper->errorText() << fileText(dir + "/clients.log");
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
    EXPECT_FALSE(helper->malformed());
}

TEST(GnomeEndToEnd, PointerButtonsKeysAndTextReachAWaylandClient) {
    START_GNOME(session);
    auto out = session->runtimeDir() + "/typed";
    startWitness(*session, out);
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();
    // The terminal is up once it asked for mouse reports, which it does first.
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(out); }, 20s));

    // A click: foot reports it in SGR form. The window may
    // not be up yet, and a client hears of the session's new pointer and keyboard only with
    // their first events, so the click is repeated until it is reported.
    bool reported = testsupport::eventually(
        [&] {
            helper->send(R"({"t":"move","x":400,"y":300})");
            helper->send(R"({"t":"button","button":0,"down":true,"x":400,"y":300})");
            helper->send(R"({"t":"button","button":0,"down":false,"x":400,"y":300})");
            return testsupport::eventually([&] { return fileText(out).find('m') != std::string::npos; },
                                           500ms);
        },
        30s);
    ASSERT_TRUE(reported) << "no mouse report: " << fileText(out) << "\n"
                          << fileText(session->runtimeDir() + "/clients.log");
    auto report = fileText(out);
    // Left button (0), pressed (M) and released (m); where depends on when foot went full screen.
    EXPECT_NE(report.find("\x1b[<0;"), std::string::npos) << report;
    EXPECT_NE(report.find('M'), std::string::npos) << report;

    // The cursor position record names the pixel the pointer was moved to.
    helper->send(R"({"t":"move","x":321,"y":123})");
    std::pair<int32_t, int32_t> position{-1, -1};
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            while (auto record = helper->nextOfKind(4, 100ms)) {
                if (record->payload.size() != 8) continue;
                std::memcpy(&position.first, record->payload.data(), 4);
                std::memcpy(&position.second, record->payload.data() + 4, 4);
                if (position == std::pair<int32_t, int32_t>{321, 123}) return true;
            }
            return false;
        },
        10s))
        << "last position " << position.first << "," << position.second;

    // Keys by position, then long text. Mutter 43 types only keysyms the current layout has
    // (it logs "No keycode found" for the rest), so the text stays within a US layout.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            helper->send(R"({"t":"kbd","code":"KeyQ","down":true})");
            helper->send(R"({"t":"kbd","code":"KeyQ","down":false})");
            return testsupport::eventually([&] { return fileText(out).find('q') != std::string::npos; },
                                           500ms);
        },
        30s))
        << fileText(out);
    helper->send(R"({"t":"kbd","code":"ShiftLeft","down":true})");
    helper->send(R"({"t":"kbd","code":"KeyW","down":true})");
    helper->send(R"({"t":"kbd","code":"KeyW","down":false})");
    helper->send(R"({"t":"kbd","code":"ShiftLeft","down":false})");
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "Hello, World! ~{[(|)]}\\ 0123456789 ";
    helper->send(nlohmann::json{{"t", "text"}, {"text", text}}.dump());
    helper->send(R"({"t":"kbd","code":"KeyZ","down":true})");
    helper->send(R"({"t":"kbd","code":"KeyZ","down":false})");
    ASSERT_TRUE(testsupport::eventually([&] { return fileText(out).find('z') != std::string::npos; }, 30s))
        << fileText(out);
    auto typed = fileText(out);
    auto begin = typed.find("qW");
    ASSERT_NE(begin, std::string::npos) << typed;
    // Key repeat is the client's own: a client starved long enough between a press and its
    // release repeats the key. Runs of one character are therefore compared as one.
    auto runs = [](std::string s) {
        s.erase(std::unique(s.begin(), s.end()), s.end());
        return s;
    };
    EXPECT_EQ(runs(typed.substr(begin)), runs("qW" + text + "z"));
    EXPECT_GE(typed.size() - begin, text.size() + 3);
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(GnomeEndToEnd, ClipboardTextGoesBothWaysWithoutEcho) {
    START_GNOME(session);
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();

    // The desktop's text comes to the parent. (wl-copy needs a keyboard on the seat; the
    // helper's session brings one.)
    // wl-copy stays behind to serve its text; its output goes elsewhere so that the run does
    // not wait for that server to end.
    auto copied =
        session->run({"sh", "-c", "exec wl-copy \"$1\" >/dev/null 2>&1", "sh", "from the desktop ✓"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    auto message = helper->nextMessage("clipboard", 15s);
    ASSERT_TRUE(message) << helper->errorText();
    EXPECT_EQ(body(*message)["text"], "from the desktop ✓");

    // The parent's text goes to the desktop, and is not sent back.
    helper->send(nlohmann::json{{"t", "clipboard"}, {"text", "from the viewer ✓"}}.dump());
    std::string pasted;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            pasted = session->run({"wl-paste", "--no-newline"}, {}, 5s).out;
            return pasted == "from the viewer ✓";
        },
        15s))
        << pasted;
    helper->skipped.clear();
    helper->send(R"({"t":"ping","c":"echo"})");
    ASSERT_TRUE(helper->nextMessage("pong", 5s));
    auto echo = helper->nextMessage("clipboard", 2s);
    EXPECT_FALSE(echo) << "came back: " << (echo ? body(*echo).dump() : "") << "\n" << helper->errorText();
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(GnomeEndToEnd, SecondMonitorIsStreamedByIndex) {
    START_GNOME(session, {"1280x720", "1024x768"});
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start","monitor":1})");
    auto info = helper->nextOfKind(screen, 20s);
    ASSERT_TRUE(info) << helper->errorText();
    EXPECT_EQ(body(*info)["width"], 1024);
    EXPECT_EQ(body(*info)["height"], 768);
    EXPECT_TRUE(helper->nextOfKind(video, 30s)) << helper->errorText();
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(GnomeEndToEnd, HelperLivesThroughAMutterRestartAndStreamsAgain) {
    START_GNOME(session);
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();
    ASSERT_TRUE(helper->nextOfKind(video, 30s)) << helper->errorText();

    session->killMutter();
    ASSERT_TRUE(session->restartMutter());
    // The stream is rebuilt against the new compositor: a new screen record, then video.
    auto again = helper->nextOfKind(screen, 40s);
    ASSERT_TRUE(again) << helper->errorText();
    EXPECT_TRUE(helper->nextOfKind(video, 30s)) << helper->errorText();
    helper->send(R"({"t":"ping","c":"alive"})");
    EXPECT_TRUE(helper->nextMessage("pong", 5s));
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

} // namespace
