// Capture on GNOME: Mutter records each monitor into a PipeWire stream; a run reads the
// monitor's node with libpipewire on a PipeWire thread loop of its own, in ordinary shared
// memory (BGRx or BGRA), converts changed pictures to the plan's size and hands them on.
// Mutter sends a buffer only when the monitor was redrawn, and one without a picture when
// only the cursor moved; the cursor travels as metadata and goes to the cursor facility.

#include "Platform/ScreenCapture.hpp"
#include "Platform/Thread.hpp"
#include "Platform/gnome/GnomePlatform.hpp"
#include "Platform/gnome/Mutter.hpp"
#include "Platform/linux/CaptureDelivery.hpp"
#include "Platform/linux/Nv12Converter.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

namespace {

namespace streamError {
// Error codes carried by CaptureError for this backend's failures: a start that fails, a session
// or stream that is lost, a second start, a bad parameter and a missing monitor list.
constexpr int64_t failedToStart = -3802;
constexpr int64_t connectionInterrupted = -3805;
constexpr int64_t attemptToStartStreamState = -3807;
constexpr int64_t invalidParameter = -3812;
constexpr int64_t noDisplayList = -3814;
} // namespace streamError

// How long PipeWire may take to agree on a format with Mutter's node.
constexpr time_t negotiationTimeoutSeconds = 4;
// Once the stream reaches streaming with no picture yet, the run waits this long before pausing
// and resuming it.
constexpr time_t firstPictureTimeoutSeconds = 1;
// At most this many pause-and-resume rounds per run; after the last one the timer is not armed
// again.
constexpr int maxFirstPictureNudges = 5;

// Cursor images larger than this are not asked for.
constexpr int maxCursorSide = 384;

// Bytes asked for the cursor metadata: the cursor header, the bitmap header and four bytes per
// pixel. For 64x64 that is the two headers plus 16384 bytes.
size_t cursorMetaSize(int width, int height) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(width) * size_t(height) * 4;
}

// pw_init runs once per process, however many runs start, even when several threads start at the
// same moment.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A cursor picture held as tightly packed RGBA rows, width × height × 4 bytes, built by readCursor
// from the stream's cursor metadata.
class PixelCursorImage final : public CursorImage {
  public:
    PixelCursorImage(int width, int height, std::vector<uint8_t> rgba)
        : width_(width), height_(height), rgba_(std::move(rgba)) {}

    Size size() const override { return {double(width_), double(height_)}; }

    // Nearest pixel: cursors are drawn at whole multiples of their size in practice.
    std::optional<std::vector<uint8_t>> draw(int width, int height) const override {
        // A requested size outside 1..4096 on either side is refused rather than allocated.
        if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return std::nullopt;
        std::vector<uint8_t> out(size_t(width) * size_t(height) * 4, 0);
        // An image with no pixels yields a fully transparent picture of the requested size. The
        // hidden-pointer cursor uses such an image.
        if (width_ <= 0 || height_ <= 0) return out;
        for (int y = 0; y < height; ++y) {
            // Each target row reads source row y × height_ / height, rounded down, computed in 64
            // bits. Scaling a 32-row cursor to 64 rows makes target rows 0 and 1 both read source
            // row 0.
            int sy = int(int64_t(y) * height_ / height);
            for (int x = 0; x < width; ++x) {
                int sx = int(int64_t(x) * width_ / width);
                std::memcpy(&out[(size_t(y) * width + x) * 4], &rgba_[(size_t(sy) * width_ + sx) * 4], 4);
            }
        }
        return out;
    }

    // readCursor uses these accessors to compare a new bitmap with the held one before making a
    // new image.
    const std::vector<uint8_t>& pixels() const { return rgba_; }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    int width_, height_;
    std::vector<uint8_t> rgba_;
};

using Output = x11::CaptureOutput;

class GnomeCaptureStream;

