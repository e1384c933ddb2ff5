/*
 * Tests an x264-based H.264 compression session: creation and property statuses, encoding on one
 * session thread with handlers in submission order, dropping of a backlog, per-picture quantisers
 * against a floor and a data-rate limit, change hints, changed areas, invalidation, and stepping
 * down after falling behind. Outputs records each handler call under a mutex with its thread and
 * tag, and tests wait on it; picture fills 4:2:0 buffers, nalTypes splits the length-prefixed
 * sample data, and realTimeSession applies the properties most tests start from. Many tests wait
 * for each output before sending the next picture, since a queued backlog keeps only the newest.
 */
#include "Platform/CompressionSessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Both sides are multiples of 16 (20 and 12 macroblocks), so rectangles such as {W - 16, H - 16,
// 16, 16} cover one whole macroblock.
constexpr int W = 320, H = 192;

// Outputs as the handlers saw them, with the thread that called each.
struct Outputs {
    // One handler call; tag is the submission index the test gave the handler, so order and
    // identity can be checked afterwards.
    struct Entry {
        int32_t status;
        std::shared_ptr<const EncodedSample> sample;
        std::thread::id thread;
        int tag;
    };
    // Guards entries; changed is notified after every push so waitFor can wake.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;

    // The closure captures this, so the Outputs must outlive every session that may still call it;
    // the flags argument is ignored.
    CompressionOutputHandler handler(int tag) {
        return [this, tag](int32_t status, uint32_t, std::shared_ptr<const EncodedSample> sample) {
            std::lock_guard guard(mutex);
            entries.push_back({status, std::move(sample), std::this_thread::get_id(), tag});
            changed.notify_all();
        };
    }
    // Returns false after 20 s instead of blocking forever, so a session that never answers fails
    // the ASSERT around it rather than hanging the test run.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return entries.size() >= count; });
    }
    // Copies the vector under the lock, so the caller can read it while the session thread may
    // still append.
    std::vector<Entry> snapshot() {
        std::lock_guard guard(mutex);
        return entries;
    }
};

// Fills the luma plane with a diagonal ramp shifted by the number: (x + y + number * 8) & 0x7f is
// 0..127, so bytes are 16..143; number 1 at (0, 0) gives 24. Different numbers thus give different
// pictures.
std::shared_ptr<PixelBuffer> picture(int number) {
    auto buffer = makeMemoryPixelBuffers()->createPixelBuffer({pixelFormat420v, W, H});
    buffer->lockBaseAddress(LockFlags::readWrite);
    for (int y = 0; y < H; ++y) {
        uint8_t* row = buffer->baseAddress(0) + y * buffer->bytesPerRow(0);
        for (int x = 0; x < W; ++x)
            row[x] = uint8_t(16 + ((x + y + number * 8) & 0x7f));
    }
    // Plane 1 holds the chroma; 128 everywhere makes the picture grey, so only luma differs
    // between numbers.
    std::memset(buffer->baseAddress(1), 128, size_t(buffer->bytesPerRow(1) * buffer->planeHeight(1)));
    buffer->unlockBaseAddress(LockFlags::readWrite);
    return buffer;
}

// NAL types of a length-prefixed unit; fails the test when the lengths do not add up.
std::vector<int> nalTypes(const std::vector<uint8_t>& data) {
    // Each unit is a 4-byte big-endian length then the unit; the low five bits of its first byte
    // are the H.264 NAL type (0x65 & 0x1f = 5).
    std::vector<int> types;
    size_t at = 0;
    while (at + 4 <= data.size()) {
        size_t length =
            size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
        EXPECT_GT(length, 0u);
        EXPECT_LE(at + 4 + length, data.size());
        // Stops on a zero length or a unit running past the end, so no read goes out of bounds;
        // the EXPECTs above have already failed the test.
        if (length == 0 || at + 4 + length > data.size()) break;
        types.push_back(data[at + 4] & 0x1f);
        at += 4 + length;
    }
    // After a clean walk at equals the size; a break or leftover bytes under four leave it short.
    EXPECT_EQ(at, data.size()) << "bytes after the last NAL unit";
    return types;
}

