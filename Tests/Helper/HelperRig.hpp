#pragma once
// A whole controller against the fake desktop: requests go in through a pipe as the
// parent writes them, records and diagnostics come out into memory files, and the main
// queue runs on a thread of the rig. Waits are on conditions with deadlines; a ping is the
// barrier that says every request written before it has been handled.

#include "CapturedOutput.hpp"
#include "Helper.hpp"

#include "Platform/fake/FakePlatform.hpp"
#include "Platform/testmode/TestModePlatform.hpp"
#include "ScreenKit/ScreenWireReader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace helpertest {

// Generous: the suites run in parallel with others and under sanitizers.
inline constexpr std::chrono::seconds deadline{20};

template <class Predicate> bool waitUntil(Predicate done, std::chrono::milliseconds within = deadline) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Stamped {
    screenkit::ScreenWire::Kind kind;
    uint8_t flags = 0;
    uint64_t timestamp = 0;
    std::string payload;

    bool key() const { return (flags & screenkit::ScreenWire::Flag::key) != 0; }
    bool refine() const { return (flags & screenkit::ScreenWire::Flag::refine) != 0; }
    nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

// Seconds between two record timestamps (microseconds of wall-clock time).
inline double secondsBetween(const Stamped& earlier, const Stamped& later) {
    return (double(later.timestamp) - double(earlier.timestamp)) / 1e6;
}

// Record timestamps that move with a manual clock: the wall clock when the clock was made
// plus the time moved since, one microsecond later than the last one handed out at least,
// so records made at the same moment still tell apart as they do in real time.
class ManualWallClock {
  public:
    ManualWallClock() {
        base_ = screenkit::ScreenWire::nowMicroseconds();
        uptimeBase_ = platform::uptimeNanoseconds();
        last_ = 0;
        screenkit::ScreenWire::setWallClock(&now);
    }
    ~ManualWallClock() { screenkit::ScreenWire::setWallClock(nullptr); }
    ManualWallClock(const ManualWallClock&) = delete;
    ManualWallClock& operator=(const ManualWallClock&) = delete;

  private:
    static uint64_t now() {
        uint64_t wanted = base_ + (platform::uptimeNanoseconds() - uptimeBase_) / 1000;
        uint64_t last = last_.load();
        while (!last_.compare_exchange_weak(last, std::max(wanted, last + 1))) {
        }
        return std::max(wanted, last + 1);
    }
    static inline std::atomic<uint64_t> base_{0}, uptimeBase_{0}, last_{0};
};

class HelperRig {
  public:
    struct Options {
        // The helper on test mode's own platform (its input traced to the captured standard
        // error) instead of the fake; the fake's compression sessions stay.
        bool testMode = false;
        // The fake machine has a hardware encoder with low-latency rate control.
        bool hardwareEncoder = true;
        // Adjusts the bundle the helper gets, say to swap in the x264 sessions.
        std::function<void(platform::Platform&)> adjust;
        // Timers, retries and record timestamps on the system clock instead of a manual one.
        bool realTime = false;
    };

  private:
    // First, so everything the controller schedules is on it, and gone last.
    std::unique_ptr<platform::ManualClock> clock_;
    std::unique_ptr<ManualWallClock> wallClock_;

  public:
    platform::FakePlatform fake;
    CapturedOutput captured;

    HelperRig() : HelperRig(Options{}) {}
    explicit HelperRig(Options options)
        : clock_(options.realTime ? nullptr : std::make_unique<platform::ManualClock>()),
          wallClock_(options.realTime ? nullptr : std::make_unique<ManualWallClock>()) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        readEnd_ = fds[0];
        writeEnd_ = fds[1];
        if (options.hardwareEncoder) {
            platform::FakeCompressionScript script;
            script.hardware = true;
            script.lowLatency = true;
            fake.compression->setScript(script);
        }
        mainThread_ = std::thread([] { platform::Queue::runMain(); });
        auto bundle = fake.bundle();
        if (options.testMode) {
            bundle = platform::testmode::bundle(
                [output = captured.output](std::string line) { output->diagnostic(line); });
            bundle.compression = fake.compression;
        }
        if (options.adjust) options.adjust(bundle);
        helper_ = helper::Helper::make(helper::Helper::Options{std::move(bundle), captured.output, readEnd_,
                                                               [this](int status) { exitStatus_ = status; }});
        control_ = helper_->controlQueue();
        helper_->run();
    }

    // Ends the input if the test did not, then lets go of the controller and waits until it
    // is gone, so nothing of it runs on into the next test's main loop.
    ~HelperRig() {
        closeInput();
        std::weak_ptr<helper::Helper> weak = helper_;
        EXPECT_TRUE(waitUntil([&] { return helper_.use_count() == 1; })) << "the reader let go of the helper";
        helper_.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
        control_->sync([] {}); // its timers' cancellations are done
        control_.reset();
        platform::Queue::stopMain();
        mainThread_.join();
        ::close(readEnd_);
    }

    HelperRig(const HelperRig&) = delete;
    HelperRig& operator=(const HelperRig&) = delete;

    void send(const nlohmann::json& request) {
        std::string line = request.dump() + "\n";
        ASSERT_TRUE(helper::writeAll(writeEnd_, line.data(), line.size()));
    }

    // Every request sent so far has been handled once this returns.
    void settle() {
        const int64_t number = ++pings_;
        send({{"t", "ping"}, {"c", number}});
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& m : messages())
                if (m["t"] == "pong" && m["c"] == number) return true;
            return false;
        })) << "no pong for ping "
            << number;
    }

    // Closes the parent's end of the input and waits for the helper to say it is done.
    void closeInput() {
        if (writeEnd_ >= 0) {
            ::close(writeEnd_);
            writeEnd_ = -1;
        }
        EXPECT_TRUE(waitUntil([&] { return exitStatus_ >= 0; })) << "the helper never ended";
    }
    int exitStatus() const { return exitStatus_; }

    // Runs `task` on the control queue after `seconds`. Delayed tasks of the controller due
    // earlier run before it, which is how a test sees that a retry has come and gone.
    void afterOnControl(double seconds, std::function<void()> task) {
        control_->after(platform::seconds(seconds), std::move(task));
    }
    // Lets `seconds` pass; the controller's delayed tasks and timer ticks due within them run.
    void letDelayedTasksRun(double seconds) {
        if (clock_) {
            settleQueues();
            clock_->advance(platform::seconds(seconds));
            settleQueues();
            return;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        afterOnControl(seconds, [done] { *done = true; });
        ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    }
    // Seconds of the rig's time so far: moved by hand, or the system's with realTime.
    double now() const { return double(platform::uptimeNanoseconds() - startedAt_) / 1e9; }

    // Waits until `done` holds. On the manual clock, time moves on in small steps while it
    // does not, after the queues have finished what they were given, so timers and retries
    // come as fast as the machine runs them and never ahead of the work they follow.
    template <class Predicate> bool eventually(Predicate done) const {
        if (!clock_) return waitUntil(done);
        const auto end = std::chrono::steady_clock::now() + deadline;
        const auto budget = platform::seconds(120);
        const auto from = clock_->elapsed();
        for (;;) {
            if (done()) return true;
            settleQueues();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end || clock_->elapsed() - from > budget) return false;
            clock_->advance(std::chrono::milliseconds(10));
        }
    }

    // Records in order of writing, with their timestamps. A record still being written is
    // left for the next call.
    std::vector<Stamped> records() const {
        // Records are written on the output's own thread; everything sent so far first.
        EXPECT_TRUE(captured.output->flush());
        const std::string bytes = CapturedOutput::contents(captured.out);
        screenkit::ScreenWire::Reader reader;
        reader.feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        std::vector<Stamped> result;
        while (auto record = reader.next())
            result.push_back({record->kind, record->flags, record->timestamp,
                              std::string(record->payload.begin(), record->payload.end())});
        EXPECT_FALSE(reader.problem()) << reader.problem()->message;
        return result;
    }

    std::vector<Stamped> records(screenkit::ScreenWire::Kind kind) const {
        std::vector<Stamped> result;
        for (auto& r : records())
            if (r.kind == kind) result.push_back(std::move(r));
        return result;
    }
    std::vector<Stamped> videos() const { return records(screenkit::ScreenWire::Kind::video); }
    std::vector<nlohmann::json> screens() const {
        std::vector<nlohmann::json> result;
        for (const auto& r : records(screenkit::ScreenWire::Kind::screen))
            result.push_back(r.json());
        return result;
    }
    std::vector<nlohmann::json> messages() const {
        std::vector<nlohmann::json> result;
        for (const auto& r : records(screenkit::ScreenWire::Kind::message))
            result.push_back(r.json());
        return result;
    }
    // Messages of one type ("status", "stats", "error", ...).
    std::vector<nlohmann::json> messages(std::string_view type) const {
        std::vector<nlohmann::json> result;
        for (auto& m : messages())
            if (m["t"] == type) result.push_back(std::move(m));
        return result;
    }
    std::string errors() const { return captured.errors(); }

    // The n-th capture stream (1-based) once the controller has started it. Throws, and so
    // fails the test, when it never starts.
    std::shared_ptr<platform::FakeCaptureStream> stream(size_t n) const {
        std::shared_ptr<platform::FakeCaptureStream> found;
        if (!eventually([&] {
                auto streams = fake.capture->streams();
                if (streams.size() < n || !streams[n - 1]->running() || !streams[n - 1]->hasOutput())
                    return false;
                found = streams[n - 1];
                return true;
            }))
            throw std::runtime_error("capture stream " + std::to_string(n) + " never started");
        return found;
    }
    size_t streamCount() const { return fake.capture->streams().size(); }

    // Delivers a picture on the n-th stream and waits until it has come out as video.
    Stamped picture(size_t stream, uint8_t luma = 128) {
        const size_t before = videos().size();
        this->stream(stream)->deliverPicture(luma);
        Stamped found{};
        // No time needs to pass for this, and letting it pass would bring refinements.
        EXPECT_TRUE(waitUntil([&] {
            auto v = videos();
            for (size_t i = before; i < v.size(); ++i)
                if (!v[i].refine()) {
                    found = v[i];
                    return true;
                }
            return false;
        })) << "the picture never came out as video";
        return found;
    }

    template <class Predicate> void waitFor(Predicate done, const char* what) {
        ASSERT_TRUE(eventually(done)) << what;
    }

  private:
    // What has been handed to the control and main queues so far has run.
    void settleQueues() const {
        control_->sync([] {});
        platform::Queue::main()->sync([] {});
        control_->sync([] {});
    }

    uint64_t startedAt_ = platform::uptimeNanoseconds();
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::atomic<int> exitStatus_{-1};
    int64_t pings_ = 0;
    std::thread mainThread_;
    std::shared_ptr<helper::Helper> helper_;
    std::shared_ptr<platform::Queue> control_;
};

// Two displays side by side; the second one is the main display, so the window server's
// order differs from the helper's.
inline const platform::FakeScreen builtIn{1, {{-1440, 0}, {1440, 900}}, 2880, 1800, "내장 디스플레이"};
inline const platform::FakeScreen external{2, {{0, 0}, {1920, 1080}}, 1920, 1080, "LG UltraFine"};

} // namespace helpertest
