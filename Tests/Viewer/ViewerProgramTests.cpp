// The vivodo-view program against stand-in helpers (shell scripts), so every ending of a
// session can be produced on purpose.
#include "PngFile.hpp"
#include "ViewerTestSupport.hpp"

#include "Support/Run.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using namespace std::chrono_literals;
using ScreenWire::Bytes;
using ScreenWire::Kind;
using viewertest::ScratchFolder;

// The program path is put in front of the arguments. The input goes to the viewer's standard
// input, and the empty second argument adds no environment settings.
testsupport::RunResult runViewer(std::vector<std::string> args, std::string input = {},
                                 std::chrono::milliseconds timeout = 60s) {
    args.insert(args.begin(), VIVODO_VIEW_PATH);
    return testsupport::run(args, {}, std::move(input), timeout);
}

// Wraps a path in single quotes for the shell scripts below.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Appends b to a copy of a, so records can be built up with +.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes nlohmann::json, so braced initialisers at the call sites become JSON before ScreenWire
// encodes them.
Bytes json(const nlohmann::json& value) { return ScreenWire::json(value); }

TEST(ViewerProgram, KeepsStreamPictureLogAndSummaryOfASession) {
    // A display of 320 x 192 sent as 160 x 96 video: the cursor is drawn at half size.
    auto source = viewertest::checkerboard(160, 96);
    auto units = viewertest::encodeH264(source, 5);
    if (!units) GTEST_SKIP() << "libavcodec has no libx264 encoder";
    // The screen record declares a 320 × 192 display sent as 160 × 96 video, so display
    // coordinates are halved on the picture.
    const uint64_t now = ScreenWire::nowMicroseconds();
    Bytes records = ScreenWire::frame(
        Kind::screen, 0, now,
        json({{"width", 320}, {"height", 192}, {"videoWidth", 160}, {"videoHeight", 96}, {"monitor", 0}}));
    // A 4 × 4 cursor of opaque red, with its hot spot at (0, 0).
    Bytes red;
    for (int i = 0; i < 16; ++i)
        red.insert(red.end(), {255, 0, 0, 255});
    records =
        records + ScreenWire::frame(Kind::cursorShape, 0, now, ScreenWire::cursorShape(4, 4, 0, 0, red));
    // Position (100, 40) on the display becomes (50, 20) on the video. At half size the cursor
    // covers x 50–51 and y 20–21, the block checked below.
    records = records + ScreenWire::frame(Kind::cursorPosition, ScreenWire::Flag::visible, now,
                                          ScreenWire::cursorPosition(100, 40));
    Bytes stream;
    // The first unit is marked key, the last refine and the rest neither, giving the counts 1 and
    // 1 in the summary. The capture time is 5000 µs before now, so the median latency is at least
    // 5 ms.
    for (size_t i = 0; i < units->size(); ++i) {
        uint8_t flags =
            i == 0 ? ScreenWire::Flag::key : (i + 1 == units->size() ? ScreenWire::Flag::refine : 0);
        records = records + ScreenWire::frame(Kind::video, flags, now - 5000, (*units)[i]);
        stream = stream + (*units)[i];
    }
    records =
        records + ScreenWire::message({{"t", "stats"}, {"fps", 5}, {"kbps", 10}, {"encodeMs", 1.5}}, now);
    records =
        records + ScreenWire::message({{"t", "error"}, {"message", "화면 스트림이 멈췄어요: 시험"}}, now);
    records = records + ScreenWire::message({{"t", "clipboard"}, {"text", "a/b"}}, now);

    ScratchFolder folder;
    viewertest::writeFile(folder / "records.bin", records);
    // The script writes the test-source variable to env.txt and sends the prepared records. It
    // then copies its standard input to requests.txt until the viewer closes it.
    auto helper = viewertest::writeScript(folder / "helper", "echo \"$VANTLE_SCREEN_TEST_SOURCE\" > " +
                                                                 quoted(folder / "env.txt") + "\ncat " +
                                                                 quoted(folder / "records.bin") + "\ncat > " +
                                                                 quoted(folder / "requests.txt") + "\n");
    auto out = folder / "out";
    auto result = runViewer({"--helper", helper, "--out", out, "--test", "--duration", "0.5", "--quality",
                             "sharp", "--width", "1280", "--kbps", "3000", "--fps", "30"});
    ASSERT_EQ(result.status, 0) << result.err;

    // What the helper was asked, and how it was started.
    auto requests = lines(viewertest::readFile(folder / "requests.txt"));
    // Without --forward, the start request is the only line the helper receives. The "1" in
    // env.txt shows that --test set the variable.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0]),
              (nlohmann::json{
                  {"t", "start"}, {"quality", "sharp"}, {"maxWidth", 1280}, {"kbps", 3000}, {"fps", 30}}));
    EXPECT_EQ(viewertest::readFile(folder / "env.txt"), "1\n");

    // The elementary stream is the video payloads back to back.
    EXPECT_TRUE(viewertest::readFile(out / "stream.h264") == std::string(stream.begin(), stream.end()));

    // The picture: the video with the cursor on it, its hot spot at (100, 40) / 2, on a light square.
    auto picture = viewer::readPng(out / "latest.png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 160);
    EXPECT_EQ(picture->height, 96);
    // The window from x 47 to 54 and y 17 to 24 lies in the square spanning x 32–63 and y 0–31,
    // which is light because (1 + 0) is odd. Every pixel in it must be light grey except the 2 × 2
    // red cursor block.
    for (int y = 17; y < 25; ++y)
        for (int x = 47; x < 55; ++x) {
            bool cursor = x >= 50 && x < 52 && y >= 20 && y < 22;
            const uint8_t* p = picture->pixel(x, y);
            if (cursor)
                EXPECT_TRUE(viewertest::near(p, 255, 0, 0, 0)) << x << ", " << y;
            else
                EXPECT_TRUE(viewertest::near(p, 191, 191, 191, 12)) << x << ", " << y << ": " << int(p[0]);
        }
    // The threshold sits below 1.0 because the cursor is painted on the picture.
    EXPECT_GE(viewertest::checkerboardMatch(*picture), 0.95);

    // Every record but video in the log, in order.
    auto log = lines(viewertest::readFile(out / "records.jsonl"));
    // The 5 video records are left out of the log, leaving screen, cursor shape, cursor position
    // and the 3 messages: 6 lines.
    ASSERT_EQ(log.size(), 6u);
    std::vector<std::string> kinds;
    kinds.reserve(log.size());
    for (const auto& line : log)
        kinds.push_back(nlohmann::json::parse(line)["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"screen", "cursorShape", "cursorPosition", "message",
                                               "message", "message"}));
    auto position = nlohmann::json::parse(log[2]);
    EXPECT_EQ(position["x"], 100);
    EXPECT_EQ(position["visible"], true);
    EXPECT_EQ(nlohmann::json::parse(log[5])["body"]["text"], "a/b");
    // The log keeps each record's own timestamp, not the time it was written.
    EXPECT_EQ(nlohmann::json::parse(log[0])["timestamp"], now);

    auto summary = nlohmann::json::parse(viewertest::readFile(out / "summary.json"));
    EXPECT_EQ(summary["outcome"], "ok");
    EXPECT_EQ(summary["frames"], 5);
    EXPECT_EQ(summary["keyFrames"], 1);
    EXPECT_EQ(summary["refinements"], 1);
    EXPECT_EQ(summary["bytes"], stream.size());
    EXPECT_EQ(summary["decodedFrames"], 5);
    EXPECT_EQ(summary["decodeErrors"], 0);
    EXPECT_EQ(summary["helperExit"], "exit status 0");
    EXPECT_EQ(summary["testMode"], true);
    EXPECT_GE(summary["latencyMs"]["median"].get<double>(), 5.0);
    EXPECT_EQ(summary["helperErrors"], (nlohmann::json{"화면 스트림이 멈췄어요: 시험"}));

    EXPECT_NE(result.out.find("frames 5 (key 1, refinements 1), " + std::to_string(stream.size()) + " bytes"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("latency median"), std::string::npos);
    EXPECT_NE(result.out.find((out / "latest.png").string()), std::string::npos);
    // The helper's error messages are also echoed on standard error.
    EXPECT_NE(result.err.find("helper error: 화면 스트림이 멈췄어요: 시험"), std::string::npos) << result.err;
}