// Properties use EXPECT, not ASSERT, so a refused one is reported but the session is still
// returned; nullptr comes back only when creation failed, which callers ASSERT against.
std::shared_ptr<CompressionSession> realTimeSession(int width = W, int height = H) {
    auto created = makeX264CompressionSessions()->create(width, height, CodecType::h264, {});
    EXPECT_EQ(created.status, 0);
    auto& s = created.session;
    if (!s) return nullptr;
    EXPECT_EQ(s->setProperty(SessionProperty::realTime, true), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::profileLevel, ProfileLevel::h264HighAutoLevel), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::allowFrameReordering, false), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::averageBitRate, int64_t{2'000'000}), 0);
    // 375,000 bytes per 1 second, the limit the noise test measures against.
    EXPECT_EQ(s->setProperty(SessionProperty::dataRateLimits, std::vector<int64_t>{375'000, 1}), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::expectedFrameRate, int64_t{30}), 0);
    // A key-frame interval of INT32_MAX and no duration limit leave key frames to the first
    // picture and forced ones.
    EXPECT_EQ(s->setProperty(SessionProperty::maxKeyFrameInterval, int64_t{INT32_MAX}), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::maxKeyFrameIntervalDuration, int64_t{0}), 0);
    // The floor of 20 that ordinary pictures stay at or above; a per-picture baseFrameQP may go
    // below it.
    EXPECT_EQ(s->setProperty(SessionProperty::minAllowedFrameQP, int64_t{20}), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::h264EntropyMode, EntropyMode::cabac), 0);
    for (auto p :
         {SessionProperty::colorPrimaries, SessionProperty::transferFunction, SessionProperty::yCbCrMatrix})
        EXPECT_EQ(s->setProperty(p, ColorStandard::itu709_2), 0);
    return s;
}

TEST(X264CompressionSessions, CreationRefusesHardwareAndSizesX264CannotTake) {
    auto sessions = makeX264CompressionSessions();
    struct Case {
        int32_t width, height;
        EncoderSpecification specification;
        int32_t status;
    } cases[] = {
        {W,
         H,
         {.enableHardwareAcceleratedVideoEncoder = true, .enableLowLatencyRateControl = true},
         compressionStatus::couldNotFindEncoder},
        {W, H, {.enableHardwareAcceleratedVideoEncoder = true}, compressionStatus::couldNotFindEncoder},
        {W, H, {}, 0},
        {W, H, {.enableLowLatencyRateControl = true}, 0},
        {321, H, {}, compressionStatus::parameter},
        {0, H, {}, compressionStatus::parameter},
        {W, -2, {}, compressionStatus::parameter},
    };
    // The session exists exactly when the status is 0; every refusal leaves it empty.
    for (const auto& c : cases) {
        auto created = sessions->create(c.width, c.height, CodecType::h264, c.specification);
        EXPECT_EQ(created.status, c.status) << c.width << "x" << c.height;
        EXPECT_EQ(bool(created.session), c.status == 0);
    }
}

// Cases run in order and the last four depend on it: Baseline is refused while CABAC is set,
// accepted once CAVLC is, after which CABAC is refused.
TEST(X264CompressionSessions, PropertiesAnswerWithTheStatusAPlatformWould) {
    auto created = makeX264CompressionSessions()->create(W, H, CodecType::h264, {});
    auto& s = *created.session;
    struct Case {
        SessionProperty property;
        PropertyValue value;
        int32_t status;
    } cases[] = {
        {SessionProperty::realTime, int64_t{1}, compressionStatus::parameter},
        {SessionProperty::averageBitRate, true, compressionStatus::parameter},
        {SessionProperty::minAllowedFrameQP, int64_t{52}, compressionStatus::parameter},
        {SessionProperty::dataRateLimits, std::vector<int64_t>{1000}, compressionStatus::parameter},
        // One VBV cannot keep two windows.
        {SessionProperty::dataRateLimits, std::vector<int64_t>{1000, 1, 5000, 10},
         compressionStatus::propertyNotSupported},
        {SessionProperty::usingHardwareAcceleratedVideoEncoder, false, compressionStatus::propertyReadOnly},
        {SessionProperty::expectedFrameRate, 29.97, 0},
        // Baseline has no CABAC: refused either way round.
        {SessionProperty::profileLevel, ProfileLevel::h264BaselineAutoLevel,
         compressionStatus::propertyNotSupported},
        {SessionProperty::h264EntropyMode, EntropyMode::cavlc, 0},
        {SessionProperty::profileLevel, ProfileLevel::h264ConstrainedBaselineAutoLevel, 0},
        {SessionProperty::h264EntropyMode, EntropyMode::cabac, compressionStatus::propertyNotSupported},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.setProperty(c.property, c.value), c.status) << propertyKeyText(c.property);

    // The read-only hardware property still reads back false, and the frame rate comes back as the
    // double that was set.
    auto hardware = s.copyProperty(SessionProperty::usingHardwareAcceleratedVideoEncoder);
    EXPECT_EQ(hardware.status, 0);
    ASSERT_TRUE(hardware.value);
    EXPECT_EQ(std::get<bool>(*hardware.value), false);
    auto rate = s.copyProperty(SessionProperty::expectedFrameRate);
    ASSERT_TRUE(rate.value);
    EXPECT_EQ(std::get<double>(*rate.value), 29.97);
}

// After prepareToEncodeFrames, bit rate, rate limits and the quantiser floor are accepted; profile
// and reordering return a nonzero status.
TEST(X264CompressionSessions, OnceEncodingOnlyRatesAndQuantiserCanChange) {
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->prepareToEncodeFrames(), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::averageBitRate, int64_t{1'000'000}), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::dataRateLimits, std::vector<int64_t>{200'000, 1}), 0);
    EXPECT_EQ(s->setProperty(SessionProperty::minAllowedFrameQP, int64_t{30}), 0);
    EXPECT_NE(s->setProperty(SessionProperty::profileLevel, ProfileLevel::h264MainAutoLevel), 0);
    EXPECT_NE(s->setProperty(SessionProperty::allowFrameReordering, true), 0);
}

