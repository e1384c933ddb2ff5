#pragma once
// Measuring the built helper from outside, as a viewer sees it: its records taken off its
// output on a thread of their own, its process CPU from /proc, and the x264 settings its
// encoder derives for a plan (with the option text x264 writes into its stream, by which
// another encoder's settings are compared). Shared by the benchmarks that set the helper
// against another program.

#include "Encoder.hpp"

#include "Platform/CompressionSessions.hpp"
#include "Platform/x264/X264Parameters.hpp"
#include "ScreenKit/ScreenPlan.hpp"
#include "ScreenKit/ScreenWire.hpp"
#include "Support/Child.hpp"

#include <nlohmann/json.hpp>
#include <x264.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace streambench {

using SteadyClock = std::chrono::steady_clock;
using platform::x264backend::SessionSettings;
using testsupport::Child;

// The same base as the records' timestamps: microseconds of the wall clock.
inline uint64_t wallMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// A steady-clock moment as wall-clock microseconds, given one moment read on both clocks:
// the child notes arrivals on the steady clock, the records' timestamps are wall clock.
inline uint64_t wallOf(SteadyClock::time_point moment, SteadyClock::time_point steadyAt, uint64_t wallAt) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(moment - steadyAt).count();
    return static_cast<uint64_t>(static_cast<int64_t>(wallAt) + since);
}