// With --forward, each input line goes to the helper after the start request: the blank line is
// dropped, the trailing carriage return stripped, and the last line is sent without its newline.
// "not json" is passed on with a warning. Without --duration, the session ends when the input
// does.
TEST(ViewerProgram, PassesTypedRequestsOnAndEndsWithItsInput) {
    ScratchFolder folder;
    // Not exec: the shell keeps the output open, as a helper does until it ends.
    auto helper =
        viewertest::writeScript(folder / "helper", "cat > " + quoted(folder / "requests.txt") + "\n");
    auto result =
        runViewer({"--helper", helper, "--out", folder / "out", "--test", "--forward", "--fps", "20"},
                  "{\"t\":\"ping\",\"c\":1}\n   \nnot json\r\n{\"t\":\"keyframe\"}");
    ASSERT_EQ(result.status, 0) << result.err;
    // The start request's keys come out sorted, so fps comes before t.
    EXPECT_EQ(lines(viewertest::readFile(folder / "requests.txt")),
              (std::vector<std::string>{R"({"fps":20,"t":"start"})", R"({"t":"ping","c":1})", "not json",
                                        R"({"t":"keyframe"})"}));
    EXPECT_NE(result.err.find("the helper will skip this line"), std::string::npos) << result.err;
    // The script helper never sends video, so the summary says so.
    EXPECT_NE(result.out.find("no video record arrived"), std::string::npos) << result.out;
}