TEST(X264CompressionSessions, EncodesInOrderOnItsOwnThreadWithParameterSetsBesideTheData) {
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->prepareToEncodeFrames(), 0);
    Outputs outputs;
    // Picture 12 forces a key frame; with picture 0 these are the only two expected to be sync
    // samples and IDRs.
    constexpr int count = 24, forced = 12;
    for (int i = 0; i < count; ++i) {
        std::optional<FrameProperties> properties;
        if (i == forced) properties = FrameProperties{.forceKeyFrame = true, .baseFrameQP = std::nullopt};
        ASSERT_EQ(s->encodeFrame(picture(i), MediaTime::make(i + 1, 30), MediaTime::invalid(), properties,
                                 outputs.handler(i)),
                  0);
        // One at a time, as a stream that keeps up sends them (a backlog drops pictures).
        ASSERT_TRUE(outputs.waitFor(size_t(i) + 1));
    }
    // Called after all 24 outputs arrived; it must still return 0 with nothing pending.
    ASSERT_EQ(s->completeFrames(MediaTime::invalid()), 0);
    // completeFrames returns only after every handler has run.
    auto entries = outputs.snapshot();
    ASSERT_EQ(entries.size(), size_t(count));

    for (int i = 0; i < count; ++i) {
        const auto& e = entries[size_t(i)];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.tag, i) << "handlers run in submission order";
        EXPECT_EQ(e.status, 0);
        // Handlers run off the test thread and all on one thread, the session's.
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.thread, entries[0].thread) << "one session thread";
        ASSERT_TRUE(e.sample && e.sample->data && e.sample->notSync && e.sample->format);
        EXPECT_EQ(e.sample->presentationTime, MediaTime::make(i + 1, 30));
        const bool key = i == 0 || i == forced;
        EXPECT_EQ(*e.sample->notSync, !key);
        auto types = nalTypes(*e.sample->data);
        ASSERT_FALSE(types.empty());
        for (int t : types) {
            EXPECT_NE(t, 7) << "no SPS inside the data";
            EXPECT_NE(t, 8) << "no PPS inside the data";
        }
        // A forced key frame is an IDR, and nothing else is (no periodic or scene-cut IDRs).
        EXPECT_EQ(types.back(), key ? 5 : 1);
        // SPS and PPS travel in the format description, in that order, and the data uses 4-byte
        // length prefixes as nalTypes reads them.
        const auto& sets = e.sample->format->parameterSets;
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0][0] & 0x1f, 7);
        EXPECT_EQ(sets[1][0] & 0x1f, 8);
        EXPECT_EQ(e.sample->format->nalUnitHeaderLength, 4);
    }
}

