/*
 * Stands in for screen capture. FakeScreenCapture answers content requests and makes
 * FakeCaptureStream objects, handing each one the shared serial completion queue, the pixel buffer
 * pool and any one-shot output and start errors scripted for it. Start, stop and content
 * completions, and delegate stop calls, are all queued on that completion queue. Samples go to the
 * queue given to addStreamOutput. Tests push pictures through deliverPicture, end a stream with
 * fail, and call settle to wait until the queued completions have run.
 */
#include "Platform/fake/FakeScreenCapture.hpp"

#include <cstring>
#include <utility>

namespace platform {

FakeCaptureStream::FakeCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                     std::weak_ptr<StreamDelegate> delegate,
                                     std::shared_ptr<Queue> completions,
                                     std::shared_ptr<PixelBuffers> buffers,
                                     std::optional<CaptureError> outputError,
                                     std::optional<CaptureError> startError, bool holdStart)
    : filter_(filter), configuration_(configuration), delegate_(std::move(delegate)),
      completions_(std::move(completions)), buffers_(std::move(buffers)),
      outputError_(std::move(outputError)), startError_(std::move(startError)), holdStart_(holdStart) {}

FakeCaptureStream::~FakeCaptureStream() = default;

bool FakeCaptureStream::hasOutput() const {
    std::lock_guard guard(lock_);
    return hasOutput_;
}

bool FakeCaptureStream::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

int FakeCaptureStream::stopCalls() const {
    std::lock_guard guard(lock_);
    return stopCalls_;
}

void FakeCaptureStream::deliver(CaptureSample sample) {
    std::weak_ptr<StreamOutput> output;
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard guard(lock_);
        output = output_;
        queue = sampleQueue_;
    }
    // The output and queue are copied under the lock, and the lock is released before queuing.
    // With no output registered there is no queue, so the sample is dropped silently.
    if (!queue) return;
    // The block keeps the stream alive through shared_from_this, so the stream must be owned by a
    // shared_ptr. The output is locked only when the block runs, so an output destroyed in the
    // meantime receives nothing.
    queue->async([self = shared_from_this(), output, sample = std::move(sample)] {
        if (auto o = output.lock()) o->streamDidOutputSampleBuffer(*self, sample, StreamOutputType::screen);
    });
}

void FakeCaptureStream::deliverPicture(uint8_t luma, std::optional<int64_t> status) {
    CaptureSample sample;
    // The buffer takes the configured width and height. If the pool returns no buffer, the sample
    // still goes out, with no image but with the status.
    sample.imageBuffer =
        buffers_->createPixelBuffer({pixelFormat420v, configuration_.width, configuration_.height});
    if (auto& b = sample.imageBuffer) {
        b->lockBaseAddress(LockFlags::readWrite);
        // Only plane 0 is filled, row by row, because bytesPerRow can be wider than the plane. Any
        // other plane is left as the pool gave it.
        for (int64_t row = 0; row < b->planeHeight(0); ++row)
            std::memset(b->baseAddress(0) + row * b->bytesPerRow(0), luma, size_t(b->planeWidth(0)));
        b->unlockBaseAddress(LockFlags::readWrite);
    }
    sample.frameStatus = status;
    deliver(std::move(sample));
}

void FakeCaptureStream::fail(CaptureError error) {
    // running_ is cleared on the completion queue, in order with the other completions, before the
    // delegate is told. A delegate that is already gone is skipped.
    completions_->async([self = shared_from_this(), error = std::move(error)] {
        {
            std::lock_guard guard(self->lock_);
            self->running_ = false;
        }
        if (auto d = self->delegate_.lock()) d->streamDidStopWithError(*self, error);
    });
}

std::optional<CaptureError> FakeCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                               StreamOutputType,
                                                               std::shared_ptr<Queue> sampleHandlerQueue) {
    // The scripted output error is returned before the lock is taken. It leaves the stream with no
    // output, so samples delivered later are dropped.
    if (outputError_) return outputError_;
    std::lock_guard guard(lock_);
    output_ = std::move(output);
    sampleQueue_ = std::move(sampleHandlerQueue);
    hasOutput_ = true;
    return std::nullopt;
}

