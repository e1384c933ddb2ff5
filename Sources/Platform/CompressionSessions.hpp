#pragma once
// H.264 compression sessions. A session is made for one picture size with an encoder
// specification (what kind of encoder is wanted), takes its settings one property at a
// time, each answered with a status, and then encodes pictures: each submitted picture
// gets its own output handler, called on the session's own thread, in submission order,
// with the encoded access unit in length-prefixed form (AVCC). The parameter sets travel
// beside the data in the sample's format description, never inside it.
//
// Statuses are 0 for success; the others are the platform's error codes below.

#include "Platform/MediaTime.hpp"
#include "Platform/PixelBuffers.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

namespace compressionStatus {
inline constexpr int32_t propertyNotSupported = -12900;
inline constexpr int32_t propertyReadOnly = -12901;
inline constexpr int32_t parameter = -12902; // a value of the wrong kind or out of range
inline constexpr int32_t invalidSession = -12903;
inline constexpr int32_t allocationFailed = -12904;
inline constexpr int32_t couldNotFindEncoder = -12908; // no encoder matches the encoder requested
inline constexpr int32_t encoderMalfunction = -12912;
} // namespace compressionStatus

enum class CodecType { h264 };

// Both false: whatever encoder the platform offers.
struct EncoderSpecification {
    bool enableHardwareAcceleratedVideoEncoder = false;
    bool enableLowLatencyRateControl = false;
    bool operator==(const EncoderSpecification&) const = default;
};

enum class SessionProperty {
    realTime,                             // bool
    profileLevel,                         // ProfileLevel
    allowFrameReordering,                 // bool
    averageBitRate,                       // int64_t, bits per second
    dataRateLimits,                       // std::vector<int64_t>: bytes, seconds (pairs)
    expectedFrameRate,                    // int64_t or double, frames per second
    maxKeyFrameInterval,                  // int64_t, frames
    maxKeyFrameIntervalDuration,          // int64_t or double, seconds; 0 means no limit
    minAllowedFrameQP,                    // int64_t
    h264EntropyMode,                      // EntropyMode
    colorPrimaries,                       // ColorStandard
    transferFunction,                     // ColorStandard
    yCbCrMatrix,                          // ColorStandard
    usingHardwareAcceleratedVideoEncoder, // bool, read only
    changedAreas,                         // bool: samples say where their decoded picture changed
};

// The property's key as the platform spells it, for diagnostics.
constexpr std::string_view propertyKeyText(SessionProperty property) {
    switch (property) {
    case SessionProperty::realTime:
        return "RealTime";
    case SessionProperty::profileLevel:
        return "ProfileLevel";
    case SessionProperty::allowFrameReordering:
        return "AllowFrameReordering";
    case SessionProperty::averageBitRate:
        return "AverageBitRate";
    case SessionProperty::dataRateLimits:
        return "DataRateLimits";
    case SessionProperty::expectedFrameRate:
        return "ExpectedFrameRate";
    case SessionProperty::maxKeyFrameInterval:
        return "MaxKeyFrameInterval";
    case SessionProperty::maxKeyFrameIntervalDuration:
        return "MaxKeyFrameIntervalDuration";
    case SessionProperty::minAllowedFrameQP:
        return "MinAllowedFrameQP";
    case SessionProperty::h264EntropyMode:
        return "H264EntropyMode";
    case SessionProperty::colorPrimaries:
        return "ColorPrimaries";
    case SessionProperty::transferFunction:
        return "TransferFunction";
    case SessionProperty::yCbCrMatrix:
        return "YCbCrMatrix";
    case SessionProperty::usingHardwareAcceleratedVideoEncoder:
        return "UsingHardwareAcceleratedVideoEncoder";
    case SessionProperty::changedAreas:
        return "ChangedAreas";
    }
    return "";
}

enum class ProfileLevel {
    h264BaselineAutoLevel,
    h264MainAutoLevel,
    h264HighAutoLevel,
    h264ConstrainedBaselineAutoLevel,
    h264ConstrainedHighAutoLevel,
};

enum class EntropyMode { cavlc, cabac };

// Colour primaries, transfer function and Y'CbCr matrix are each named by the standard
// that defines them.
enum class ColorStandard { itu709_2, itu601_4, itu2020 };

using PropertyValue =
    std::variant<bool, int64_t, double, std::vector<int64_t>, ProfileLevel, EntropyMode, ColorStandard>;

