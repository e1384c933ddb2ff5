// The viewer on the real helper's test pattern: the whole road from start request to a
// picture on disk and a stream another decoder plays.
#include "PngFile.hpp"
#include "ViewerTestSupport.hpp"

#include "Support/Run.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ViewerOnHelper, ShowsTheTestPatternAndKeepsAPlayableStream) {
    ASSERT_TRUE(std::filesystem::exists(VIVODO_HELPER_PATH)) << "the helper is built with the tests";
    viewertest::ScratchFolder folder;
    auto out = folder / "out";
    // The helper gets three seconds to deliver video; the viewer's own deadlines end the
    // run whatever the helper does.
    auto result = testsupport::run({VIVODO_VIEW_PATH, "--helper", VIVODO_HELPER_PATH, "--test", "--out",
                                    out.string(), "--duration", "3", "--fps", "15", "--width", "640"},
                                   {}, {}, 60s);
    ASSERT_FALSE(result.timedOut) << result.err;
    auto summary = nlohmann::json::parse(viewertest::readFile(out / "summary.json"), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << result.err;
    ASSERT_GT(summary["frames"].get<int>(), 0) << "the helper sent no video within 3 s (viewer status "
                                               << result.status << ": " << result.err << ")";

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(summary["outcome"], "ok") << summary.dump();
    EXPECT_GE(summary["keyFrames"].get<int>(), 1);
    EXPECT_EQ(summary["decodedFrames"], summary["frames"]);
    EXPECT_EQ(summary["decodeErrors"], 0);
    EXPECT_GE(summary["screens"].get<int>(), 1);
    EXPECT_TRUE(summary.contains("latencyMs"));
    EXPECT_NE(result.out.find("latency median"), std::string::npos) << result.out;

    // The picture is the pattern: grey 32-pixel squares, dark at the top left.
    auto picture = viewer::readPng(out / "latest.png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, summary["videoWidth"].get<int>());
    EXPECT_GE(viewertest::checkerboardMatch(*picture), 0.9);

    // Another decoder plays the stream, every frame of it.
    auto ffprobe = testsupport::findExecutable("ffprobe");
    ASSERT_TRUE(ffprobe) << "ffprobe comes with ffmpeg (scripts/setup)";
    auto probe =
        testsupport::run({*ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,nb_read_frames", "-of", "json", (out / "stream.h264").string()},
                         {}, {}, 60s);
    ASSERT_EQ(probe.status, 0) << probe.err;
    auto streams = nlohmann::json::parse(probe.out)["streams"];
    ASSERT_EQ(streams.size(), 1u) << probe.out;
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(std::stoll(streams[0]["nb_read_frames"].get<std::string>()), summary["frames"].get<int64_t>());
}

} // namespace
