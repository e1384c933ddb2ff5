// The whole pipeline in test mode: the built helper streams its test pattern through the
// real encoder, and ffmpeg decodes what came out.
#include "Support/Child.hpp"
#include "Support/Run.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Record;

constexpr uint8_t video = 1, screen = 3;

std::unique_ptr<Child> startHelper() {
    return std::make_unique<Child>(std::vector<std::string>{VIVODO_HELPER_PATH},
                                   Child::Env{{"VANTLE_SCREEN_TEST_SOURCE", "1"}},
                                   std::vector<std::string>{"DISPLAY"});
}

nlohmann::json body(const Record& r) { return nlohmann::json::parse(r.text()); }

// Video records until `count` have arrived; other records go to `others`.
std::vector<Record> videoRecords(Child& helper, size_t count, std::vector<Record>* others = nullptr) {
    std::vector<Record> units;
    while (units.size() < count) {
        auto r = helper.next(10s);
        if (!r) break;
        if (r->kind == video)
            units.push_back(std::move(*r));
        else if (others)
            others->push_back(std::move(*r));
    }
    return units;
}

struct Decoded {
    int status = -1;
    std::string errors;
    std::vector<std::vector<uint8_t>> lumaFrames;
};

Decoded decode(const std::vector<Record>& units, int width, int height) {
    auto dir = std::filesystem::temp_directory_path() / ("vivodo-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto stream = dir / "stream.h264", luma = dir / "luma.raw";
    {
        std::ofstream out(stream, std::ios::binary);
        for (const auto& u : units)
            out.write(reinterpret_cast<const char*>(u.payload.data()), u.payload.size());
    }
    auto result = testsupport::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-i",
                                    stream.string(), "-f", "rawvideo", "-pix_fmt", "gray", luma.string()},
                                   {}, {}, 120s);
    Decoded d{result.status, result.err, {}};
    std::ifstream in(luma, std::ios::binary);
    std::vector<uint8_t> frame(size_t(width) * height);
    while (in.read(reinterpret_cast<char*>(frame.data()), frame.size()))
        d.lumaFrames.push_back(frame);
    std::filesystem::remove_all(dir);
    return d;
}

TEST(StreamEndToEnd, StartStreamsThePatternAsDecodableVideo) {
    auto helper = startHelper();
    helper->send(R"({"t":"start","quality":"auto"})");
    auto info = helper->next(20s);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->kind, screen) << "the screen record comes before any video";
    auto screenInfo = body(*info);
    const int width = screenInfo["width"], height = screenInfo["height"];
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);

    std::vector<Record> others;
    auto units = videoRecords(*helper, 45, &others);
    ASSERT_EQ(units.size(), 45u);
    EXPECT_EQ(units.front().flags & 1, 1) << "the first unit is a key frame";
    for (size_t i = 1; i < units.size(); ++i) {
        EXPECT_GE(units[i].timestamp, units[i - 1].timestamp) << "timestamps follow capture order";
    }

    auto decoded = decode(units, width, height);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    ASSERT_EQ(decoded.lumaFrames.size(), units.size()) << "every unit is one picture, none reordered or lost";
    // The checkerboard away from the moving bar: dark block at the top left, light next to it.
    for (size_t f = 0; f < decoded.lumaFrames.size(); ++f) {
        const auto& y = decoded.lumaFrames[f];
        const int row = 600;
        int dark = y[size_t(row) * width + 16 + 32 * 2 * 10],
            light = y[size_t(row) * width + 48 + 32 * 2 * 10];
        // Row 600 is in block row 18: even, so the block pattern starts dark again.
        bool barNearby = false;
        for (int x = 640 + 0; x < 640 + 64; x += 4)
            if (y[size_t(row) * width + x] > 225) barNearby = true;
        if (barNearby) continue;
        EXPECT_NEAR(dark, 60, 12) << "frame " << f;
        EXPECT_NEAR(light, 180, 12) << "frame " << f;
    }

    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
    EXPECT_FALSE(helper->malformed());
}

