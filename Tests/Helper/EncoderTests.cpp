/*
 * Tests the helper's H.264 Encoder against a fake compression-session factory. Encoder::make tries
 * sessions in a fixed order and writes each refusal to a captured error stream. It sets a fixed
 * list of properties on the session it keeps, then turns that session's length-prefixed samples
 * into start-code units for a CollectedUnits handler. Each test builds a FakeCompressionSessions,
 * may script or override its responses with respondWith, makes an encoder and submits pictures
 * with encode(picture, timestamp, key, refine). It then waits on the collected units before
 * reading what the fake recorded. Later tests cover quantiser steps for refinements, the
 * one-second byte budget, release while frames are pending or from inside the output callback, and
 * change notes.
 */
#include "CollectedUnits.hpp"
#include "Encoder.hpp"

#include "CapturedOutput.hpp"

#include "Platform/fake/FakeCompressionSessions.hpp"
#include "ScreenKit/ChangeNote.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

using helper::Encoder;

using screenkit::ScreenPlan;
namespace ChangeNote = screenkit::ChangeNote;

using namespace std::chrono_literals;
using platform::ColorStandard;
using platform::EntropyMode;
using platform::FakeCompressionScript;
using platform::FakeCompressionSession;
using platform::FakeCompressionSessions;
using platform::MediaTime;
using platform::ProfileLevel;
using platform::PropertyValue;
using platform::SessionProperty;
using Bytes = std::vector<uint8_t>;

