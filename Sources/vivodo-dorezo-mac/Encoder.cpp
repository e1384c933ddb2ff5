#include "Encoder.hpp"

#include "Platform/Dispatch.hpp"
#include "ScreenKit/AnnexB.hpp"
#include "ScreenKit/ChangeNote.hpp"
#include "ScreenKit/MacTexts.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <span>
#include <vector>

namespace helper {

namespace AnnexB = screenkit::AnnexB;
namespace ChangeNote = screenkit::ChangeNote;
namespace MacTexts = screenkit::MacTexts;
using screenkit::ScreenPlan;

namespace {

using platform::PropertyValue;
using platform::SessionProperty;

int32_t toInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Keeps kbps * 3000 inside 64 bits; plans never come near.
int64_t boundedKbps(int64_t kbps) { return std::clamp<int64_t>(kbps, 0, INT64_MAX / 3000); }

void write(const std::shared_ptr<Output>& diagnostics, const std::string& line) {
    if (diagnostics) diagnostics->diagnostic(line);
}

// VIVODO_UNIT_TRACE=1: one standard error line per coded unit with its capture time, the
// wall-clock moment it went into the encoder and the encoder's time, so a latency benchmark
// can tell capture and conversion from coding and output.
bool traceUnits() {
    static const bool on = [] {
        const char* value = std::getenv("VIVODO_UNIT_TRACE");
        return value && *value && std::string(value) != "0";
    }();
    return on;
}

uint64_t wallMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

Encoder::Encoder(const ScreenPlan& plan, UnitHandler output, std::shared_ptr<Output> diagnostics)
    : plan_(plan), output_(std::move(output)), diagnostics_(std::move(diagnostics)) {}

void Encoder::diagnostic(const std::string& line) const { write(diagnostics_, line); }

std::shared_ptr<Encoder> Encoder::make(const ScreenPlan& plan, UnitHandler output,
                                       std::shared_ptr<platform::CompressionSessions> sessions,
                                       std::shared_ptr<Output> diagnostics, bool reportUnlistedHardware,
                                       bool changeNotes) {
    std::shared_ptr<Encoder> encoder(new Encoder(plan, std::move(output), std::move(diagnostics)));
    encoder->changeNotes_ = changeNotes;
    if (!sessions) return nullptr;

    const platform::EncoderSpecification attempts[] = {
        {.enableHardwareAcceleratedVideoEncoder = true, .enableLowLatencyRateControl = true},
        {.enableHardwareAcceleratedVideoEncoder = true, .enableLowLatencyRateControl = false},
        {},
    };
    const bool hardwareUnlisted = sessions->hardwareEncoderListed(platform::CodecType::h264) == false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (hardwareUnlisted && attempts[attempt].enableHardwareAcceleratedVideoEncoder) {
            // Asking would only build the software encoder's session to be told no.
            if (reportUnlistedHardware)
                encoder->diagnostic("부호화기 만들기 실패 (" + std::to_string(attempt) + ", " +
                                    std::to_string(platform::compressionStatus::couldNotFindEncoder) + ")");
            continue;
        }
        auto created = sessions->create(toInt32(plan.width), toInt32(plan.height), platform::CodecType::h264,
                                        attempts[attempt]);
        if (created.status != 0 || !created.session) {
            encoder->diagnostic("부호화기 만들기 실패 (" + std::to_string(attempt) + ", " +
                                std::to_string(created.status) + ")");
            continue;
        }
        encoder->lowLatency_ = attempt == 0;
        if (encoder->configure(*created.session)) {
            encoder->session_ = std::move(created.session);
            break;
        }
        created.session->invalidate();
    }
    if (!encoder->session_) {
        encoder->lowLatency_ = false;
        return nullptr;
    }