// One run of a stream: from the node's connection to its end. Lives on the PipeWire thread
// loop; the stream object only starts and ends it.
class CaptureRun : public std::enable_shared_from_this<CaptureRun> {
  public:
    // The run starts with a copy of the stream's outputs; outputs added later reach it through
    // setOutputs.
    CaptureRun(std::shared_ptr<gnome::Mutter> mutter, std::weak_ptr<GnomeCaptureStream> stream,
               std::weak_ptr<StreamDelegate> delegate, StreamConfiguration configuration,
               std::vector<Output> outputs, std::shared_ptr<Queue> completions)
        : mutter_(std::move(mutter)), stream_(std::move(stream)), delegate_(std::move(delegate)),
          configuration_(configuration), completions_(std::move(completions)), outputs_(std::move(outputs)) {}

    // Destruction runs the same tearDown as stop, so whichever thread drops the last reference
    // waits for the PipeWire thread to end.
    ~CaptureRun() { tearDown(); }

    // Connects to the node; absent on success.
    std::optional<CaptureError> start(const gnome::Mutter::StreamNode& node);
    // Ends the run; nothing is delivered or reported afterwards. Not on the loop's thread.
    void stop();
    // Marks the run ended and reports the error to the delegate at most once. It is called from
    // the loop's thread and from Mutter's session listener.
    void fail(const CaptureError& error);
    // Replaces the list under the mutex, because deliver copies it from the PipeWire thread.
    void setOutputs(std::vector<Output> outputs) {
        std::lock_guard lock(mutex_);
        outputs_ = std::move(outputs);
    }

  private:
    // C callbacks registered with PipeWire. Each receives the run as its data pointer and runs on
    // the loop's thread.
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    static void onNegotiationTimeout(void* data, uint64_t expirations);
    static void onFirstPictureLate(void* data, uint64_t expirations);
    void armFirstPictureTimer();
    void handleBuffer(pw_buffer* buffer, bool picture);
    void readCursor(spa_buffer* buffer);
    void deliver(std::shared_ptr<PixelBuffer> buffer, uint64_t readAt);
    void tearDown();

    std::shared_ptr<gnome::Mutter> mutter_;
    std::weak_ptr<GnomeCaptureStream> stream_;
    std::weak_ptr<StreamDelegate> delegate_;
    StreamConfiguration configuration_;
    std::shared_ptr<Queue> completions_;

    // Guards outputs_ and ended_, the only state touched both by callers and by the loop's thread.
    std::mutex mutex_;
    std::vector<Output> outputs_;
    // Set by stop or fail. Afterwards fail reports nothing and handleBuffer delivers nothing.
    bool ended_ = false;
    // Zero while no Mutter session listener is registered; tearDown removes the listener and
    // resets this to zero.
    uint64_t listenerToken_ = 0;

    // The node given to start; its monitor's scale and origin place the cursor in readCursor.
    gnome::Mutter::StreamNode node_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_pw_ = nullptr;
    // Hook for the stream's events, removed before the stream is destroyed.
    spa_hook listener_{};
    spa_source* negotiation_ = nullptr;  // fires when no format was agreed in time
    spa_source* firstPicture_ = nullptr; // fires when streaming brought no picture in time
    // Set by the first delivered picture. Until then, reaching the streaming state arms the
    // first-picture timer.
    bool pictured_ = false;
    int nudges_ = 0;
    // The negotiated raw format. Its width stays zero until a format arrives, which is what the
    // negotiation timeout checks.
    spa_video_info_raw format_{};

    x11::Nv12Converter converter_;
    // Made in start at the plan's size and pixel format; converter_ fills its buffers from the
    // captured pictures.
    std::shared_ptr<PixelBufferPool> pool_;
    // Tracks buffers handed on; its count is compared with queueDepth to skip pictures while the
    // consumer lags.
    x11::BuffersOut out_;
    std::vector<uint8_t> last_; // the last picture handed on, to tell a real change
    // The cursor state persists across buffers. Metadata with no news leaves it unchanged, and a
    // position without a usable bitmap keeps the last image.
    std::shared_ptr<const PixelCursorImage> cursorImage_;
    Point hotSpot_;
    std::optional<Point> cursorPosition_;
    bool cursorVisible_ = false;
};

