// The built helper on a private headless sway, on the compositor's own protocols: what it
// streams, where its clicks land, what its keys and text type, the clipboard both ways and
// a compositor restart. Wayland-native witnesses: foot (a terminal) shows a colour and
// records what it is sent, swaymsg says which window has the focus, wl-clipboard reads and
// writes the clipboard.
#include "Support/Child.hpp"
#include "Support/Eventually.hpp"
#include "Support/HeadlessSway.hpp"
#include "Support/Pictures.hpp"
#include "Support/Run.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::HeadlessSway;
using testsupport::Record;
using testsupport::unitsUntilQuiet;

// Record kinds passed to nextOfKind. The tests read `screen` records as JSON describing the
// output, and wait for `video` records as the stream starting.
constexpr uint8_t video = 1, screen = 3;

// Declares `missing` and `session` in the test's own scope, so it is used once per test. It skips,
// listing each missing program, rather than fails. The final ASSERT has no semicolon, so the call
// site supplies it.
#define START_SWAY()                                                                                         \
    auto missing = HeadlessSway::missingPrograms();                                                          \
    for (const char* client : {"foot", "wl-copy", "wl-paste", "ffmpeg"})                                     \
        if (!testsupport::findExecutable(client)) missing.push_back(client);                                 \
    if (!missing.empty()) {                                                                                  \
        std::string names;                                                                                   \
        for (auto& m : missing)                                                                              \
            names += " " + m;                                                                                \
        GTEST_SKIP() << "headless sway needs" << names << " (scripts/setup installs them)";                  \
    }                                                                                                        \
    auto session = HeadlessSway::start();                                                                    \
    ASSERT_TRUE(session) << "the headless sway did not come up"

// With `forced`, VIVODO_BACKEND picks the wlroots backend. Without it, the variable is removed, so
// the helper has to choose a backend by itself. DISPLAY is always removed, so no X display is
// visible to it.
std::unique_ptr<Child> startHelper(const HeadlessSway& session, bool forced = true) {
    auto env = session.env();
    std::vector<std::string> unset = {"DISPLAY", "VANTLE_SCREEN_TEST_SOURCE"};
    if (forced)
        env.emplace_back("VIVODO_BACKEND", "wlroots");
    else
        unset.emplace_back("VIVODO_BACKEND");
    return std::make_unique<Child>(std::vector<std::string>{VIVODO_HELPER_PATH}, env, unset);
}

// Parses the record's text as JSON. nlohmann throws on text that is not JSON, which ends the test.
nlohmann::json body(const Record& r) { return nlohmann::json::parse(r.text()); }

// Reads the whole file as bytes. A file that does not exist yet gives an empty string, so callers
// can poll it.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A terminal in a strong red that records every byte it is sent (keys, and mouse reports
// once it asks for them) into `out`.
pid_t startWitness(HeadlessSway& session, const std::string& out, const std::string& appID = "witness") {
    // The printf turns on xterm mouse reporting in SGR form, where a press ends in 'M' and a
    // release in 'm'. stty raw -echo hands every byte over unchanged, and dd with bs=1 writes each
    // one to `out` as it arrives.
    return session.spawn(
        {"foot", "--app-id=" + appID, "-o", "colors.background=c81414", "-o", "cursor.blink=no", "sh", "-c",
         "printf '\\033[?1000h\\033[?1006h'; stty raw -echo; exec dd bs=1 status=none of=" + out});
}

// The app id of the focused window in sway's tree, empty when none has the focus.
std::string focusedApp(const HeadlessSway& session) {
    // An empty reply from sway counts as no focused window.
    auto text = session.message("get_tree");
    if (text.empty()) return {};
    std::string found;
    // Walks tiled and floating children alike. The last focused node found with a string app_id
    // wins.
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
        if (node.value("focused", false) && node.contains("app_id") && node["app_id"].is_string())
            found = node["app_id"];
        for (const char* key : {"nodes", "floating_nodes"})
            if (node.contains(key))
                for (const auto& child : node[key])
                    walk(child);
    };
    walk(nlohmann::json::parse(text, nullptr, false));
    return found;
}