// The first handler holds its own copy of s and calls completeFrames on it from the session
// thread; this must return 0 instead of waiting for the handler that is running.
TEST(X264CompressionSessions, CompleteFramesFromAnOutputHandlerDoesNotWaitOnItself) {
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    Outputs outputs;
    std::atomic<int> completedInside{-1};
    s->encodeFrame(picture(0), MediaTime::make(1, 30), MediaTime::invalid(), std::nullopt,
                   [&, s](int32_t status, uint32_t flags, std::shared_ptr<const EncodedSample> sample) {
                       completedInside = s->completeFrames(MediaTime::invalid());
                       // The first handler records itself only after completeFrames returned, so
                       // the expected order 1, 2, 3, 0 shows the other three handlers ran inside
                       // that call.
                       outputs.handler(0)(status, flags, std::move(sample));
                   });
    for (int i = 1; i < 4; ++i)
        s->encodeFrame(picture(i), MediaTime::make(i + 1, 30), MediaTime::invalid(), std::nullopt,
                       outputs.handler(i));
    ASSERT_TRUE(outputs.waitFor(4));
    EXPECT_EQ(completedInside, 0);
    auto entries = outputs.snapshot();
    // The pictures completed from inside the first handler ran before it finished.
    std::vector<int> order;
    order.reserve(entries.size());
    for (auto& e : entries)
        order.push_back(e.tag);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

// The held handler keeps the session thread busy, so pictures 1 to 3 all queue; only picture 3 is
// encoded, taking the key frame picture 1 asked for.
TEST(X264CompressionSessions, ABacklogEncodesOnlyTheNewestPictureAndKeepsARequestedKeyFrame) {
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    Outputs outputs;
    // The first picture's handler holds the session's thread until the backlog is queued.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    s->encodeFrame(picture(0), MediaTime::make(1, 30), MediaTime::invalid(), std::nullopt,
                   [&](int32_t status, uint32_t flags, std::shared_ptr<const EncodedSample> sample) {
                       std::unique_lock lock(mutex);
                       inside = true;
                       changed.notify_all();
                       // Blocks the session thread until the test thread sets release after
                       // queuing the backlog.
                       changed.wait(lock, [&] { return release; });
                       lock.unlock();
                       outputs.handler(0)(status, flags, std::move(sample));
                   });
    {
        std::unique_lock lock(mutex);
        // Waiting for inside guarantees the backlog is queued while picture 0's handler still
        // runs, not before it starts.
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inside; }));
    }
    // Picture 1 asked for a key frame; 2 was a refinement with its own quantiser; 3 is the
    // newest.
    const std::optional<FrameProperties> properties[] = {
        FrameProperties{.forceKeyFrame = true, .baseFrameQP = std::nullopt},
        FrameProperties{.forceKeyFrame = false, .baseFrameQP = 10}, std::nullopt};
    // properties[i - 1] pairs picture 1 with the key-frame request, 2 with QP 10, 3 with none.
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(s->encodeFrame(picture(i), MediaTime::make(i + 1, 30), MediaTime::invalid(),
                                 properties[i - 1], outputs.handler(i)),
                  0);
    {
        std::lock_guard guard(mutex);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(outputs.waitFor(4));
    auto entries = outputs.snapshot();
    ASSERT_EQ(entries.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(entries[size_t(i)].tag, i) << "every handler runs, in submission order";
    // Dropped pictures still get their handler, with status 0 and no sample.
    for (int i : {1, 2}) {
        EXPECT_EQ(entries[size_t(i)].status, 0) << "a dropped picture is no failure";
        EXPECT_FALSE(entries[size_t(i)].sample) << i << " was overtaken";
    }
    ASSERT_TRUE(entries[3].sample && entries[3].sample->notSync);
    EXPECT_FALSE(*entries[3].sample->notSync) << "the key frame picture 1 asked for moved to picture 3";
    EXPECT_EQ(entries[3].sample->presentationTime, MediaTime::make(4, 30));
    // The moved key frame is a real IDR: its last NAL unit is type 5.
    EXPECT_EQ(nalTypes(*entries[3].sample->data).back(), 5);
}

// The same buffer three times: default rate control, then QP 30, then QP 4; QP 4 must give more
// than four times the bytes of QP 30, and only it goes below the floor.
TEST(X264CompressionSessions, APictureWithItsOwnQuantiserGoesBelowTheFloorAndAddsDetail) {
    // The floor is 20; a still picture re-encoded at 4 is coded afresh, at 30 hardly at all.
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    Outputs outputs;
    auto still = picture(7);
    const std::optional<FrameProperties> properties[] = {
        std::nullopt, FrameProperties{.forceKeyFrame = false, .baseFrameQP = 30},
        FrameProperties{.forceKeyFrame = false, .baseFrameQP = 4}};
    for (size_t i = 0; i < std::size(properties); ++i) {
        ASSERT_EQ(s->encodeFrame(still, MediaTime::make(int64_t(i) + 1, 30), MediaTime::invalid(),
                                 properties[i], outputs.handler(int(i))),
                  0);
        ASSERT_TRUE(outputs.waitFor(i + 1));
    }
    auto entries = outputs.snapshot();
    for (const auto& e : entries)
        ASSERT_TRUE(e.sample && e.sample->data && e.sample->quantizer);
    EXPECT_GT(entries[2].sample->data->size(), 4 * entries[1].sample->data->size());
    // The first picture, under rate control alone, respects the floor of 20.
    EXPECT_GE(*entries[0].sample->quantizer, 20);
    EXPECT_LT(*entries[2].sample->quantizer, 20);
}

TEST(X264CompressionSessions, AfterAStillPictureNoiseKeepsTheFloorAndTheDataRateLimit) {
    // 375,000 bytes in any second at 30 pictures a second, floor 20: a still picture,
    // refined below the floor, then a second of full-screen noise (which x264 would code
    // at any size it was let). The refinement spends what the still picture left of its
    // second; the noise, a change, keeps its whole share all the same.
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    Outputs outputs;
    // A linear congruential generator whose state lives in the mutable capture, so each call
    // continues the sequence and gives new noise; bytes are 16 + n % 220, that is 16..235, over
    // both planes.
    auto noise = [seed = 1u]() mutable {
        auto buffer = makeMemoryPixelBuffers()->createPixelBuffer({pixelFormat420v, W, H});
        buffer->lockBaseAddress(LockFlags::readWrite);
        for (size_t plane = 0; plane < 2; ++plane)
            for (int64_t y = 0; y < buffer->planeHeight(plane); ++y)
                for (int64_t x = 0; x < buffer->bytesPerRow(plane); ++x)
                    buffer->baseAddress(plane)[y * buffer->bytesPerRow(plane) + x] =
                        uint8_t(16 + ((seed = seed * 1103515245u + 12345u) >> 16) % 220);
        buffer->unlockBaseAddress(LockFlags::readWrite);
        return buffer;
    };
    const auto still = picture(3);
    struct Sent {
        std::shared_ptr<PixelBuffer> buffer;
        std::optional<FrameProperties> properties;
    };
    // Picture 0 is the still key frame, picture 1 its refinement at QP 8, then 30 noise pictures,
    // one second at 30 a second.
    std::vector<Sent> sent{{still, FrameProperties{.forceKeyFrame = true, .baseFrameQP = std::nullopt}},
                           {still, FrameProperties{.forceKeyFrame = false, .baseFrameQP = 8}}};
    for (int i = 0; i < 30; ++i)
        sent.push_back({noise(), std::nullopt});
    // The limit is one of wall time (a slow machine spreads the pictures further).
    std::vector<std::chrono::steady_clock::time_point> times;
    // Each send time is taken before encodeFrame, and each output is awaited, so times reflect the
    // actual wall-clock spacing the limit applies to.
    for (size_t i = 0; i < sent.size(); ++i) {
        times.push_back(std::chrono::steady_clock::now());
        ASSERT_EQ(s->encodeFrame(sent[i].buffer, MediaTime::make(int64_t(i) + 1, 30), MediaTime::invalid(),
                                 sent[i].properties, outputs.handler(int(i))),
                  0);
        ASSERT_TRUE(outputs.waitFor(i + 1));
    }
    auto entries = outputs.snapshot();
    size_t bytes = 0, busiestSecond = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(entries[i].sample && entries[i].sample->data && entries[i].sample->quantizer);
        // The refinement is checked only against the still picture's second and left out of the
        // noise sums, as the j != 1 below also does.
        if (i == 1) {
            EXPECT_LT(*entries[i].sample->quantizer, 20) << "the refinement goes below the floor";
            EXPECT_LE(entries[0].sample->data->size() + entries[1].sample->data->size(), 375'000u)
                << "the still picture and its refinement share one second";
            continue;
        }
        bytes += entries[i].sample->data->size();
        EXPECT_GE(*entries[i].sample->quantizer, 20) << "an ordinary picture stays at or above it";
        // Sums the ordinary pictures sent within one second from picture i; the largest such
        // window must stay under the limit plus slack.
        size_t second = 0;
        for (size_t j = i; j < entries.size() && times[j] < times[i] + 1s; ++j)
            second +=
                j != 1 && entries[j].sample && entries[j].sample->data ? entries[j].sample->data->size() : 0;
        busiestSecond = std::max(busiestSecond, second);
    }
    // x264's VBV is a plan, not a guarantee: a noise picture that runs past the buffer is
    // forgiven (the fill stops at empty), and the session credits time as it measures it,
    // a little off from the times taken here on a loaded machine. Measured under eight
    // copies at once: up to 4 % over, with or without a refinement before; 5 % is the slack.
    EXPECT_LE(busiestSecond, 375'000u * 105 / 100) << "in the ordinary pictures of any second";
    // At least 125,000 bytes over all ordinary pictures, so the limit did not starve the noise.
    EXPECT_GT(bytes, 375'000u / 3) << "noise still gets the rate";
}

TEST(X264CompressionSessions, RefinementsOfAStillPictureEachReachTheirQuantiserWithinTheLimit) {
    // A detailed still picture whose key frame takes most of what one picture may take,
    // then its refinements, one after another. x264 refills its buffer after a picture at
    // that picture's rate, so the second refinement used to find the buffer the first
    // emptied and come out no finer than it.
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    // Overrides the 375,000 of realTimeSession, so a detailed key frame takes a large share of a
    // second.
    constexpr int64_t limit = 60'000; // bytes in any second
    ASSERT_EQ(s->setProperty(SessionProperty::dataRateLimits, std::vector<int64_t>{limit, 1}), 0);
    // Smooth shapes with a fine texture, like a photograph.
    auto still = makeMemoryPixelBuffers()->createPixelBuffer({pixelFormat420v, W, H});
    still->lockBaseAddress(LockFlags::readWrite);
    // 120 plus at most 60 and 20 from the waves and 0..10 from the texture keeps every value
    // within 40..210, so the uint8_t cast never wraps.
    for (size_t plane = 0; plane < 2; ++plane)
        for (int64_t y = 0; y < still->planeHeight(plane); ++y)
            for (int64_t x = 0; x < still->bytesPerRow(plane); ++x)
                still->baseAddress(plane)[y * still->bytesPerRow(plane) + x] =
                    uint8_t(120 + 60 * std::sin(double(x) / 23.0) * std::cos(double(y) / 17.0) +
                            20 * std::sin(double(x + 2 * y) / 5.0) + double((x * 7 + y * 13) % 11));
    still->unlockBaseAddress(LockFlags::readWrite);
    // Refinements ask for QP 16, 12 and 8 in turn; each must come out at most one above its
    // request.
    const int32_t steps[] = {16, 12, 8};
    Outputs outputs;
    // i = 0 sends the forced key frame; i = 1..3 send the same buffer with steps[i - 1].
    for (size_t i = 0; i <= std::size(steps); ++i) {
        std::optional<FrameProperties> properties =
            i == 0 ? FrameProperties{.forceKeyFrame = true, .baseFrameQP = std::nullopt}
                   : FrameProperties{.forceKeyFrame = false, .baseFrameQP = steps[i - 1]};
        ASSERT_EQ(s->encodeFrame(still, MediaTime::make(int64_t(i) + 1, 30), MediaTime::invalid(), properties,
                                 outputs.handler(int(i))),
                  0);
        ASSERT_TRUE(outputs.waitFor(i + 1));
    }
    auto entries = outputs.snapshot();
    size_t bytes = 0;
    std::vector<int> quantizers;
    for (const auto& e : entries) {
        ASSERT_TRUE(e.sample && e.sample->data && e.sample->quantizer);
        bytes += e.sample->data->size();
        quantizers.push_back(*e.sample->quantizer);
    }
    // More than 10,000 of the 60,000 bytes, the condition the test depends on.
    EXPECT_GT(entries[0].sample->data->size(), size_t(limit) / 6) << "the key frame is a large one";
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LE(quantizers[i], steps[i - 1] + 1)
            << "refinement " << i << "; by picture " << testing::PrintToString(quantizers);
    // Key frame and three refinements together stay within the 60,000 bytes of one second.
    EXPECT_LE(bytes, size_t(limit)) << "the still picture and its refinements within one second";
}

// Each case uses a fresh session, so the picture numbers and chaining of one case do not affect
// another.
TEST(X264CompressionSessions, MacroblocksAPictureSaysAreUnchangedAreSkipped) {
    // The second picture is noise, but says only one corner changed since the
    // first: x264 believes it where the attachment chains to the picture it coded last.
    struct Case {
        const char* name;
        bool chained;     // previous names the first picture
        bool samePicture; // the second picture has the first one's number (a re-encode)
        bool skipped;
    };
    const Case cases[] = {
        {"chained", true, false, true},
        {"another previous", false, false, false},
        {"the same picture again", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = realTimeSession();
        ASSERT_TRUE(s);
        Outputs outputs;
        // Picture 5 is then overwritten in luma with noise of 16..143 from the top seven bits of
        // an LCG, so coding it fully costs many bytes.
        auto first = picture(1), second = picture(5);
        second->lockBaseAddress(LockFlags::readWrite);
        uint32_t noise = 1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                noise = noise * 1664525u + 1013904223u;
                second->baseAddress(0)[y * second->bytesPerRow(0) + x] = uint8_t(16 + (noise >> 25));
            }
        second->unlockBaseAddress(LockFlags::readWrite);
        // Picture numbers from newPictureNumber; the second picture's previous either names the
        // first or a fresh number matching nothing coded.
        PictureChanges firstChanges;
        firstChanges.picture = newPictureNumber();
        first->setChanges(std::make_shared<PictureChanges>(firstChanges));
        PictureChanges secondChanges;
        secondChanges.picture = c.samePicture ? firstChanges.picture : newPictureNumber();
        secondChanges.previous = c.chained ? firstChanges.picture : newPictureNumber();
        // The last macroblock: no skipped one has a changed neighbour that would pull its
        // predicted motion away from zero (x264 then codes it as a moved block).
        secondChanges.rectangles = {{W - 16, H - 16, 16, 16}};
        second->setChanges(std::make_shared<PictureChanges>(secondChanges));
        // Fixed quantisers, the second coarser: x264 skips only where the reference is at
        // least as good.
        ASSERT_EQ(s->encodeFrame(first, MediaTime::make(1, 30), MediaTime::invalid(),
                                 FrameProperties{.forceKeyFrame = false, .baseFrameQP = 20},
                                 outputs.handler(0)),
                  0);
        // Waiting keeps the first picture from being dropped as a backlog behind the second.
        ASSERT_TRUE(outputs.waitFor(1)); // or the second would overtake it
        ASSERT_EQ(s->encodeFrame(second, MediaTime::make(2, 30), MediaTime::invalid(),
                                 FrameProperties{.forceKeyFrame = false, .baseFrameQP = 30},
                                 outputs.handler(1)),
                  0);
        ASSERT_TRUE(outputs.waitFor(2));
        auto entries = outputs.snapshot();
        ASSERT_TRUE(entries[1].sample && entries[1].sample->data);
        const size_t size = entries[1].sample->data->size();
        // Under 400 bytes means nearly every macroblock was skipped; over 2000 means the noise was
        // coded.
        if (c.skipped)
            EXPECT_LT(size, 400u) << "the unchanged macroblocks were coded";
        else
            EXPECT_GT(size, 2000u) << "macroblocks were skipped on a hint that did not apply";
    }
}

// The second picture differs from the first in one macroblock only: luma rows 96..111 and columns
// 160..175 set to 20, macroblock column 10, row 6.
TEST(X264CompressionSessions, SamplesSayWhereTheirDecodedPictureChangedOnlyWhenAsked) {
    // Exactness is the encoder's decode test; here: asked for before encoding, absent for a
    // key frame and without asking, and the changed macroblock among the areas.
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        auto s = realTimeSession();
        ASSERT_TRUE(s);
        if (asked) {
            // changedAreas must be set before the first encode; the setProperty after encoding
            // expects a refusal.
            EXPECT_EQ(s->setProperty(SessionProperty::changedAreas, true), 0);
        }
        Outputs outputs;
        auto second = picture(0);
        second->lockBaseAddress(LockFlags::readWrite);
        for (int y = 96; y < 112; ++y)
            std::memset(second->baseAddress(0) + y * second->bytesPerRow(0) + 160, 20, 16);
        second->unlockBaseAddress(LockFlags::readWrite);
        int number = 0;
        for (const auto& buffer : {picture(0), second}) {
            ASSERT_EQ(s->encodeFrame(buffer, MediaTime::make(number + 1, 30), MediaTime::invalid(),
                                     FrameProperties{.forceKeyFrame = false, .baseFrameQP = 20},
                                     outputs.handler(number)),
                      0);
            // number counts pictures sent and is also the tag and the count to wait for.
            ASSERT_TRUE(outputs.waitFor(size_t(++number)));
        }
        EXPECT_EQ(s->setProperty(SessionProperty::changedAreas, !asked),
                  compressionStatus::propertyNotSupported)
            << "taken only before encoding";
        auto entries = outputs.snapshot();
        ASSERT_TRUE(entries[0].sample && entries[1].sample);
        EXPECT_FALSE(entries[0].sample->changedAreas) << "a key frame is not compared";
        ASSERT_EQ(bool(entries[1].sample->changedAreas), asked);
        if (!asked) continue;
        const auto& areas = *entries[1].sample->changedAreas;
        // Some area must cover the whole changed macroblock, x 160..176 and y 96..112.
        EXPECT_TRUE(std::any_of(areas.begin(), areas.end(),
                                [](const PictureChanges::Rect& r) {
                                    return r.x <= 160 && r.x + r.width >= 176 && r.y <= 96 &&
                                           r.y + r.height >= 112;
                                }))
            << testing::PrintToString(areas.size()) << " areas";
        // Every area starts on a macroblock boundary and stays inside the 320 x 192 picture.
        for (const auto& r : areas)
            EXPECT_TRUE(r.x % 16 == 0 && r.y % 16 == 0 && r.x + r.width <= W && r.y + r.height <= H);
    }
}

TEST(X264CompressionSessions, InvalidatedSessionsTakeNothingAndMayEndInTheirOwnHandler) {
    {
        auto s = realTimeSession();
        ASSERT_TRUE(s);
        // After invalidate, encodeFrame and setProperty both return invalidSession.
        s->invalidate();
        Outputs outputs;
        EXPECT_EQ(s->encodeFrame(picture(0), MediaTime::make(1, 30), MediaTime::invalid(), std::nullopt,
                                 outputs.handler(0)),
                  compressionStatus::invalidSession);
        EXPECT_EQ(s->setProperty(SessionProperty::realTime, true), compressionStatus::invalidSession);
    }
    {
        // The last reference goes inside the handler, on the session's own thread.
        auto s = realTimeSession();
        ASSERT_TRUE(s);
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        // The handler holds the session through holder; once the test drops s, holder has the last
        // reference, so the session is released inside its own handler on its own thread.
        auto holder = std::make_shared<std::shared_ptr<CompressionSession>>(s);
        s->encodeFrame(
            picture(0), MediaTime::make(1, 30), MediaTime::invalid(), std::nullopt,
            [holder, &mutex, &done, &finished](int32_t, uint32_t, std::shared_ptr<const EncodedSample>) {
                holder->reset();
                std::lock_guard guard(mutex);
                finished = true;
                done.notify_all();
            });
        s.reset();
        std::unique_lock lock(mutex);
        // Finishing within 20 s shows that release did not block or wait on the handler that
        // caused it.
        ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return finished; }));
    }
}

