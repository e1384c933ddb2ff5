#include "StreamController.hpp"

#include "DisplayAwake.hpp"
#include "Displays.hpp"
#include "InputInjector.hpp"
#include "SessionWatch.hpp"

#include "ScreenKit/MacScreenInfo.hpp"
#include "ScreenKit/MacStatus.hpp"
#include "ScreenKit/MacTexts.hpp"
#include "ScreenKit/ScreenJSON.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace helper {

namespace MacStatus = screenkit::MacStatus;
namespace MacTexts = screenkit::MacTexts;
namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;
using screenkit::MacScreenInfo;
using screenkit::roundHalfAway;
using screenkit::ScreenPlan;
using screenkit::ScreenStart;

namespace {

constexpr const char* noDisplayText = "모니터를 찾지 못했어요";
constexpr const char* noEncoderText = "H.264 부호화기를 만들지 못했어요";

constexpr int64_t maxDisplayRetries = 6;
constexpr double displayRetryDelay = 0.5;
constexpr double captureRetryDelay = 1.0;
constexpr int64_t maxRefines = 3;

} // namespace

std::shared_ptr<StreamController> StreamController::make(Parts parts) {
    return std::shared_ptr<StreamController>(new StreamController(std::move(parts)));
}

StreamController::StreamController(Parts parts)
    : platform_(std::move(parts.platform)), output_(std::move(parts.output)),
      control_(std::move(parts.control)), main_(std::move(parts.main)), source_(std::move(parts.source)),
      input_(std::move(parts.input)), awake_(std::move(parts.awake)), session_(std::move(parts.session)),
      displayChosen_(std::move(parts.displayChosen)), lastFrameAt_(platform::uptimeNanoseconds()) {}

bool StreamController::changeNotesAsked() {
    // Only a parent that reads them (the web server's page) asks; for any other the video
    // payloads stay exactly what the encoder made.
    const char* value = std::getenv("VIVODO_CHANGE_NOTES");
    return value && std::string_view(value) == "1";
}

void StreamController::run() {
    // The output asks from its writer thread; the key frame is made here, on the control queue.
    output_->onKeyFrameWanted([weak = weak_from_this(), control = control_] {
        control->async([weak] {
            if (auto stream = weak.lock()) stream->requestKeyFrame();
        });
    });
    refineTimer_ = platform::Timer::repeating(
        control_, platform::seconds(0.1), std::chrono::milliseconds(5),
        platform::weakly(shared_from_this(), [](StreamController& stream) { stream.tickRefine(); }));
    if (platform_.displays) {
        platform_.displays->setReconfigurationCallback([weak = weak_from_this(), control = control_] {
            control->async([weak] {
                if (auto stream = weak.lock()) stream->displaysChanged();
            });
        });
    }
}

void StreamController::displaysChanged() {
    VIVODO_DCHECK_ON(control_);
    if (!streaming_ || waitingPermission_) return;
    // A stream that is running on the displays the parent knows stays; one that gave up
    // (no display while the window server was away) starts again.
    if (encoder_ && listDisplays() == told_) return;
    begin();
}

void StreamController::configure(const ScreenStart& start) {
    VIVODO_DCHECK_ON(control_);
    bool restart = !streaming_;
    if (start.monitor && (!target_ || !(*target_ == *start.monitor))) {
        target_ = start.monitor;
        restart = true;
    }
    ScreenPlan::Ask ask{
        start.quality ? start.quality : ask_.quality,
        start.maxWidth ? start.maxWidth : ask_.maxWidth,
        start.kbps ? start.kbps : ask_.kbps,
        start.fps ? start.fps : ask_.fps,
    };
    if (ask != ask_) {
        ask_ = ask;
    } else if (!restart) {
        requestKeyFrame();
        return;
    }
    if (!streaming_) {
        if (awake_) awake_->keep();
        if (session_) session_->streamStarting();
    }
    streaming_ = true;
    begin();
}

void StreamController::requestKeyFrame() {
    VIVODO_DCHECK_ON(control_);
    wantKey_ = true;
    if (lastBuffer_ && encoder_) {
        wantKey_ = false;
        encoder_->encode(lastBuffer_, ScreenWire::nowMicroseconds(), true, false);
    }
}