// The object callers hold. It asks Mutter for the monitor's node, makes one CaptureRun per start,
// and ends runs on separate threads.
class GnomeCaptureStream final : public CaptureStream,
                                 public std::enable_shared_from_this<GnomeCaptureStream> {
  public:
    GnomeCaptureStream(std::shared_ptr<gnome::Mutter> mutter, ContentFilter filter,
                       StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                       std::shared_ptr<Queue> completions)
        : mutter_(std::move(mutter)), filter_(filter), configuration_(configuration),
          delegate_(std::move(delegate)), completions_(std::move(completions)) {}

    // The run is taken out under the lock and ended on a thread of its own, because stopping waits
    // for the PipeWire thread.
    ~GnomeCaptureStream() override {
        std::shared_ptr<CaptureRun> run;
        {
            std::lock_guard lock(mutex_);
            run = std::move(run_);
        }
        endRun(std::move(run));
    }

    // Only screen outputs are kept; other types are accepted and ignored. A live run receives the
    // whole updated list.
    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<Queue> queue) override {
        if (!queue || output.expired())
            return CaptureError{streamError::invalidParameter, "출력 대기열이 없어요"};
        if (type != StreamOutputType::screen) return std::nullopt;
        std::lock_guard lock(mutex_);
        outputs_.push_back(Output{std::move(output), queue});
        if (run_) run_->setOutputs(outputs_);
        return std::nullopt;
    }

    // Only one start may be pending or running. A second start gets the already-capturing error
    // through the completion queue. Each start takes a new generation, so a node arriving after a
    // stop is dropped.
    void startCapture(CaptureCompletion completion) override {
        std::lock_guard lock(mutex_);
        if (run_ || starting_) {
            complete(std::move(completion),
                     CaptureError{streamError::attemptToStartStreamState, "이미 화면을 가져오고 있어요"});
            return;
        }
        starting_ = true;
        const uint64_t generation = ++generation_;
        mutter_->streamNode(filter_.display.displayID,
                            [weak = weak_from_this(), generation, completion = std::move(completion)](
                                std::optional<gnome::Mutter::StreamNode> node, std::string error) mutable {
                                // The callback holds the stream only weakly. If the stream is
                                // gone, the node is ignored and the completion is never called.
                                auto self = weak.lock();
                                if (!self) return;
                                self->nodeArrived(generation, std::move(node), std::move(error),
                                                  std::move(completion));
                            });
    }

    // Raising the generation cancels a start still waiting for its node. Clearing starting_ lets a
    // new start follow at once.
    void stopCapture(CaptureCompletion completion) override {
        std::shared_ptr<CaptureRun> run;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            starting_ = false;
            run = std::move(run_);
        }
        // Ending a PipeWire loop waits for its thread, so it is done off the caller's, on a
        // thread the yard joins once it has ended.
        auto completions = completions_;
        // The completion is queued only after the run has fully stopped, and it is queued even
        // when there was no run.
        Thread([run = std::move(run), completions, completion = std::move(completion)]() mutable {
            if (run) run->stop();
            run.reset();
            if (completion)
                completions->async([completion = std::move(completion)] { completion(std::nullopt); });
        }).release();
    }

  private:
    // Runs on whatever thread Mutter answers on, and only for the generation that is still
    // current.
    void nodeArrived(uint64_t generation, std::optional<gnome::Mutter::StreamNode> node, std::string error,
                     CaptureCompletion completion) {
        std::shared_ptr<CaptureRun> run;
        std::optional<CaptureError> failure;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return; // stopped meanwhile: nobody waits any more
            starting_ = false;
            if (!node) {
                failure = CaptureError{streamError::failedToStart, error};
            } else {
                // The run receives a copy of the outputs added so far.
                run = std::make_shared<CaptureRun>(mutter_, weak_from_this(), delegate_, configuration_,
                                                   outputs_, completions_);
                // start runs under the stream's mutex. The run is kept in run_ only when start
                // reports no error.
                failure = run->start(*node);
                if (!failure) run_ = run;
            }
        }
        // A run that failed to start may already own a PipeWire loop, so it is ended off this
        // thread like any other run.
        if (failure && run) endRun(std::move(run));
        // The completion receives the failure, or nothing on success, and always through the
        // queue.
        complete(std::move(completion), failure);
    }

    // Stops and releases the run on a detached Thread, so the caller never waits for PipeWire's
    // thread; a null run is ignored.
    static void endRun(std::shared_ptr<CaptureRun> run) {
        if (!run) return;
        Thread([run = std::move(run)]() mutable {
            run->stop();
            run.reset();
        }).release();
    }

    // Every completion reaches its callback through completions_, never on the calling thread; a
    // null completion is dropped.
    void complete(CaptureCompletion completion, std::optional<CaptureError> error) {
        if (!completion) return;
        completions_->async(
            [completion = std::move(completion), error = std::move(error)] { completion(error); });
    }

    std::shared_ptr<gnome::Mutter> mutter_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::shared_ptr<Queue> completions_;

    std::mutex mutex_;
    std::vector<Output> outputs_;
    // Set only for a run that started. starting_ covers the gap between requesting a node and
    // receiving it.
    std::shared_ptr<CaptureRun> run_;
    bool starting_ = false;
    // Raised by each start and stop; a node callback compares its own copy with this value.
    uint64_t generation_ = 0;
};