TEST(X264CompressionSessions, PicturesOfAnotherSizeFailWithoutStoppingTheSession) {
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    Outputs outputs;
    // Half the session's width; it must fail alone, with a nonzero status and no sample.
    auto wrong = makeMemoryPixelBuffers()->createPixelBuffer({pixelFormat420v, W / 2, H});
    s->encodeFrame(wrong, MediaTime::make(1, 30), MediaTime::invalid(), std::nullopt, outputs.handler(0));
    ASSERT_TRUE(outputs.waitFor(1)); // a picture queued behind it would overtake it
    s->encodeFrame(picture(1), MediaTime::make(2, 30), MediaTime::invalid(), std::nullopt,
                   outputs.handler(1));
    ASSERT_TRUE(outputs.waitFor(2));
    auto entries = outputs.snapshot();
    EXPECT_NE(entries[0].status, 0);
    EXPECT_FALSE(entries[0].sample);
    EXPECT_EQ(entries[1].status, 0);
    ASSERT_TRUE(entries[1].sample);
    // The failed picture never reached x264, so the next one is the first it codes and is a key
    // frame.
    EXPECT_FALSE(*entries[1].sample->notSync) << "the first picture x264 saw is a key frame";
}

// Default properties, pictures sent without waiting: any reordering must still pair each sample
// with its own presentation time.
TEST(X264CompressionSessions, WithoutRealTimeReorderedOutputStillFindsItsPicture) {
    auto created = makeX264CompressionSessions()->create(W, H, CodecType::h264, {});
    auto& s = created.session;
    ASSERT_TRUE(s);
    Outputs outputs;
    constexpr int count = 12;
    for (int i = 0; i < count; ++i)
        s->encodeFrame(picture(i), MediaTime::make(i + 1, 30), MediaTime::invalid(), std::nullopt,
                       outputs.handler(i));
    // Returns only after all twelve handlers ran, as the size check relies on.
    ASSERT_EQ(s->completeFrames(MediaTime::invalid()), 0);
    auto entries = outputs.snapshot();
    ASSERT_EQ(entries.size(), size_t(count));
    for (const auto& e : entries) {
        ASSERT_TRUE(e.sample);
        EXPECT_EQ(e.sample->presentationTime, MediaTime::make(e.tag + 1, 30));
    }
    // After completing, the session goes on with a fresh key frame.
    s->encodeFrame(picture(99), MediaTime::make(count + 1, 30), MediaTime::invalid(), std::nullopt,
                   outputs.handler(count));
    ASSERT_EQ(s->completeFrames(MediaTime::invalid()), 0);
    entries = outputs.snapshot();
    ASSERT_EQ(entries.size(), size_t(count + 1));
    ASSERT_TRUE(entries.back().sample);
    EXPECT_FALSE(*entries.back().sample->notSync);
}

} // namespace

