// Stream control of the whole controller against the fake desktop: starts, rebuilds,
// display choice, encoder fallbacks, retries, refinement, statistics and the end of input.

#include "HelperRig.hpp"

#include "Platform/CompressionSessions.hpp"

#include <gtest/gtest.h>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using namespace helpertest;
using platform::AssertionType::preventUserIdleDisplaySleep;
using platform::AssertionType::userIsActive;

// Compared whole against the screen record's `encoder` field and the start line on standard error,
// so any change to the text breaks those checks.
const std::string hardwareName = "Apple VideoToolbox H.264 (하드웨어, 낮은 지연)";
const std::string softwareName = "Apple VideoToolbox H.264 (소프트웨어)";
const std::string fallbackText = "이 Mac은 하드웨어 H.264 부호화기를 쓰지 못해 소프트웨어로 부호화해요";

// `t` is set after the caller's fields, so a stray `t` in `fields` is overwritten and the request
// is always a start.
nlohmann::json start(nlohmann::json fields = nlohmann::json::object()) {
    fields["t"] = "start";
    return fields;
}
const nlohmann::json keyframe = {{"t", "keyframe"}};
const nlohmann::json stop = {{"t", "stop"}};

// `setScreens` is given the built-in display first; only `mainDisplay` decides which one the
// helper lists first. An id not in the list, such as 99, leaves no main display.
void layOut(HelperRig& rig, platform::DisplayID mainDisplay = external.id) {
    rig.fake.setScreens({builtIn, external}, mainDisplay);
}

// Keeps only the pictures the controller handed over on purpose; refinement records are dropped.
std::vector<Stamped> pictures(const std::vector<Stamped>& videos) {
    std::vector<Stamped> result;
    for (const auto& v : videos)
        if (!v.refine()) result.push_back(v);
    return result;
}

// Counts the refinement records right after `picture` up to the next picture. For [P1, R, R, P2,
// R] with P1 the result is 2. Matching by timestamp works because the manual wall clock never
// hands out the same one twice. A picture that is not found gives 0.
size_t refinesAfter(const std::vector<Stamped>& videos, const Stamped& picture) {
    size_t count = 0;
    bool after = false;
    for (const auto& v : videos) {
        if (after && v.refine()) ++count;
        if (after && !v.refine()) break;
        if (v.timestamp == picture.timestamp && !v.refine()) after = true;
    }
    return count;
}

// Whether the controller asked the session for a key frame with each picture it handed over.
std::vector<bool> forced(const platform::FakeCompressionSession& session) {
    std::vector<bool> result;
    // One entry per frame handed to the session, refinements included; a frame with no properties
    // counts as not forced.
    for (const auto& f : session.frames())
        result.push_back(f.properties && f.properties->forceKeyFrame);
    return result;
}

// Like `find` in the session-watch tests: returns `records.size()` when nothing matches.
size_t indexOf(const std::vector<Stamped>& records, const std::function<bool(const Stamped&)>& match) {
    for (size_t i = 0; i < records.size(); ++i)
        if (match(records[i])) return i;
    return records.size();
}

bool isStatus(const Stamped& r) { return r.kind == ScreenWire::Kind::message && r.json()["t"] == "status"; }
bool isScreen(const Stamped& r) { return r.kind == ScreenWire::Kind::screen; }