namespace {

// Creation status the fake gives when no encoder fits an attempt; the cases expect it once for
// each failed attempt before the one that succeeds.
constexpr int32_t noEncoder = platform::compressionStatus::couldNotFindEncoder;
// Status of a property the session refuses; the refusal diagnostics in the cases print it in
// parentheses.
constexpr int32_t notSupported = platform::compressionStatus::propertyNotSupported;

// Splits captured diagnostics into lines; getline leaves no empty entry for the final newline, so
// empty output gives an empty vector, which matches cases that expect no diagnostics.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

using Units = CollectedUnits;

// A fresh 64x48 buffer in the 420v pixel format for each encode call; the tests vary only the
// timestamp and flags passed with it.
std::shared_ptr<platform::PixelBuffer> picture() {
    return platform::makeMemoryPixelBuffers()->createPixelBuffer({platform::pixelFormat420v, 64, 48});
}

// Shared plan in the field order the tests read back: 1920x1080, fps 30, kbps 8000, minQP 22.
const ScreenPlan plan{1920, 1080, 30, 8000, 22};

// One machine setup for EncoderAttempts: the fake's script, the creation statuses in attempt
// order, whether make succeeds, which created session it keeps, what the encoder reports about
// itself, and every diagnostic line in order.
struct AttemptCase {
    std::string what;
    FakeCompressionScript script;
    std::vector<int32_t> creations; // statuses, one per attempt made
    bool made;
    size_t chosenSession; // index among the sessions the fake made
    bool lowLatency;
    bool hardware;
    std::string name;
    std::vector<std::string> diagnostics;
};

class EncoderAttempts : public testing::TestWithParam<AttemptCase> {};

TEST_P(EncoderAttempts, FallBackStepByStepAndSayWhatTheyGot) {
    const auto& c = GetParam();
    auto sessions = std::make_shared<FakeCompressionSessions>(c.script);
    helpertest::CapturedOutput captured;
    Units units;
    // The fake's records are read right after make returns, so every creation attempt and property
    // set must be done by then.
    auto encoder = Encoder::make(plan, units.handler(), sessions, captured.output);

    std::vector<int32_t> statuses;
    // Every attempt, the software fallback included, must ask for the plan's full size.
    for (const auto& creation : sessions->creations()) {
        statuses.push_back(creation.status);
        EXPECT_EQ(creation.width, 1920);
        EXPECT_EQ(creation.height, 1080);
    }
    EXPECT_EQ(statuses, c.creations);
    EXPECT_EQ(lines(captured.errors()), c.diagnostics);
    ASSERT_EQ(bool(encoder), c.made);
    auto made = sessions->sessions();
    for (size_t i = 0; i < made.size(); ++i)
        EXPECT_EQ(made[i]->invalidated(), !c.made || i != c.chosenSession) << "session " << i;
    if (!encoder) return;

    // A hardware flag the session cannot report is taken as hardware after a low-latency attempt
    // and as software otherwise, each time with a diagnostic, as the cases below show.
    EXPECT_EQ(encoder->lowLatency(), c.lowLatency);
    EXPECT_EQ(encoder->hardware(), c.hardware);
    EXPECT_EQ(encoder->name(), c.name);
    EXPECT_EQ(encoder->plan(), plan);
    auto chosen = made.at(c.chosenSession);
    EXPECT_EQ(chosen->prepareCalls(), 1);
    // Index 1 because realTime is set first (see ConfiguresEveryPropertyInOrder); a low-latency
    // encoder asks for the constrained high profile, any other for plain high.
    auto profile = chosen->propertiesSet().at(1);
    EXPECT_EQ(profile.property, SessionProperty::profileLevel);
    EXPECT_EQ(profile.value, PropertyValue(c.lowLatency ? ProfileLevel::h264ConstrainedHighAutoLevel
                                                        : ProfileLevel::h264HighAutoLevel));
}

// Builds a script from the two capabilities the fake machine offers; every other field keeps its
// default.
FakeCompressionScript script(bool hardware, bool lowLatency) {
    FakeCompressionScript s;
    s.hardware = hardware;
    s.lowLatency = lowLatency;
    return s;
}

// Takes the script by value and returns the changed copy, so a case can derive its script inline
// inside the value list.
FakeCompressionScript with(FakeCompressionScript s, std::function<void(FakeCompressionScript&)> change) {
    change(s);
    return s;
}

const std::string software = "Apple VideoToolbox H.264 (소프트웨어)";
const std::string hardware = "Apple VideoToolbox H.264 (하드웨어)";
const std::string lowLatencyHardware = "Apple VideoToolbox H.264 (하드웨어, 낮은 지연)";

// These cases fix the attempt order: attempt 0 needs low-latency hardware, attempt 1 any hardware,
// attempt 2 takes software. A failed creation prints the attempt index and status, and failed
// creations make no session, so the software session is index 0 when the first two fail.
INSTANTIATE_TEST_SUITE_P(
    Machines, EncoderAttempts,
    testing::Values(
        AttemptCase{"no hardware encoder",
                    script(false, false),
                    {noEncoder, noEncoder, 0},
                    true,
                    0,
                    false,
                    false,
                    software,
                    {"부호화기 만들기 실패 (0, -12908)", "부호화기 만들기 실패 (1, -12908)"}},
        AttemptCase{"hardware with low latency",
                    script(true, true),
                    {0},
                    true,
                    0,
                    true,
                    true,
                    lowLatencyHardware,
                    {}},
        AttemptCase{"hardware without low latency",
                    script(true, false),
                    {noEncoder, 0},
                    true,
                    0,
                    false,
                    true,
                    hardware,
                    {"부호화기 만들기 실패 (0, -12908)"}},
        AttemptCase{
            "the low-latency session refuses its profile",
            with(script(true, true),
                 [](auto& s) { s.refusedWithLowLatency[SessionProperty::profileLevel] = notSupported; }),
            {0, 0},
            true,
            1,
            false,
            true,
            hardware,
            {"부호화기가 받지 않은 설정: ProfileLevel (-12900)"}},
        AttemptCase{"hardware cannot be read after low latency",
                    with(script(true, true), [](auto& s) { s.hardwareReadStatus = notSupported; }),
                    {0},
                    true,
                    0,
                    true,
                    true,
                    lowLatencyHardware,
                    {"하드웨어 부호화기인지 읽지 못했어요 (-12900), 낮은 지연 설정이라 하드웨어로 봐요"}},
        AttemptCase{"hardware cannot be read in software",
                    with(script(false, false), [](auto& s) { s.hardwareReadStatus = notSupported; }),
                    {noEncoder, noEncoder, 0},
                    true,
                    0,
                    false,
                    false,
                    software,
                    {"부호화기 만들기 실패 (0, -12908)", "부호화기 만들기 실패 (1, -12908)",
                     "하드웨어 부호화기인지 읽지 못했어요 (-12900), 소프트웨어로 봐요"}},
        AttemptCase{"optional properties refused",
                    with(script(true, true),
                         [](auto& s) {
                             // Refusals of averageBitRate and yCbCrMatrix are reported but the
                             // session is kept; a refused realTime or, under low latency, a
                             // refused profileLevel instead sends make on to the next attempt.
                             s.refused[SessionProperty::averageBitRate] = -1;
                             s.refused[SessionProperty::yCbCrMatrix] = notSupported;
                         }),
                    {0},
                    true,
                    0,
                    true,
                    true,
                    lowLatencyHardware,
                    {"부호화기가 받지 않은 설정: AverageBitRate (-1)",
                     "부호화기가 받지 않은 설정: YCbCrMatrix (-12900)"}},
        AttemptCase{
            "no session runs in real time",
            with(script(true, true), [](auto& s) { s.refused[SessionProperty::realTime] = notSupported; }),
            {0, 0, 0},
            false,
            0,
            false,
            false,
            "",
            {"부호화기가 받지 않은 설정: RealTime (-12900)", "부호화기가 받지 않은 설정: RealTime (-12900)",
             "부호화기가 받지 않은 설정: RealTime (-12900)"}}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in parameter names, so every other
        // character of the description becomes an underscore, spaces and hyphens included.
        std::string name;
        for (char ch : info.param.what)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(Encoder, ConfiguresEveryPropertyInOrder) {
    struct Case {
        ScreenPlan plan;
        // Bit rate is kbps times 1000, and the one-second byte limit is 1.5 times the bytes per
        // second: 8000 kbps gives 1,000,000 bytes a second, so 1,500,000; 2500 kbps gives 312,500,
        // so 468,750.
        int64_t bitRate, limitBytes;
    } cases[] = {{ScreenPlan{1920, 1080, 30, 8000, 22}, 8'000'000, 1'500'000},
                 {ScreenPlan{1280, 720, 60, 2500, 26}, 2'500'000, 468'750}};
    for (const auto& c : cases) {
        auto sessions = std::make_shared<FakeCompressionSessions>();
        Units units;
        // With the default script the first two attempts fail without making a session, so
        // sessions().at(0) is the software session make kept; no stream is given for diagnostics.
        auto encoder = Encoder::make(c.plan, units.handler(), sessions, nullptr);
        ASSERT_TRUE(encoder);
        std::vector<std::pair<SessionProperty, PropertyValue>> got;
        for (const auto& set : sessions->sessions().at(0)->propertiesSet())
            got.emplace_back(set.property, set.value);
        std::vector<std::pair<SessionProperty, PropertyValue>> expected{
            {SessionProperty::realTime, true},
            {SessionProperty::profileLevel, ProfileLevel::h264HighAutoLevel},
            {SessionProperty::allowFrameReordering, false},
            {SessionProperty::averageBitRate, c.bitRate},
            {SessionProperty::dataRateLimits, std::vector<int64_t>{c.limitBytes, 1}},
            {SessionProperty::expectedFrameRate, c.plan.fps},
            {SessionProperty::maxKeyFrameInterval, int64_t{2147483647}},
            {SessionProperty::maxKeyFrameIntervalDuration, int64_t{0}},
            {SessionProperty::minAllowedFrameQP, c.plan.minQP},
            {SessionProperty::h264EntropyMode, EntropyMode::cabac},
            {SessionProperty::colorPrimaries, ColorStandard::itu709_2},
            {SessionProperty::transferFunction, ColorStandard::itu709_2},
            {SessionProperty::yCbCrMatrix, ColorStandard::itu709_2},
        };
        EXPECT_TRUE(got == expected) << "plan kbps " << c.plan.kbps;
    }
}

TEST(Encoder, PicturesGetPresentationTimesKeyRequestsAndComeBackAsAnnexBUnitsInOrder) {
    struct Case {
        int64_t fps;
        int32_t timescale;
    } cases[] = {{30, 30}, {0, 1}, {1, 1}, {120, 120}};
    for (const auto& c : cases) {
        auto sessions = std::make_shared<FakeCompressionSessions>();
        Units units;
        auto encoder = Encoder::make(ScreenPlan{64, 48, c.fps, 2000, 22}, units.handler(), sessions, nullptr);
        ASSERT_TRUE(encoder);
        // Timestamps 1000 to 4000 are only carried through to the units; the session sees times
        // counted in pictures.
        encoder->encode(picture(), 1000, true, false);
        encoder->encode(picture(), 2000, false, false);
        encoder->encode(picture(), 3000, false, true); // a refinement of the last picture
        encoder->encode(picture(), 4000, true, false); // a requested key frame
        ASSERT_TRUE(units.waitFor(4));

        auto frames = sessions->sessions().at(0)->frames();
        ASSERT_EQ(frames.size(), 4u);
        for (size_t i = 0; i < frames.size(); ++i) {
            // The nth picture gets time n over the timescale whatever timestamp the caller passed,
            // and the frame carries no duration.
            EXPECT_EQ(frames[i].presentationTime, MediaTime::make(int64_t(i) + 1, c.timescale));
            EXPECT_FALSE(frames[i].duration.isValid());
            const bool key = i == 0 || i == 3, refine = i == 2;
            // Per-frame properties are attached only to a key request or a refinement:
            // forceKeyFrame marks the key request, a present baseFrameQP marks the refinement, and
            // a plain picture gets none.
            ASSERT_EQ(bool(frames[i].properties), key || refine);
            if (frames[i].properties) {
                EXPECT_EQ(frames[i].properties->forceKeyFrame, key);
                EXPECT_EQ(bool(frames[i].properties->baseFrameQP), refine);
            }
        }

        auto got = units.snapshot();
        // The fake's parameter sets as start-code-prefixed units; a key unit carries them in front
        // of its own unit, whose second byte is the frame number the fake codes into it.
        const Bytes parameterSets{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
        auto keyUnit = [&](uint8_t number) {
            Bytes b = parameterSets;
            b.insert(b.end(), {0, 0, 0, 1, 0x65, number, 0x80});
            return b;
        };
        EXPECT_EQ(got[0].data, keyUnit(0));
        EXPECT_EQ(got[1].data, (Bytes{0, 0, 0, 1, 0x41, 1, 0x80}));
        EXPECT_EQ(got[2].data, (Bytes{0, 0, 0, 1, 0x41, 2, 0x80}));
        EXPECT_EQ(got[3].data, keyUnit(3));
        // The third picture's refine flag travels to its unit; the fourth, a key request, is not a
        // refinement.
        const bool keys[] = {true, false, false, true}, refines[] = {false, false, true, false};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].key, keys[i]);
            EXPECT_EQ(got[i].refine, refines[i]);
            // Each unit carries back the caller's timestamp, not the presentation time.
            EXPECT_EQ(got[i].timestamp, 1000 * (i + 1));
            EXPECT_GE(got[i].encodeMs, 0);
        }
    }
}

TEST(Encoder, UnitsFromSamples) {
    const Bytes sps{0x67, 0x42}, pps{0x68, 0xce};
    // Builds a sample whose optional format carries the two parameter sets and an optional
    // length-prefix size.
    auto sample = [&](std::optional<Bytes> data, std::optional<bool> notSync, std::optional<int> lengthSize,
                      bool format = true) {
        platform::EncodedSample s;
        s.data = std::move(data);
        s.notSync = notSync;
        if (format) s.format = platform::H264FormatDescription{{sps, pps}, lengthSize};
        return s;
    };
    // A sync sample comes out as both parameter sets and then its unit, each behind a 4-byte start
    // code that replaces the length prefix.
    const Bytes withSets{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
    // A missing notSync counts as sync; the prefix size comes from the format and is 4 when
    // absent; a non-sync sample is read with a 4-byte prefix even when the format says 2; a key
    // with no format gets no parameter sets; no data gives no unit.
    struct Case {
        std::string what;
        platform::EncodedSample sample;
        std::optional<Bytes> data;
        bool key;
    } cases[] = {
        {"no not-sync entry is a key frame", sample(Bytes{0, 0, 0, 2, 0x65, 0x88}, std::nullopt, 4), withSets,
         true},
        {"sync", sample(Bytes{0, 0, 0, 2, 0x65, 0x88}, false, 4), withSets, true},
        {"not sync: no parameter sets", sample(Bytes{0, 0, 0, 2, 0x41, 0x9a}, true, 4),
         Bytes{0, 0, 0, 1, 0x41, 0x9a}, false},
        {"the format's length size", sample(Bytes{0, 2, 0x65, 0x88}, false, 2), withSets, true},
        {"no length size given: 4", sample(Bytes{0, 0, 0, 2, 0x65, 0x88}, false, std::nullopt), withSets,
         true},
        {"not sync ignores the format's length size", sample(Bytes{0, 0, 0, 2, 0x41, 0x9a}, true, 2),
         Bytes{0, 0, 0, 1, 0x41, 0x9a}, false},
        {"key without a format", sample(Bytes{0, 0, 0, 2, 0x65, 0x88}, false, 4, false),
         Bytes{0, 0, 0, 1, 0x65, 0x88}, true},
        {"no data buffer", sample(std::nullopt, false, 4), std::nullopt, true},
    };
    for (const auto& c : cases) {
        // unit is static, so conversion is checked without a session; the third argument is true,
        // and the check below shows a key unit drops it while a non-key unit keeps it.
        auto unit = Encoder::unit(c.sample, 77, true, 1.5);
        ASSERT_EQ(bool(unit), bool(c.data)) << c.what;
        if (!unit) continue;
        EXPECT_EQ(unit->data, *c.data) << c.what;
        EXPECT_EQ(unit->key, c.key) << c.what;
        EXPECT_EQ(unit->refine, !c.key) << c.what << ": a key frame is never a refinement";
        EXPECT_EQ(unit->timestamp, 77u);
        EXPECT_EQ(unit->encodeMs, 1.5);
    }
}

TEST(Encoder, ReleaseCompletesPendingPicturesWithoutDeliveringThem) {
    auto sessions = std::make_shared<FakeCompressionSessions>();
    Units units;
    auto encoder = Encoder::make(plan, units.handler(), sessions, nullptr);
    ASSERT_TRUE(encoder);
    auto session = sessions->sessions().at(0);
    // With outputs held, both pictures are still pending when the encoder is reset.
    session->holdOutputs(true);
    encoder->encode(picture(), 1, true, false);
    encoder->encode(picture(), 2, false, false);
    // Dropping the last reference completes pending frames once and invalidates the session, yet
    // hands the handler nothing.
    encoder.reset();
    EXPECT_EQ(session->completeCalls(), 1);
    EXPECT_TRUE(session->invalidated());
    EXPECT_EQ(session->frames().size(), 2u);
    EXPECT_TRUE(units.snapshot().empty());
}

TEST(Encoder, FailedDroppedAndRefusedPicturesCostOnlyThemselves) {
    auto sessions = std::make_shared<FakeCompressionSessions>();
    helpertest::CapturedOutput captured;
    Units units;
    auto encoder = Encoder::make(plan, units.handler(), sessions, captured.output);
    ASSERT_TRUE(encoder);
    auto session = sessions->sessions().at(0);
    // Frame 0 fails with an error status, frame 1 comes back flagged as dropped with no sample,
    // and later frames get the fake's normal output; only the failure is reported.
    session->respondWith([](const FakeCompressionSession::Frame& frame, int64_t number) {
        if (number == 0) return FakeCompressionSession::Response{-12911, 0, nullptr};
        if (number == 1)
            return FakeCompressionSession::Response{0, platform::encodeInfo::frameDropped, nullptr};
        return FakeCompressionSession::madeUp(frame, number);
    });
    encoder->encode(picture(), 1, true, false);
    encoder->encode(picture(), 2, false, false);
    encoder->encode(picture(), 3, false, false);
    // Only the third picture reaches the handler, with its own timestamp 3.
    ASSERT_TRUE(units.waitFor(1));
    EXPECT_EQ(units.snapshot().at(0).timestamp, 3u);

    // A default script again, so two failed creations are printed before the software session, and
    // each submission is then refused at once with this status.
    FakeCompressionScript refusingSubmissions;
    refusingSubmissions.submitStatus = -12902;
    sessions->setScript(refusingSubmissions);
    auto refusing = Encoder::make(plan, units.handler(), sessions, captured.output);
    ASSERT_TRUE(refusing);
    refusing->encode(picture(), 4, false, false);
    encoder.reset(); // completes the first session's pictures
    // Diagnostics keep the order they happened across both encoders: the first make's two
    // failures, the failed frame, the second make's two failures, then the refused submission; the
    // dropped frame adds none.
    EXPECT_EQ(
        lines(captured.errors()),
        (std::vector<std::string>{"부호화기 만들기 실패 (0, -12908)", "부호화기 만들기 실패 (1, -12908)",
                                  "부호화 실패 (-12911)", "부호화기 만들기 실패 (0, -12908)",
                                  "부호화기 만들기 실패 (1, -12908)", "부호화에 넣지 못했어요 (-12902)"}));
    // The refused picture adds no unit, so only the earlier one is there.
    EXPECT_EQ(units.snapshot().size(), 1u);
}

TEST(Encoder, ARefinementTheSessionCodedAsAKeyFrameIsAKeyFrameOnly) {
    // A session that gives up a waiting key-frame picture for the newer refinement after
    // it codes the refinement as the key frame.
    auto sessions = std::make_shared<FakeCompressionSessions>();
    Units units;
    auto encoder = Encoder::make(plan, units.handler(), sessions, nullptr);
    ASSERT_TRUE(encoder);
    sessions->sessions().at(0)->respondWith([](const FakeCompressionSession::Frame& frame, int64_t number) {
        auto response = FakeCompressionSession::madeUp(frame, number);
        auto sample = std::make_shared<platform::EncodedSample>(*response.sample);
        // Only frame 1, the first refinement, is reported as sync; the others keep the notSync the
        // fake made up.
        sample->notSync = number == 1 ? false : *sample->notSync;
        response.sample = std::move(sample);
        return response;
    });
    encoder->encode(picture(), 1, false, false);
    encoder->encode(picture(), 2, false, true);
    encoder->encode(picture(), 3, false, true);
    ASSERT_TRUE(units.waitFor(3));
    auto got = units.snapshot();
    // A unit the session coded as sync is a key unit and loses its refine flag although it was
    // submitted as a refinement; the refinement after it stays one.
    EXPECT_TRUE(got[1].key);
    EXPECT_FALSE(got[1].refine) << "a parent skipping refinements must not skip this one";
    EXPECT_FALSE(got[2].key);
    EXPECT_TRUE(got[2].refine);
}

TEST(Encoder, MayBeReleasedFromItsOwnOutput) {
    auto sessions = std::make_shared<FakeCompressionSessions>();
    std::mutex mutex;
    std::condition_variable done;
    bool released = false;
    // The handler keeps the holder alive while the test drops its own copy, so the reset inside
    // the handler drops the encoder's last reference from the session's callback thread.
    auto holder = std::make_shared<std::shared_ptr<Encoder>>();
    *holder = Encoder::make(
        plan,
        [holder, &mutex, &done, &released](Encoder::Unit) {
            holder->reset(); // the last reference goes on the session's thread
            std::lock_guard guard(mutex);
            released = true;
            done.notify_all();
        },
        sessions, nullptr);
    ASSERT_TRUE(*holder);
    auto encoder = *holder;
    encoder->encode(picture(), 1, true, false);
    encoder->encode(picture(), 2, false, false);
    encoder.reset();
    std::unique_lock lock(mutex);
    // The 20 s bound makes a hang fail the test instead of stalling it.
    ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return released; }));
    lock.unlock();
    auto session = sessions->sessions().at(0);
    // Wait for the release to finish on the session's thread.
    for (int i = 0; i < 2000 && !session->invalidated(); ++i)
        std::this_thread::yield();
    // Invalidation finishes after the handler returns on the session's thread, so the loop above
    // yields up to 2000 times before this check.
    EXPECT_TRUE(session->invalidated());
}

} // namespace