// A missing size falls back to the monitor's pixel size. For example, a 0x0 plan on a 2560x1440
// monitor captures at 2560x1440.
std::optional<CaptureError> CaptureRun::start(const gnome::Mutter::StreamNode& node) {
    node_ = node;
    initPipeWire();
    if (configuration_.width <= 0 || configuration_.height <= 0) {
        configuration_.width = node.monitor.pixelWidth;
        configuration_.height = node.monitor.pixelHeight;
    }
    pool_ = makeMemoryPixelBuffers()->createPool(
        PixelBufferAttributes{configuration_.pixelFormat, configuration_.width, configuration_.height});
    if (!pool_)
        return CaptureError{streamError::invalidParameter, "이 크기나 형식의 화면 버퍼는 만들 수 없어요"};

    std::weak_ptr<CaptureRun> weak = weak_from_this();
    // The end of Mutter's session reaches this run as a connectionInterrupted failure. The
    // listener holds the run weakly, so it does not keep a dropped run alive.
    listenerToken_ = mutter_->addSessionListener([weak](const std::string& reason) {
        if (auto self = weak.lock()) self->fail(CaptureError{streamError::connectionInterrupted, reason});
    });

    // On each early return, the objects made so far stay in the members; tearDown releases them
    // when the run is stopped or destroyed.
    loop_ = pw_thread_loop_new("vivodo-capture", nullptr);
    if (!loop_) return CaptureError{streamError::failedToStart, "PipeWire 루프를 만들지 못했어요"};
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) return CaptureError{streamError::failedToStart, "PipeWire 컨텍스트를 만들지 못했어요"};
    if (pw_thread_loop_start(loop_) < 0)
        return CaptureError{streamError::failedToStart, "PipeWire 스레드를 시작하지 못했어요"};

    // The loop thread is already running, so the core, the stream and its listener are made under
    // the loop's lock. Each error path unlocks before it returns.
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        pw_thread_loop_unlock(loop_);
        return CaptureError{streamError::failedToStart, "PipeWire에 연결하지 못했어요"};
    }
    stream_pw_ = pw_stream_new(core_, "vivodo-dorezo-mac",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_pw_) {
        pw_thread_loop_unlock(loop_);
        return CaptureError{streamError::failedToStart, "PipeWire 스트림을 만들지 못했어요"};
    }
    // The event table is built once and shared by every run; each run passes itself as the data
    // pointer.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &CaptureRun::onStateChanged;
        e.param_changed = &CaptureRun::onParamChanged;
        e.process = &CaptureRun::onProcess;
        return e;
    }();
    pw_stream_add_listener(stream_pw_, &listener_, &events, this);

    // The maximum frame rate is 1 / interval, rounded and held within 1..240, or 60 when no
    // interval is set. An interval of 1/30 s gives 30; 0.0025 s would give 400, held at 240.
    int fps = 60;
    if (configuration_.minimumFrameInterval.isValid() && configuration_.minimumFrameInterval.value > 0) {
        double seconds = configuration_.minimumFrameInterval.seconds();
        fps = std::clamp(int(std::lround(1.0 / seconds)), 1, 240);
    }
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{uint32_t(node.monitor.pixelWidth), uint32_t(node.monitor.pixelHeight)};
    spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction none{0, 1}, rate{uint32_t(fps), 1}, minRate{1, 1}, maxRate{uint32_t(fps), 1};
    const spa_pod* params[1];
    // One format offer: raw video in BGRx (the default) or BGRA. Its size ranges from 1x1 to
    // 16384x16384, with the monitor's size as default. The framerate is 0/1 and the maximum
    // framerate ranges from 1 up to fps.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
    // AUTOCONNECT lets the session manager link the stream to Mutter's node. MAP_BUFFERS maps the
    // buffers, so handleBuffer can read d.data directly.
    int r = pw_stream_connect(stream_pw_, PW_DIRECTION_INPUT, node.node,
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1);
    // The session manager links us to Mutter's node; one that never does (it came up late,
    // or is busy) would leave the stream waiting for ever, so the run gives up instead and
    // the helper starts again.
    negotiation_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &CaptureRun::onNegotiationTimeout, this);
    // If the timer cannot be made, no negotiation deadline applies. The zero interval makes it
    // fire once.
    if (negotiation_) {
        timespec timeout{negotiationTimeoutSeconds, 0}, never{0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), negotiation_, &timeout, &never, false);
    }
    pw_thread_loop_unlock(loop_);
    // A failed connect is reported only after the lock is released. The objects already made are
    // torn down by whoever ends the run.
    if (r < 0) return CaptureError{streamError::failedToStart, "PipeWire 노드에 연결하지 못했어요"};
    return std::nullopt;
}

