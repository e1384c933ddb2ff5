#include "ScreenCaptureSource.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include <algorithm>
#include <climits>

namespace helper {

namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;
using screenkit::ScreenPlan;

class ScreenCaptureSource::Run final : public platform::StreamOutput,
                                       public platform::StreamDelegate,
                                       public std::enable_shared_from_this<Run> {
  public:
    Run(std::weak_ptr<ScreenCaptureSource> source, std::weak_ptr<platform::Queue> queue, Frame frame,
        Failed failed)
        : source_(std::move(source)), queue_(std::move(queue)), frame_(std::move(frame)),
          failed_(std::move(failed)) {}

    // On the queue: the text reaches the run's callback if the run is still current.
    void report(const std::string& message) {
        if (current() && failed_) failed_(message);
    }
    // From any thread: the same, once on the queue.
    void fail(std::string message) {
        auto queue = queue_.lock();
        if (!queue) return;
        queue->async([weak = weak_from_this(), message = std::move(message)] {
            if (auto run = weak.lock()) run->report(message);
        });
    }

    // Samples come on the queue: the capture was given it for them.
    void streamDidOutputSampleBuffer(platform::CaptureStream&, const platform::CaptureSample& sample,
                                     platform::StreamOutputType type) override {
        if (type != platform::StreamOutputType::screen || !sample.valid || !sample.imageBuffer) return;
        // Idle, blank and the other statuses carry no new picture.
        if (sample.frameStatus && *sample.frameStatus != platform::frameStatus::complete) return;
        if (!current() || !frame_) return;
        // Stamped when the pixels were read, if the capture says; otherwise on arrival.
        frame_(sample.imageBuffer, sample.displayTime.value_or(ScreenWire::nowMicroseconds()));
    }

    void streamDidStopWithError(platform::CaptureStream&, const platform::CaptureError& error) override {
        fail("화면 스트림이 멈췄어요: " + error.localizedDescription);
    }

    bool current() const {
        auto source = source_.lock();
        return source && source->current(this);
    }

    std::shared_ptr<platform::CaptureStream> stream; // once made; on the queue only

  private:
    // Both weakly: a completion on the platform's thread must not be what ends them.
    const std::weak_ptr<ScreenCaptureSource> source_;
    const std::weak_ptr<platform::Queue> queue_;
    const Frame frame_;
    const Failed failed_;
};

ScreenCaptureSource::ScreenCaptureSource(std::shared_ptr<platform::ScreenCapture> capture,
                                         std::shared_ptr<platform::Queue> queue)
    : capture_(std::move(capture)), queue_(std::move(queue)) {}

ScreenCaptureSource::~ScreenCaptureSource() {
    // Nobody can reach the source any more: completions and samples hold it weakly.
    if (run_ && run_->stream) run_->stream->stopCapture({});
}

bool ScreenCaptureSource::current(const Run* run) const {
    VIVODO_DCHECK_ON(queue_);
    return run && run == run_.get();
}

void ScreenCaptureSource::start(const MacDisplay& display, const ScreenPlan& plan, Frame frame,
                                Failed failed) {
    VIVODO_DCHECK_ON(queue_);
    stop();
    auto run = std::make_shared<Run>(weak_from_this(), queue_, std::move(frame), std::move(failed));
    run_ = run;
    capture_->getShareableContent(
        false, true,
        [weak = std::weak_ptr<Run>(run), source = weak_from_this(), weakQueue = std::weak_ptr(queue_),
         id = display.id, plan](std::optional<platform::ShareableContent> content,
                                std::optional<platform::CaptureError> error) {
            auto queue = weakQueue.lock();
            if (!queue) return;
            queue->async([weak, source, id, plan, content = std::move(content), error = std::move(error)] {
                auto self = source.lock();
                auto run = weak.lock();
                if (self && run && self->current(run.get()))
                    self->contentArrived(run, id, plan, content, error);
            });
        });
}

void ScreenCaptureSource::stop() {
    VIVODO_DCHECK_ON(queue_);
    if (run_ && run_->stream) run_->stream->stopCapture({});
    run_.reset();
}

void ScreenCaptureSource::contentArrived(const std::shared_ptr<Run>& run, uint32_t displayID,
                                         const ScreenPlan& plan,
                                         const std::optional<platform::ShareableContent>& content,
                                         const std::optional<platform::CaptureError>& error) {
    VIVODO_DCHECK_ON(queue_);
    if (!content || content->displays.empty()) {
        run->report("화면 목록을 받지 못했어요: " +
                    (error ? error->localizedDescription : std::string("모니터 없음")));
        return;
    }
    const auto& displays = content->displays;
    auto chosen = std::find_if(displays.begin(), displays.end(),
                               [&](const auto& d) { return d.displayID == displayID; });
    // A display that has gone is no failure: the first one is captured instead.
    if (chosen == displays.end()) chosen = displays.begin();

    platform::StreamConfiguration configuration;
    configuration.width = plan.width;
    configuration.height = plan.height;
    configuration.minimumFrameInterval =
        platform::MediaTime::make(1, static_cast<int32_t>(std::clamp<int64_t>(plan.fps, 1, INT32_MAX)));
    configuration.pixelFormat = platform::pixelFormat420v;
    configuration.colorMatrix = platform::YCbCrMatrix::itu709_2;
    configuration.showsCursor = false; // the cursor travels in its own records
    configuration.queueDepth = 5;
    configuration.capturesAudio = false;

    auto stream = capture_->makeStream(platform::ContentFilter{*chosen}, configuration,
                                       std::weak_ptr<platform::StreamDelegate>(run));
    std::optional<platform::CaptureError> refused;
    if (stream)
        refused = stream->addStreamOutput(std::weak_ptr<platform::StreamOutput>(run),
                                          platform::StreamOutputType::screen, queue_);
    if (!stream || refused) {
        run->report("화면 스트림을 만들지 못했어요: " +
                    (refused ? refused->localizedDescription : std::string()));
        return;
    }
    run->stream = stream;
    // A start that fails only because it was stopped or replaced meanwhile is nobody's
    // failure: the run is no longer current then, so it says nothing.
    stream->startCapture([weak = std::weak_ptr<Run>(run)](std::optional<platform::CaptureError> e) {
        if (!e) return;
        if (auto run = weak.lock()) run->fail("화면을 가져오지 못했어요: " + e->localizedDescription);
    });
}

} // namespace helper