TEST(Encoder, RefinementsInARowStepTheQuantiserDownAndANewPictureLeavesItToTheRateControl) {
    for (const ScreenPlan& p : {ScreenPlan{1920, 1080, 30, 6300, 22}, ScreenPlan{1920, 1080, 15, 8300, 18}}) {
        auto sessions = std::make_shared<FakeCompressionSessions>();
        Units units;
        auto encoder = Encoder::make(p, units.handler(), sessions, nullptr);
        ASSERT_TRUE(encoder);
        // A picture, its three refinements and a fourth, a new picture and its first
        // refinement, a key frame of the last picture and a refinement after it.
        const struct {
            bool key, refine;
        } calls[] = {{true, false},  {false, true}, {false, true}, {false, true}, {false, true},
                     {false, false}, {false, true}, {true, false}, {false, true}};
        // All pictures share timestamp 1; only the key and refine flags matter here.
        for (const auto& c : calls)
            encoder->encode(picture(), 1, c.key, c.refine);
        ASSERT_TRUE(units.waitFor(std::size(calls)));

        // Collects the base QP sent with each frame, empty where no per-frame properties were
        // attached.
        std::vector<std::optional<int32_t>> qps;
        for (const auto& f : sessions->sessions().at(0)->frames())
            qps.push_back(f.properties ? f.properties->baseFrameQP : std::nullopt);
        // refinementQP(plan, n) gives the base QP for the nth refinement in a row: below minQP
        // from the first step, each step lower than the one before, never below 0.
        const auto step = [&](int n) { return Encoder::refinementQP(p, n); };
        ASSERT_TRUE(step(1) && step(2) && step(3));
        EXPECT_LT(*step(1), p.minQP) << "the first refinement already goes below the stream's floor";
        EXPECT_LT(*step(2), *step(1));
        EXPECT_LT(*step(3), *step(2));
        EXPECT_GE(*step(3), 0);
        // A fourth refinement repeats step 3; a new picture gets no QP and ends the run; a key
        // frame also ends it, so the refinement after it starts again at step 1.
        const std::vector<std::optional<int32_t>> expected{
            std::nullopt, step(1), step(2), step(3), step(3), std::nullopt, step(1), std::nullopt, step(1)};
        EXPECT_EQ(qps, expected) << "plan minQP " << p.minQP;
    }
}