// Runs on the loop's thread. Once a format carries a width, negotiation has succeeded and the
// timeout does nothing.
void CaptureRun::onNegotiationTimeout(void* data, uint64_t) {
    auto* self = static_cast<CaptureRun*>(data);
    gnome::trace("capture negotiation deadline");
    if (self->format_.size.width > 0) return;
    // Another try on the same node meets the same silence: the next start records anew.
    const std::string reason = "PipeWire가 화면 스트림을 연결하지 않았어요";
    self->fail(CaptureError{streamError::failedToStart, reason});
    self->mutter_->resetSession(reason);
}

// ended_ is set before teardown, so a buffer handled meanwhile is not delivered and a late failure
// reports nothing.
void CaptureRun::stop() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    tearDown();
}

// The session listener is removed first, so Mutter can no longer call fail. The thread loop is
// stopped before the timers, stream, core, context and loop are destroyed, so no callback runs
// while they go. Each member is reset, so a second call does nothing.
void CaptureRun::tearDown() {
    if (listenerToken_) {
        mutter_->removeSessionListener(listenerToken_);
        listenerToken_ = 0;
    }
    if (loop_) pw_thread_loop_stop(loop_);
    if (firstPicture_) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), firstPicture_);
        firstPicture_ = nullptr;
    }
    if (negotiation_) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), negotiation_);
        negotiation_ = nullptr;
    }
    if (stream_pw_) {
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_pw_);
        stream_pw_ = nullptr;
    }
    if (core_) {
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    if (context_) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    if (loop_) {
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }
}

// Reports the run's end once; the stream then lets go of it.
void CaptureRun::fail(const CaptureError& error) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
    }
    auto delegate = delegate_.lock();
    auto stream = stream_.lock();
    // When the delegate or the stream is already gone, nobody is told, but the run still counts as
    // ended.
    if (!delegate || !stream) return;
    // The delegate may stop or drop the stream, which ends this run's loop: not from here, but
    // on the queue the stream's completions go to.
    completions_->async([delegate, stream, error] { delegate->streamDidStopWithError(*stream, error); });
}

