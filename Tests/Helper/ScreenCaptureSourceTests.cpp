/*
 * Exercises ScreenCaptureSource against a fake screen capture whose content, stream output and
 * start completions the tests can script, hold and release. The Source helper runs start and stop
 * synchronously on the source's serial queue, as the controller does. Its settle() drains the
 * fake's pending completions and the queue in turn so that follow-up work has run before anything
 * is checked. Seen gathers each delivered picture's first luma byte, its timestamp and thread, and
 * each failure text under one mutex, and wakes waiters through a condition variable. The tests
 * cover stream configuration, which frame statuses pass, timestamps taken from the display time,
 * completions and pictures of stale starts being dropped, and which failures get reported.
 */
#include "ScreenCaptureSource.hpp"

#include "Platform/fake/FakeScreenCapture.hpp"
#include "ScreenKit/ScreenWire.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using helper::FrameSource;
using helper::ScreenCaptureSource;

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;
using screenkit::ScreenPlan;

using namespace std::chrono_literals;
using platform::CaptureDisplay;
using platform::CaptureError;
using platform::FakeCaptureStream;
using platform::FakeScreenCapture;
using platform::ShareableContent;

namespace {

// What the controller's callbacks saw.
struct Seen {
    // Guards every field below; the frame and failure callbacks run on other threads than the
    // test.
    std::mutex mutex;
    std::condition_variable changed;
    // deliverPicture's number ends up as this byte, which is how the tests tell the pictures
    // apart.
    std::vector<uint8_t> lumas; // first luma byte of each picture
    std::vector<uint64_t> timestamps;
    std::vector<std::string> failures;
    // Overwritten by each picture, so it holds the thread of the latest one.
    std::thread::id frameThread;

    // Locks the buffer read-only just long enough to copy byte 0 of plane 0, then records that
    // byte together with its timestamp under the mutex.
    FrameSource::Frame frame() {
        return [this](std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp) {
            buffer->lockBaseAddress(platform::LockFlags::readOnly);
            uint8_t luma = buffer->baseAddress(0)[0];
            buffer->unlockBaseAddress(platform::LockFlags::readOnly);
            std::lock_guard guard(mutex);
            lumas.push_back(luma);
            timestamps.push_back(timestamp);
            frameThread = std::this_thread::get_id();
            changed.notify_all();
        };
    }
    FrameSource::Failed failed() {
        return [this](std::string message) {
            std::lock_guard guard(mutex);
            failures.push_back(std::move(message));
            changed.notify_all();
        };
    }
    // Evaluates the predicate under the mutex on each wake-up and returns false if it is still
    // unmet after 20 seconds, so a test that loses a picture fails instead of hanging.
    template <class P> bool waitUntil(P predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return predicate(*this); });
    }
};

// Copies the test display and changes only its id, which is all the capture looks up.
MacDisplay displayWithID(uint32_t id) {
    MacDisplay d = MacDisplay::test();
    d.id = id;
    return d;
}

// Display 7 comes first, so it is the one the source falls back to when the asked id is absent.
const ShareableContent twoDisplays{{CaptureDisplay{7, 1440, 900}, CaptureDisplay{9, 1920, 1080}}};

// The source on a queue of its own, started and stopped there as the controller does.
struct Source {
    // Declared before source on purpose: members are initialised in declaration order, so moving
    // capture or queue below source would pass a null pointer into its constructor.
    std::shared_ptr<FakeScreenCapture> capture;
    std::shared_ptr<platform::Queue> queue = platform::Queue::serial("test.source");
    std::shared_ptr<ScreenCaptureSource> source = std::make_shared<ScreenCaptureSource>(capture, queue);

    // sync returns only after start has returned on the queue; whatever start hands to the capture
    // may still be pending until settle().
    void start(uint32_t id, const ScreenPlan& plan, Seen& seen) {
        queue->sync([&] { source->start(displayWithID(id), plan, seen.frame(), seen.failed()); });
    }
    void stop() {
        queue->sync([&] { source->stop(); });
    }
    // Everything queued at the capture and at the source so far has run, and whatever that
    // queued in turn.
    void settle() {
        // Three hops, because each side's work can queue more on the other, such as a content
        // completion queuing stream creation, which queues a start completion.
        for (int hop = 0; hop < 3; ++hop) {
            capture->settle();
            queue->sync([] {});
        }
    }
    // The `count`-th stream made, once the source has had the chance to make it.
    std::shared_ptr<FakeCaptureStream> stream(size_t count = 1) {
        settle();
        auto streams = capture->streams();
        // count is 1-based; null means fewer streams exist after settling, which the callers turn
        // into an assertion failure.
        return streams.size() >= count ? streams[count - 1] : nullptr;
    }
};