TEST(SwayEndToEnd, StreamsTheOutputWithAWindowOnIt) {
    START_SWAY();
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    auto info = helper->nextOfKind(screen, 20s);
    ASSERT_TRUE(info) << helper->errorText() << fileText(session->log());
    auto screenInfo = body(*info);
    EXPECT_EQ(screenInfo["width"], 1280) << screenInfo.dump();
    EXPECT_EQ(screenInfo["height"], 720);
    EXPECT_NE(screenInfo.dump().find("HEADLESS-1"), std::string::npos) << screenInfo.dump();
    // Collects units until none arrive for 2 seconds, giving up after 20.
    auto units = unitsUntilQuiet(*helper, 2000ms, 20s);
    ASSERT_FALSE(units.empty()) << "a picture of the empty desktop: " << helper->errorText();

    // A red window over the whole output shows in the stream.
    auto dir = session->runtimeDir();
    startWitness(*session, dir + "/typed");
    bool red = false;
    std::string seen;
    // Up to 10 rounds. All units so far are decoded together each time, so the decoder always sees
    // the stream from its first unit, and only the last picture is judged.
    for (int attempt = 0; attempt < 10 && !red; ++attempt) {
        auto more = unitsUntilQuiet(*helper, 1500ms, 10s);
        units.insert(units.end(), more.begin(), more.end());
        auto frames = testsupport::decodeRgb(units, 1280, 720, "sway");
        ASSERT_FALSE(frames.empty());
        const auto& last = frames.back();
        int samples = 0;
        // A 5 by 5 grid, x 200 to 1000 and y 200 to 600, gives the 25 samples. Each must be
        // strongly red.
        for (int y = 200; y < 700; y += 100)
            for (int x = 200; x < 1200; x += 200) {
                // Three bytes per pixel, row-major. For example, x 200, y 200 is (200*1280+200)*3
                // = 768600.
                const uint8_t* p = &last[(size_t(y) * 1280 + x) * 3];
                samples += p[0] > 170 && p[1] < 50 && p[2] < 50;
            }
        red = samples == 25;
        seen = std::to_string(units.size()) + " units, " + std::to_string(frames.size()) + " pictures, " +
               std::to_string(samples) + " of 25 red";
    }
    EXPECT_TRUE(red) << "the window's colour across the output: " << seen << "\n"
                     << helper->errorText() << fileText(dir + "/clients.log");
    // Closing its input is the helper's signal to end. It must exit with 0 and must have written
    // no malformed record.
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
    EXPECT_FALSE(helper->malformed());
}

TEST(SwayEndToEnd, ChosenUnaskedWhereTheCompositorOffersScreenCopyAndVirtualDevices) {
    START_SWAY();
    // Not forced: a screen record naming HEADLESS-1 and then video show the helper chose the
    // wlroots backend by itself.
    auto helper = startHelper(*session, false);
    helper->send(R"({"t":"start"})");
    auto info = helper->nextOfKind(screen, 20s);
    ASSERT_TRUE(info) << helper->errorText();
    EXPECT_NE(info->text().find("HEADLESS-1"), std::string::npos) << info->text();
    EXPECT_TRUE(helper->nextOfKind(video, 20s)) << helper->errorText();
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(SwayEndToEnd, AClickFocusesTheWindowItLandsOn) {
    START_SWAY();
    auto dir = session->runtimeDir();
    // Sway tiles the two side by side, the newer on the right with the focus.
    startWitness(*session, dir + "/left", "left");
    // Waiting for each window's focus before starting the next makes the tiling order certain.
    ASSERT_TRUE(testsupport::eventually([&] { return focusedApp(*session) == "left"; }, 20s));
    startWitness(*session, dir + "/right", "right");
    ASSERT_TRUE(testsupport::eventually([&] { return focusedApp(*session) == "right"; }, 20s));
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();
    struct Case {
        int x;
        const char* focused;
    };
    // On the 1280-wide output split in two, x 300 and x 200 are in the left window and x 980 in
    // the right. Each click must move the focus away from where the previous one left it.
    for (const Case& c : {Case{300, "left"}, Case{980, "right"}, Case{200, "left"}}) {
        // The suffix closes each JSON message, so every event carries the same position.
        const std::string at = ",\"x\":" + std::to_string(c.x) + ",\"y\":360}";
        // The pointer is moved first, then pressed and released at the same spot.
        helper->send(R"({"t":"move")" + at);
        helper->send(R"({"t":"button","button":0,"down":true)" + at);
        helper->send(R"({"t":"button","button":0,"down":false)" + at);
        EXPECT_TRUE(testsupport::eventually([&] { return focusedApp(*session) == c.focused; }, 10s))
            << "a click at x " << c.x << " left the focus on " << focusedApp(*session) << "\n"
            << helper->errorText();
    }
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(SwayEndToEnd, KeysByPositionAndTextBeyondTheLayoutReachAShellInFoot) {
    START_SWAY();
    auto out = session->runtimeDir() + "/typed";
    startWitness(*session, out);
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(out); }, 20s));
    // The first key is repeated until the terminal has it: it may still be binding to the
    // seat's new keyboard.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            // Each try presses Q once and waits up to 500 ms for it. A missed try is simply
            // repeated, so several q's may land.
            helper->send(R"({"t":"kbd","code":"KeyQ","down":true})");
            helper->send(R"({"t":"kbd","code":"KeyQ","down":false})");
            return testsupport::eventually([&] { return fileText(out).find('q') != std::string::npos; },
                                           500ms);
        },
        30s))
        << fileText(out) << helper->errorText();
    // Shift held by position around W must give a capital W.
    helper->send(R"({"t":"kbd","code":"ShiftLeft","down":true})");
    helper->send(R"({"t":"kbd","code":"KeyW","down":true})");
    helper->send(R"({"t":"kbd","code":"KeyW","down":false})");
    helper->send(R"({"t":"kbd","code":"ShiftLeft","down":false})");
    std::string text;
    // Ten copies of text that includes characters a usual layout lacks.
    for (int i = 0; i < 10; ++i)
        text += "Hello, World! 안녕하세요 🙂 ÄÖÜ €~{[(|)]}\\ 0123456789 ";
    helper->send(nlohmann::json{{"t", "text"}, {"text", text}}.dump());
    helper->send(R"({"t":"kbd","code":"KeyZ","down":true})");
    helper->send(R"({"t":"kbd","code":"KeyZ","down":false})");
    // z is sent last, so its arrival means everything before it has been typed.
    ASSERT_TRUE(testsupport::eventually([&] { return fileText(out).find('z') != std::string::npos; }, 30s))
        << fileText(out);
    auto typed = fileText(out);
    // Starting at "qW" skips any earlier repeated q's and whatever the terminal wrote first. From
    // there the bytes must match exactly.
    auto begin = typed.find("qW");
    ASSERT_NE(begin, std::string::npos) << typed;
    EXPECT_EQ(typed.substr(begin), "qW" + text + "z");
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(SwayEndToEnd, HeldButtonIsReleasedAtEndOfInput) {
    START_SWAY();
    auto out = session->runtimeDir() + "/typed";
    startWitness(*session, out);
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(out); }, 20s));
    // Pressed (foot reports "M") and never released by the parent.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            // The press is retried until foot reports it, because its first report may not come
            // through.
            helper->send(R"({"t":"move","x":400,"y":300})");
            helper->send(R"({"t":"button","button":0,"down":true,"x":400,"y":300})");
            return testsupport::eventually([&] { return fileText(out).find('M') != std::string::npos; },
                                           500ms);
        },
        30s))
        << fileText(out);
    // No release has been sent, so there must be no 'm' yet.
    EXPECT_EQ(fileText(out).find('m'), std::string::npos);
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
    // Only the end of input can have released the button, so a release report proves the helper
    // let go of what was still held.
    EXPECT_TRUE(testsupport::eventually([&] { return fileText(out).find('m') != std::string::npos; }, 10s))
        << "the button stayed down: " << fileText(out);
}