struct PropertyRead {
    int32_t status = 0;
    std::optional<PropertyValue> value; // present when status is 0
};

struct FrameProperties {
    bool forceKeyFrame = false;
    // Encodes this picture at this quantiser, whatever the rate control would choose (and
    // below the session's lowest allowed one); its bits still count towards the rate.
    std::optional<int32_t> baseFrameQP;
    bool operator==(const FrameProperties&) const = default;
};

// Bits of the info flags handed to an output handler.
namespace encodeInfo {
inline constexpr uint32_t asynchronous = 1u << 0;
inline constexpr uint32_t frameDropped = 1u << 1;
} // namespace encodeInfo

// What the stream's format description says about H.264: its parameter sets in index
// order (sequence, then picture) and the size of the length field in front of each NAL
// unit of the samples; absent when the description does not say.
struct H264FormatDescription {
    std::vector<std::vector<uint8_t>> parameterSets;
    std::optional<int> nalUnitHeaderLength;
};

// One encoded picture.
struct EncodedSample {
    // The access unit, each NAL unit behind its big-endian length; absent when the sample
    // has no data buffer.
    std::optional<std::vector<uint8_t>> data;
    // The sample's not-sync attachment; absent when there are no attachments or the entry
    // is missing or not a boolean.
    std::optional<bool> notSync;
    std::optional<H264FormatDescription> format;
    MediaTime presentationTime;
    // The quantiser the rate control chose for the picture, where the encoder reports one
    // (for measurement).
    std::optional<int32_t> quantizer;
    // How many steps below its full configuration the encoder ran to keep up (0: none).
    int cheaperSteps = 0;
    // With the changedAreas property: where the picture a decoder makes of this sample
    // differs from the one it made of the sample before, in whole macroblocks, the loop
    // filter's work included (empty: nowhere). Absent where the session cannot tell: a key
    // frame, the first picture, a session that was not asked or cannot see its pictures.
    std::optional<std::vector<PictureChanges::Rect>> changedAreas;
};

// status, info flags, sample (null when the picture was dropped or failed).
using CompressionOutputHandler =
    std::function<void(int32_t status, uint32_t infoFlags, std::shared_ptr<const EncodedSample> sample)>;

class CompressionSession {
  public:
    // Dropping the last reference invalidates the session.
    virtual ~CompressionSession() = default;
    virtual int32_t setProperty(SessionProperty property, const PropertyValue& value) = 0;
    virtual PropertyRead copyProperty(SessionProperty property) = 0;
    virtual int32_t prepareToEncodeFrames() = 0;
    // Submits one picture; the session holds the buffer until it has been encoded. The
    // status says whether the picture was taken; the handler follows on the session's
    // thread unless the submission failed. A real-time session that has fallen behind
    // encodes the newest picture: those still waiting when it comes are handed back as
    // dropped (status 0, no sample), and a key frame forced on one of them is forced on
    // the newest instead.
    virtual int32_t encodeFrame(std::shared_ptr<PixelBuffer> imageBuffer, MediaTime presentationTime,
                                MediaTime duration, std::optional<FrameProperties> frameProperties,
                                CompressionOutputHandler outputHandler) = 0;
    // Waits until every picture submitted with a presentation time up to `completeUntil`
    // (an invalid time: every picture) has been handed to its handler. Safe to call from
    // an output handler.
    virtual int32_t completeFrames(MediaTime completeUntil) = 0;
    // Ends the session: pictures still pending are dropped without their handlers, later
    // calls fail with invalidSession.
    virtual void invalidate() = 0;
};

struct SessionCreation {
    int32_t status = 0;
    std::shared_ptr<CompressionSession> session; // present when status is 0
};

class CompressionSessions {
  public:
    virtual ~CompressionSessions() = default;
    virtual SessionCreation create(int32_t width, int32_t height, CodecType codec,
                                   const EncoderSpecification& specification) = 0;
    // Whether the platform's list of encoders has a hardware one for the codec: nothing
    // when the platform cannot tell without trying to make a session.
    virtual std::optional<bool> hardwareEncoderListed(CodecType) { return std::nullopt; }
};

// Sessions on libx264: software only, so asking for a hardware encoder fails with
// couldNotFindEncoder, as on a machine that has none, and none is listed.
std::shared_ptr<CompressionSessions> makeX264CompressionSessions();

} // namespace platform