TEST(ViewerProgram, EndsWithAReasonWhenTheHelperFails) {
    struct Case {
        const char* name;
        std::string script;
        std::string message;
    };
    // printf's octal escapes: kind, flags, 8 timestamp bytes, 4 length bytes.
    const std::string zeros8 = R"(\000\000\000\000\000\000\000\000)";
    // A header is 14 bytes: kind, flags, 8 timestamp bytes and a 4-byte length. The first message
    // has length octal 011 = 9, matching the 9 characters of {"t":"x"}, so the second record
    // starts at 14 + 9 = 23. "exec cat" keeps the helper alive, so the failure comes from parsing,
    // not from its exit.
    const Case cases[] = {
        {"truncated header", R"(printf '\001\001\000\000')",
         "broken record at byte 0: output ended inside a record "
         "header (4 of 14 bytes)"},
        {"unknown kind, helper still running",
         "printf '\\011\\000" + zeros8 + "\\000\\000\\000\\000'\nexec cat > /dev/null",
         "broken record at byte 0: unknown record kind 9"},
        {"short payload", "printf '\\001\\001" + zeros8 + "\\012\\000\\000\\000\\000\\000\\001'",
         "output ended inside a record payload (3 of 10 bytes)"},
        {"message that is not JSON, after a good one",
         "printf '\\005\\000" + zeros8 + "\\011\\000\\000\\000{\"t\":\"x\"}'\nprintf '\\005\\000" + zeros8 +
             "\\001\\000\\000\\000{'\nexec cat > /dev/null",
         "broken record at byte 23: message payload is not a JSON object"},
        {"exits early", "exit 3", "the helper ended its output before the session was over (exit status 3)"},
        {"killed", "kill -9 $$", "(signal 9"},
        {"ignores the end of its input", "cat > /dev/null\nexec sleep 60",
         "the helper did not end within 5 s after its input was closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        auto helper = viewertest::writeScript(folder / "helper", c.script + "\n");
        // A 1 s duration caps the wait in the cases where the helper keeps running.
        auto result = runViewer({"--helper", helper, "--out", folder / "out", "--test", "--duration", "1"});
        // Each case must end on the viewer's own deadlines, well within the 60 s run limit.
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        auto summary =
            nlohmann::json::parse(viewertest::readFile(folder / "out" / "summary.json"), nullptr, false);
        EXPECT_EQ(summary["outcome"], "failed");
    }
}

// Every desktop and backend variable is set empty and --test is not given, so the viewer has
// nothing to show. It must refuse before starting the helper, or the "started" file would exist.
TEST(ViewerProgram, WithoutADesktopSaysSoAndNeverStartsTheHelperOnItsTestPattern) {
    ScratchFolder folder;
    const auto started = folder / "started";
    auto helper =
        viewertest::writeScript(folder / "helper", "touch " + quoted(started) + "\nexec cat > /dev/null\n");
    auto result =
        testsupport::run({VIVODO_VIEW_PATH, "--helper", helper, "--out", folder / "out", "--duration", "1"},
                         {{"DISPLAY", ""},
                          {"WAYLAND_DISPLAY", ""},
                          {"XDG_SESSION_TYPE", ""},
                          {"VIVODO_BACKEND", ""},
                          {"VANTLE_SCREEN_TEST_SOURCE", ""}},
                         {}, 60s);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("vivodo-view: no desktop to show"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(started)) << "the helper was started anyway";
}

// Bad command lines end with status 2 and a reason plus a pointer to --help on standard error,
// with nothing on standard output. --help itself ends with status 0 and prints the usage on
// standard output.
TEST(ViewerProgram, RefusesBadCommandLinesWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--fps", "fast"}, "option --fps: 'fast' is not a frame rate"},
        {{"--duration"}, "option --duration: needs a value"},
        {{"--helper", "/nonexistent/helper"}, "/nonexistent/helper is not an executable program"},
    };
    for (const auto& c : cases) {
        auto result = runViewer(c.args);
        EXPECT_EQ(result.status, 2) << c.args.front();
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos);
        EXPECT_TRUE(result.out.empty());
    }
    auto help = runViewer({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: vivodo-view"), std::string::npos);
}

} // namespace