TEST(Encoder, ARefinementStepThatCouldBreakTheOneSecondLimitWaitsForTheBudget) {
    // 800 kbit/s: at most 150,000 bytes in any second.
    const ScreenPlan p{1920, 1080, 30, 800, 22};
    // 800 kbps is 100,000 bytes a second, and the limit is 1.5 times that, 150,000.
    ASSERT_EQ(Encoder::rateLimitBytes(p), 150000);
    auto sessions = std::make_shared<FakeCompressionSessions>();
    Units units;
    auto encoder = Encoder::make(p, units.handler(), sessions, nullptr);
    ASSERT_TRUE(encoder);
    // The key frame takes 100,000 bytes; every later picture a few.
    sessions->sessions().at(0)->respondWith([](const FakeCompressionSession::Frame& frame, int64_t number) {
        auto response = FakeCompressionSession::madeUp(frame, number);
        if (number == 0) {
            auto big = std::make_shared<platform::EncodedSample>(*response.sample);
            big->data->resize(100000, 0x80);
            // One NAL unit of 99,996 bytes behind its length.
            (*big->data)[0] = 0;
            (*big->data)[1] = uint8_t(99996 >> 16);
            (*big->data)[2] = uint8_t((99996 >> 8) & 0xff);
            (*big->data)[3] = uint8_t(99996 & 0xff);
            response.sample = big;
        }
        return response;
    });
    // Each unit is back before the next picture goes in, as with refinements 0.1 s apart.
    const bool refines[] = {false, true, true, true};
    for (size_t i = 0; i < std::size(refines); ++i) {
        // Only picture 0 is a key request; waiting for each unit before the next encode lets the
        // encoder count every returned size against the budget.
        encoder->encode(picture(), 1, i == 0, refines[i]);
        ASSERT_TRUE(units.waitFor(i + 1));
    }
    // Same collection of per-frame base QPs as in the test above.
    std::vector<std::optional<int32_t>> qps;
    for (const auto& f : sessions->sessions().at(0)->frames())
        qps.push_back(f.properties ? f.properties->baseFrameQP : std::nullopt);
    // Another 100,000 bytes would make 200,000 within the second: the first refinement is
    // left to the rate control; after its few bytes the steps start from the first.
    const std::vector<std::optional<int32_t>> expected{
        std::nullopt, std::nullopt, Encoder::refinementQP(p, 1), Encoder::refinementQP(p, 2)};
    EXPECT_EQ(qps, expected);
}