TEST(ScreenCaptureSource, ConfiguresTheStreamForTheEncoderAndFallsBackToTheFirstDisplay) {
    // An asked id of 42 matches neither display and falls back to 7. An fps of 0 gives the same
    // 1/1 minimum frame interval as an fps of 1, so the timescale never drops to zero.
    struct Case {
        uint32_t asked;
        int64_t fps;
        uint32_t captured;
        int32_t timescale;
    } cases[] = {{9, 30, 9, 30}, {7, 60, 7, 60}, {42, 30, 7, 30}, {9, 0, 9, 1}, {9, 1, 9, 1}};
    for (const auto& c : cases) {
        auto capture = std::make_shared<FakeScreenCapture>();
        capture->setContent(twoDisplays);
        Source source{capture};
        Seen seen;
        source.start(c.asked, ScreenPlan{1000, 562, c.fps, 2000, 22}, seen);
        auto stream = source.stream();
        ASSERT_TRUE(stream);
        source.settle();
        const auto& config = stream->configuration();
        EXPECT_EQ(stream->filter().display.displayID, c.captured);
        EXPECT_EQ(config.width, 1000);
        EXPECT_EQ(config.height, 562);
        EXPECT_EQ(config.minimumFrameInterval, platform::MediaTime::make(1, c.timescale));
        EXPECT_EQ(config.pixelFormat, platform::pixelFormat420v);
        EXPECT_EQ(config.colorMatrix, platform::YCbCrMatrix::itu709_2);
        EXPECT_FALSE(config.showsCursor);
        EXPECT_EQ(config.queueDepth, 5);
        EXPECT_FALSE(config.capturesAudio);
        EXPECT_TRUE(stream->hasOutput());
        EXPECT_TRUE(stream->running());
        // A requested display missing from the content falls back silently instead of failing.
        EXPECT_TRUE(seen.failures.empty()) << "a display that went is no failure";
    }
}

TEST(ScreenCaptureSource, PassesCompletePicturesOnItsQueueAndDropsTheRest) {
    auto capture = std::make_shared<FakeScreenCapture>();
    capture->setContent(twoDisplays);
    Source source{capture};
    Seen seen;
    source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, seen);
    auto stream = source.stream();
    ASSERT_TRUE(stream);

    const uint64_t before = ScreenWire::nowMicroseconds();
    // Only complete and a missing status pass; idle, blank and stopped are dropped, so of 10 to 15
    // only 10, 13 and 15 arrive.
    stream->deliverPicture(10, platform::frameStatus::complete);
    stream->deliverPicture(11, platform::frameStatus::idle);
    stream->deliverPicture(12, platform::frameStatus::blank);
    stream->deliverPicture(13, std::nullopt); // no status attachment: passes
    // An invalid sample is dropped even though it carries a display time.
    stream->deliver({.valid = false, .imageBuffer = nullptr, .frameStatus = std::nullopt, .displayTime = 1});
    // A valid, complete sample with no image buffer is dropped as well.
    stream->deliver({.valid = true,
                     .imageBuffer = nullptr,
                     .frameStatus = platform::frameStatus::complete,
                     .displayTime = std::nullopt});
    stream->deliverPicture(14, platform::frameStatus::stopped);
    stream->deliverPicture(15, platform::frameStatus::complete);
    // Samples are handled in order on the queue, so once 15 has arrived every earlier sample has
    // been judged and the list below is final.
    ASSERT_TRUE(seen.waitUntil([](Seen& s) { return s.lumas.size() >= 3; }));
    std::lock_guard guard(seen.mutex);
    EXPECT_EQ(seen.lumas, (std::vector<uint8_t>{10, 13, 15}));
    // syncValue runs on the queue, giving its thread id to compare with the thread that ran the
    // frame callback.
    EXPECT_EQ(seen.frameThread, source.queue->syncValue([] { return std::this_thread::get_id(); }))
        << "straight onto the source's queue";
    EXPECT_GE(seen.timestamps.front(), before);
    EXPECT_TRUE(std::is_sorted(seen.timestamps.begin(), seen.timestamps.end()));
}

// The timestamp is the sample's display time, not the time it reached the source, so encoding and
// transport lag is measured from the moment the pixels were read.
TEST(ScreenCaptureSource, APictureIsStampedWhenItsPixelsWereRead) {
    auto capture = std::make_shared<FakeScreenCapture>();
    capture->setContent(twoDisplays);
    Source source{capture};
    Seen seen;
    source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, seen);
    auto stream = source.stream();
    ASSERT_TRUE(stream);
    // Read 4 ms before it reached the source (grab and conversion took that long).
    const uint64_t readAt = ScreenWire::nowMicroseconds() - 4000;
    auto buffer = platform::makeMemoryPixelBuffers()->createPixelBuffer({platform::pixelFormat420v, 64, 48});
    stream->deliver({.valid = true,
                     .imageBuffer = buffer,
                     .frameStatus = platform::frameStatus::complete,
                     .displayTime = readAt});
    ASSERT_TRUE(seen.waitUntil([](Seen& s) { return s.timestamps.size() >= 1; }));
    std::lock_guard guard(seen.mutex);
    EXPECT_EQ(seen.timestamps.front(), readAt);
}