TEST(StreamEndToEnd, StatsArriveOncePerSecondWhileStreaming) {
    auto helper = startHelper();
    helper->send(R"({"t":"start","fps":30})");
    std::vector<Record> stats;
    while (stats.size() < 4) {
        auto r = helper->nextMessage("stats", 5s);
        ASSERT_TRUE(r) << "a stats message every second while streaming";
        stats.push_back(std::move(*r));
    }
    // Three intervals on the helper's own clock. One tick may come late on a loaded machine
    // and the next one on time, so the span is judged, not each gap; a timer that fired
    // twice a second or every other second would be far outside it.
    const double span = double(stats[3].timestamp - stats[0].timestamp) / 1e6;
    EXPECT_GT(span, 2.4);
    EXPECT_LT(span, 4.5);
    for (const auto& r : {stats[2], stats[3]}) {
        const auto s = body(r);
        EXPECT_EQ(s["stage"], "ok");
        EXPECT_GT(s["fps"].get<int>(), 0) << "pictures were encoded in the second";
        EXPECT_GT(s["captureFps"].get<int>(), 0);
        EXPECT_GT(s["kbps"].get<int>(), 0);
        EXPECT_GT(s["encodeMs"].get<double>(), 0);
    }
    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
}

TEST(StreamEndToEnd, KeyFramesRestartsStopAndRestart) {
    auto helper = startHelper();
    helper->send(R"({"t":"start","quality":"smooth"})");
    ASSERT_TRUE(helper->nextOfKind(screen, 20s));
    ASSERT_EQ(videoRecords(*helper, 5).size(), 5u);

    // A key-frame request: a key unit follows, and no new screen record.
    helper->send(R"({"t":"keyframe"})");
    helper->send(R"({"t":"ping","c":"k"})");
    std::vector<Record> others;
    bool sawKey = false;
    for (auto& u : videoRecords(*helper, 10, &others))
        sawKey |= (u.flags & 1) != 0;
    EXPECT_TRUE(sawKey);

    // The same start again changes nothing but refreshes the picture with a key frame.
    helper->send(R"({"t":"start","quality":"smooth"})");
    sawKey = false;
    for (auto& u : videoRecords(*helper, 10, &others))
        sawKey |= (u.flags & 1) != 0;
    EXPECT_TRUE(sawKey);
    for (const auto& r : others)
        EXPECT_NE(r.kind, screen) << "a repeated start sends no screen record";

    // A changed start rebuilds: a new screen record, then a key frame first.
    helper->send(R"({"t":"start","fps":10})");
    auto rebuilt = helper->nextOfKind(screen, 10s);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(body(*rebuilt)["fps"], 10);
    auto first = helper->nextOfKind(video, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flags & 1, 1);

    // Stop: the video ends (a unit already in flight may still arrive), and a ping is
    // still answered.
    helper->send(R"({"t":"stop"})");
    helper->send(R"({"t":"ping","c":"stopped"})");
    ASSERT_TRUE(helper->nextMessage("pong", 10s));
    helper->skipped.clear();
    helper->send(R"({"t":"ping","c":"later"})");
    ASSERT_TRUE(helper->nextMessage("pong", 10s));
    for (const auto& r : helper->skipped)
        EXPECT_NE(r.kind, video);

    // Restart after stop reuses the earlier wishes: same fps, screen record, key first.
    helper->send(R"({"t":"start"})");
    auto again = helper->nextOfKind(screen, 10s);
    ASSERT_TRUE(again);
    EXPECT_EQ(body(*again)["fps"], 10);
    auto firstAgain = helper->nextOfKind(video, 10s);
    ASSERT_TRUE(firstAgain);
    EXPECT_EQ(firstAgain->flags & 1, 1);

    helper->closeInput();
    EXPECT_EQ(helper->wait(20s), 0);
    EXPECT_FALSE(helper->malformed());
}

} // namespace