// Two rounds of falling behind each drop two pictures; the encoded pictures' cheaperSteps must
// rise from 0 to 1 to 2 without a key frame, and the step must survive a bit-rate change.
TEST(X264CompressionSessions, FallingBehindStepsTheRunningEncoderDownAndItsSamplesSaySo) {
    auto s = realTimeSession();
    ASSERT_TRUE(s);
    Outputs outputs;
    // Each round: the first picture's handler holds the session's thread while two more
    // are queued behind a third, so the newest-first path gives two up.
    int tag = 0;
    // Each call sends a held picture, then three more; tag advances across calls, so round one
    // uses tags 0..3 and round two 4..7.
    auto fallBehind = [&] {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false, release = false;
        auto hold = outputs.handler(tag);
        ASSERT_EQ(s->encodeFrame(
                      picture(tag), MediaTime::make(tag + 1, 30), MediaTime::invalid(), std::nullopt,
                      [&, hold](int32_t status, uint32_t flags, std::shared_ptr<const EncodedSample> sample) {
                          std::unique_lock lock(mutex);
                          inside = true;
                          changed.notify_all();
                          changed.wait(lock, [&] { return release; });
                          hold(status, flags, std::move(sample));
                      }),
                  0);
        ++tag;
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inside; }));
        }
        for (int i = 0; i < 3; ++i, ++tag)
            ASSERT_EQ(s->encodeFrame(picture(tag), MediaTime::make(tag + 1, 30), MediaTime::invalid(),
                                     std::nullopt, outputs.handler(tag)),
                      0);
        {
            std::lock_guard guard(mutex);
            release = true;
            changed.notify_all();
        }
        ASSERT_TRUE(outputs.waitFor(size_t(tag)));
    };
    fallBehind();
    fallBehind();
    auto entries = outputs.snapshot();
    ASSERT_EQ(entries.size(), 8u);
    // Tags 1, 2, 5 and 6 are dropped; tag 3 is the first output after the first backlog, with step
    // 1, tag 4 keeps it, and tag 7 after the second backlog has step 2.
    const int expected[] = {0, -1, -1, 1, 1, -1, -1, 2}; // -1: given up
    for (size_t i = 0; i < entries.size(); ++i) {
        if (expected[i] < 0) {
            EXPECT_FALSE(entries[i].sample) << i;
            continue;
        }
        ASSERT_TRUE(entries[i].sample && entries[i].sample->data) << i;
        EXPECT_EQ(entries[i].sample->cheaperSteps, expected[i]) << i;
        if (i > 0) {
            EXPECT_EQ(nalTypes(*entries[i].sample->data).back(), 1) << "no key frame needed to step";
        }
    }
    // The stepped-down encoder goes on, and a rate change keeps its step.
    ASSERT_EQ(s->setProperty(SessionProperty::averageBitRate, int64_t{1'000'000}), 0);
    ASSERT_EQ(s->encodeFrame(picture(tag), MediaTime::make(tag + 1, 30), MediaTime::invalid(), std::nullopt,
                             outputs.handler(tag)),
              0);
    ASSERT_TRUE(outputs.waitFor(size_t(tag + 1)));
    auto last = outputs.snapshot().back();
    ASSERT_TRUE(last.sample && last.sample->data);
    EXPECT_EQ(last.sample->cheaperSteps, 2);
    EXPECT_EQ(nalTypes(*last.sample->data).back(), 1);
}