TEST(ScreenCaptureSource, StaleCompletionsInstallNothing) {
    // Two starts in a row: the first completion finds a newer generation.
    {
        auto capture = std::make_shared<FakeScreenCapture>();
        capture->setContent(twoDisplays);
        // Holding content keeps each content request pending until releaseContent, so both starts
        // are issued before either completion runs.
        capture->holdContent(true);
        Source source{capture};
        Seen seen;
        source.start(7, ScreenPlan{64, 48, 30, 2000, 22}, seen);
        source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, seen);
        // Each start asks for content again; the stale one is filtered when it completes, not
        // withheld.
        EXPECT_EQ(capture->contentRequests(), 2);
        capture->releaseContent();
        source.settle();
        auto streams = capture->streams();
        // Only the second start's completion builds a stream, for display 9; the first finds a
        // newer generation and does nothing.
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0]->filter().display.displayID, 9u);
        EXPECT_TRUE(streams[0]->running());
    }
    // A stop before the content arrives: no stream at all.
    {
        auto capture = std::make_shared<FakeScreenCapture>();
        capture->setContent(twoDisplays);
        capture->holdContent(true);
        Source source{capture};
        Seen seen;
        source.start(7, ScreenPlan{64, 48, 30, 2000, 22}, seen);
        // The stop bumps the generation too, so the pending completion arrives stale and creates
        // nothing.
        source.stop();
        capture->releaseContent();
        source.settle();
        EXPECT_TRUE(capture->streams().empty());
        EXPECT_TRUE(seen.failures.empty());
    }
    // The source is gone before the content arrives.
    {
        auto capture = std::make_shared<FakeScreenCapture>();
        capture->setContent(twoDisplays);
        capture->holdContent(true);
        Source source{capture};
        Seen seen;
        source.start(7, ScreenPlan{64, 48, 30, 2000, 22}, seen);
        // The completion runs after the source object is destroyed and still must not create a
        // stream.
        source.source.reset();
        capture->releaseContent();
        source.settle();
        EXPECT_TRUE(capture->streams().empty());
    }
}

TEST(ScreenCaptureSource, StopEndsTheStreamAndAStopRacingTheCompletionNeverLeavesOneRunning) {
    auto capture = std::make_shared<FakeScreenCapture>();
    capture->setContent(twoDisplays);
    Source source{capture};
    Seen seen;
    source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, seen);
    auto stream = source.stream();
    ASSERT_TRUE(stream);
    source.stop();
    EXPECT_FALSE(stream->running());
    // The fake counts stop requests; a second stop() while nothing is running sends none.
    EXPECT_EQ(stream->stopCalls(), 1);
    source.stop(); // harmless when not running
    EXPECT_EQ(stream->stopCalls(), 1);

    // Starts and stops from this thread while completions run on the fake's thread.
    for (int round = 0; round < 200; ++round) {
        source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, seen);
        if (round % 3) std::this_thread::yield();
        source.stop();
    }
    source.settle();
    // Every stream created during the race must end stopped, whichever order start completion and
    // stop took.
    for (const auto& s : capture->streams())
        EXPECT_FALSE(s->running());
}

TEST(ScreenCaptureSource, FailuresReachTheCallbackOfTheCurrentStartWithTheirTexts) {
    // One error reused by every case; each expected text is a fixed prefix for the failing step
    // plus the error's own text.
    const CaptureError error{-3801, "사용자가 거부함"};
    struct Case {
        std::string what;
        std::function<void(FakeScreenCapture&)> script;
        // Missing content without an error and content with no displays both use the same fallback
        // text.
        std::string text;
    } cases[] = {
        {"no content, with an error", [&](FakeScreenCapture& c) { c.setContent(std::nullopt, error); },
         "화면 목록을 받지 못했어요: 사용자가 거부함"},
        {"no content, no error", [](FakeScreenCapture& c) { c.setContent(std::nullopt); },
         "화면 목록을 받지 못했어요: 모니터 없음"},
        {"content without displays", [](FakeScreenCapture& c) { c.setContent(ShareableContent{}); },
         "화면 목록을 받지 못했어요: 모니터 없음"},
        {"output refused",
         [&](FakeScreenCapture& c) {
             c.setContent(twoDisplays);
             c.failNextOutput(error);
         },
         "화면 스트림을 만들지 못했어요: 사용자가 거부함"},
        {"capture did not start",
         [&](FakeScreenCapture& c) {
             c.setContent(twoDisplays);
             c.failNextStart(error);
         },
         "화면을 가져오지 못했어요: 사용자가 거부함"},
    };
    // A fresh capture and source per case, so an earlier case's failure can't reach this one.
    for (const auto& c : cases) {
        auto capture = std::make_shared<FakeScreenCapture>();
        c.script(*capture);
        Source source{capture};
        Seen seen;
        source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, seen);
        // Waits for the first failure, then demands exactly one; a duplicate report would fail the
        // equality below.
        ASSERT_TRUE(seen.waitUntil([](Seen& s) { return !s.failures.empty(); })) << c.what;
        std::lock_guard guard(seen.mutex);
        EXPECT_EQ(seen.failures, std::vector<std::string>{c.text}) << c.what;
    }
}