// ERROR and UNCONNECTED end the run. Reaching STREAMING before any picture arms the first-picture
// timer. Other states are only traced.
void CaptureRun::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<CaptureRun*>(data);
    gnome::trace(std::string("capture stream ") + pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_ERROR)
        self->fail(CaptureError{streamError::connectionInterrupted,
                                std::string("PipeWire 스트림 오류: ") + (error ? error : "")});
    else if (state == PW_STREAM_STATE_UNCONNECTED)
        self->fail(CaptureError{streamError::connectionInterrupted, "PipeWire 스트림이 끊겼어요"});
    else if (state == PW_STREAM_STATE_STREAMING && !self->pictured_)
        self->armFirstPictureTimer();
}

// Creates the timer on first use and then re-arms it as a one-shot of firstPictureTimeoutSeconds;
// the zero interval means it does not repeat.
void CaptureRun::armFirstPictureTimer() {
    auto* loop = pw_thread_loop_get_loop(loop_);
    if (!firstPicture_) firstPicture_ = pw_loop_add_timer(loop, &CaptureRun::onFirstPictureLate, this);
    if (!firstPicture_) return;
    timespec timeout{firstPictureTimeoutSeconds, 0}, never{0, 0};
    pw_loop_update_timer(loop, firstPicture_, &timeout, &never, false);
}

// Mutter paints a newly streamed monitor once, and that paint is lost when it comes before
// our buffers are in place; a still monitor then never sends a picture. Pausing and resuming
// the stream makes Mutter paint it again.
void CaptureRun::onFirstPictureLate(void* data, uint64_t) {
    auto* self = static_cast<CaptureRun*>(data);
    // Stops once a picture has come, or after maxFirstPictureNudges rounds, without re-arming.
    // With a one-second timeout, that is five nudges about a second apart.
    if (self->pictured_ || self->nudges_ >= maxFirstPictureNudges) return;
    ++self->nudges_;
    gnome::trace("capture: no first picture, pausing and resuming the stream");
    pw_stream_set_active(self->stream_pw_, false);
    pw_stream_set_active(self->stream_pw_, true);
    self->armFirstPictureTimer();
}

// Reacts only to a raw video Format param. It stores the format in format_, which also disarms the
// negotiation deadline's effect.
void CaptureRun::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<CaptureRun*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    if (spa_format_video_raw_parse(param, &self->format_) < 0) return;
    gnome::trace("capture format " + std::to_string(self->format_.size.width) + "x" +
                 std::to_string(self->format_.size.height) + " " +
                 spa_debug_type_find_short_name(spa_type_video_format, self->format_.format));
    // Clearing the last picture makes the first picture in the new format always count as a
    // change.
    self->last_.clear();

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The reply asks for 8 buffers (2 to 16) in memfd or plain memory, a header meta, and cursor
    // meta. The cursor meta is sized for 64x64 by default and ranges from 1x1 to maxCursorSide
    // squared.
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64, 64)), int(cursorMetaSize(1, 1)),
                                 int(cursorMetaSize(maxCursorSide, maxCursorSide)))));
    pw_stream_update_params(self->stream_pw_, params, 3);
}

// Drains every queued buffer; each but the last is read only for its cursor and returned at once.
// With three waiting, the first two update the cursor and only the third picture is compared and
// delivered.
void CaptureRun::onProcess(void* data) {
    auto* self = static_cast<CaptureRun*>(data);
    // Only the newest picture matters; older ones still carry cursor news.
    pw_buffer* newest = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_pw_)) {
        if (newest) {
            self->handleBuffer(newest, false);
            pw_stream_queue_buffer(self->stream_pw_, newest);
        }
        newest = buffer;
    }
    if (!newest) return;
    self->handleBuffer(newest, true);
    pw_stream_queue_buffer(self->stream_pw_, newest);
}

