// The session watch of the whole controller against the fake desktop: screen-recording
// permission missing, withdrawn and given back, and the screen locked and unlocked while
// streaming and while idle.

#include "HelperRig.hpp"

#include <gtest/gtest.h>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using namespace helpertest;

// Each line is matched with its trailing newline and counted exactly, so a notice written twice
// makes a `count(...) == 1` wait fail.
const std::string lockedLine = "화면이 잠겼어요: 잠금 화면을 보내요\n";
const std::string unlockedLine = "잠금이 풀렸어요\n";

// The accessibility flag follows the fake's trust: the first test revokes trust and expects false,
// while the withdrawal test leaves trust as the fake has it and expects true.
nlohmann::json lostStatus(bool accessibility) {
    return {{"t", "status"},
            {"state", "lost"},
            {"message", "그 Mac에서 화면 기록·손쉬운 사용 권한을 허락해야 볼 수 있어요"},
            {"permission", {{"screenRecording", false}, {"accessibility", accessibility}}}};
}
// Unlike `lockStatus`, this carries no `locked` field, and `message` compares whole JSON objects,
// so the two never match each other.
const nlohmann::json okStatus = {{"t", "status"}, {"state", "ok"}};
nlohmann::json lockStatus(bool locked) { return {{"t", "status"}, {"state", "ok"}, {"locked", locked}}; }

// Built-in first, external as the main display; the helper lists the main display first, so
// monitor 0 is the external one.
void layOut(HelperRig& rig) { rig.fake.setScreens({builtIn, external}, external.id); }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Matches do not overlap, because the search restarts after each match: "aa" in "aaaa" counts
    // 2.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Index of the first record at or after `from` that matches.
template <class Match> size_t find(const std::vector<Stamped>& records, Match match, size_t from = 0) {
    for (size_t i = from; i < records.size(); ++i)
        if (match(records[i])) return i;
    // Returns `records.size()` when nothing matches, so `EXPECT_LT(found, other)` fails whenever
    // `found` is missing.
    return records.size();
}
auto message(const nlohmann::json& body) {
    return [body](const Stamped& r) { return r.kind == ScreenWire::Kind::message && r.json() == body; };
}
bool isScreen(const Stamped& r) { return r.kind == ScreenWire::Kind::screen; }

TEST(HelperSessionWatch, PermissionMissingThenGiven) {
    HelperRig rig;
    layOut(rig);
    rig.fake.access->setScreenRecording(false);
    rig.fake.access->setTrusted(false);

    rig.send({{"t", "start"}});
    rig.send({{"t", "keyframe"}});
    // The ping barrier makes sure both the start and the key-frame request were handled before the
    // status is checked; a single lost status means the key-frame request added nothing.
    rig.settle();
    ASSERT_EQ(rig.messages("status"), std::vector<nlohmann::json>{lostStatus(false)});
    EXPECT_TRUE(rig.messages("error").empty()) << "a missing permission is no error";
    // Waiting also moves the manual clock forward, which is what brings the periodic stats.
    rig.waitFor([&] { return !rig.messages("stats").empty(); }, "stats while waiting");
    EXPECT_EQ(rig.messages("stats")[0], (nlohmann::json{{"t", "stats"},
                                                        {"fps", 0},
                                                        {"kbps", 0},
                                                        {"encodeMs", 0},
                                                        {"captureFps", 0},
                                                        {"stage", "noImage"}}));

    // Locking while waiting is only written down: the parent hears nothing, nothing rebuilds.
    rig.fake.session->setLocked(true);
    rig.waitFor([&] { return count(rig.errors(), lockedLine) == 1; }, "the lock line");
    rig.settle();
    EXPECT_EQ(rig.messages("status").size(), 1u);
    // With the permission missing, the controller never lists the displays, so no stream or screen
    // record can exist either.
    EXPECT_EQ(rig.fake.displays->listCalls(), 0) << "no display is listed without the permission";
    EXPECT_EQ(rig.streamCount(), 0u);
    EXPECT_TRUE(rig.screens().empty());

    // No new start is sent: the controller sees the permission come back on its own and builds the
    // stream from the start it still holds.
    rig.fake.access->setScreenRecording(true);
    rig.waitFor([&] { return rig.screens().size() == 1; }, "the stream once the permission is there");
    const auto records = rig.records();
    const size_t ok = find(records, message(okStatus));
    // If either record is missing, `find` returns the end index, so the order check also fails.
    EXPECT_LT(ok, find(records, isScreen)) << "the ok status comes before the screen record";
    EXPECT_EQ(rig.messages("status"), (std::vector<nlohmann::json>{lostStatus(false), okStatus}));
    EXPECT_TRUE(rig.picture(1).key());
    const size_t stats = rig.messages("stats").size();
    rig.waitFor([&] { return rig.messages("stats").size() > stats; }, "stats while streaming");
    EXPECT_EQ(rig.messages("stats").back()["stage"], "ok");
}