TEST(Encoder, ARefinementThatCannotAffordTheNextStepHoldsTheLastOne) {
    const ScreenPlan p{1920, 1080, 30, 800, 22}; // at most 150,000 bytes in any second
    auto sessions = std::make_shared<FakeCompressionSessions>();
    Units units;
    auto encoder = Encoder::make(p, units.handler(), sessions, nullptr);
    ASSERT_TRUE(encoder);
    // The first refinement takes 80,000 bytes: a second step might make 160,000.
    sessions->sessions().at(0)->respondWith([](const FakeCompressionSession::Frame& frame, int64_t number) {
        auto response = FakeCompressionSession::madeUp(frame, number);
        if (number == 1) {
            auto big = std::make_shared<platform::EncodedSample>(*response.sample);
            big->data->resize(80000, 0x80);
            (*big->data)[0] = 0;
            (*big->data)[1] = uint8_t(79996 >> 16);
            (*big->data)[2] = uint8_t((79996 >> 8) & 0xff);
            (*big->data)[3] = uint8_t(79996 & 0xff);
            response.sample = big;
        }
        return response;
    });
    // A key frame, then two refinements; the first refinement is given step 1 and comes back at
    // 80,000 bytes.
    const bool refines[] = {false, true, true};
    for (size_t i = 0; i < std::size(refines); ++i) {
        encoder->encode(picture(), 1, i == 0, refines[i]);
        ASSERT_TRUE(units.waitFor(i + 1));
    }
    std::vector<std::optional<int32_t>> qps;
    for (const auto& f : sessions->sessions().at(0)->frames())
        qps.push_back(f.properties ? f.properties->baseFrameQP : std::nullopt);
    // The second refinement repeats step 1 rather than getting no QP, which would leave it to the
    // rate control.
    const std::vector<std::optional<int32_t>> expected{std::nullopt, Encoder::refinementQP(p, 1),
                                                       Encoder::refinementQP(p, 1)};
    EXPECT_EQ(qps, expected) << "never coarser than the step before";
}

