#pragma once
// The H.264 encoder of one stream: a compression session set up for real-time, low-delay
// streaming (no frame reordering, no periodic key frames, a capped bit rate, BT.709 video
// range), turning each picture into one access unit in Annex B form, ready to be framed
// as a video record.
//
// It asks for the hardware encoder with low-latency rate control first, then for plain
// hardware, then for whatever the platform offers, and says which one it got. Diagnostics
// are single lines on standard error.

#include "Output.hpp"

#include "Platform/CompressionSessions.hpp"
#include "ScreenKit/ScreenPlan.hpp"
#include "ScreenKit/ScreenWire.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace helper {

class Encoder : public std::enable_shared_from_this<Encoder> {
  public:
    struct Unit {
        screenkit::ScreenWire::Bytes data; // one access unit, Annex B; a key frame begins with SPS and PPS
        bool key = false;
        bool refine = false;    // from the encode call
        uint64_t timestamp = 0; // from the encode call, microseconds
        double encodeMs = 0;    // from handing the picture over to getting it back
        int encoderStep = 0;    // steps the encoder took down to keep up (0: its full configuration)
    };
    // Called once per encoded picture, in submission order, on the session's thread.
    using UnitHandler = std::function<void(Unit unit)>;

    // Null when no attempt gives a configured session. Diagnostics go to `diagnostics`
    // (none when it is null). When the platform lists no hardware encoder, the hardware
    // attempts are not made; they are reported as failed unless `reportUnlistedHardware`
    // is false (the caller has said so once already). Units carry change notes only with
    // `changeNotes` (bytes a parent must have asked for), from where the session says the
    // decoded picture changed.
    static std::shared_ptr<Encoder> make(const screenkit::ScreenPlan& plan, UnitHandler output,
                                         std::shared_ptr<platform::CompressionSessions> sessions,
                                         std::shared_ptr<Output> diagnostics,
                                         bool reportUnlistedHardware = true, bool changeNotes = false);
    // Completes the pictures still in the session without delivering them, then ends it.
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    const screenkit::ScreenPlan& plan() const { return plan_; }
    bool hardware() const { return hardware_; }
    bool lowLatency() const { return lowLatency_; }
    // One of the encoder names of MacTexts, which a parent matches.
    std::string name() const;

    // Hands one picture to the session; `key` forces a key frame. Returns at once; the unit
    // follows through the output handler. Called on one queue only (the controller's).
    // Refinements in a row are encoded at the quantisers of `refinementQP`, so a still
    // picture converges on the screen instead of waiting for the rate control to allow it;
    // a step that could take the last second's bytes past `rateLimitBytes` waits (that
    // refinement is left to the rate control).
    void encode(std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp, bool key, bool refine);

    // One encoded sample as a unit: the key flag from the not-sync attachment (a sample
    // without it is a key frame), the parameter sets and length-field size from the
    // format description for key frames; absent when the sample has no data.
    static std::optional<Unit> unit(const platform::EncodedSample& sample, uint64_t timestamp, bool refine,
                                    double encodeMs);
    // Puts in front of a unit where its decoded picture changed from the one before
    // (ChangeNote), so a painter can redraw only there; nothing when nothing changed.
    static void noteChanges(Unit& unit, const std::vector<platform::PictureChanges::Rect>& changed,
                            int64_t width, int64_t height);

    // The quantiser of the n-th refinement step (n from 1; later ones stay at the third),
    // absent for n below 1. Each step lowers it, towards near-lossless by the third.
    static std::optional<int32_t> refinementQP(const screenkit::ScreenPlan& plan, int64_t n);
    // The most the stream may carry in one second: one and a half times the plan's rate.
    static int64_t rateLimitBytes(const screenkit::ScreenPlan& plan);

  private:
    Encoder(const screenkit::ScreenPlan& plan, UnitHandler output, std::shared_ptr<Output> diagnostics);
    bool configure(platform::CompressionSession& session);
    bool set(platform::CompressionSession& session, platform::SessionProperty property,
             const platform::PropertyValue& value, bool required);
    void diagnostic(const std::string& line) const;

    const screenkit::ScreenPlan plan_;
    bool changeNotes_ = false;
    bool hardware_ = false;
    bool lowLatency_ = false;
    std::shared_ptr<platform::CompressionSession> session_;
    int64_t frameIndex_ = 0;
    // Refinement steps taken since the last picture that was not a refinement.
    int64_t stepsTaken_ = 0;
    // The units of the last second (uptime, bytes), kept by the output handler.
    struct RateWindow {
        std::mutex lock;
        std::deque<std::pair<uint64_t, int64_t>> units;
        // Whether one more unit the size of the last one stays within `limitBytes`.
        bool allows(uint64_t now, int64_t limitBytes);
        void add(uint64_t now, size_t bytes);
    };
    const std::shared_ptr<RateWindow> rate_ = std::make_shared<RateWindow>();
    const UnitHandler output_;
    const std::shared_ptr<Output> diagnostics_;
};

} // namespace helper