TEST(HelperSessionWatch, PermissionWithdrawnWhileStreaming) {
    HelperRig rig;
    layOut(rig);
    rig.send({{"t", "start"}});
    rig.picture(1);

    rig.fake.access->setScreenRecording(false);
    rig.waitFor([&] { return !rig.messages("status").empty(); }, "the lost status");
    EXPECT_EQ(rig.messages("status"), std::vector<nlohmann::json>{lostStatus(true)});
    // Checked on the first stream object; the capture platform keeps every stream it has handed
    // out, stopped or not.
    EXPECT_FALSE(rig.fake.capture->streams().at(0)->running()) << "capture stopped";

    // Later passes find the permission still missing and say nothing more.
    auto noImage = [&] {
        size_t n = 0;
        for (const auto& s : rig.messages("stats"))
            n += s["stage"] == "noImage" ? 1 : 0;
        return n;
    };
    // Two such stats show at least two passes with the permission still missing, while the status
    // count below stays at one.
    rig.waitFor([&] { return noImage() >= 2; }, "stats without an image");
    EXPECT_EQ(rig.messages("status").size(), 1u);
    const size_t videos = rig.videos().size();
    rig.fake.capture->streams().at(0)->deliverPicture(99); // a late picture of the stopped stream
    rig.settle();
    // Lets time pass so any refinement or delayed work for that late picture would have shown up
    // as video.
    rig.letDelayedTasksRun(0.4);
    EXPECT_EQ(rig.videos().size(), videos) << "no more video";
    EXPECT_EQ(rig.screens().size(), 1u);

    rig.fake.access->setScreenRecording(true);
    // The rebuilt capture is a new stream object, the second the fake has handed out.
    auto stream = rig.stream(2);
    rig.waitFor([&] { return rig.screens().size() == 2; }, "the rebuilt stream");
    EXPECT_EQ(rig.messages("status"), (std::vector<nlohmann::json>{lostStatus(true), okStatus}));
    EXPECT_TRUE(rig.picture(2).key());
    EXPECT_TRUE(rig.messages("error").empty());
}

TEST(HelperSessionWatch, LockWhileIdleIsOnlyWrittenDown) {
    HelperRig rig;
    layOut(rig);
    rig.fake.session->setLocked(true);
    rig.waitFor([&] { return count(rig.errors(), lockedLine) == 1; }, "the lock line");
    rig.fake.session->setLocked(false);
    rig.waitFor([&] { return count(rig.errors(), unlockedLine) == 1; }, "the unlock line");
    rig.settle();
    // Standard error holds exactly these two lines, so idle locking writes nothing else there.
    EXPECT_EQ(rig.errors(), lockedLine + unlockedLine);
    for (const auto& m : rig.messages())
        EXPECT_EQ(m["t"], "pong") << "nothing but the barrier's pong";
    EXPECT_EQ(rig.streamCount(), 0u);
}

TEST(HelperSessionWatch, LockAndUnlockWhileStreamingRebuild) {
    HelperRig rig;
    layOut(rig);
    rig.send({{"t", "start"}});
    rig.picture(1);

    const struct {
        bool locked;
        const std::string& line;
    } changes[] = {{true, lockedLine}, {false, unlockedLine}};
    // The stream counter starts at the one `picture(1)` created, and each change adds one rebuild.
    size_t stream = 1;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.locked ? "locked" : "unlocked");
        rig.fake.session->setLocked(change.locked);
        rig.waitFor([&] { return count(rig.errors(), change.line) == 1; }, "the line");
        ++stream;
        rig.stream(stream);
        rig.waitFor([&] { return rig.screens().size() == stream; }, "the rebuilt stream's screen record");
        const auto records = rig.records();
        const size_t status = find(records, message(lockStatus(change.locked)));
        size_t screens = 0, screen = 0;
        // Finds the index of the `stream`-th screen record, which belongs to the stream just
        // rebuilt; `screen` stays 0 if there is none.
        for (size_t i = 0; i < records.size(); ++i)
            if (isScreen(records[i]) && ++screens == stream) screen = i;
        EXPECT_LT(status, screen) << "the lock status comes before the new screen record";
        // Streams are 1-based here and the list is 0-based, so `stream - 2` is the one just
        // replaced: with `stream` at 2 it is index 0, the first.
        EXPECT_FALSE(rig.fake.capture->streams().at(stream - 2)->running());
        EXPECT_TRUE(rig.picture(stream).key());
    }
    EXPECT_EQ(rig.messages("status"), (std::vector<nlohmann::json>{lockStatus(true), lockStatus(false)}));
}

} // namespace