// Notes only when asked for: without them every unit is what the session coded. With them, a
// unit says where the session found its decoded picture changed, and nothing where it could
// not tell or the picture is drawn whole anyway.
TEST(Encoder, AUnitSaysWhereItsDecodedPictureChangedWhenAsked) {
    // Runs once with notes requested through make's last argument and once without; without them
    // every unit must be exactly what the session coded.
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        using Rect = platform::PictureChanges::Rect;
        using Areas = std::optional<std::vector<Rect>>;
        // One submitted picture: the changed areas the fake attaches to its sample, the flags it
        // is sent with, whether the fake drops it, and the rectangles its note should list.
        struct Step {
            const char* name;
            Areas areas; // what the session says changed
            bool key = false, refine = false, dropped = false;
            std::vector<ChangeNote::Rect> noted = {}; // empty: no note
        };
        // Each noted rectangle is the reported area grown by 16 on every side and clipped to
        // 1920x1080: {96,96,16,16} becomes {80,80,48,48}, {1904,1072,16,8} becomes
        // {1888,1056,32,24} at the right and bottom edges, and {0,0,16,16} becomes {0,0,32,32}. A
        // key frame, an empty list and an unknown list get no note.
        const Step steps[] = {
            {.name = "a key frame is drawn whole", .areas = std::vector<Rect>{{0, 0, 16, 16}}, .key = true},
            {.name = "a change after it",
             .areas = std::vector<Rect>{{96, 96, 16, 16}, {1904, 1072, 16, 8}},
             .noted = {{80, 80, 48, 48}, {1888, 1056, 32, 24}}},
            {.name = "a refinement says where it changed too",
             .areas = std::vector<Rect>{{96, 96, 16, 16}},
             .refine = true,
             .noted = {{80, 80, 48, 48}}},
            {.name = "the next change follows the refinement",
             .areas = std::vector<Rect>{{0, 0, 16, 16}},
             .noted = {{0, 0, 32, 32}}},
            {.name = "a picture the session drops",
             .areas = std::vector<Rect>{{0, 0, 16, 16}},
             .dropped = true},
            {.name = "the session decides after a dropped one",
             .areas = std::vector<Rect>{{32, 0, 16, 16}},
             .noted = {{16, 0, 48, 32}}},
            {.name = "nothing changed", .areas = std::vector<Rect>{}},
            {.name = "the session cannot tell", .areas = std::nullopt},
        };
        auto sessions = std::make_shared<FakeCompressionSessions>();
        Units units;
        auto encoder = Encoder::make(plan, units.handler(), sessions, nullptr, true, asked);
        ASSERT_TRUE(encoder);
        auto session = sessions->sessions().at(0);
        // Requesting notes must also set changedAreas on the session, and not requesting them must
        // leave it unset.
        bool askedTheSession = false;
        for (const auto& set : session->propertiesSet())
            askedTheSession = askedTheSession || set.property == platform::SessionProperty::changedAreas;
        EXPECT_EQ(askedTheSession, asked);
        std::vector<Areas> areas;
        std::vector<bool> drops;
        for (const auto& step : steps) {
            areas.push_back(step.areas);
            drops.push_back(step.dropped);
        }
        // Indexed by the fake's frame number, which counts dropped pictures too, so areas and
        // drops line up with steps.
        session->respondWith([areas, drops](const FakeCompressionSession::Frame& frame, int64_t number) {
            if (drops.at(size_t(number)))
                return FakeCompressionSession::Response{0, platform::encodeInfo::frameDropped, nullptr};
            auto response = FakeCompressionSession::madeUp(frame, number);
            auto sample = std::make_shared<platform::EncodedSample>(*response.sample);
            sample->changedAreas = areas.at(size_t(number));
            response.sample = sample;
            return response;
        });
        // Only pictures the fake does not drop produce units, so sent maps each unit index to its
        // step.
        std::vector<const Step*> sent;
        uint64_t timestamp = 0;
        for (const auto& step : steps) {
            encoder->encode(picture(), ++timestamp, step.key, step.refine);
            if (!step.dropped) sent.push_back(&step);
        }
        ASSERT_TRUE(units.waitFor(sent.size()));
        auto got = units.snapshot();
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            auto note = ChangeNote::find(got[i].data);
            // A note is expected only when notes were requested and the step lists rectangles.
            EXPECT_EQ(bool(note), asked && !sent[i]->noted.empty()) << sent[i]->name;
            // The fake codes its frame number into the unit; from unit index 4 on, each unit is
            // one behind its frame because of the dropped fifth picture, hence the +1.
            const Bytes coded{0,
                              0,
                              0,
                              1,
                              static_cast<uint8_t>(sent[i]->key ? 0x65 : 0x41),
                              static_cast<uint8_t>(i + (i >= 4 ? 1 : 0)),
                              0x80};
            // Without a note the unit must match the coded bytes exactly; for a key unit only the
            // tail after the parameter sets is compared.
            if (!note) {
                // A key frame has its parameter sets in front.
                const size_t front = sent[i]->key ? got[i].data.size() - coded.size() : 0;
                EXPECT_EQ(Bytes(got[i].data.begin() + static_cast<ptrdiff_t>(front), got[i].data.end()),
                          coded)
                    << sent[i]->name;
                continue;
            }
            // Rectangles must match exactly and in the order the session reported the areas;
            // note->length is how many bytes the note takes at the front of the unit.
            EXPECT_EQ(note->rectangles, sent[i]->noted) << sent[i]->name;
            // Behind the note, the unit as the session coded it.
            EXPECT_EQ(Bytes(got[i].data.begin() + static_cast<ptrdiff_t>(note->length), got[i].data.end()),
                      coded)
                << sent[i]->name;
        }
    }
}
