#pragma once
// Scriptable screen capture. The test sets the shareable content (or the error that comes
// instead), may hold content completions to release them later (to race them against a
// stop or a second start), scripts failures of registering the output and of starting,
// and drives each stream: pictures with a frame status, and a stop with an error. Every
// completion and delegate call comes on the fake's own completion queue, samples on the
// queue the output was registered with, as on the platform.

#include "Platform/ScreenCapture.hpp"

#include <deque>
#include <mutex>

namespace platform {

class FakeCaptureStream : public CaptureStream, public std::enable_shared_from_this<FakeCaptureStream> {
  public:
    FakeCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                      std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<Queue> completions,
                      std::shared_ptr<PixelBuffers> buffers, std::optional<CaptureError> outputError,
                      std::optional<CaptureError> startError, bool holdStart = false);

    ~FakeCaptureStream() override;

    const ContentFilter& filter() const { return filter_; }
    const StreamConfiguration& configuration() const { return configuration_; }
    bool hasOutput() const;
    bool running() const;
    int stopCalls() const;

    // One sample to the registered output, on its queue.
    void deliver(CaptureSample sample);
    // A picture of the configured size whose luma is `luma` throughout.
    void deliverPicture(uint8_t luma, std::optional<int64_t> status = frameStatus::complete);
    // The stream stops on its own: the delegate hears of it.
    void fail(CaptureError error);
    // Runs the start completion that was held back (see FakeScreenCapture::holdStarts).
    void releaseStart();

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<Queue> sampleHandlerQueue) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

  private:
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::shared_ptr<Queue> completions_;
    std::shared_ptr<PixelBuffers> buffers_;
    std::optional<CaptureError> outputError_;
    std::optional<CaptureError> startError_;

    mutable std::mutex lock_;
    bool holdStart_ = false;
    CaptureCompletion heldStart_;
    std::weak_ptr<StreamOutput> output_;
    std::shared_ptr<Queue> sampleQueue_;
    bool hasOutput_ = false;
    bool running_ = false;
    int stopCalls_ = 0;
};

class FakeScreenCapture : public ScreenCapture {
  public:
    explicit FakeScreenCapture(std::shared_ptr<PixelBuffers> buffers = makeMemoryPixelBuffers());
    ~FakeScreenCapture() override;

    // What content requests answer from now on.
    void setContent(std::optional<ShareableContent> content,
                    std::optional<CaptureError> error = std::nullopt);
    // While held, content completions wait until releaseContent runs them, in order.
    void holdContent(bool hold);
    void releaseContent();
    int contentRequests() const;
    // The next stream made refuses its output, or fails to start, with this error.
    void failNextOutput(CaptureError error);
    void failNextStart(CaptureError error);
    // Streams made from now on keep their start completion until releaseStart.
    void holdStarts(bool hold);

    std::vector<std::shared_ptr<FakeCaptureStream>> streams() const;
    // Waits on the completion queue until everything queued there so far has run.
    void settle();

    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ShareableContentCompletion completion) override;
    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;

  private:
    std::shared_ptr<PixelBuffers> buffers_;
    std::shared_ptr<Queue> completions_;

    mutable std::mutex lock_;
    std::optional<ShareableContent> content_;
    std::optional<CaptureError> contentError_;
    bool hold_ = false;
    std::deque<ShareableContentCompletion> held_;
    int requests_ = 0;
    std::optional<CaptureError> nextOutputError_;
    std::optional<CaptureError> nextStartError_;
    bool holdStarts_ = false;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams_;
};

} // namespace platform
