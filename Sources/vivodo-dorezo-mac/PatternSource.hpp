#pragma once
// The test picture: a grey checkerboard with a white bar that moves right by 8 columns per
// picture, painted on a timer at the plan's frame rate on a queue of its own and handed to
// the source's queue. It stands in for screen capture in test mode, so the whole pipeline
// runs without a display.
//
// Make it with std::make_shared: the timer holds the source's state only weakly.

#include "FrameSource.hpp"

#include "Platform/Dispatch.hpp"
#include "Platform/PixelBuffers.hpp"

#include <atomic>
#include <vector>

namespace helper {

class PatternSource final : public FrameSource {
  public:
    PatternSource(std::shared_ptr<platform::PixelBuffers> pixelBuffers,
                  std::shared_ptr<platform::Queue> queue);
    ~PatternSource() override;

    // Pictures handed over and not yet let go of by everyone downstream; while this many
    // are out the timer skips its picture, so a stalled encoder never piles pictures up.
    static constexpr size_t maxPicturesOut = 5;

    // Fails at once with "시험 그림 버퍼를 만들지 못했어요" when no buffer pool can be made.
    void start(const screenkit::MacDisplay& display, const screenkit::ScreenPlan& plan, Frame frame,
               Failed failed) override;
    void stop() override;

    // Paints picture number `tick` into the buffer: luma 60/180 checkerboard of 32x32
    // blocks (dark at the top left), a 235 bar 48 columns wide centred on column
    // (tick * 8) mod width, clipped at both edges; chroma 128 in every byte of every row.
    static void paint(platform::PixelBuffer& buffer, int64_t tick);

  private:
    // What the timer touches. `tick` counts painted pictures and lives on the pattern queue;
    // it is never reset, so the animation carries on across restarts. `run` names the
    // current start: a fire of an older one paints nothing, and a picture of an older one
    // that reaches the source's queue after a stop or restart is dropped there.
    struct State {
        int64_t tick = 0;
        std::atomic<uint64_t> run{0};
        std::vector<std::weak_ptr<platform::PixelBuffer>> out; // pattern queue only
    };

    void cancelTimer();

    std::shared_ptr<platform::PixelBuffers> pixelBuffers_;
    std::shared_ptr<platform::Queue> queue_;   // the source's: starts, stops, deliveries
    std::shared_ptr<platform::Queue> painter_; // the timer and the painting
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<platform::Timer> timer_;
};

} // namespace helper
