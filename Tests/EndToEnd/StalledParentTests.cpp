// A parent that stops reading the helper's output, run against the built helper in test
// mode: memory stays bounded, held input is still released at end of input, and the
// stream picks up again on a key frame once the parent reads again.
#include "Support/Child.hpp"
#include "Support/Run.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Record;

constexpr uint8_t video = 1, key = 1;

std::unique_ptr<Child> startHelper() {
    return std::make_unique<Child>(std::vector<std::string>{VIVODO_HELPER_PATH},
                                   Child::Env{{"VANTLE_SCREEN_TEST_SOURCE", "1"}},
                                   std::vector<std::string>{"DISPLAY"});
}

// Resident memory of a process in KiB, from /proc.
int64_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// Video records until `count` have arrived.
std::vector<Record> videoRecords(Child& helper, size_t count, std::chrono::milliseconds deadline = 10s) {
    std::vector<Record> units;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (units.size() < count && std::chrono::steady_clock::now() < until) {
        auto r = helper.next(10s);
        if (!r) break;
        if (r->kind == video) units.push_back(std::move(*r));
    }
    return units;
}

struct Decoded {
    int status = -1;
    std::string errors;
    size_t frames = 0;
};

// ffmpeg's reading of the units as one H.264 stream: its exit status, its complaints and
// the number of pictures.
Decoded decode(const std::vector<Record>& units) {
    auto dir = std::filesystem::temp_directory_path() / ("vivodo-stall-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto stream = dir / "stream.h264", frames = dir / "frames.txt";
    {
        std::ofstream out(stream, std::ios::binary);
        for (const auto& u : units)
            out.write(reinterpret_cast<const char*>(u.payload.data()), u.payload.size());
    }
    auto result = testsupport::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-i",
                                    stream.string(), "-f", "framemd5", frames.string()},
                                   {}, {}, 120s);
    Decoded d{result.status, result.err, 0};
    std::ifstream in(frames);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') ++d.frames;
    std::filesystem::remove_all(dir);
    return d;
}

// The one long test of the suite (its name puts it under the CTest label "long").
TEST(LongStalledParent, TwentySecondsUnreadKeepMemoryFlatAndTheStreamResumesOnAKeyFrame) {
    auto helper = startHelper();
    helper->send(R"({"t":"start","fps":60})");
    auto before = videoRecords(*helper, 60);
    ASSERT_EQ(before.size(), 60u);
    ASSERT_EQ(before.front().flags & key, key);
    const int64_t start = residentKiB(helper->pid());
    ASSERT_GT(start, 0);

    // The test pattern compresses to little, so big replies (as a busy parent's pings may
    // bring) take the output past its budget early in the stall.
    helper->pauseOutput();
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 6; ++i)
        helper->send(R"({"t":"ping","c":")" + big + "\"}");
    int64_t highest = start;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        highest = std::max(highest, residentKiB(helper->pid()));
        std::this_thread::sleep_for(250ms);
    }
    RecordProperty("residentAtStartKiB", std::to_string(start));
    RecordProperty("residentHighestKiB", std::to_string(highest));
    EXPECT_LT(highest - start, 40 * 1024)
        << "resident memory went from " << start << " KiB to " << highest << " KiB while nobody read";
    EXPECT_TRUE(helper->waitForError("키 프레임까지 영상을 버려요", 0ms)) << "the helper noticed";

    helper->resumeOutput();
    const auto resumed = std::chrono::steady_clock::now();
    helper->send(R"({"t":"ping","c":"after"})");
    // What was queued before the stall comes first; the reply must not wait behind much.
    std::vector<Record> after;
    std::optional<Record> pong;
    while (!pong) {
        auto r = helper->next(std::chrono::duration_cast<std::chrono::milliseconds>(
            resumed + 1s - std::chrono::steady_clock::now()));
        if (!r) break;
        if (r->kind == video) after.push_back(std::move(*r));
        if (r->kind == 5 && r->text().find("\"pong\"") != std::string::npos) pong = std::move(r);
    }
    ASSERT_TRUE(pong) << "no pong within a second of reading again";
    auto more = videoRecords(*helper, 60);
    after.insert(after.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    ASSERT_EQ(more.size(), 60u);

    // Units were dropped while nobody read: the stream after the gap starts on a key frame.
    std::vector<Record> all = std::move(before);
    const size_t gapAt = all.size();
    all.insert(all.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
    // Refinements carry the time they were made, so time may step back; the gap is the
    // widest step forward.
    size_t resume = 0;
    int64_t widest = 0;
    for (size_t i = gapAt; i < all.size(); ++i) {
        const int64_t step = int64_t(all[i].timestamp) - int64_t(all[i - 1].timestamp);
        if (step > widest) widest = step, resume = i;
    }
    EXPECT_GT(widest, 1'000'000) << "twenty seconds of video cannot all have waited";
    ASSERT_EQ(all[resume].flags & key, key) << "the first unit after the gap is a key frame";

    const std::vector<Record> tail(all.begin() + std::ptrdiff_t(resume), all.end());
    auto decoded = decode(tail);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(decoded.frames, tail.size()) << "every unit after the gap is a picture";
    decoded = decode(all);
    EXPECT_EQ(decoded.errors, "") << "nothing before the gap refers to what was dropped";

    helper->closeInput();
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(helper->malformed()) << helper->problem();
}

TEST(StalledParent, EndOfInputReleasesHeldInputAndExitsWhileNobodyReads) {
    auto helper = startHelper();
    helper->send(R"({"t":"start","fps":60})");
    ASSERT_TRUE(helper->nextOfKind(video, 20s));
    helper->send(R"({"t":"kbd","code":"ShiftLeft","down":true})");
    helper->send(R"({"t":"button","button":0,"down":true,"x":10,"y":20})");
    ASSERT_TRUE(helper->waitForError("input key ShiftLeft down"));

    // The parent stops reading; big replies on top of the video fill the pipe and then
    // the output's budget.
    helper->pauseOutput();
    const std::string big(256 << 10, 'x');
    for (int i = 0; i < 40; ++i)
        helper->send(R"({"t":"ping","c":")" + big + "\"}");
    ASSERT_TRUE(helper->waitForError("출력이 밀려", 30s)) << helper->errorText().substr(0, 2000);

    helper->closeInput();
    ASSERT_TRUE(helper->waitForError("input release ShiftLeft", 2s));
    EXPECT_TRUE(helper->waitForError("input mouse 2 ", 2s)) << "the left button goes up";
    EXPECT_EQ(helper->wait(2s), 0);
}

} // namespace