TEST(HelperStream, FirstStartThenRepeatedStartsAndKeyFrameRequests) {
    HelperRig rig;
    layOut(rig);
    // Locked before the start, so the first status the parent hears carries `locked: true`.
    rig.fake.session->setLocked(true);

    rig.send(start({{"quality", "auto"}}));
    rig.send(keyframe);                     // nothing to refresh yet
    // The second start repeats the first, and no picture exists to refresh, so it must neither
    // rebuild nor send video.
    rig.send(start({{"quality", "auto"}})); // nothing new, and still no picture
    rig.settle();
    auto stream = rig.stream(1);
    EXPECT_TRUE(rig.videos().empty()) << "no picture has arrived, so nothing can be refreshed";
    ASSERT_EQ(rig.screens().size(), 1u);
    // Only one compression session is made: the hardware plan was accepted on the first try.
    EXPECT_EQ(rig.fake.compression->sessions().size(), 1u);

    // The lock notice comes first, then the screen record.
    const auto records = rig.records();
    const size_t status = indexOf(records, isStatus);
    ASSERT_LT(status, records.size());
    EXPECT_EQ(records[status].json(), (nlohmann::json{{"t", "status"}, {"state", "ok"}, {"locked", true}}));
    EXPECT_LT(status, indexOf(records, isScreen));
    EXPECT_EQ(rig.messages("status").size(), 1u);

    const auto screen = rig.screens()[0];
    EXPECT_EQ(screen["monitor"], 0);
    EXPECT_EQ(screen["width"], 1920);
    EXPECT_EQ(screen["height"], 1080);
    EXPECT_EQ(screen["videoWidth"], 1920);
    EXPECT_EQ(screen["videoHeight"], 1080);
    // With quality "auto" on the fake's low-latency hardware encoder, the plan keeps the full
    // 1920×1080 at these rates.
    EXPECT_EQ(screen["fps"], 60);
    EXPECT_EQ(screen["kbps"], 10000);
    EXPECT_EQ(screen["minQp"], 20);
    EXPECT_EQ(screen["quality"], "auto");
    EXPECT_EQ(screen["encoder"], hardwareName);
    EXPECT_EQ(screen["hardware"], true);
    EXPECT_FALSE(screen.contains("fallback"));
    ASSERT_EQ(screen["monitors"].size(), 2u);
    // The main display is listed first even though `setScreens` got the built-in one first.
    EXPECT_EQ(screen["monitors"][0]["name"], "LG UltraFine");
    EXPECT_EQ(screen["monitors"][1]["name"], "내장 디스플레이");
    EXPECT_EQ(stream->filter().display.displayID, external.id);
    EXPECT_EQ(stream->configuration().width, 1920);
    EXPECT_EQ(stream->configuration().height, 1080);
    // The start line goes to standard error as display name, source size, video size, fps, kbps
    // and encoder name.
    EXPECT_NE(rig.errors().find("시작: LG UltraFine 1920×1080 → 1920×1080 60 fps 10000 kbps, " +
                                hardwareName + "\n"),
              std::string::npos)
        << rig.errors();
    // One display-sleep assertion is held for as long as the stream runs; the stop and
    // end-of-input tests check that it is released.
    EXPECT_EQ(rig.fake.power->held(preventUserIdleDisplaySleep), 1u);

    const Stamped first = rig.picture(1);
    EXPECT_TRUE(first.key());

    // A repeated start with nothing new refreshes the last picture as a key frame, now.
    const uint64_t before = ScreenWire::nowMicroseconds();
    rig.send(start({{"quality", "auto"}}));
    rig.settle();
    rig.waitFor([&] { return pictures(rig.videos()).size() == 2; }, "the refreshed picture");
    auto refreshed = pictures(rig.videos())[1];
    EXPECT_TRUE(refreshed.key());
    EXPECT_GE(refreshed.timestamp, before);

    rig.send(keyframe);
    rig.settle();
    rig.waitFor([&] { return pictures(rig.videos()).size() == 3; }, "the key frame asked for");
    EXPECT_TRUE(pictures(rig.videos())[2].key());

    // A different luma makes this a new picture rather than a repeat.
    const Stamped second = rig.picture(1, 40);
    EXPECT_FALSE(second.key()) << "key frames only when asked for";

    EXPECT_EQ(rig.screens().size(), 1u) << "nothing new: no rebuild";
    EXPECT_EQ(rig.streamCount(), 1u);
    // Once the last picture has been refined nothing more is pending in the session.
    rig.waitFor([&] { return refinesAfter(rig.videos(), second) == 3; }, "the last refinements");
    auto session = rig.fake.compression->sessions().at(0);
    // Refinements sit between them; the four pictures handed over on purpose are forced,
    // forced, forced, not forced.
    std::vector<bool> unrefined;
    // Refinements are filtered out by position: frame i of the session is video record i, as the
    // size check below requires.
    auto all = forced(*session);
    auto videos = rig.videos();
    ASSERT_EQ(all.size(), videos.size()) << "every picture handed over came out";
    for (size_t i = 0; i < all.size(); ++i)
        if (!videos[i].refine()) unrefined.push_back(all[i]);
    // The first picture, the refresh on the repeated start and the requested key frame are forced;
    // the plain new picture is not.
    EXPECT_EQ(unrefined, (std::vector<bool>{true, true, true, false}));
    // With the permission already present, the controller never asks for it or prompts.
    EXPECT_EQ(rig.fake.access->requestCalls(), 0);
    EXPECT_EQ(rig.fake.access->promptCalls(), 0);
}