// Converts the position from monitor pixels to layout coordinates by dividing by the scale and
// adding the monitor's origin. At scale 2 with origin (1920, 0), a cursor at (200, 100) lands at
// (2020, 50).
void CaptureRun::readCursor(spa_buffer* buffer) {
    spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (!meta || meta->size < sizeof(spa_meta_cursor)) return;
    auto* cursor = static_cast<spa_meta_cursor*>(meta->data);
    if (!spa_meta_cursor_is_valid(cursor)) return; // nothing new about the pointer
    const double scale = node_.monitor.scale > 0 ? node_.monitor.scale : 1;
    cursorPosition_ =
        Point{node_.origin.x + cursor->position.x / scale, node_.origin.y + cursor->position.y / scale};
    cursorVisible_ = true;
    // The bitmap is read only when its offset lies past the cursor header and its own header fits
    // inside the meta.
    if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
        size_t(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) <= meta->size) {
        auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
        const uint32_t w = bitmap->size.width, h = bitmap->size.height;
        if (!spa_meta_bitmap_is_valid(bitmap) || bitmap->offset < sizeof(spa_meta_bitmap) || w == 0 ||
            h == 0) {
            // A cursor with no picture: the pointer is hidden.
            cursorVisible_ = false;
        } else if (w <= uint32_t(maxCursorSide) && h <= uint32_t(maxCursorSide) &&
                   bitmap->stride >= int32_t(w * 4) &&
                   size_t(cursor->bitmap_offset) + bitmap->offset + size_t(bitmap->stride) * h <=
                       meta->size) {
            // Bitmaps larger than maxCursorSide, or with a stride or extent outside the meta, are
            // skipped and the last image is kept. Conversion to RGBA swaps bytes 0 and 2 for BGR
            // formats and forces alpha to 255 for the x formats.
            const bool bgr =
                bitmap->format == SPA_VIDEO_FORMAT_BGRA || bitmap->format == SPA_VIDEO_FORMAT_BGRx;
            const bool opaque =
                bitmap->format == SPA_VIDEO_FORMAT_BGRx || bitmap->format == SPA_VIDEO_FORMAT_RGBx;
            std::vector<uint8_t> rgba(size_t(w) * h * 4);
            auto* source = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* row = source + size_t(bitmap->stride) * y;
                for (uint32_t x = 0; x < w; ++x) {
                    uint8_t* to = &rgba[(size_t(y) * w + x) * 4];
                    const uint8_t* from = row + size_t(x) * 4;
                    to[0] = bgr ? from[2] : from[0];
                    to[1] = from[1];
                    to[2] = bgr ? from[0] : from[2];
                    to[3] = opaque ? 255 : from[3];
                }
            }
            // A new image object is made only when the size or the pixels differ, so an unchanged
            // cursor keeps the same image.
            if (!cursorImage_ || cursorImage_->width() != int(w) || cursorImage_->height() != int(h) ||
                cursorImage_->pixels() != rgba)
                cursorImage_ = std::make_shared<PixelCursorImage>(int(w), int(h), std::move(rgba));
            hotSpot_ = Point{double(cursor->hotspot.x), double(cursor->hotspot.y)};
        }
    }
    // Each valid cursor meta sends Mutter a full state. With no image, or with the pointer hidden,
    // the cursor is an empty 0x0 image.
    gnome::CursorState state;
    if (cursorImage_ && cursorVisible_) {
        state.cursor = Cursor{cursorImage_, hotSpot_};
    } else {
        state.cursor = Cursor{std::make_shared<PixelCursorImage>(0, 0, std::vector<uint8_t>{}), Point{}};
    }
    state.position = cursorPosition_;
    state.visible = cursorVisible_;
    state.scale = node_.monitor.scale > 0 ? node_.monitor.scale : 1;
    mutter_->updateCursor(state);
}