void StreamController::stop() {
    VIVODO_DCHECK_ON(control_);
    streaming_ = false;
    source_->stop();
    encoder_.reset();
    input_->releaseAll();
    if (awake_) awake_->release();
}

void StreamController::waitForPermission(bool accessibility) {
    VIVODO_DCHECK_ON(control_);
    waitingPermission_ = true;
    source_->stop();
    encoder_.reset();
    output_->message(MacStatus::permission(false, accessibility));
}

std::vector<MacDisplay> StreamController::listDisplays() {
    VIVODO_DCHECK_ON(control_);
    if (!platform_.displays) return {};
    return main_->syncValue([displays = platform_.displays] { return Displays::list(*displays); });
}

std::shared_ptr<Encoder> StreamController::makeEncoder(const ScreenPlan& plan) {
    // The missing hardware is said once; it does not come back.
    const bool reportUnlistedHardware = !unlistedHardwareReported_;
    unlistedHardwareReported_ = true;
    return Encoder::make(
        plan,
        platform::weakly(shared_from_this(),
                         [](StreamController& stream, const Encoder::Unit& unit) { stream.emit(unit); }),
        platform_.compression, output_, reportUnlistedHardware, changeNotes_);
}

void StreamController::retryAfter(double seconds) {
    control_->after(platform::seconds(seconds),
                    platform::weakly(shared_from_this(), [](StreamController& stream) {
                        if (stream.streaming_) stream.begin();
                    }));
}

void StreamController::begin() {
    VIVODO_DCHECK_ON(control_);
    source_->stop();
    encoder_.reset();
    // Once stopped, the source hands over nothing of the pipeline being replaced, so a late
    // picture of the old display cannot take the new stream's key frame.
    lastBuffer_.reset();
    pictureInRun_ = false;

    if (!session_ || !session_->screenRecordingAllowed()) {
        waitingPermission_ = true;
        output_->message(MacStatus::permission(false, session_ && session_->accessibilityTrusted()));
        return;
    }
    waitingPermission_ = false;
    std::vector<MacDisplay> displays = listDisplays();

    if (displays.empty()) {
        if (awake_ && displayRetries_ < maxDisplayRetries) {
            ++displayRetries_;
            awake_->wake(true);
            retryAfter(displayRetryDelay);
            return;
        }
        displayRetries_ = 0;
        output_->error(noDisplayText);
        return;
    }
    displayRetries_ = 0;

    const MacDisplay* chosen = nullptr;
    if (target_ && !target_->isDesktop()) {
        for (const auto& d : displays)
            if (d.index == target_->index) {
                chosen = &d;
                break;
            }
    } else {
        for (const auto& d : displays)
            if (d.primary) {
                chosen = &d;
                break;
            }
    }
    if (!chosen) chosen = &displays.front();
    display_ = *chosen;
    input_->setDisplay(*chosen);

    // Where the platform lists no hardware encoder the software plan comes first: the
    // hardware plan's encoder would only be a software session made to be thrown away.
    const bool hardwareUnlisted = platform_.compression && platform_.compression->hardwareEncoderListed(
                                                               platform::CodecType::h264) == false;
    auto plan = ScreenPlan::make(chosen->pixelWidth, chosen->pixelHeight, !hardwareUnlisted, false, ask_,
                                 std::nullopt);
    auto encoder = makeEncoder(plan);
    if (!encoder) {
        output_->error(noEncoderText);
        return;
    }
    if (!encoder->hardware()) {
        auto software =
            ScreenPlan::make(chosen->pixelWidth, chosen->pixelHeight, false, false, ask_, std::nullopt);
        if (software != plan) {
            if (auto second = makeEncoder(software)) encoder = std::move(second);
        }
    }
    encoder_ = encoder;

    MacScreenInfo info{*chosen,
                       displays,
                       encoder->plan(),
                       ask_.quality,
                       encoder->name(),
                       encoder->hardware(),
                       encoder->hardware() ? std::nullopt
                                           : std::optional<std::string>(MacTexts::softwareFallback)};
    output_->send(ScreenWire::frame(ScreenWire::Kind::screen, 0, ScreenWire::nowMicroseconds(),
                                    ScreenWire::json(info.json())));
    told_ = displays;

    if (displayChosen_) displayChosen_(*chosen);

    wantKey_ = true;

    const auto& p = encoder->plan();
    output_->setBitRate(p.kbps);
    output_->diagnostic("시작: " + chosen->name + " " + std::to_string(chosen->pixelWidth) + "×" +
                        std::to_string(chosen->pixelHeight) + " → " + std::to_string(p.width) + "×" +
                        std::to_string(p.height) + " " + std::to_string(p.fps) + " fps " +
                        std::to_string(p.kbps) + " kbps, " + encoder->name());

    // The source delivers on this queue and only for the run it was last started with.
    source_->start(
        *chosen, p,
        platform::weakly(shared_from_this(),
                         [](StreamController& stream, std::shared_ptr<platform::PixelBuffer> buffer,
                            uint64_t timestamp) { stream.captured(std::move(buffer), timestamp); }),
        platform::weakly(shared_from_this(), [](StreamController& stream, const std::string& message) {
            stream.captureFailed(message);
        }));
}