// A start rebuilds when its merged ask differs or after a stop. Going from monitor 5 to -1
// rebuilds even though both land on monitor 0.
TEST(HelperStream, RebuildsOnlyForANewAskOrTarget) {
    // Displays as the helper lists them: 0 the main one (1920×1080), 1 the built-in one.
    struct Step {
        const char* name;
        bool stopFirst;
        nlohmann::json start;
        bool rebuild;
        // What the screen record must show after the step; these are checked only when `rebuild`
        // is true.
        int64_t monitor, videoWidth, fps;
    };
    const Step steps[] = {
        {"first start", false, {{"quality", "smooth"}}, true, 0, 1600, 60},
        {"only fps changes", false, {{"fps", 30}}, true, 0, 1600, 30},
        {"the same fps again", false, {{"fps", 30}}, false, 0, 1600, 30},
        {"another monitor", false, {{"monitor", 1}}, true, 1, 1600, 30},
        {"everything as it is",
         false,
         {{"monitor", 1}, {"quality", "smooth"}, {"fps", 30}},
         false,
         1,
         1600,
         30},
        {"a monitor nobody has: the first listed", false, {{"monitor", 5}}, true, 0, 1600, 30},
        {"the desktop: the main display", false, {{"monitor", -1}}, true, 0, 1600, 30},
        {"a width cap", false, {{"maxWidth", 1280}}, true, 0, 1280, 30},
        {"after a stop, a bare start keeps every wish", true, nlohmann::json::object(), true, 0, 1280, 30},
        {"and a bare start again is nothing new", false, nlohmann::json::object(), false, 0, 1280, 30},
    };

    HelperRig rig;
    layOut(rig);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The counts before the step tell a rebuild (one more of each) from a start that changes
        // nothing.
        const size_t screens = rig.screens().size();
        const size_t streams = rig.streamCount();
        if (step.stopFirst) {
            rig.send(stop);
            rig.settle();
            // `streams - 1` is the current stream's 0-based index; a stop ends it and releases the
            // display-sleep assertion.
            EXPECT_FALSE(rig.fake.capture->streams().at(streams - 1)->running());
            EXPECT_EQ(rig.fake.power->held(preventUserIdleDisplaySleep), 0u);
        }
        rig.send(start(step.start));
        rig.settle();
        if (!step.rebuild) {
            EXPECT_EQ(rig.screens().size(), screens);
            EXPECT_EQ(rig.streamCount(), streams);
            continue;
        }
        ASSERT_EQ(rig.screens().size(), screens + 1);
        // The rebuilt stream is the next 1-based one; waiting on it also makes sure it is running
        // with output.
        auto stream = rig.stream(streams + 1);
        if (streams > 0) {
            EXPECT_FALSE(rig.fake.capture->streams().at(streams - 1)->running())
                << "the old stream is stopped";
        }
        const auto screen = rig.screens().back();
        EXPECT_EQ(screen["monitor"], step.monitor);
        EXPECT_EQ(screen["videoWidth"], step.videoWidth);
        EXPECT_EQ(screen["fps"], step.fps);
        EXPECT_EQ(screen["quality"], "smooth");
        // Monitor 0 is always the main (external) display here and 1 the built-in one.
        EXPECT_EQ(stream->filter().display.displayID, step.monitor == 0 ? external.id : builtIn.id);
        EXPECT_EQ(rig.fake.power->held(preventUserIdleDisplaySleep), 1u);

        // The first picture of every rebuilt stream is a key frame, asked for as one.
        EXPECT_TRUE(rig.picture(streams + 1).key());
        // The newest compression session belongs to the rebuilt stream, and its first frame was
        // asked for as a key frame.
        EXPECT_EQ(forced(*rig.fake.compression->sessions().back()).at(0), true);
    }
}

TEST(HelperStream, LatePicturesOfAReplacedStreamAreDropped) {
    HelperRig rig;
    layOut(rig);
    rig.send(start());
    rig.picture(1);
    rig.send(start({{"monitor", 1}}));
    // Index 0 is always the first stream handed out, whether or not the rebuild has happened yet.
    auto replaced = rig.fake.capture->streams().at(0);
    rig.stream(2);
    // The platform may still hand over pictures it had queued before the stop.
    replaced->deliverPicture(1);
    rig.settle();
    // Gives the late picture time to come out as video, if the controller wrongly let it through.
    rig.letDelayedTasksRun(0.05);
    const size_t before = pictures(rig.videos()).size();
    // Only the first stream's own picture is there; the late one was dropped.
    EXPECT_EQ(before, 1u) << "the old display's picture was streamed";

    const Stamped first = rig.picture(2);
    EXPECT_TRUE(first.key());
    auto session = rig.fake.compression->sessions().back();
    // The first frame the new session encoded has the built-in display's picture height, not the
    // replaced display's.
    EXPECT_EQ(session->frames().at(0).buffer->height(), 1200)
        << "only the new display's pictures are encoded";
    EXPECT_EQ(forced(*session).at(0), true);

    rig.send(stop);
    rig.settle();
    // Stream 2 is still the live one; after the stop its picture must be dropped too.
    rig.fake.capture->streams().at(1)->deliverPicture(2);
    rig.settle();
    rig.letDelayedTasksRun(0.05);
    EXPECT_EQ(pictures(rig.videos()).size(), 2u) << "nothing after a stop";
}

