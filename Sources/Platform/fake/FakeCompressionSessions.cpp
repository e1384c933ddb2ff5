/*
 * The factory records every create call and hands out sessions that share its one serial queue and
 * copy the script as it stood at creation, so a later setScript reaches only sessions made
 * afterwards. A session records properties and pictures under its lock and builds each picture's
 * response at submission through the current responder. It queues that response and delivers
 * queued outputs on the shared queue in FIFO order unless held. completeFrames drains the queue
 * before returning; invalidate drops whatever is still queued, so those handlers never run.
 */
#include "Platform/fake/FakeCompressionSessions.hpp"

namespace platform {

FakeCompressionSession::FakeCompressionSession(int32_t width, int32_t height,
                                               EncoderSpecification specification, bool hardware,
                                               FakeCompressionScript script, std::shared_ptr<Queue> thread)
    : width_(width), height_(height), specification_(specification), hardware_(hardware),
      script_(std::move(script)), thread_(std::move(thread)), responder_(&FakeCompressionSession::madeUp) {}

FakeCompressionSession::~FakeCompressionSession() = default;

std::vector<FakeCompressionSession::PropertySet> FakeCompressionSession::propertiesSet() const {
    std::lock_guard guard(lock_);
    return properties_;
}

std::vector<FakeCompressionSession::Frame> FakeCompressionSession::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

int FakeCompressionSession::prepareCalls() const {
    std::lock_guard guard(lock_);
    return prepareCalls_;
}

int FakeCompressionSession::completeCalls() const {
    std::lock_guard guard(lock_);
    return completeCalls_;
}

bool FakeCompressionSession::invalidated() const {
    std::lock_guard guard(lock_);
    return invalidated_;
}

void FakeCompressionSession::respondWith(Responder responder) {
    std::lock_guard guard(lock_);
    responder_ = std::move(responder);
}

void FakeCompressionSession::holdOutputs(bool hold) {
    std::lock_guard guard(lock_);
    hold_ = hold;
}

void FakeCompressionSession::releaseOutputs() {
    // deliverQueued does not look at hold_, so this delivers everything queued now even while
    // holding; later pictures are still held.
    thread_->async([self = shared_from_this()] { self->deliverQueued(); });
}

FakeCompressionSession::Response FakeCompressionSession::madeUp(const Frame& frame, int64_t number) {
    // Key when this is the first picture (number 0) or the picture's properties force a key frame.
    bool key = number == 0 || (frame.properties && frame.properties->forceKeyFrame);
    auto sample = std::make_shared<EncodedSample>();
    // The four-byte length 3 covers the three bytes after it: the header byte, the low byte of the
    // picture number, and a final byte. Picture 300 carries 300 & 0xff = 44.
    sample->data = std::vector<uint8_t>{
        0x00, 0x00, 0x00, 0x03, uint8_t(key ? 0x65 : 0x41), uint8_t(number & 0xff), 0x80};
    sample->notSync = !key;
    sample->format = H264FormatDescription{{fakeSequenceParameterSet, fakePictureParameterSet}, 4};
    sample->presentationTime = frame.presentationTime;
    return {0, 0, std::move(sample)};
}

int32_t FakeCompressionSession::setProperty(SessionProperty property, const PropertyValue& value) {
    std::lock_guard guard(lock_);
    if (invalidated_) return compressionStatus::invalidSession;
    int32_t status = 0;
    // Every call is recorded with its status, refused ones too; a low-latency refusal for the same
    // property overrides the general one.
    if (auto found = script_.refused.find(property); found != script_.refused.end()) status = found->second;
    if (specification_.enableLowLatencyRateControl) {
        if (auto found = script_.refusedWithLowLatency.find(property);
            found != script_.refusedWithLowLatency.end())
            status = found->second;
    }
    properties_.push_back({property, value, status});
    return status;
}

PropertyRead FakeCompressionSession::copyProperty(SessionProperty property) {
    std::lock_guard guard(lock_);
    if (invalidated_) return {compressionStatus::invalidSession, std::nullopt};
    // "Using hardware" answers from how the session was created, not from anything set, unless the
    // script makes the read fail.
    if (property == SessionProperty::usingHardwareAcceleratedVideoEncoder) {
        if (script_.hardwareReadStatus) return {*script_.hardwareReadStatus, std::nullopt};
        return {0, PropertyValue(hardware_)};
    }
    // Other properties read back the most recent value that was set with status 0; refused sets
    // are skipped, and a property never set reads as status 0 with no value.
    for (auto it = properties_.rbegin(); it != properties_.rend(); ++it)
        if (it->property == property && it->status == 0) return {0, it->value};
    return {0, std::nullopt};
}

int32_t FakeCompressionSession::prepareToEncodeFrames() {
    std::lock_guard guard(lock_);
    ++prepareCalls_;
    return invalidated_ ? compressionStatus::invalidSession : 0;
}

int32_t FakeCompressionSession::encodeFrame(std::shared_ptr<PixelBuffer> imageBuffer,
                                            MediaTime presentationTime, MediaTime duration,
                                            std::optional<FrameProperties> frameProperties,
                                            CompressionOutputHandler handler) {
    bool deliverNow;
    {
        std::lock_guard guard(lock_);
        if (invalidated_) return compressionStatus::invalidSession;
        Frame frame{std::move(imageBuffer), presentationTime, duration, frameProperties};
        // The picture is recorded before submitStatus is checked, so refused submissions appear in
        // frames() and count toward later picture numbers, but they queue nothing and their
        // handler never runs.
        frames_.push_back(frame);
        if (script_.submitStatus != 0) return script_.submitStatus;
        // The number is the picture's index among all recorded pictures: the third call gets 2.
        // The responder runs under lock_, so it must not call back into this session's locking
        // methods.
        queued_.push_back({std::move(handler), responder_(frame, int64_t(frames_.size()) - 1)});
        deliverNow = !hold_;
    }
    // Scheduled outside the lock; shared_from_this keeps the session alive until delivery, which
    // needs it owned by a shared_ptr as create does.
    if (deliverNow) thread_->async([self = shared_from_this()] { self->deliverQueued(); });
    return 0;
}

void FakeCompressionSession::deliverQueued() {
    // Pops one output at a time under the lock and calls the handler outside it, so a handler may
    // submit again; invalidation between outputs stops the rest.
    for (;;) {
        Output output;
        {
            std::lock_guard guard(lock_);
            if (invalidated_ || queued_.empty()) return;
            output = std::move(queued_.front());
            queued_.pop_front();
        }
        output.handler(output.response.status, output.response.flags, output.response.sample);
    }
}

int32_t FakeCompressionSession::completeFrames(MediaTime) {
    {
        std::lock_guard guard(lock_);
        ++completeCalls_;
        if (invalidated_) return compressionStatus::invalidSession;
    }
    // On the session thread the queue is drained directly, because a sync block queued to the same
    // serial thread could not start until the current block ends.
    if (thread_->isCurrent())
        deliverQueued();
    else
        thread_->sync([self = shared_from_this()] { self->deliverQueued(); });
    return 0;
}

void FakeCompressionSession::invalidate() {
    // Queued outputs are moved out under the lock and destroyed after it is released, so their
    // handlers and whatever they capture are freed unlocked.
    std::deque<Output> dropped;
    {
        std::lock_guard guard(lock_);
        invalidated_ = true;
        dropped.swap(queued_);
    }
}

FakeCompressionSessions::FakeCompressionSessions(FakeCompressionScript script)
    : thread_(Queue::serial("fake-compression")), script_(std::move(script)) {}

FakeCompressionSessions::~FakeCompressionSessions() = default;

void FakeCompressionSessions::setScript(FakeCompressionScript script) {
    std::lock_guard guard(lock_);
    script_ = std::move(script);
}

std::vector<FakeCompressionSessions::Creation> FakeCompressionSessions::creations() const {
    std::lock_guard guard(lock_);
    return creations_;
}

std::vector<std::shared_ptr<FakeCompressionSession>> FakeCompressionSessions::sessions() const {
    std::lock_guard guard(lock_);
    return sessions_;
}

SessionCreation FakeCompressionSessions::create(int32_t width, int32_t height, CodecType,
                                                const EncoderSpecification& specification) {
    std::lock_guard guard(lock_);
    int32_t status = 0;
    // The checks run in this order: asking for hardware on a machine without it fails with
    // couldNotFindEncoder even for a 0x0 size. Failed creations are recorded as well.
    if (specification.enableHardwareAcceleratedVideoEncoder && !script_.hardware)
        status = compressionStatus::couldNotFindEncoder;
    else if (specification.enableLowLatencyRateControl && !script_.lowLatency)
        status = compressionStatus::couldNotFindEncoder;
    else if (width <= 0 || height <= 0)
        status = compressionStatus::parameter;
    creations_.push_back({width, height, specification, status});
    if (status != 0) return {status, nullptr};
    auto session = std::make_shared<FakeCompressionSession>(
        width, height, specification, specification.enableHardwareAcceleratedVideoEncoder && script_.hardware,
        script_, thread_);
    sessions_.push_back(session);
    return {0, session};
}

std::optional<bool> FakeCompressionSessions::hardwareEncoderListed(CodecType) {
    std::lock_guard guard(lock_);
    // Without an encoder list the answer is empty: it cannot tell.
    if (!script_.listsEncoders) return std::nullopt;
    return script_.hardware;
}

} // namespace platform