void StreamController::captured(std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp) {
    VIVODO_DCHECK_ON(control_);
    if (!streaming_ || !encoder_) return;
    ++capturedFrames_;
    lastBuffer_ = buffer;
    const uint64_t now = platform::uptimeNanoseconds();
    rhythm_.picture(pictureInRun_ ? double(now - lastFrameAt_) / 1e9 : -1);
    pictureInRun_ = true;
    lastFrameAt_ = now;
    refines_ = 0;
    bool key = wantKey_;
    wantKey_ = false;
    encoder_->encode(std::move(buffer), timestamp, key, false);
}

void StreamController::captureFailed(const std::string& message) {
    VIVODO_DCHECK_ON(control_);
    if (!streaming_) return;
    output_->error(message);
    retryAfter(captureRetryDelay);
}

void StreamController::emit(const Encoder::Unit& unit) {
    uint8_t flags = (unit.key ? ScreenWire::Flag::key : 0) | (unit.refine ? ScreenWire::Flag::refine : 0);
    output_->send(ScreenWire::frame(ScreenWire::Kind::video, flags, unit.timestamp, unit.data));
    control_->async(
        platform::weakly(shared_from_this(), [size = int64_t(unit.data.size()), ms = unit.encodeMs,
                                              step = unit.encoderStep](StreamController& stream) {
            ++stream.encodedFrames_;
            stream.bytes_ += size;
            stream.encodeMs_ += ms;
            stream.encoderStep_ = std::max(stream.encoderStep_, step);
        }));
}

void StreamController::tickRefine() {
    VIVODO_DCHECK_ON(control_);
    if (!streaming_ || !encoder_ || !lastBuffer_ || refines_ >= maxRefines) return;
    double elapsed = double(platform::uptimeNanoseconds() - lastFrameAt_) / 1e9;
    if (elapsed >= rhythm_.firstRefinement() + double(refines_) * 0.1) {
        ++refines_;
        encoder_->encode(lastBuffer_, ScreenWire::nowMicroseconds(), false, true);
    }
}

void StreamController::tickSecond() {
    VIVODO_DCHECK_ON(control_);
    if (!streaming_) return;
    double meanMs = encodedFrames_ > 0 ? roundHalfAway(encodeMs_ / double(encodedFrames_) * 10) / 10 : 0.0;
    nlohmann::json stats{{"t", "stats"},
                         {"fps", encodedFrames_},
                         {"kbps", bytes_ * 8 / 1000},
                         {"encodeMs", meanMs},
                         {"captureFps", capturedFrames_},
                         {"stage", waitingPermission_ ? MacTexts::stageNoImage : MacTexts::stageOk}};
    // Only while the encoder runs below its full configuration to keep up, so the message
    // of a stream that keeps up stays as it always was.
    if (encoderStep_ > 0) stats["encoderStep"] = encoderStep_;
    output_->message(stats);
    encoderStep_ = 0;
    encodedFrames_ = 0;
    capturedFrames_ = 0;
    bytes_ = 0;
    encodeMs_ = 0;
}

} // namespace helper