// Each case builds its own rig, so the display layout and the main display differ per case.
TEST(HelperStream, ChoosesTheDisplay) {
    const struct {
        const char* name;
        platform::DisplayID mainDisplay;
        nlohmann::json start;
        platform::DisplayID streamed;
        int64_t monitor;
    } cases[] = {
        {"no target: the main display", external.id, start(), external.id, 0},
        {"no target and no main display: the first listed", 99, start(), builtIn.id, 0},
        {"the desktop and no main display: the first listed", 99, start({{"monitor", -1}}), builtIn.id, 0},
        {"a monitor by index", external.id, start({{"monitor", 1}}), builtIn.id, 1},
        {"a monitor nobody has: the first listed", external.id, start({{"monitor", 9}}), external.id, 0},
        {"nobody has it, no main display", 99, start({{"monitor", 9}}), builtIn.id, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRig rig;
        layOut(rig, c.mainDisplay);
        rig.send(c.start);
        auto stream = rig.stream(1);
        EXPECT_EQ(stream->filter().display.displayID, c.streamed);
        ASSERT_EQ(rig.screens().size(), 1u);
        EXPECT_EQ(rig.screens()[0]["monitor"], c.monitor);
        // The screen record's `width` is the display's pixel width, 2880 for the built-in display
        // and 1920 for the external one.
        EXPECT_EQ(rig.screens()[0]["width"], c.streamed == builtIn.id ? 2880 : 1920);
    }
}

TEST(HelperStream, EmptyDisplayListIsRetriedSixTimesThenReported) {
    // No `layOut`: the fake lists no displays, so every listing comes back empty.
    HelperRig rig;
    const uint64_t started = ScreenWire::nowMicroseconds();
    rig.send(start({{"quality", "auto"}}));
    rig.waitFor([&] { return !rig.messages("error").empty(); }, "the error after the retries");

    const auto messages = rig.records(ScreenWire::Kind::message);
    const auto error = rig.messages("error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0]["message"], "모니터를 찾지 못했어요");
    EXPECT_NE(rig.errors().find("모니터를 찾지 못했어요\n"), std::string::npos);
    // Seven listings are the first try plus six retries; after the last one the error is sent.
    EXPECT_EQ(rig.fake.displays->listCalls(), 7) << "the first try and six retries";
    // Eight assertions are the display-sleep one plus seven user-activity wake-ups.
    EXPECT_EQ(rig.fake.power->created().size(), 8u) << "the sleep assertion and seven wake-ups";
    size_t wakeUps = 0;
    for (const auto& c : rig.fake.power->created())
        wakeUps += c.type == userIsActive ? 1 : 0;
    EXPECT_EQ(wakeUps, 7u) << "one as the stream starts, one forced before each retry";
    const Stamped& reported = *std::find_if(messages.begin(), messages.end(),
                                            [](const Stamped& r) { return r.json()["t"] == "error"; });
    // Record timestamps follow the manual clock, so six retries 0.5 s apart put the error at least
    // 3.0 s after the start; 2.95 leaves 50 ms of slack.
    EXPECT_GE(double(reported.timestamp - started) / 1e6, 2.95) << "six retries half a second apart";

    // Stalled: no more retries, stats with nothing in them.
    const size_t stats = rig.messages("stats").size();
    // More than one new stats message shows time passing well beyond the last retry while the
    // listing count stays at seven.
    rig.waitFor([&] { return rig.messages("stats").size() > stats + 1; }, "stats while stalled");
    EXPECT_EQ(rig.fake.displays->listCalls(), 7);
    EXPECT_EQ(rig.messages("error").size(), 1u);
    EXPECT_EQ(
        rig.messages("stats").back(),
        (nlohmann::json{
            {"t", "stats"}, {"fps", 0}, {"kbps", 0}, {"encodeMs", 0}, {"captureFps", 0}, {"stage", "ok"}}));

    // A display appears; only a start that asks for something new rebuilds.
    layOut(rig);
    // Same ask as the failed start, so even with displays present nothing is rebuilt.
    rig.send(start({{"quality", "auto"}}));
    rig.settle();
    EXPECT_TRUE(rig.screens().empty());
    // A new fps is a new ask, and the stream is built against the displays now listed.
    rig.send(start({{"fps", 30}}));
    rig.settle();
    EXPECT_EQ(rig.screens().size(), 1u);
    EXPECT_TRUE(rig.picture(1).key());
}

TEST(HelperStream, StopCancelsAPendingRetry) {
    const struct {
        const char* name;
        bool displays;
        // 0.5 s is the display-listing retry delay and 1.0 s the capture rebuild delay, as in the
        // tests for each.
        double due; // when the retry would run, in seconds
    } cases[] = {{"no display listed yet", false, 0.5}, {"the capture failed", true, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRig rig;
        if (c.displays) layOut(rig);
        rig.send(start());
        if (c.displays) {
            rig.stream(1)->fail({-3821, "디스플레이가 사라졌어요"});
            rig.waitFor([&] { return !rig.messages("error").empty(); }, "the capture failure");
        } else {
            rig.waitFor([&] { return rig.fake.displays->listCalls() >= 1; }, "the first listing");
        }
        rig.send(stop);
        rig.settle();
        const int listed = rig.fake.displays->listCalls();
        const size_t created = rig.fake.power->created().size();
        // Runs 0.2 s past the due time, so a retry that survived the stop would have run.
        rig.letDelayedTasksRun(c.due + 0.2);
        EXPECT_EQ(rig.fake.displays->listCalls(), listed);
        EXPECT_EQ(rig.fake.power->created().size(), created) << "no forced wake-up";
        EXPECT_EQ(rig.streamCount(), c.displays ? 1u : 0u);
        EXPECT_EQ(rig.screens().size(), c.displays ? 1u : 0u);
        // With displays, the one stream, screen record and error from before the stop remain;
        // nothing is added.
        EXPECT_EQ(rig.messages("error").size(), c.displays ? 1u : 0u);
    }
}

TEST(HelperStream, NoEncoderIsReported) {
    HelperRig rig;
    layOut(rig);
    // Every session refuses real-time mode, which the encoder cannot do without.
    platform::FakeCompressionScript script;
    script.hardware = true;
    script.lowLatency = true;
    // The fake session refuses the real-time property with this status, for the hardware and every
    // other kind of session alike.
    script.refused = {{platform::SessionProperty::realTime, -12900}};
    rig.fake.compression->setScript(script);
    rig.send(start());
    rig.waitFor([&] { return !rig.messages("error").empty(); }, "the error");
    EXPECT_EQ(rig.messages("error")[0]["message"], "H.264 부호화기를 만들지 못했어요");
    EXPECT_EQ(rig.fake.compression->creations().size(), 3u) << "every kind of encoder was tried";
    rig.settle();
    EXPECT_TRUE(rig.screens().empty());
    EXPECT_EQ(rig.streamCount(), 0u);
    // With no encoder, the start line is never written, and no capture or screen record follows.
    EXPECT_EQ(rig.errors().find("시작: "), std::string::npos);
}

TEST(HelperStream, SoftwareEncoderGetsTheSoftwarePlan) {
    const platform::FakeScreen small{3, {{0, 0}, {1280, 720}}, 1280, 720, "작은 화면"};
    const struct {
        const char* name;
        platform::FakeScreen screen;
        nlohmann::json start;
        // The fake has no hardware encoder, so the first session made is a software one.
        size_t sessions; // made, the first one ended when a second replaces it
        int64_t width, fps, kbps;
    } cases[] = {
        {"the plans differ: a second encoder", external, start({{"quality", "auto"}}), 2, 1920, 30, 6300},
        {"the plans agree: the first encoder stays", small, start({{"fps", 30}}), 1, 1280, 30, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRig::Options options;
        options.hardwareEncoder = false;
        HelperRig rig(options);
        rig.fake.setScreens({c.screen}, c.screen.id);
        rig.send(c.start);
        auto stream = rig.stream(1);
        ASSERT_EQ(rig.screens().size(), 1u);
        const auto screen = rig.screens()[0];
        EXPECT_EQ(screen["hardware"], false);
        EXPECT_EQ(screen["encoder"], softwareName);
        EXPECT_EQ(screen["fallback"], fallbackText);
        EXPECT_EQ(screen["videoWidth"], c.width);
        EXPECT_EQ(screen["fps"], c.fps);
        EXPECT_EQ(screen["kbps"], c.kbps);
        EXPECT_EQ(stream->configuration().width, c.width);
        const auto sessions = rig.fake.compression->sessions();
        ASSERT_EQ(sessions.size(), c.sessions);
        if (c.sessions == 2) {
            // The replaced first session is invalidated; the one in use is not.
            EXPECT_TRUE(sessions[0]->invalidated());
        }
        EXPECT_FALSE(sessions.back()->invalidated());
        // The start line is rebuilt from the case's screen and plan, with the video height taken
        // from the screen record.
        const std::string line = "시작: " + c.screen.name + " " + std::to_string(c.screen.pixelWidth) + "×" +
                                 std::to_string(c.screen.pixelHeight) + " → " + std::to_string(c.width) +
                                 "×" + std::to_string(int64_t(screen["videoHeight"])) + " " +
                                 std::to_string(c.fps) + " fps " + std::to_string(c.kbps) + " kbps, " +
                                 softwareName + "\n";
        EXPECT_NE(rig.errors().find(line), std::string::npos) << rig.errors();
        EXPECT_TRUE(rig.picture(1).key());
        // Exactly one frame, the picture below, reached the last session, so nothing went to the
        // invalidated one.
        EXPECT_EQ(sessions.back()->frames().size(), 1u) << "pictures go to the encoder in use";
    }
}

TEST(HelperStream, UnlistedHardwareIsNotTriedWithASessionAndSaidOnce) {
    HelperRig::Options options;
    options.hardwareEncoder = false;
    HelperRig rig(options);
    platform::FakeCompressionScript script;
    // The fake lists the available encoders and none of them is hardware.
    script.listsEncoders = true; // the platform's encoder list has no hardware one
    rig.fake.compression->setScript(script);
    layOut(rig);
    rig.send(start({{"quality", "auto"}}));
    rig.stream(1);
    rig.send(start({{"quality", "sharp"}}));
    rig.stream(2);
    rig.settle();

    const auto creations = rig.fake.compression->creations();
    // Two starts made exactly two sessions, both without hardware acceleration, so the unlisted
    // hardware encoder was never tried.
    ASSERT_EQ(creations.size(), 2u) << "one session per start, made with the software plan";
    for (const auto& creation : creations)
        EXPECT_FALSE(creation.specification.enableHardwareAcceleratedVideoEncoder);
    EXPECT_EQ(creations[0].width, 1920);
    const auto screens = rig.screens();
    ASSERT_EQ(screens.size(), 2u);
    for (const auto& screen : screens) {
        EXPECT_EQ(screen["hardware"], false);
        EXPECT_EQ(screen["encoder"], softwareName);
        EXPECT_EQ(screen["fallback"], fallbackText);
    }
    EXPECT_EQ(screens[0]["videoWidth"], 1920);
    EXPECT_EQ(screens[0]["kbps"], 6300);
    const std::string errors = rig.errors();
    // Each of these failure lines must appear once across both starts: searching again from just
    // past the first match finds nothing.
    for (const char* line : {"부호화기 만들기 실패 (0, -12908)\n", "부호화기 만들기 실패 (1, -12908)\n"}) {
        const auto first = errors.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(errors.find(line, first + 1), std::string::npos) << "said once: " << line;
    }
}

TEST(HelperStream, CaptureFailureIsReportedAndRebuiltASecondLater) {
    HelperRig rig;
    layOut(rig);
    rig.send(start());
    rig.picture(1);
    // A second failure rebuilds again: the count of rebuilds does not stop the controller.
    for (size_t failure = 1; failure <= 2; ++failure) { // no limit on rebuilds
        SCOPED_TRACE(failure);
        rig.stream(failure)->fail({-3805, "연결이 끊겼어요"});
        rig.waitFor([&] { return rig.messages("error").size() == failure; }, "the failure");
        // The parent's error message carries the failure's own text after a fixed prefix.
        EXPECT_EQ(rig.messages("error").back()["message"], "화면 스트림이 멈췄어요: 연결이 끊겼어요");
        auto stream = rig.stream(failure + 1);
        rig.waitFor([&] { return rig.screens().size() == failure + 1; },
                    "the rebuilt stream's screen record");
        const auto messages = rig.records(ScreenWire::Kind::message);
        // Searched from the back, so it finds the error of this round and not an earlier one.
        const Stamped& error = *std::find_if(messages.rbegin(), messages.rend(),
                                             [](const Stamped& r) { return r.json()["t"] == "error"; });
        const Stamped screen = rig.records(ScreenWire::Kind::screen).back();
        // The rebuild waits one second; 0.95 leaves 50 ms of slack on the timestamps.
        EXPECT_GE(secondsBetween(error, screen), 0.95) << "rebuilt a second later";
        EXPECT_TRUE(rig.picture(failure + 1).key());
    }
    EXPECT_NE(rig.errors().find("화면 스트림이 멈췄어요: 연결이 끊겼어요\n"), std::string::npos);
}

TEST(HelperStream, RefinesAStillPictureThreeTimes) {
    HelperRig rig;
    layOut(rig);
    rig.send(start());

    // Every refinement follows its picture by at least a tenth of a second per pass, and
    // never more than three of them.
    auto checkRefinements = [&](const std::vector<Stamped>& videos) {
        // Tracks the most recent picture and how many refinements have followed it; each new
        // picture resets the pass count.
        const Stamped* picture = nullptr;
        int passes = 0;
        for (const auto& v : videos) {
            if (!v.refine()) {
                picture = &v;
                passes = 0;
                continue;
            }
            ASSERT_NE(picture, nullptr) << "a refinement before any picture";
            ++passes;
            EXPECT_LE(passes, 3);
            EXPECT_FALSE(v.key());
            // Pass n must come at least 0.1·n s after its picture, with 2 ms of slack: pass 1 at
            // 0.098 s, pass 3 at 0.298 s.
            EXPECT_GE(secondsBetween(*picture, v), 0.1 * passes - 0.002) << "pass " << passes;
        }
    };

    const Stamped first = rig.picture(1);
    rig.waitFor([&] { return refinesAfter(rig.videos(), first) == 3; }, "three refinements");
    // Half a second more shows that no fourth refinement comes.
    rig.letDelayedTasksRun(0.5);
    auto videos = rig.videos();
    EXPECT_EQ(refinesAfter(videos, first), 3u) << "no fourth one";
    // Index 1 is the record right after the first picture, which must be its first refinement.
    const Stamped firstRefine = videos.at(1);
    EXPECT_TRUE(firstRefine.refine());
    EXPECT_LE(secondsBetween(first, firstRefine), 0.75);
    checkRefinements(videos);

    // Two pictures in a row: the count starts again with the last one, and the one before
    // it, replaced within a tenth of a second, is not refined at all.
    rig.stream(1)->deliverPicture(10);
    rig.stream(1)->deliverPicture(20);
    rig.waitFor([&] { return pictures(rig.videos()).size() == 3; }, "both pictures");
    const Stamped replaced = pictures(rig.videos())[1];
    const Stamped last = pictures(rig.videos())[2];
    rig.waitFor([&] { return refinesAfter(rig.videos(), last) == 3; },
                "three refinements of the new picture");
    videos = rig.videos();
    checkRefinements(videos);
    // Judged by when they were captured, with room for a slow hand-over to the encoder.
    if (secondsBetween(replaced, last) < 0.05) {
        EXPECT_EQ(refinesAfter(videos, replaced), 0u);
    }
}

TEST(HelperStream, ChangesInARhythmAreNotRefinedBetweenThemButAfterTheirGaps) {
    HelperRig rig;
    layOut(rig);
    rig.send(start());
    rig.picture(1);
    // The first picture's refinements are done and the quiet spell makes the next change look lone
    // again.
    rig.letDelayedTasksRun(2); // refined, and a quiet spell
    // Changes a quarter of a second apart, like typing: once the rhythm shows (from the
    // second gap on), none of them is refined before the next comes, so a refinement never
    // holds the next change back in the encoder.
    Stamped last = rig.picture(1, 10);
    rig.letDelayedTasksRun(0.25);
    for (uint8_t luma : {20, 30, 40}) {
        last = rig.picture(1, luma);
        rig.letDelayedTasksRun(0.25);
        // 0.25 s after each change in the rhythm, that change still has no refinement.
        EXPECT_EQ(refinesAfter(rig.videos(), last), 0u) << int(luma);
    }
    // Once they stop, the last picture is refined after a little more than their gap (on
    // the refinement tick's next beat).
    rig.letDelayedTasksRun(0.05);
    EXPECT_EQ(refinesAfter(rig.videos(), last), 0u);
    rig.waitFor([&] { return refinesAfter(rig.videos(), last) == 3; }, "the last picture's refinements");
    const auto refined = rig.videos();
    const Stamped first = *std::find_if(refined.begin(), refined.end(), [&](const Stamped& v) {
        return v.refine() && v.timestamp > last.timestamp;
    });
    // The first refinement comes between 0.3125 s (less 2 ms) and 0.45 s after the last change,
    // later than the 0.25 s rhythm.
    EXPECT_GE(secondsBetween(last, first), 0.3125 - 0.002);
    EXPECT_LE(secondsBetween(last, first), 0.45);
    // A change after a quiet spell is refined a tenth of a second later, as before: on the
    // refinement tick's first beat after that, or the next one when the picture itself was
    // still in the encoder at the first (a loaded machine).
    rig.letDelayedTasksRun(2);
    const Stamped lone = rig.picture(1, 50);
    rig.waitFor([&] { return refinesAfter(rig.videos(), lone) >= 1; }, "the lone change's refinement");
    const auto after = rig.videos();
    const Stamped loneRefined = *std::find_if(after.begin(), after.end(), [&](const Stamped& v) {
        return v.refine() && v.timestamp > lone.timestamp;
    });
    // Up to 0.2 s covers a refinement on either the first or the second tick after the lone
    // change.
    EXPECT_LE(secondsBetween(lone, loneRefined), 0.2 + 0.002);
}

TEST(HelperStream, StatsCountTheSecondsUnits) {
    HelperRig rig;
    layOut(rig);
    rig.send(start());
    rig.stream(1);
    // Every unit 4000 bytes on the wire: a 3996-byte slice after a four-byte start code.
    rig.fake.compression->sessions().at(0)->respondWith([](const auto& frame, int64_t) {
        auto sample = std::make_shared<platform::EncodedSample>();
        std::vector<uint8_t> data(4 + 3996, 0x41);
        // These four bytes, read as a big-endian number, give 3996, the slice's length; with them
        // each unit is 4000 bytes.
        data[0] = 0, data[1] = 0, data[2] = 0x0f, data[3] = 0x9c;
        sample->data = std::move(data);
        // Marked as not a sync sample, so none of these units is a key frame.
        sample->notSync = true;
        sample->format = platform::H264FormatDescription{
            {platform::fakeSequenceParameterSet, platform::fakePictureParameterSet}, 4};
        sample->presentationTime = frame.presentationTime;
        return platform::FakeCompressionSession::Response{0, 0, std::move(sample)};
    });
    for (uint8_t luma = 0; luma < 5; ++luma)
        rig.picture(1, luma);
    const Stamped last = pictures(rig.videos()).back();
    rig.waitFor([&] { return refinesAfter(rig.videos(), last) == 3; }, "the refinements");
    // Two more seconds so every unit has been counted and reported.
    const size_t seen = rig.messages("stats").size();
    // Two further stats messages make sure the units of the last refinements have been counted.
    rig.waitFor([&] { return rig.messages("stats").size() >= seen + 2; }, "two more stats");

    int64_t fps = 0, captureFps = 0;
    for (const auto& s : rig.messages("stats")) {
        EXPECT_EQ(s["stage"], "ok");
        // Every unit is 4000 bytes, or 32 kbit, so each unit in a second adds 32 kbps: 3 units
        // give 96.
        EXPECT_EQ(s["kbps"], int64_t(s["fps"]) * 32) << s.dump();
        const double ms = s["encodeMs"];
        EXPECT_GE(ms, 0);
        // Times ten the value is a whole number, so `encodeMs` has at most one decimal.
        EXPECT_NEAR(ms * 10, std::round(ms * 10), 1e-9) << "one decimal: " << s.dump();
        if (s["fps"] == 0) {
            EXPECT_EQ(ms, 0);
        }
        fps += int64_t(s["fps"]);
        captureFps += int64_t(s["captureFps"]);
    }
    const auto videos = rig.videos();
    for (const auto& v : videos)
        EXPECT_EQ(v.payload.size(), 4000u);
    // Stats count every unit on the wire, refinements included, while `captureFps` counts only the
    // five delivered pictures.
    EXPECT_EQ(fps, int64_t(videos.size())) << "pictures and refinements alike";
    EXPECT_EQ(captureFps, 5);
}

TEST(HelperStream, StatsSayWhileTheEncoderRunsBelowItsFullConfiguration) {
    HelperRig rig;
    layOut(rig);
    rig.send(start());
    rig.stream(1);
    rig.fake.compression->sessions().at(0)->respondWith([](const auto& frame, int64_t) {
        auto sample = std::make_shared<platform::EncodedSample>();
        sample->data = std::vector<uint8_t>{0, 0, 0, 2, 0x41, 0x9a};
        sample->notSync = true;
        sample->presentationTime = frame.presentationTime;
        // The sample reports that the encoder ran two steps below its full configuration.
        sample->cheaperSteps = 2;
        return platform::FakeCompressionSession::Response{0, 0, std::move(sample)};
    });
    rig.picture(1);
    rig.waitFor([&] { return !rig.videos().empty(); }, "the picture");
    auto withUnits = [&] {
        for (const auto& s : rig.messages("stats"))
            if (s["fps"] != 0) return std::optional(s);
        return std::optional<nlohmann::json>();
    };
    rig.waitFor([&] { return withUnits().has_value(); }, "stats with the units");
    // `value` gives 0 when the field is missing, so a missing step fails this check as well.
    EXPECT_EQ(withUnits()->value("encoderStep", 0), 2) << withUnits()->dump();
    // A second without units says nothing of a step: the message is as it always was.
    rig.waitFor([&] { return !rig.messages("stats").empty() && rig.messages("stats").back()["fps"] == 0; },
                "a quiet second");
    // A second with no units sends stats without `encoderStep`, even though the last sample
    // reported a step.
    EXPECT_FALSE(rig.messages("stats").back().contains("encoderStep")) << rig.messages("stats").back().dump();
}

TEST(HelperStream, EndOfInputWhileStreamingReleasesEverything) {
    HelperRig rig;
    layOut(rig);
    rig.send(start());
    rig.picture(1);
    // Shift and the left button are left held down, so the end of input has something to release.
    rig.send({{"t", "kbd"}, {"code", "ShiftLeft"}, {"down", true}});
    rig.send({{"t", "button"}, {"button", 0}, {"down", true}, {"x", 10}, {"y", 20}});
    rig.settle();
    ASSERT_EQ(rig.fake.events->events().size(), 2u);
    EXPECT_EQ(rig.fake.power->held(preventUserIdleDisplaySleep), 1u);

    rig.closeInput();
    EXPECT_EQ(rig.exitStatus(), 0);
    const auto events = rig.fake.events->events();
    // Exactly two release events are added: shift up as a flags-changed event, then the left
    // button up.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].type, platform::EventType::flagsChanged);
    EXPECT_FALSE(events[2].keyDown) << "the shift key comes up";
    EXPECT_EQ(events[3].type, platform::EventType::leftMouseUp);
    // End of input also drops the display-sleep assertion and stops the capture.
    EXPECT_EQ(rig.fake.power->held(preventUserIdleDisplaySleep), 0u);
    EXPECT_FALSE(rig.fake.capture->streams().at(0)->running());
}

TEST(HelperStream, TestModeStreamsThePatternWithoutAskingTheDesktop) {
    HelperRig::Options options;
    options.testMode = true;
    // Swaps in the x264 sessions, replacing the fake's compression that test mode would otherwise
    // keep.
    options.adjust = [](platform::Platform& p) { p.compression = platform::makeX264CompressionSessions(); };
    HelperRig rig(options);
    // Neither of these may show: test mode asks nothing of the desktop.
    rig.fake.access->setScreenRecording(false);
    rig.fake.session->setLocked(true);

    rig.send(start({{"quality", "auto"}}));
    rig.waitFor([&] { return rig.videos().size() >= 3 && !rig.messages("stats").empty(); },
                "video and stats");
    ASSERT_EQ(rig.screens().size(), 1u);
    const auto screen = rig.screens()[0];
    EXPECT_EQ(screen["width"], 1280);
    EXPECT_EQ(screen["height"], 720);
    EXPECT_EQ(screen["monitor"], 0);
    ASSERT_EQ(screen["monitors"].size(), 1u);
    EXPECT_EQ(screen["monitors"][0]["name"], "시험 그림");

    const auto first = rig.videos()[0];
    EXPECT_TRUE(first.key());
    // Checks the first key frame's opening bytes, from the x264 sessions rather than the fake.
    EXPECT_EQ(first.payload.substr(0, 5), std::string("\0\0\0\1\x67", 5)) << "a key frame opens with its SPS";

    rig.send(start({{"quality", "auto"}}));
    rig.settle();
    // A repeated start asks nothing new, so test mode does not rebuild either.
    EXPECT_EQ(rig.screens().size(), 1u);
    rig.closeInput();
    EXPECT_EQ(rig.exitStatus(), 0);

    EXPECT_TRUE(rig.messages("status").empty());
    EXPECT_EQ(rig.errors().find("화면이 잠겼어요"), std::string::npos) << "no lock line";
    // Test mode never checks the permissions, lists the displays, takes power assertions or opens
    // a capture stream.
    EXPECT_EQ(rig.fake.access->preflightCalls() + rig.fake.access->trustCalls(), 0);
    EXPECT_EQ(rig.fake.displays->listCalls(), 0);
    EXPECT_TRUE(rig.fake.power->created().empty());
    EXPECT_EQ(rig.streamCount(), 0u);
}

} // namespace
