#pragma once
// Capturing a display: ask for the shareable content (the displays that can be captured),
// describe what to capture (a content filter) and how (a stream configuration), make a
// stream, register an output for its samples and a delegate for its failure, start and
// stop it. Completions run later on the facility's own threads, never inside the call
// that was given them; samples arrive on the queue given with the output.
//
// A stream holds its output and delegate weakly: whoever owns the stream is usually its
// output too.

#include "Platform/Dispatch.hpp"
#include "Platform/DisplayServices.hpp"
#include "Platform/MediaTime.hpp"
#include "Platform/PixelBuffers.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CaptureError {
    int64_t code = 0;
    std::string localizedDescription;
};

// One display that can be captured.
struct CaptureDisplay {
    DisplayID displayID = 0;
    int64_t width = 0; // points
    int64_t height = 0;
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
};

// The whole of one display, every window included.
struct ContentFilter {
    CaptureDisplay display;
};

enum class YCbCrMatrix { itu709_2, itu601_4, smpte240M_1995 };

struct StreamConfiguration {
    int64_t width = 0; // pixels of the delivered pictures; the capture scales to it
    int64_t height = 0;
    MediaTime minimumFrameInterval; // invalid: as fast as the display refreshes
    uint32_t pixelFormat = pixelFormat420v;
    YCbCrMatrix colorMatrix = YCbCrMatrix::itu709_2;
    bool showsCursor = true;
    int64_t queueDepth = 3; // buffers the stream may have out at once
    bool capturesAudio = false;
};

enum class StreamOutputType { screen, audio };

// Values of a sample's frame status attachment.
namespace frameStatus {
inline constexpr int64_t complete = 0; // a new picture
inline constexpr int64_t idle = 1;     // nothing changed since the last one
inline constexpr int64_t blank = 2;
inline constexpr int64_t suspended = 3;
inline constexpr int64_t started = 4;
inline constexpr int64_t stopped = 5;
} // namespace frameStatus

struct CaptureSample {
    bool valid = true;
    std::shared_ptr<PixelBuffer> imageBuffer; // null when the sample carries no picture
    // The frame status attachment; absent when the sample has no attachments, no status
    // entry, or a status that is not an integer.
    std::optional<int64_t> frameStatus;
    // When the picture's pixels were read from the screen: wall-clock microseconds since
    // the Unix epoch; absent when the capture does not say.
    std::optional<uint64_t> displayTime;
};

class CaptureStream;

class StreamOutput {
  public:
    virtual ~StreamOutput() = default;
    virtual void streamDidOutputSampleBuffer(CaptureStream& stream, const CaptureSample& sample,
                                             StreamOutputType type) = 0;
};

class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    // The stream stopped on its own (not through stopCapture).
    virtual void streamDidStopWithError(CaptureStream& stream, const CaptureError& error) = 0;
};

using CaptureCompletion = std::function<void(std::optional<CaptureError>)>;

// Dropping the last reference to a stream ends its capture.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // Samples of `type` go to `output` on `sampleHandlerQueue`. Absent on success.
    virtual std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                        StreamOutputType type,
                                                        std::shared_ptr<Queue> sampleHandlerQueue) = 0;
    virtual void startCapture(CaptureCompletion completion) = 0;
    virtual void stopCapture(CaptureCompletion completion) = 0;
};

using ShareableContentCompletion =
    std::function<void(std::optional<ShareableContent> content, std::optional<CaptureError> error)>;

class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;
    virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                     ShareableContentCompletion completion) = 0;
    virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) = 0;
};

// Captures the RandR monitors of an X display (absent: the one DISPLAY names).
std::shared_ptr<ScreenCapture> makeLinuxScreenCapture(std::optional<std::string> displayName = std::nullopt);

} // namespace platform