    auto read = encoder->session_->copyProperty(SessionProperty::usingHardwareAcceleratedVideoEncoder);
    const bool* usingHardware = read.status == 0 && read.value ? std::get_if<bool>(&*read.value) : nullptr;
    if (usingHardware) {
        encoder->hardware_ = *usingHardware;
    } else {
        encoder->hardware_ = encoder->lowLatency_;
        encoder->diagnostic(
            "하드웨어 부호화기인지 읽지 못했어요 (" + std::to_string(read.status) + "), " +
            (encoder->lowLatency_ ? "낮은 지연 설정이라 하드웨어로 봐요" : "소프트웨어로 봐요"));
    }
    encoder->session_->prepareToEncodeFrames();
    return encoder;
}

Encoder::~Encoder() {
    if (!session_) return;
    // The handlers of these pictures no longer find the encoder, so nothing is delivered.
    session_->completeFrames(platform::MediaTime::invalid());
    session_->invalidate();
}

bool Encoder::set(platform::CompressionSession& session, SessionProperty property, const PropertyValue& value,
                  bool required) {
    int32_t status = session.setProperty(property, value);
    if (status != 0)
        diagnostic("부호화기가 받지 않은 설정: " + std::string(platform::propertyKeyText(property)) + " (" +
                   std::to_string(status) + ")");
    return status == 0 || !required;
}

bool Encoder::configure(platform::CompressionSession& session) {
    const int64_t kbps = boundedKbps(plan_.kbps);
    const int64_t limitBytes = rateLimitBytes(plan_); // one and a half times the average, per second
    const auto profile = lowLatency_ ? platform::ProfileLevel::h264ConstrainedHighAutoLevel
                                     : platform::ProfileLevel::h264HighAutoLevel;
    return set(session, SessionProperty::realTime, true, true) &&
           set(session, SessionProperty::profileLevel, profile, true) &&
           set(session, SessionProperty::allowFrameReordering, false, true) &&
           set(session, SessionProperty::averageBitRate, kbps * 1000, false) &&
           set(session, SessionProperty::dataRateLimits, std::vector<int64_t>{limitBytes, 1}, false) &&
           set(session, SessionProperty::expectedFrameRate, plan_.fps, false) &&
           // Key frames come only when the controller asks for them.
           set(session, SessionProperty::maxKeyFrameInterval, int64_t{INT32_MAX}, false) &&
           set(session, SessionProperty::maxKeyFrameIntervalDuration, int64_t{0}, false) &&
           set(session, SessionProperty::minAllowedFrameQP, plan_.minQP, false) &&
           set(session, SessionProperty::h264EntropyMode, platform::EntropyMode::cabac, false) &&
           set(session, SessionProperty::colorPrimaries, platform::ColorStandard::itu709_2, false) &&
           set(session, SessionProperty::transferFunction, platform::ColorStandard::itu709_2, false) &&
           set(session, SessionProperty::yCbCrMatrix, platform::ColorStandard::itu709_2, false) &&
           // A session that cannot say where its pictures changed gives units without notes.
           (!changeNotes_ || set(session, SessionProperty::changedAreas, true, false));
}

std::string Encoder::name() const {
    if (hardware_)
        return std::string(lowLatency_ ? MacTexts::hardwareLowLatencyEncoder : MacTexts::hardwareEncoder);
    return std::string(MacTexts::softwareEncoder);
}

void Encoder::encode(std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp, bool key,
                     bool refine) {
    if (!session_) return;
    ++frameIndex_;
    // Re-encoded pictures (refinement, forced key frames) advance the clock like new ones.
    const auto presentation =
        platform::MediaTime::make(frameIndex_, toInt32(std::clamp<int64_t>(plan_.fps, 1, INT32_MAX)));
    std::optional<platform::FrameProperties> properties;
    if (key || refine)
        properties = platform::FrameProperties{.forceKeyFrame = key, .baseFrameQP = std::nullopt};
    if (!refine) {
        stepsTaken_ = 0;
    } else if (rate_->allows(platform::uptimeNanoseconds(), rateLimitBytes(plan_))) {
        // The next step, unless it could take the last second past the stream's limit (the
        // picture before is what it may cost).
        properties->baseFrameQP = refinementQP(plan_, ++stepsTaken_);
    } else if (stepsTaken_ > 0) {
        // Then the step taken last again: the same picture at the same quantiser costs
        // next to nothing, and a coarser one would take detail away.
        properties->baseFrameQP = refinementQP(plan_, stepsTaken_);
    }
    const uint64_t started = platform::uptimeNanoseconds();
    const uint64_t submittedUs = traceUnits() ? wallMicroseconds() : 0;
    int32_t status = session_->encodeFrame(
        std::move(buffer), presentation, platform::MediaTime::invalid(), properties,
        [weak = weak_from_this(), diagnostics = diagnostics_, rate = rate_, timestamp, refine, started,
         submittedUs, changeNotes = changeNotes_, width = plan_.width, height = plan_.height](
            int32_t status, uint32_t, std::shared_ptr<const platform::EncodedSample> sample) {
            if (status != 0) {
                write(diagnostics, "부호화 실패 (" + std::to_string(status) + ")");
                return;
            }
            auto self = weak.lock();
            if (!self || !sample) return; // released, or a dropped picture
            const uint64_t now = platform::uptimeNanoseconds();
            double encodeMs = static_cast<double>(now - started) / 1e6;
            if (auto unit = Encoder::unit(*sample, timestamp, refine, encodeMs)) {
                // Where the decoded picture changed, as the session compared it with the one
                // before (a refinement too: it is compared like any picture); a key frame is
                // drawn whole.
                if (changeNotes && !unit->key && sample->changedAreas)
                    noteChanges(*unit, *sample->changedAreas, width, height);
                rate->add(now, unit->data.size());
                if (submittedUs)
                    write(diagnostics,
                          "unit " + std::to_string(timestamp) + " " + std::to_string(submittedUs) + " " +
                              std::to_string(wallMicroseconds()) + " " + std::to_string(unit->data.size()));
                self->output_(std::move(*unit));
            }
        });
    if (status != 0) diagnostic("부호화에 넣지 못했어요 (" + std::to_string(status) + ")");
}

void Encoder::noteChanges(Unit& unit, const std::vector<platform::PictureChanges::Rect>& changed,
                          int64_t width, int64_t height) {
    std::vector<ChangeNote::Rect> rectangles;
    rectangles.reserve(changed.size());
    for (const auto& r : changed)
        rectangles.push_back({r.x, r.y, r.width, r.height});
    auto painted = ChangeNote::painted(rectangles, toInt32(width), toInt32(height));
    if (painted.empty()) return; // nothing to paint is not told: the painter then draws it all
    auto note = ChangeNote::unit(painted);
    unit.data.insert(unit.data.begin(), note.begin(), note.end());
}

// Measured on a 1080p desktop (windows of text, a photo-like area) at the software plans:
// 16, 12, 8 bring a key frame of about 33 dB (auto) or 39 dB (sharp) to 43-44, 46-48 and
// 51 dB Y-PSNR, together about as many bytes as the key frame took again. Each step at
// least two below the stream's floor, so even a floor under 16 gets finer pictures.
std::optional<int32_t> Encoder::refinementQP(const ScreenPlan& plan, int64_t n) {
    constexpr int64_t steps[] = {16, 12, 8};
    if (n < 1) return std::nullopt;
    n = std::min<int64_t>(n, 3);
    const int64_t floor = std::clamp<int64_t>(plan.minQP, 0, 51);
    return toInt32(std::max<int64_t>(0, std::min(steps[n - 1], floor - 2 * n)));
}

int64_t Encoder::rateLimitBytes(const ScreenPlan& plan) { return boundedKbps(plan.kbps) * 1000 * 3 / 2 / 8; }

bool Encoder::RateWindow::allows(uint64_t now, int64_t limitBytes) {
    std::lock_guard guard(lock);
    while (!units.empty() && units.front().first + 1'000'000'000 <= now)
        units.pop_front();
    int64_t sent = 0;
    for (const auto& unit : units)
        sent += unit.second;
    const int64_t next = units.empty() ? 0 : units.back().second;
    return sent + next <= limitBytes;
}

void Encoder::RateWindow::add(uint64_t now, size_t bytes) {
    std::lock_guard guard(lock);
    units.emplace_back(now, static_cast<int64_t>(std::min<size_t>(bytes, INT64_MAX)));
}

std::optional<Encoder::Unit> Encoder::unit(const platform::EncodedSample& sample, uint64_t timestamp,
                                           bool refine, double encodeMs) {
    if (!sample.data) return std::nullopt;
    const bool key = sample.notSync ? !*sample.notSync : true;
    int64_t lengthSize = 4;
    std::vector<std::span<const uint8_t>> parameterSets;
    if (key && sample.format) {
        lengthSize = sample.format->nalUnitHeaderLength.value_or(4);
        for (const auto& set : sample.format->parameterSets)
            parameterSets.emplace_back(set);
    }
    Unit unit;
    unit.data = AnnexB::fromAVCC(*sample.data, lengthSize, parameterSets);
    unit.key = key;
    // A parent that skips refinements must never skip a key frame: a session that coded
    // a refinement as the key frame a picture it gave up asked for delivers a key frame.
    unit.refine = refine && !key;
    unit.timestamp = timestamp;
    unit.encodeMs = encodeMs;
    unit.encoderStep = sample.cheaperSteps;
    return unit;
}

} // namespace helper