// User plus system time of every thread the process has had, from /proc.
inline std::optional<double> processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold spaces and parentheses; the fields start after its last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    // fields[0] is the state (field 3 of the file); utime and stime are fields 14 and 15.
    if (fields.size() < 13) return std::nullopt;
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// The end of a child's standard error, where the reason usually is.
inline std::string tail(const std::string& text, size_t size = 600) {
    return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

inline double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// MARK: The helper's records

struct VideoArrival {
    uint64_t captured = 0; // the record's timestamp
    uint64_t arrived = 0;  // wall clock right after the read that completed the record
    uint32_t bytes = 0;
    uint8_t flags = 0;
};

struct MessageArrival {
    uint64_t arrived = 0;
    nlohmann::json body;
};

// Takes the helper's records off the child as they arrive and keeps only what the report
// needs, so a long window does not hold every picture in memory.
class RecordCollector {
  public:
    explicit RecordCollector(Child& child)
        : steadyStart_(SteadyClock::now()), wallStart_(wallMicroseconds()),
          thread_([this, &child] { run(child); }) {}
    ~RecordCollector() { join(); }

    // Waits for the first video record; false at the deadline or the end of the output.
    bool waitForVideo(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return !video_.empty() || ended_; }) &&
               !video_.empty();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::vector<VideoArrival> video() {
        std::lock_guard guard(mutex_);
        return video_;
    }
    std::vector<MessageArrival> messages() {
        std::lock_guard guard(mutex_);
        return messages_;
    }
    std::optional<nlohmann::json> screen() {
        std::lock_guard guard(mutex_);
        return screen_;
    }

  private:
    void run(Child& child) {
        using screenkit::ScreenWire::Kind;
        for (;;) {
            auto record = child.next(std::chrono::milliseconds(100));
            if (!record) {
                if (child.outputEnded()) break;
                continue;
            }
            const uint64_t arrived = wallOf(record->arrived, steadyStart_, wallStart_);
            std::lock_guard guard(mutex_);
            if (record->kind == uint8_t(Kind::video)) {
                video_.push_back({record->timestamp, arrived, static_cast<uint32_t>(record->payload.size()),
                                  record->flags});
            } else if (record->kind == uint8_t(Kind::screen) || record->kind == uint8_t(Kind::message)) {
                auto json = nlohmann::json::parse(record->payload, nullptr, false);
                if (json.is_discarded()) continue;
                if (record->kind == uint8_t(Kind::screen))
                    screen_ = json;
                else
                    messages_.push_back({arrived, std::move(json)});
            }
            changed_.notify_all();
        }
        std::lock_guard guard(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    SteadyClock::time_point steadyStart_;
    uint64_t wallStart_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VideoArrival> video_;
    std::vector<MessageArrival> messages_;
    std::optional<nlohmann::json> screen_;
    bool ended_ = false;
    std::thread thread_;
};

inline std::optional<screenkit::ScreenPlan> planFrom(const nlohmann::json& screen) {
    auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto found = screen.find(key);
        if (found == screen.end() || !found->is_number_integer()) return std::nullopt;
        return found->get<int64_t>();
    };
    auto w = integer("videoWidth"), h = integer("videoHeight"), fps = integer("fps"), kbps = integer("kbps"),
         minQP = integer("minQp");
    if (!w || !h || !fps || !kbps || !minQP) return std::nullopt;
    return screenkit::ScreenPlan{*w, *h, *fps, *kbps, *minQP};
}

// The steady part of a helper's run: after `warmup`, `seconds` of streaming; then the helper
// is ended and what arrived inside the window is counted.
struct SteadyWindow {
    std::optional<screenkit::ScreenPlan> plan;
    double seconds = 0;
    double cpuPerSecond = NAN;
    int64_t frames = 0;
    int64_t keyFrames = 0;
    int64_t refinements = 0;
    double fps = NAN;
    double kbps = NAN;
    double latencyMedianMs = NAN; // capture to arrival
    double latencyP99Ms = NAN;
    double latencyMaxMs = NAN;
    double encodeMedianMs = NAN; // median of the per-second "encodeMs" of the stats
    int statsCount = 0;
    int exitStatus = -1;
    std::string problem; // the child's, if any
};

inline SteadyWindow measureSteadyWindow(Child& child, RecordCollector& reader, double seconds,
                                        double warmup) {
    SteadyWindow window;
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    auto cpuBefore = processCpuSeconds(child.pid());
    auto windowStart = SteadyClock::now();
    uint64_t wallStart = wallMicroseconds();
    std::this_thread::sleep_until(windowStart + std::chrono::duration<double>(seconds));
    auto cpuAfter = processCpuSeconds(child.pid());
    uint64_t wallEnd = wallMicroseconds();
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - windowStart).count();

    window.exitStatus = child.finish(std::chrono::seconds(10));
    reader.join();
    window.problem = child.problem();
    window.seconds = elapsed;
    if (cpuBefore && cpuAfter) window.cpuPerSecond = (*cpuAfter - *cpuBefore) / elapsed;
    if (auto screen = reader.screen()) window.plan = planFrom(*screen);

    std::vector<double> latencies;
    int64_t bytes = 0;
    for (const auto& v : reader.video()) {
        if (v.arrived < wallStart || v.arrived >= wallEnd) continue;
        ++window.frames;
        bytes += v.bytes;
        if (v.flags & 1) ++window.keyFrames;
        if (v.flags & 2) ++window.refinements;
        latencies.push_back((static_cast<double>(v.arrived) - static_cast<double>(v.captured)) / 1000.0);
    }
    window.fps = static_cast<double>(window.frames) / elapsed;
    window.kbps = static_cast<double>(bytes) * 8 / 1000 / elapsed;
    window.latencyMedianMs = median(latencies);
    window.latencyP99Ms = percentile(latencies, 0.99);
    if (!latencies.empty()) window.latencyMaxMs = *std::max_element(latencies.begin(), latencies.end());

    std::vector<double> encodeMs;
    for (const auto& m : reader.messages()) {
        if (m.arrived < wallStart || m.arrived >= wallEnd || m.body.value("t", "") != "stats") continue;
        auto found = m.body.find("encodeMs");
        if (found != m.body.end() && found->is_number()) encodeMs.push_back(found->get<double>());
    }
    window.statsCount = static_cast<int>(encodeMs.size());
    window.encodeMedianMs = median(encodeMs);
    return window;
}

// MARK: The helper's x264 settings

// Forwards to a real session and keeps every property it accepted, as x264 settings.
class RecordingSession final : public platform::CompressionSession {
  public:
    RecordingSession(std::shared_ptr<platform::CompressionSession> inner, SessionSettings settings,
                     std::shared_ptr<std::optional<SessionSettings>> kept)
        : inner_(std::move(inner)), settings_(settings), kept_(std::move(kept)) {
        *kept_ = settings_;
    }

