#pragma once
// One stream from start to stop: picks the display, builds the encoder and the frame
// source, hands pictures to the encoder (a key frame when one is owed), sends the units,
// re-encodes a still picture at better quality a few times, and counts what a second of
// streaming did. Every method runs on the control queue except emit(), which the encoder
// calls on its own thread: it writes the unit out at once and brings its figures to the
// control queue. The frame source delivers its pictures and failures on the control queue.

#include "Encoder.hpp"
#include "FrameSource.hpp"
#include "Output.hpp"

#include "ScreenKit/MacDisplay.hpp"
#include "ScreenKit/RefineRhythm.hpp"
#include "ScreenKit/ScreenPlan.hpp"
#include "ScreenKit/ScreenRequest.hpp"

#include "Platform/Dispatch.hpp"
#include "Platform/PixelBuffers.hpp"
#include "Platform/Platform.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace helper {

class DisplayAwake;
class InputInjector;
class SessionWatch;

class StreamController : public std::enable_shared_from_this<StreamController> {
  public:
    struct Parts {
        platform::Platform platform;
        std::shared_ptr<Output> output;
        std::shared_ptr<platform::Queue> control;
        // Display listing runs here; it is where the display services live.
        std::shared_ptr<platform::Queue> main;
        std::shared_ptr<FrameSource> source;
        std::shared_ptr<InputInjector> input;
        std::shared_ptr<DisplayAwake> awake;
        std::shared_ptr<SessionWatch> session; // absent: nothing may be captured
        // Told which display a (re)built stream shows; called on the control queue.
        std::function<void(const screenkit::MacDisplay&)> displayChosen;
    };

    static std::shared_ptr<StreamController> make(Parts parts);

    // A "start" request: starts the stream, rebuilds it for a new monitor or ask, or
    // answers a repeated start with a key frame.
    void configure(const screenkit::ScreenStart& start);
    void requestKeyFrame();
    // A "stop" request: ends the stream, releases held input and lets the display sleep.
    void stop();

    // Starts the refinement timer on the control queue.
    void run();
    // Every 100 ms: re-encodes the last picture at better quality while the screen is still.
    void tickRefine();
    // Every second: reports the second's statistics while streaming.
    void tickSecond();

    // For the session watch.
    bool streaming() const { return streaming_; }
    bool waitingPermission() const { return waitingPermission_; }
    // (Re)builds the pipeline for the current target and ask.
    void begin();
    // Stops the pictures until screen recording is allowed again.
    void waitForPermission(bool accessibility);
    // The platform says the display configuration may have changed: a stream whose
    // displays are no longer the ones the parent was told of is rebuilt for the new ones.
    void displaysChanged();

  private:
    explicit StreamController(Parts parts);

    void captured(std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp);
    void captureFailed(const std::string& message);
    // On the encoder's thread.
    void emit(const Encoder::Unit& unit);
    std::shared_ptr<Encoder> makeEncoder(const screenkit::ScreenPlan& plan);
    std::vector<screenkit::MacDisplay> listDisplays();
    void retryAfter(double seconds);

    const platform::Platform platform_;
    const std::shared_ptr<Output> output_;
    const std::shared_ptr<platform::Queue> control_;
    const std::shared_ptr<platform::Queue> main_;
    const std::shared_ptr<FrameSource> source_;
    const std::shared_ptr<InputInjector> input_;
    const std::shared_ptr<DisplayAwake> awake_;
    const std::shared_ptr<SessionWatch> session_;
    // Whether the parent asked for change notes in the stream (VIVODO_CHANGE_NOTES=1).
    static bool changeNotesAsked();
    const bool changeNotes_ = changeNotesAsked();
    const std::function<void(const screenkit::MacDisplay&)> displayChosen_;

    screenkit::ScreenPlan::Ask ask_;
    std::optional<screenkit::ScreenTarget> target_;
    std::optional<screenkit::MacDisplay> display_;
    std::vector<screenkit::MacDisplay> told_; // the displays of the last screen record
    std::shared_ptr<Encoder> encoder_;
    bool streaming_ = false;
    bool wantKey_ = true;
    std::shared_ptr<platform::PixelBuffer> lastBuffer_;
    uint64_t lastFrameAt_;
    bool pictureInRun_ = false; // whether lastFrameAt_ is a picture of this run
    screenkit::RefineRhythm rhythm_;
    int64_t refines_ = 0;
    int64_t displayRetries_ = 0;
    bool waitingPermission_ = false;
    int64_t encodedFrames_ = 0;
    int64_t capturedFrames_ = 0;
    int64_t bytes_ = 0;
    double encodeMs_ = 0;
    int encoderStep_ = 0;                   // the cheapest step a unit of this second was encoded at
    bool unlistedHardwareReported_ = false; // the hardware attempts' failure lines were written
    std::shared_ptr<platform::Timer> refineTimer_;
};

} // namespace helper