TEST(ScreenCaptureSource, OnlyTheCurrentStreamsFailuresCount) {
    auto capture = std::make_shared<FakeScreenCapture>();
    capture->setContent(twoDisplays);
    Source source{capture};
    Seen first, second;
    source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, first);
    auto old = source.stream(1);
    ASSERT_TRUE(old);
    source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, second);
    auto current = source.stream(2);
    ASSERT_TRUE(current);

    // The replaced stream's late stop must not make the controller rebuild the new one.
    old->fail({1, "오래된"});
    current->fail({2, "디스플레이가 사라짐"});
    ASSERT_TRUE(second.waitUntil([](Seen& s) { return !s.failures.empty(); }));
    // Settling gives any late report from the old stream time to arrive before the check.
    source.settle();
    std::lock_guard guard(second.mutex);
    EXPECT_EQ(second.failures, std::vector<std::string>{"화면 스트림이 멈췄어요: 디스플레이가 사라짐"});
    EXPECT_TRUE(first.failures.empty());
}

TEST(ScreenCaptureSource, PicturesOfAStoppedOrReplacedStreamGoNowhere) {
    auto capture = std::make_shared<FakeScreenCapture>();
    capture->setContent(twoDisplays);
    Source source{capture};
    Seen first, second;
    source.start(7, ScreenPlan{64, 48, 30, 2000, 22}, first);
    auto old = source.stream(1);
    ASSERT_TRUE(old);
    source.start(9, ScreenPlan{32, 16, 30, 2000, 22}, second);
    auto current = source.stream(2);
    ASSERT_TRUE(current);

    // The platform may still hand over what it had queued before the stop.
    old->deliverPicture(1);
    current->deliverPicture(2);
    ASSERT_TRUE(second.waitUntil([](Seen& s) { return !s.lumas.empty(); }));
    // After this stop, pictures 3 and 4 from the still-current stream object must be dropped too.
    source.stop();
    current->deliverPicture(3);
    current->deliverPicture(4);
    // Samples arrive in order on the source's queue; this one after a new start is the marker.
    source.start(9, ScreenPlan{32, 16, 30, 2000, 22}, second);
    auto third = source.stream(3);
    ASSERT_TRUE(third);
    third->deliverPicture(5);
    ASSERT_TRUE(second.waitUntil([](Seen& s) { return s.lumas.size() >= 2; }));
    std::lock_guard guard(second.mutex);
    EXPECT_EQ(second.lumas, (std::vector<uint8_t>{2, 5}));
    EXPECT_TRUE(first.lumas.empty());
}

TEST(ScreenCaptureSource, AStartFailureOfAStoppedStartIsNotReported) {
    // A capture that fails to start only because it was stopped meanwhile is nobody's
    // failure; reporting it would make the controller rebuild a pipeline that is fine.
    for (bool stopFirst : {true, false}) {
        auto capture = std::make_shared<FakeScreenCapture>();
        capture->setContent(twoDisplays);
        // The next stream start will fail, but holdStarts keeps its completion back until
        // releaseStart, so a stop can come before it.
        capture->failNextStart({5, "중지됨"});
        capture->holdStarts(true);
        Source source{capture};
        Seen seen;
        source.start(9, ScreenPlan{64, 48, 30, 2000, 22}, seen);
        auto stream = source.stream();
        ASSERT_TRUE(stream);
        // Only when stopped first is the failed start stale and kept quiet; without the stop it is
        // the current start's failure and is reported once.
        if (stopFirst) source.stop();
        stream->releaseStart();
        source.settle();
        std::lock_guard guard(seen.mutex);
        EXPECT_EQ(seen.failures.size(), stopFirst ? 0u : 1u)
            << (stopFirst ? "stopped" : "running") << (seen.failures.empty() ? "" : seen.failures[0]);
    }
}

} // namespace