    int32_t setProperty(platform::SessionProperty property, const platform::PropertyValue& value) override {
        int32_t status = inner_->setProperty(property, value);
        if (status == 0) record(property, value);
        *kept_ = settings_;
        return status;
    }
    platform::PropertyRead copyProperty(platform::SessionProperty property) override {
        return inner_->copyProperty(property);
    }
    int32_t prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    int32_t encodeFrame(std::shared_ptr<platform::PixelBuffer> buffer, platform::MediaTime time,
                        platform::MediaTime duration, std::optional<platform::FrameProperties> properties,
                        platform::CompressionOutputHandler handler) override {
        return inner_->encodeFrame(std::move(buffer), time, duration, properties, std::move(handler));
    }
    int32_t completeFrames(platform::MediaTime until) override { return inner_->completeFrames(until); }
    void invalidate() override { inner_->invalidate(); }

  private:
    void record(platform::SessionProperty property, const platform::PropertyValue& value) {
        using P = platform::SessionProperty;
        auto number = [&]() -> double {
            if (auto i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
            if (auto d = std::get_if<double>(&value)) return *d;
            return 0;
        };
        switch (property) {
        case P::realTime:
            settings_.realTime = std::get<bool>(value);
            break;
        case P::profileLevel:
            settings_.profile = std::get<platform::ProfileLevel>(value);
            break;
        case P::allowFrameReordering:
            settings_.allowFrameReordering = std::get<bool>(value);
            break;
        case P::averageBitRate:
            settings_.averageBitRate = std::llround(number());
            break;
        case P::dataRateLimits: {
            const auto& limits = std::get<std::vector<int64_t>>(value);
            if (limits.size() >= 2)
                settings_.dataRateLimit =
                    SessionSettings::DataRateLimit{limits[0], static_cast<double>(limits[1])};
            break;
        }
        case P::expectedFrameRate:
            settings_.expectedFrameRate = number();
            break;
        case P::maxKeyFrameInterval:
            settings_.maxKeyFrameInterval = std::get<int64_t>(value);
            break;
        case P::maxKeyFrameIntervalDuration:
            settings_.maxKeyFrameIntervalDuration = number();
            break;
        case P::minAllowedFrameQP:
            settings_.minQP = std::get<int64_t>(value);
            break;
        case P::h264EntropyMode:
            settings_.entropyMode = std::get<platform::EntropyMode>(value);
            break;
        case P::colorPrimaries:
            settings_.colorPrimaries = std::get<platform::ColorStandard>(value);
            break;
        case P::transferFunction:
            settings_.transferFunction = std::get<platform::ColorStandard>(value);
            break;
        case P::yCbCrMatrix:
            settings_.yCbCrMatrix = std::get<platform::ColorStandard>(value);
            break;
        case P::changedAreas:
            settings_.changedAreas = std::get<bool>(value);
            break;
        case P::usingHardwareAcceleratedVideoEncoder:
            break;
        }
    }

    std::shared_ptr<platform::CompressionSession> inner_;
    SessionSettings settings_;
    std::shared_ptr<std::optional<SessionSettings>> kept_;
};

class RecordingSessions final : public platform::CompressionSessions {
  public:
    explicit RecordingSessions(std::shared_ptr<platform::CompressionSessions> inner)
        : inner_(std::move(inner)) {}

    platform::SessionCreation create(int32_t width, int32_t height, platform::CodecType codec,
                                     const platform::EncoderSpecification& specification) override {
        auto created = inner_->create(width, height, codec, specification);
        if (created.status != 0 || !created.session) return created;
        SessionSettings settings;
        settings.width = width;
        settings.height = height;
        // What a fresh x264 session assumes before any property arrives.
        settings.realTime = specification.enableLowLatencyRateControl;
        created.session = std::make_shared<RecordingSession>(created.session, settings, kept);
        return created;
    }

    // The settings of the last session created: the one the encoder kept.
    std::shared_ptr<std::optional<SessionSettings>> kept = std::make_shared<std::optional<SessionSettings>>();

