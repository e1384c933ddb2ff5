#pragma once
// Scriptable compression sessions. The test says what the machine has (a hardware encoder,
// one that takes low-latency rate control), which properties sessions refuse and with
// what status, and whether "using hardware" can be read back; every creation, property
// and picture is recorded. Each picture yields a small made-up access unit (key frames
// with a sequence and a picture parameter set in the format description) on the fake's
// own session thread, in submission order; outputs can be held back and released, to see
// what happens to pictures still pending when a session ends.

#include "Platform/CompressionSessions.hpp"

#include "Platform/Dispatch.hpp"

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace platform {

struct FakeCompressionScript {
    bool hardware = false;   // a hardware encoder exists
    bool lowLatency = false; // it can run low-latency rate control
    // The encoder list answers whether a hardware encoder exists; otherwise it cannot tell.
    bool listsEncoders = false;
    // Statuses for properties, for every session.
    std::map<SessionProperty, int32_t> refused;
    // Statuses for properties, only for sessions made with low-latency rate control.
    std::map<SessionProperty, int32_t> refusedWithLowLatency;
    // Reading "using hardware" fails with this status.
    std::optional<int32_t> hardwareReadStatus;
    // encodeFrame answers this status (and then calls no handler).
    int32_t submitStatus = 0;
};

// The length-prefixed unit the fake makes for a picture: one NAL unit of type 5 (IDR) or
// 1, carrying the picture's number.
inline const std::vector<uint8_t> fakeSequenceParameterSet{0x67, 0x64, 0x00, 0x1f};
inline const std::vector<uint8_t> fakePictureParameterSet{0x68, 0xee, 0x3c, 0x80};

class FakeCompressionSession : public CompressionSession,
                               public std::enable_shared_from_this<FakeCompressionSession> {
  public:
    struct PropertySet {
        SessionProperty property;
        PropertyValue value;
        int32_t status;
    };
    struct Frame {
        std::shared_ptr<PixelBuffer> buffer;
        MediaTime presentationTime;
        MediaTime duration;
        std::optional<FrameProperties> properties;
    };
    // What the session answers for one picture: a status, flags and a sample (null for a
    // dropped picture). The default makes the made-up unit described above.
    struct Response {
        int32_t status = 0;
        uint32_t flags = 0;
        std::shared_ptr<const EncodedSample> sample;
    };
    using Responder = std::function<Response(const Frame& frame, int64_t number)>;

    FakeCompressionSession(int32_t width, int32_t height, EncoderSpecification specification, bool hardware,
                           FakeCompressionScript script, std::shared_ptr<Queue> thread);

    ~FakeCompressionSession() override;

    const EncoderSpecification& specification() const { return specification_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    bool usesHardware() const { return hardware_; }

    std::vector<PropertySet> propertiesSet() const;
    std::vector<Frame> frames() const;
    int prepareCalls() const;
    int completeCalls() const;
    bool invalidated() const;

    void respondWith(Responder responder);
    // While held, outputs wait until releaseOutputs (or completeFrames) delivers them.
    void holdOutputs(bool hold);
    void releaseOutputs();

    int32_t setProperty(SessionProperty property, const PropertyValue& value) override;
    PropertyRead copyProperty(SessionProperty property) override;
    int32_t prepareToEncodeFrames() override;
    int32_t encodeFrame(std::shared_ptr<PixelBuffer> imageBuffer, MediaTime presentationTime,
                        MediaTime duration, std::optional<FrameProperties> frameProperties,
                        CompressionOutputHandler handler) override;
    int32_t completeFrames(MediaTime completeUntil) override;
    void invalidate() override;

    static Response madeUp(const Frame& frame, int64_t number);

  private:
    struct Output {
        CompressionOutputHandler handler;
        Response response;
    };
    void deliverQueued();

    int32_t width_, height_;
    EncoderSpecification specification_;
    bool hardware_;
    FakeCompressionScript script_;
    std::shared_ptr<Queue> thread_;

    mutable std::mutex lock_;
    std::vector<PropertySet> properties_;
    std::vector<Frame> frames_;
    std::deque<Output> queued_;
    Responder responder_;
    bool hold_ = false;
    bool invalidated_ = false;
    int prepareCalls_ = 0;
    int completeCalls_ = 0;
};

class FakeCompressionSessions : public CompressionSessions {
  public:
    explicit FakeCompressionSessions(FakeCompressionScript script = {});
    ~FakeCompressionSessions() override;

    struct Creation {
        int32_t width;
        int32_t height;
        EncoderSpecification specification;
        int32_t status;
    };

    void setScript(FakeCompressionScript script);
    std::vector<Creation> creations() const;
    // Every session made, in order; kept alive by the fake so a test can look back.
    std::vector<std::shared_ptr<FakeCompressionSession>> sessions() const;

    SessionCreation create(int32_t width, int32_t height, CodecType codec,
                           const EncoderSpecification& specification) override;
    std::optional<bool> hardwareEncoderListed(CodecType codec) override;

  private:
    std::shared_ptr<Queue> thread_;
    mutable std::mutex lock_;
    FakeCompressionScript script_;
    std::vector<Creation> creations_;
    std::vector<std::shared_ptr<FakeCompressionSession>> sessions_;
};

} // namespace platform