// The cursor is read on every buffer; the picture is read only when picture is true. A missing
// stride means width × 4. For example, 1920x1080 gives 7680 bytes per row, and offset plus 8294400
// bytes must fit within maxsize.
void CaptureRun::handleBuffer(pw_buffer* pwBuffer, bool picture) {
    spa_buffer* buffer = pwBuffer->buffer;
    if (buffer->n_datas > 0 && buffer->datas[0].chunk)
        gnome::trace("capture buffer of " + std::to_string(buffer->datas[0].chunk->size) + " bytes" +
                     (picture ? "" : " (skipped)"));
    readCursor(buffer);
    if (!picture || buffer->n_datas < 1) return;
    spa_data& d = buffer->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    const int width = int(format_.size.width), height = int(format_.size.height);
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
    if (width <= 0 || height <= 0 || size_t(d.chunk->offset) + size_t(stride) * height > d.maxsize) return;
    const auto* pixels = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    // The picture is read from the screen as the buffer is taken: that is its capture time.
    const uint64_t readAt = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock, so once a stop has begun, pictures are no longer handed on.
        if (ended_) return;
    }
    // A redraw that left the monitor as it was is no new picture.
    const size_t bytes = size_t(stride) * height;
    if (last_.size() == bytes && std::memcmp(last_.data(), pixels, bytes) == 0) return;
    // A queueDepth below 1 is treated as 1.
    if (out_.count() >= size_t(std::max<int64_t>(configuration_.queueDepth, 1))) return; // consumer is behind
    auto target = pool_->createPixelBuffer();
    if (!target) return;
    if (!converter_.convert(pixels, stride, width, height, *target)) return;
    // last_ is updated only after a successful conversion, so a failed conversion lets the same
    // picture be tried again.
    last_.assign(pixels, pixels + bytes);
    pictured_ = true;
    deliver(std::move(target), readAt);
}

// out_.add tracks the buffer and returns the one to send. The outputs are copied under the lock
// and sent outside it.
void CaptureRun::deliver(std::shared_ptr<PixelBuffer> buffer, uint64_t readAt) {
    buffer = out_.add(std::move(buffer));
    std::vector<Output> outputs;
    {
        std::lock_guard lock(mutex_);
        outputs = outputs_;
    }
    x11::sendToOutputs(outputs, stream_,
                       CaptureSample{true, std::move(buffer), frameStatus::complete, readAt});
}

// One serial queue serves content queries, stream completions and delegate reports for every
// stream made here.
class GnomeScreenCapture final : public ScreenCapture {
  public:
    explicit GnomeScreenCapture(std::shared_ptr<gnome::Mutter> mutter)
        : mutter_(std::move(mutter)), queue_(Queue::serial("gnome.capture.content")) {}

    // The monitor list is read on the serial queue. A missing or empty list completes with the
    // no-display-list error. The two flags are ignored.
    void getShareableContent(bool, bool, ShareableContentCompletion completion) override {
        if (!completion) return;
        queue_->async([mutter = mutter_, completion = std::move(completion)] {
            auto monitors = mutter->monitors();
            if (!monitors || monitors->empty())
                return completion(std::nullopt, CaptureError{streamError::noDisplayList,
                                                             "Mutter에서 디스플레이 목록을 받지 못했어요"});
            ShareableContent content;
            for (const auto& m : *monitors)
                content.displays.push_back(CaptureDisplay{m.id, m.width, m.height});
            completion(std::move(content), std::nullopt);
        });
    }

    // Each stream shares this object's Mutter connection and its serial queue for completions.
    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        return std::make_shared<GnomeCaptureStream>(mutter_, filter, configuration, std::move(delegate),
                                                    queue_);
    }

  private:
    std::shared_ptr<gnome::Mutter> mutter_;
    std::shared_ptr<Queue> queue_;
};

} // namespace

namespace gnome {
// The capture facility is built on an existing Mutter connection, which every stream it makes
// shares.
std::shared_ptr<ScreenCapture> makeScreenCapture(std::shared_ptr<Mutter> mutter) {
    return std::make_shared<GnomeScreenCapture>(std::move(mutter));
}
} // namespace gnome

} // namespace platform