TEST(SwayEndToEnd, ClipboardTextGoesBothWaysWithoutEcho) {
    START_SWAY();
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();

    // wl-copy stays behind to serve its text; its output goes elsewhere so that the run does
    // not wait for that server to end.
    auto copied =
        session->run({"sh", "-c", "exec wl-copy \"$1\" >/dev/null 2>&1", "sh", "from the desktop ✓"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    // Text copied on the desktop must come to the parent as a clipboard message.
    auto message = helper->nextMessage("clipboard", 15s);
    ASSERT_TRUE(message) << helper->errorText();
    EXPECT_EQ(body(*message)["text"], "from the desktop ✓");

    // The parent's text goes to the desktop, and is not sent back.
    helper->send(nlohmann::json{{"t", "clipboard"}, {"text", "from the viewer ✓"}}.dump());
    std::string pasted;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // Polls wl-paste with a 5-second cap per run, because the new clipboard offer may take
            // a moment to appear.
            pasted = session->run({"wl-paste", "--no-newline"}, {}, 5s).out;
            return pasted == "from the viewer ✓";
        },
        15s))
        << pasted;
    helper->skipped.clear();
    // The pong shows the helper has handled everything sent before it. The short wait after it
    // must then find no clipboard message carrying the parent's own text back.
    helper->send(R"({"t":"ping","c":"echo"})");
    ASSERT_TRUE(helper->nextMessage("pong", 5s));
    auto echo = helper->nextMessage("clipboard", 2s);
    EXPECT_FALSE(echo) << "came back: " << (echo ? body(*echo).dump() : "") << "\n" << helper->errorText();
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(SwayEndToEnd, HelperLivesThroughASwayRestartAndStreamsAndTypesAgain) {
    START_SWAY();
    auto helper = startHelper(*session);
    helper->send(R"({"t":"start"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s)) << helper->errorText();
    ASSERT_TRUE(helper->nextOfKind(video, 30s)) << helper->errorText();

    // The session's log is shown if sway does not come back.
    ASSERT_TRUE(session->restart()) << fileText(session->log());
    // The stream is rebuilt against the new compositor: a new screen record, then video.
    auto again = helper->nextOfKind(screen, 40s);
    ASSERT_TRUE(again) << helper->errorText();
    EXPECT_TRUE(helper->nextOfKind(video, 30s)) << helper->errorText();
    // Input goes to the new compositor through new virtual devices.
    auto out = session->runtimeDir() + "/typed";
    // A new witness is needed, because the restart took the old clients with it.
    startWitness(*session, out);
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(out); }, 20s));
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // The text is resent until it appears, because the new virtual keyboard and the
            // terminal may not be ready at first.
            helper->send(nlohmann::json{{"t", "text"}, {"text", "다시"}}.dump());
            return testsupport::eventually([&] { return fileText(out).find("다시") != std::string::npos; },
                                           500ms);
        },
        30s))
        << fileText(out) << helper->errorText();
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

} // namespace