  private:
    std::shared_ptr<platform::CompressionSessions> inner_;
};

struct X264Setup {
    std::string error;
    SessionSettings settings;
    x264_param_t params{};
    std::string preset;
    std::string tune;
    std::string options; // what x264 writes into its version SEI after "options: "
};

// The version SEI x264 puts in its headers or its first picture carries every encoder
// setting as text; that text is how the two encoders' settings are compared.
inline std::string x264Options(const uint8_t* bytes, size_t size) {
    static const std::string marker = "options: ";
    auto begin = std::search(bytes, bytes + size, marker.begin(), marker.end());
    if (begin == bytes + size) return {};
    begin += marker.size();
    auto end = std::find(begin, bytes + size, uint8_t{0});
    return std::string(begin, end);
}

// The settings the helper's encoder gives its session for this plan, and x264's own
// account of the parameters they become.
inline X264Setup helperX264Setup(const screenkit::ScreenPlan& plan) {
    X264Setup setup;
    auto sessions = std::make_shared<RecordingSessions>(platform::makeX264CompressionSessions());
    {
        auto encoder = helper::Encoder::make(
            plan, [](helper::Encoder::Unit) {}, sessions, nullptr);
        if (!encoder || !*sessions->kept) return setup.error = "the encoder made no session", setup;
    }
    setup.settings = **sessions->kept;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (!platform::x264backend::parameters(setup.settings, cores, setup.params))
        return setup.error = "x264 refused the settings", setup;
    double fps = setup.settings.expectedFrameRate > 0 ? setup.settings.expectedFrameRate
                                                      : platform::x264backend::defaultFrameRate;
    if (setup.settings.realTime) {
        setup.preset =
            platform::x264backend::realTimeSetup(setup.settings.width, setup.settings.height, fps, cores)
                .preset;
        setup.tune = "zerolatency";
    } else {
        setup.preset = "veryfast";
    }
    x264_param_t p = setup.params;
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) return setup.error = "x264 did not open", setup;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) >= 0)
        for (int i = 0; i < count && setup.options.empty(); ++i)
            if (nals[i].i_type == NAL_SEI)
                setup.options = x264Options(nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
    x264_encoder_close(encoder);
    return setup;
}

inline std::map<std::string, std::string> optionMap(const std::string& options) {
    std::map<std::string, std::string> map;
    std::istringstream words(options);
    for (std::string word; words >> word;) {
        auto equals = word.find('=');
        if (equals == std::string::npos)
            map[word] = "";
        else
            map[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return map;
}

inline std::string optionDifferences(const std::string& a, const std::string& b) {
    auto left = optionMap(a), right = optionMap(b);
    std::string out;
    for (const auto& [key, value] : left) {
        auto other = right.find(key);
        std::string theirs = other == right.end() ? "(none)" : other->second;
        if (theirs != value)
            out.append(" ").append(key).append(": ").append(value).append(" vs ").append(theirs).append(";");
    }
    for (const auto& [key, value] : right)
        if (!left.count(key)) out.append(" ").append(key).append(": (none) vs ").append(value).append(";");
    return out;
}

// Drains a child encoder's output, counting bytes and keeping the beginning (its first picture
// carries x264's version SEI).
class OutputDrain {
  public:
    explicit OutputDrain(int fd) : thread_([this, fd] { run(fd); }) {}
    ~OutputDrain() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool waitForOutput(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return bytes_.load() > 0 || ended_; }) &&
               bytes_.load() > 0;
    }
    int64_t bytes() const { return bytes_.load(); }
    std::vector<uint8_t> beginning() {
        std::lock_guard guard(mutex_);
        return beginning_;
    }

  private:
    void run(int fd) {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard guard(mutex_);
            if (beginning_.size() < (256 << 10))
                beginning_.insert(beginning_.end(), buffer.begin(), buffer.begin() + n);
            bytes_ += n;
            changed_.notify_all();
        }
        std::lock_guard guard(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int64_t> bytes_{0};
    std::vector<uint8_t> beginning_;
    bool ended_ = false;
    std::thread thread_;
};

inline std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

inline std::string planText(const std::optional<screenkit::ScreenPlan>& plan) {
    if (!plan) return "-";
    return std::to_string(plan->width) + "x" + std::to_string(plan->height) + " " +
           std::to_string(plan->fps) + "fps " + std::to_string(plan->kbps) +
           "k qp>=" + std::to_string(plan->minQP);
}

} // namespace streambench
