#include "ScreenCaptureSource.hpp"

#include "ScreenKit/ScreenWire.hpp"

#include <algorithm>
#include <climits>

ScreenCaptureSource::ScreenCaptureSource(std::shared_ptr<platform::ScreenCapture> capture)
    : capture_(std::move(capture)), queue_(platform::Queue::serial("vivodo-dorezo.capture")) {}

ScreenCaptureSource::~ScreenCaptureSource() {
    {
        platform::MutexLock guard(lock_);
        if (stream_) stream_->stopCapture({});
        stream_.reset();
    }
}

void ScreenCaptureSource::start(const MacDisplay& display, const ScreenPlan& plan, Frame frame,
                                Failed failed) {
    stop();
    int64_t token;
    {
        platform::MutexLock guard(lock_);
        token = ++generation_;
        onFrame_ = std::make_shared<const Frame>(std::move(frame));
        onFailure_ = std::make_shared<const Failed>(std::move(failed));
    }
    capture_->getShareableContent(false, true,
                                  [weak = weak_from_this(), token, id = display.id,
                                   plan](std::optional<platform::ShareableContent> content,
                                         std::optional<platform::CaptureError> error) {
                                      if (auto self = weak.lock())
                                          self->contentArrived(token, id, plan, content, error);
                                  });
}

void ScreenCaptureSource::stop() {
    platform::MutexLock guard(lock_);
    ++generation_;
    if (stream_) {
        stream_->stopCapture({});
        stream_.reset();
    }
}

void ScreenCaptureSource::contentArrived(int64_t token, uint32_t displayID, const ScreenPlan& plan,
                                         const std::optional<platform::ShareableContent>& content,
                                         const std::optional<platform::CaptureError>& error) {
    std::shared_ptr<const Failed> failed;
    std::string failure;
    {
        platform::MutexLock guard(lock_);
        if (generation_ != token) return; // a later start or a stop came first
        failed = onFailure_;
        if (!content || content->displays.empty()) {
            failure = "화면 목록을 받지 못했어요: " +
                      (error ? error->localizedDescription : std::string("모니터 없음"));
        } else {
            const auto& displays = content->displays;
            auto chosen = std::find_if(displays.begin(), displays.end(),
                                       [&](const auto& d) { return d.displayID == displayID; });
            // A display that has gone is no failure: the first one is captured instead.
            if (chosen == displays.end()) chosen = displays.begin();

            platform::StreamConfiguration configuration;
            configuration.width = plan.width;
            configuration.height = plan.height;
            configuration.minimumFrameInterval = platform::MediaTime::make(
                1, static_cast<int32_t>(std::clamp<int64_t>(plan.fps, 1, INT32_MAX)));
            configuration.pixelFormat = platform::pixelFormat420v;
            configuration.colorMatrix = platform::YCbCrMatrix::itu709_2;
            configuration.showsCursor = false; // the cursor travels in its own records
            configuration.queueDepth = 5;
            configuration.capturesAudio = false;

            auto stream = capture_->makeStream(platform::ContentFilter{*chosen}, configuration,
                                               std::weak_ptr<platform::StreamDelegate>(weak_from_this()));
            std::optional<platform::CaptureError> refused;
            if (stream)
                refused = stream->addStreamOutput(std::weak_ptr<platform::StreamOutput>(weak_from_this()),
                                                  platform::StreamOutputType::screen, queue_);
            if (!stream || refused) {
                failure = "화면 스트림을 만들지 못했어요: " +
                          (refused ? refused->localizedDescription : std::string());
            } else {
                stream->startCapture(
                    [weak = weak_from_this(), token, failed](std::optional<platform::CaptureError> e) {
                        if (!e) return;
                        // A start that was stopped or replaced meanwhile is nobody's failure:
                        // reporting it would make the controller rebuild a pipeline that is fine.
                        auto self = weak.lock();
                        if (!self || self->generation_ != token) return;
                        if (failed && *failed)
                            (*failed)("화면을 가져오지 못했어요: " + e->localizedDescription);
                    });
                stream_ = std::move(stream);
                return;
            }
        }
    }
    if (failed && *failed) (*failed)(failure);
}

void ScreenCaptureSource::streamDidOutputSampleBuffer(platform::CaptureStream& stream,
                                                      const platform::CaptureSample& sample,
                                                      platform::StreamOutputType type) {
    if (type != platform::StreamOutputType::screen || !sample.valid || !sample.imageBuffer) return;
    // Idle, blank and the other statuses carry no new picture.
    if (sample.frameStatus && *sample.frameStatus != platform::frameStatus::complete) return;
    std::shared_ptr<const Frame> frame;
    {
        platform::MutexLock guard(lock_);
        // A stopped or replaced stream may still hand over pictures it had queued; they show
        // a display, or a size, that nobody streams any more.
        if (&stream != stream_.get()) return;
        frame = onFrame_;
    }
    // Stamped when the pixels were read, if the capture says; otherwise on arrival.
    if (frame && *frame)
        (*frame)(sample.imageBuffer, sample.displayTime.value_or(ScreenWire::nowMicroseconds()));
}

void ScreenCaptureSource::streamDidStopWithError(platform::CaptureStream& stream,
                                                 const platform::CaptureError& error) {
    std::shared_ptr<const Failed> failed;
    {
        platform::MutexLock guard(lock_);
        // Only the running stream's stop matters; one that was already replaced or stopped
        // must not restart the new one.
        if (&stream != stream_.get()) return;
        failed = onFailure_;
    }
    if (failed && *failed) (*failed)("화면 스트림이 멈췄어요: " + error.localizedDescription);
}