void FakeCaptureStream::startCapture(CaptureCompletion completion) {
    {
        std::lock_guard guard(lock_);
        // running_ is set at once, even when the completion is held back. With a start error it
        // stays false.
        if (!startError_) running_ = true;
        if (holdStart_) {
            heldStart_ = std::move(completion);
            return;
        }
    }
    // startError_ is copied into the block, and a null completion is tolerated.
    completions_->async([completion = std::move(completion), error = startError_] {
        if (completion) completion(error);
    });
}

void FakeCaptureStream::releaseStart() {
    CaptureCompletion completion;
    {
        std::lock_guard guard(lock_);
        // Clearing holdStart_ makes any later startCapture complete at once. If no start was held,
        // an empty completion is queued and the block does nothing.
        holdStart_ = false;
        completion = std::move(heldStart_);
    }
    completions_->async([completion = std::move(completion), error = startError_] {
        if (completion) completion(error);
    });
}

void FakeCaptureStream::stopCapture(CaptureCompletion completion) {
    {
        std::lock_guard guard(lock_);
        // Stop always reports success, and every call is counted, repeats included.
        running_ = false;
        ++stopCalls_;
    }
    completions_->async([completion = std::move(completion)] {
        if (completion) completion(std::nullopt);
    });
}

FakeScreenCapture::FakeScreenCapture(std::shared_ptr<PixelBuffers> buffers)
    : buffers_(std::move(buffers)), completions_(Queue::serial("fake-capture-completions")) {}

FakeScreenCapture::~FakeScreenCapture() = default;

void FakeScreenCapture::setContent(std::optional<ShareableContent> content,
                                   std::optional<CaptureError> error) {
    std::lock_guard guard(lock_);
    content_ = std::move(content);
    contentError_ = std::move(error);
}

void FakeScreenCapture::holdContent(bool hold) {
    std::lock_guard guard(lock_);
    hold_ = hold;
}

void FakeScreenCapture::releaseContent() {
    std::deque<ShareableContentCompletion> held;
    std::optional<ShareableContent> content;
    std::optional<CaptureError> error;
    {
        std::lock_guard guard(lock_);
        // The held completions are swapped out under the lock. They receive the content current at
        // release time, not at request time, and are queued in request order.
        held.swap(held_);
        content = content_;
        error = contentError_;
    }
    for (auto& completion : held)
        completions_->async(
            [completion = std::move(completion), content, error] { completion(content, error); });
}

int FakeScreenCapture::contentRequests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void FakeScreenCapture::failNextOutput(CaptureError error) {
    std::lock_guard guard(lock_);
    nextOutputError_ = std::move(error);
}

void FakeScreenCapture::failNextStart(CaptureError error) {
    std::lock_guard guard(lock_);
    nextStartError_ = std::move(error);
}

void FakeScreenCapture::holdStarts(bool hold) {
    std::lock_guard guard(lock_);
    holdStarts_ = hold;
}

std::vector<std::shared_ptr<FakeCaptureStream>> FakeScreenCapture::streams() const {
    std::lock_guard guard(lock_);
    return streams_;
}

void FakeScreenCapture::settle() {
    // Runs an empty block synchronously on the serial completion queue, so it returns only after
    // every block queued before it has run.
    completions_->sync([] {});
}

void FakeScreenCapture::getShareableContent(bool, bool, ShareableContentCompletion completion) {
    std::optional<ShareableContent> content;
    std::optional<CaptureError> error;
    {
        std::lock_guard guard(lock_);
        // Every request is counted, whether it is held or not.
        ++requests_;
        if (hold_) {
            held_.push_back(std::move(completion));
            return;
        }
        content = content_;
        error = contentError_;
    }
    completions_->async([completion = std::move(completion), content, error] { completion(content, error); });
}

std::shared_ptr<CaptureStream> FakeScreenCapture::makeStream(const ContentFilter& filter,
                                                             const StreamConfiguration& configuration,
                                                             std::weak_ptr<StreamDelegate> delegate) {
    std::lock_guard guard(lock_);
    // std::exchange hands the scripted errors to this stream alone and clears them, so the next
    // stream starts without them. holdStarts_ is copied and stays in force for later streams.
    auto stream =
        std::make_shared<FakeCaptureStream>(filter, configuration, std::move(delegate), completions_,
                                            buffers_, std::exchange(nextOutputError_, std::nullopt),
                                            std::exchange(nextStartError_, std::nullopt), holdStarts_);
    streams_.push_back(stream);
    return stream;
}

} // namespace platform
