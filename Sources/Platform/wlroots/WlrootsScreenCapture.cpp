// Capture on wlroots compositors: each run has its own connection and thread and copies its
// output with the compositor's screen copy into shared memory. The first copy is taken at
// once; after it each copy waits for the output to change and says where it changed, so
// only those rectangles are compared with the picture before, converted and hinted to the
// encoder, as the X11 capture does with its damage.

#include "Platform/ScreenCapture.hpp"
#include "Platform/Thread.hpp"
#include "Platform/linux/CaptureDelivery.hpp"
#include "Platform/linux/Nv12Converter.hpp"
#include "Platform/wlroots/Compositor.hpp"
#include "Platform/wlroots/Roundtrip.hpp"
#include "Platform/wlroots/WlrootsPlatform.hpp"

#include "wlr-screencopy-client.h"
#include "xdg-output-unstable-v1-client.h"
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace streamError {
// Codes carried by each CaptureError this file makes. failedToStart covers setup,
// connectionInterrupted covers a lost connection or refused copies, noCaptureSource covers a
// missing or vanished output, and the others belong to one call site each.
constexpr int64_t failedToStart = -3802;
constexpr int64_t connectionInterrupted = -3805;
constexpr int64_t attemptToStartStreamState = -3807;
constexpr int64_t invalidParameter = -3812;
constexpr int64_t noDisplayList = -3814;
constexpr int64_t noCaptureSource = -3815;
} // namespace streamError

// How long each of setUp's two roundtrips may wait for the compositor's answers before the run
// counts the connection as lost.
constexpr auto answerDeadline = 2s;
// A copy the compositor refuses this many times in a row ends the run.
constexpr int mostFailedCopies = 5;

// Every failed roundtrip, dispatch, read or flush in setUp and loop returns this error, and that
// ends the run.
CaptureError connectionLost() {
    return {streamError::connectionInterrupted, "Wayland 컴포지터와의 연결이 끊겼어요"};
}

// An invalid or non-positive time gives zero, so loop paces nothing and asks for a copy as soon as
// a buffer is free. For example, a valid time of 1/30 s gives about 33.3 ms.
Clock::duration intervalOf(const MediaTime& time) {
    if (!time.isValid() || time.value <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(time.seconds()));
}

// Wall-clock microseconds since the epoch, taken when a copy is ready and sent with its sample. It
// comes from the system clock, so unlike the pacing clock it can jump.
uint64_t wallMicroseconds() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// State shared by a stream and one run thread; both hold it, as do the buffer-return callbacks
// made in deliver. The mutex guards outputs, stopCompletion and finished, while stopping is atomic
// so loop can test it without locking.
struct Control {
    std::mutex mutex;
    using Output = x11::CaptureOutput;
    std::vector<Output> outputs;
    CaptureCompletion stopCompletion;
    bool finished = false;
    std::atomic<bool> stopping{false};
    // A nonblocking eventfd that loop polls beside the Wayland socket. If creating it fails, run
    // reports failedToStart before connecting at all.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~Control() {
        if (wake >= 0) ::close(wake);
    }
    // The flag is stored before the write, so the loop that poll wakes sees stopping when it next
    // tests its condition.
    void requestStop() {
        stopping.store(true, std::memory_order_release);
        wakeUp();
    }
    void wakeUp() {
        uint64_t one = 1;
        // A failed write is ignored: the counter can only fail to grow once it is already nonzero,
        // and then poll still wakes.
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }
};

class WlrootsCaptureStream;

// The shared memory one copy goes into; kept while its size and format stay.
struct ShmBuffer {
    wl_buffer* buffer = nullptr;
    uint8_t* pixels = nullptr;
    size_t size = 0;
    uint32_t format = 0, width = 0, height = 0, stride = 0;
    // The wl_buffer is destroyed before its memory is unmapped. release resets the buffer while
    // the display is still connected.
    ~ShmBuffer() {
        if (buffer) wl_buffer_destroy(buffer);
        if (pixels) ::munmap(pixels, size);
    }
};

// One capture session on its own thread. run calls setUp, reports the start, loops until a stop or
// a failure, releases everything and then marks the Control finished. Listener callbacks reach it
// only from dispatches made inside setUp and loop.
class CaptureRun {
  public:
    CaptureRun(std::shared_ptr<Control> control, std::weak_ptr<WlrootsCaptureStream> stream,
               std::weak_ptr<StreamDelegate> delegate, ContentFilter filter,
               StreamConfiguration configuration)
        : control_(std::move(control)), stream_(std::move(stream)), delegate_(std::move(delegate)),
          filter_(filter), configuration_(configuration) {}
    // release can run more than once, since it nulls each pointer after destroying it.
    ~CaptureRun() { release(); }

    void run(CaptureCompletion started);

    // Listener entry points.
    void globalAdded(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    void globalRemoved(uint32_t name);
    void bufferOffered(uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
    void bufferDone();
    void damaged(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    // One bound wl_output. global is its registry name, used both to notice its removal and to
    // build a fallback name. name is filled by the xdg output's name event.
    struct OutputSeen {
        CaptureRun* run = nullptr;
        uint32_t global = 0;
        wl_output* output = nullptr;
        zxdg_output_v1* logical = nullptr;
        std::string name;
    };

    // These flags are set by the frame listener during dispatch and cleared by requestFrame. loop
    // ends the frame once ready_ or failed_ is set.
    bool yInverted_ = false;
    bool ready_ = false;
    bool failed_ = false;

  private:
    using Rects = std::vector<PictureChanges::Rect>;
    std::optional<CaptureError> setUp();
    std::optional<CaptureError> loop();
    void requestFrame();
    void endFrame();
    void process();
    std::shared_ptr<PictureChanges> attachment(const Rects& changed) const;
    void deliver(std::shared_ptr<PixelBuffer> buffer, uint64_t readAt);
    void release();

    std::shared_ptr<Control> control_;
    std::weak_ptr<WlrootsCaptureStream> stream_;
    std::weak_ptr<StreamDelegate> delegate_;
    ContentFilter filter_;
    StreamConfiguration configuration_;

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_screencopy_manager_v1* manager_ = nullptr;
    // Capped at 3. Version 2 and above allows copy_with_damage, and version 3 sends buffer_done
    // after all buffer offers.
    uint32_t managerVersion_ = 0;
    zxdg_output_manager_v1* outputManager_ = nullptr;
    std::vector<std::unique_ptr<OutputSeen>> outputs_;
    // Points into outputs_ and owns nothing; release nulls it together with the outputs.
    wl_output* target_ = nullptr;
    uint32_t targetGlobal_ = 0;
    // Set when the target's global is removed; the next pass of loop then ends the run with
    // noCaptureSource.
    bool targetGone_ = false;

    // At most one copy is outstanding. Null means none, and loop takes that as the cue to pace and
    // request the next copy.
    zwlr_screencopy_frame_v1* frame_ = nullptr;
    // False until the first copy succeeds, so the first copy is answered at once instead of
    // waiting for a change.
    bool withDamage_ = false;
    struct Offered {
        uint32_t format = 0, width = 0, height = 0, stride = 0;
    };
    // The shm format chosen from this frame's buffer events; it stays empty if none was usable.
    std::optional<Offered> offered_;
    std::unique_ptr<ShmBuffer> shm_buffer_;
    // Rectangles from this frame's damage events; each coordinate is capped at 2^20.
    Rects damage_;
    int failedInARow_ = 0;
    // Starts at the clock's epoch, so the first copy is never delayed.
    Clock::time_point lastCopy_{};

    x11::Nv12Converter converter_;
    std::shared_ptr<PixelBufferPool> pool_;
    x11::BuffersOut out_;
    // The last picture delivered, as copied and as converted.
    std::vector<uint8_t> last_;
    // Size of the copy held in last_, which packs rows tightly at width*4 bytes, without the
    // stride's padding.
    uint32_t lastWidth_ = 0, lastHeight_ = 0;
    // Scratch space, stride-sized, for turning a y-inverted copy upright.
    std::vector<uint8_t> flipped_;
    // Picture number of the last delivery; attachment gives it as previous, so the next picture is
    // described as changes to this one.
    uint64_t delivered_ = 0;
    // The converted buffer from the last delivery; the converter uses it as the base when only
    // some rectangles change.
    std::shared_ptr<PixelBuffer> deliveredBuffer_;
};

// Registry and frame listeners.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    // data is the CaptureRun passed to wl_registry_add_listener in setUp.
    static_cast<CaptureRun*>(data)->globalAdded(registry, name, interface, version);
}
void onGlobalRemove(void* data, wl_registry*, uint32_t name) {
    static_cast<CaptureRun*>(data)->globalRemoved(name);
}
// The order must match wl_registry_listener: global, then global_remove.
const wl_registry_listener registryListener = {&onGlobal, &onGlobalRemove};

// Only the name event is used. The other handlers are empty because the listener needs every slot
// filled.
void onLogicalPosition(void*, zxdg_output_v1*, int32_t, int32_t) {}
void onLogicalSize(void*, zxdg_output_v1*, int32_t, int32_t) {}
void onLogicalDone(void*, zxdg_output_v1*) {}
// The string is copied, because the pointer is only valid during the callback.
void onLogicalName(void* data, zxdg_output_v1*, const char* name) {
    static_cast<CaptureRun::OutputSeen*>(data)->name = name;
}
void onLogicalDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener logicalListener = {&onLogicalPosition, &onLogicalSize, &onLogicalDone,
                                                 &onLogicalName, &onLogicalDescription};

void onBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
              uint32_t stride) {
    static_cast<CaptureRun*>(data)->bufferOffered(format, width, height, stride);
}
void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    // process flips the rows when this bit is set.
    static_cast<CaptureRun*>(data)->yInverted_ = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}
// The compositor's timestamp is ignored; process stamps the sample with wallMicroseconds instead.
void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<CaptureRun*>(data)->ready_ = true;
}
void onFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<CaptureRun*>(data)->failed_ = true; }
void onDamage(void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t width,
              uint32_t height) {
    static_cast<CaptureRun*>(data)->damaged(x, y, width, height);
}
// Dmabuf offers are ignored; copies only go into shared memory.
void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<CaptureRun*>(data)->bufferDone(); }
// The order matches zwlr_screencopy_frame_v1_listener: buffer, flags, ready, failed, damage,
// linux_dmabuf, buffer_done.
const zwlr_screencopy_frame_v1_listener frameListener = {&onBuffer, &onFlags,  &onReady,     &onFailed,
                                                         &onDamage, &onDmabuf, &onBufferDone};

// The stream callers hold. Each startCapture makes a fresh Control and CaptureRun on a new thread.
// mutex_ guards outputs_ and control_, and is always taken before a Control's mutex.
class WlrootsCaptureStream final : public CaptureStream,
                                   public std::enable_shared_from_this<WlrootsCaptureStream> {
  public:
    WlrootsCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                         std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<Queue> completions)
        : filter_(filter), configuration_(configuration), delegate_(std::move(delegate)),
          completions_(std::move(completions)) {}

    // Never waits for the run: it winds down on its own.
    ~WlrootsCaptureStream() override {
        std::lock_guard lock(mutex_);
        // This only asks the run to stop. The run keeps its own Control and holds the stream only
        // weakly, so it can outlive the stream.
        if (control_) control_->requestStop();
    }

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<Queue> queue) override {
        if (!queue || output.expired())
            return CaptureError{streamError::invalidParameter, "출력 대기열이 없어요"};
        // Outputs of other types are accepted but never receive samples, since only screen samples
        // are made.
        if (type != StreamOutputType::screen) return std::nullopt;
        std::lock_guard lock(mutex_);
        // The whole list is copied into the running Control, so the run's next delivery goes to
        // the new output as well.
        outputs_.push_back(Control::Output{std::move(output), queue});
        if (control_) {
            std::lock_guard shared(control_->mutex);
            control_->outputs = outputs_;
        }
        return std::nullopt;
    }

    void startCapture(CaptureCompletion completion) override {
        std::lock_guard lock(mutex_);
        // A run that is neither stopping nor finished refuses a second start. If the old run is
        // stopping, a new run starts with its own Control and connection while the old one winds
        // down.
        if (control_ && !control_->stopping.load(std::memory_order_acquire)) {
            bool finished;
            {
                std::lock_guard shared(control_->mutex);
                finished = control_->finished;
            }
            if (!finished) {
                complete(std::move(completion),
                         CaptureError{streamError::attemptToStartStreamState, "이미 화면을 가져오고 있어요"});
                return;
            }
        }
        // Replacing control_ leaves the old run its own reference to its Control.
        control_ = std::make_shared<Control>();
        control_->outputs = outputs_;
        auto run =
            std::make_shared<CaptureRun>(control_, weak_from_this(), delegate_, filter_, configuration_);
        // Nobody waits for a run: the thread yard joins it once it has ended.
        try {
            // The lambda holds the run by shared_ptr, so the run lives until its thread returns.
            // run calls completion itself on that thread, not through completions_.
            Thread([run, completion]() mutable { run->run(std::move(completion)); }).release();
        } catch (const std::system_error&) {
            // With no Control left, a later startCapture is not refused as already running.
            control_.reset();
            complete(std::move(completion),
                     CaptureError{streamError::failedToStart, "캡처 스레드를 만들지 못했어요"});
        }
    }

    // While the run is unfinished, the completion is stored under the Control's mutex. run takes
    // it under the same lock when it sets finished, so exactly one side calls it.
    void stopCapture(CaptureCompletion completion) override {
        std::lock_guard lock(mutex_);
        if (control_) {
            std::unique_lock shared(control_->mutex);
            if (!control_->finished) {
                control_->stopCompletion = std::move(completion);
                shared.unlock();
                control_->requestStop();
                return;
            }
        }
        complete(std::move(completion), std::nullopt);
    }

  private:
    // Completions go through the completions_ queue; an empty one is dropped.
    void complete(CaptureCompletion completion, std::optional<CaptureError> error) {
        if (!completion) return;
        completions_->async(
            [completion = std::move(completion), error = std::move(error)] { completion(error); });
    }

    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::shared_ptr<Queue> completions_;
    std::mutex mutex_;
    std::vector<Control::Output> outputs_;
    std::shared_ptr<Control> control_;
};

// The wake descriptor is checked first. On a setup error the connection is released before started
// hears of it. After loop ends, everything is released before any failure is reported. finished is
// set last, so a stopCapture that arrives later completes by itself.
void CaptureRun::run(CaptureCompletion started) {
    auto error = control_->wake < 0 ? CaptureError{streamError::failedToStart, "대기 장치를 만들지 못했어요"}
                                    : setUp();
    if (error) release();
    if (started) started(error);
    if (!error) {
        auto failure = loop();
        release();
        if (failure) x11::reportStop(delegate_, stream_, *failure);
    }
    CaptureCompletion stopped;
    {
        std::lock_guard lock(control_->mutex);
        control_->finished = true;
        stopped = std::move(control_->stopCompletion);
    }
    if (stopped) stopped(std::nullopt);
}

// Objects are destroyed from child to parent: the frame, the buffer, each xdg output before its
// wl_output, the managers, the registry, and finally the display connection.
void CaptureRun::release() {
    if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
    shm_buffer_.reset();
    for (auto& o : outputs_) {
        if (o->logical) zxdg_output_v1_destroy(o->logical);
        wl_output_destroy(o->output);
    }
    outputs_.clear();
    target_ = nullptr;
    if (outputManager_) zxdg_output_manager_v1_destroy(outputManager_);
    outputManager_ = nullptr;
    if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
    manager_ = nullptr;
    if (shm_) wl_shm_destroy(shm_);
    shm_ = nullptr;
    if (registry_) wl_registry_destroy(registry_);
    registry_ = nullptr;
    if (display_) wl_display_disconnect(display_);
    display_ = nullptr;
}

// Only the first wl_shm, screencopy manager and xdg output manager are bound, but every wl_output
// is. The bound versions are capped at 1, 3, 2 and 1 respectively.
void CaptureRun::globalAdded(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    const std::string_view which = interface;
    if (which == wl_shm_interface.name && !shm_) {
        shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (which == zwlr_screencopy_manager_v1_interface.name && !manager_) {
        // For example, an advertised version 5 binds 3. An advertised 1 binds 1, which means no
        // damage and no buffer_done.
        managerVersion_ = std::min(version, 3u);
        manager_ = static_cast<zwlr_screencopy_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, managerVersion_));
    } else if (which == zxdg_output_manager_v1_interface.name && !outputManager_) {
        outputManager_ = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
    } else if (which == wl_output_interface.name) {
        auto seen = std::make_unique<OutputSeen>();
        seen->run = this;
        seen->global = name;
        seen->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
        outputs_.push_back(std::move(seen));
    }
}

void CaptureRun::globalRemoved(uint32_t name) {
    // Removal of any other output is ignored; its wl_output stays bound until release.
    if (name == targetGlobal_) targetGone_ = true;
}

// Two roundtrips are needed. The first gathers and binds the globals, and the second gathers the
// xdg names requested in between. The target is the output whose name maps to the filter's display
// ID.
std::optional<CaptureError> CaptureRun::setUp() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return CaptureError{streamError::failedToStart, "Wayland 컴포지터에 연결하지 못했어요"};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registryListener, this);
    if (!wlroots::roundtrip(display_, answerDeadline)) return connectionLost();
    if (!manager_ || !shm_)
        return CaptureError{streamError::failedToStart,
                            "이 컴포지터는 화면 복사(wlr-screencopy)를 제공하지 않아요"};
    if (outputManager_)
        for (auto& o : outputs_) {
            o->logical = zxdg_output_manager_v1_get_xdg_output(outputManager_, o->output);
            zxdg_output_v1_add_listener(o->logical, &logicalListener, o.get());
        }
    if (!wlroots::roundtrip(display_, answerDeadline)) return connectionLost();
    for (auto& o : outputs_) {
        // With no xdg name, global 42 is known as "output-42". If several outputs match, the last
        // one wins.
        const std::string name = o->name.empty() ? "output-" + std::to_string(o->global) : o->name;
        if (wlroots::displayIDOf(name) == filter_.display.displayID) {
            target_ = o->output;
            targetGlobal_ = o->global;
        }
    }
    if (!target_) return CaptureError{streamError::noCaptureSource, "가져올 디스플레이가 없어요"};
    return std::nullopt;
}

void CaptureRun::requestFrame() {
    // Leftovers from the previous frame must not leak into this one, because the listener fills
    // these fields anew.
    offered_.reset();
    damage_.clear();
    yInverted_ = ready_ = failed_ = false;
    // The pointer is drawn into every picture whatever the configuration asks: there is no
    // other way to show it here, and no cursor of its own travels beside it.
    frame_ = zwlr_screencopy_manager_v1_capture_output(manager_, 1, target_);
    zwlr_screencopy_frame_v1_add_listener(frame_, &frameListener, this);
}

void CaptureRun::endFrame() {
    if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
}

// Only XRGB8888 and ARGB8888 are accepted, and XRGB is preferred. ARGB then XRGB keeps XRGB, and
// XRGB then ARGB also keeps XRGB.
void CaptureRun::bufferOffered(uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
    // The 32-bit formats whose bytes are blue, green, red, unused in memory.
    if (format != WL_SHM_FORMAT_XRGB8888 && format != WL_SHM_FORMAT_ARGB8888) return;
    if (!offered_ || format == WL_SHM_FORMAT_XRGB8888) offered_ = Offered{format, width, height, stride};
    // Before version 3 there is no buffer_done event, so the buffer is allocated and the copy
    // started on this event.
    if (managerVersion_ < 3) bufferDone(); // before version 3 the one buffer event is all there is
}

void CaptureRun::bufferDone() {
    // Acts only while a copy is outstanding.
    if (!frame_) return;
    // process reads width*4 bytes from each row, so the stride must cover that. A width of 1920
    // needs a stride of at least 7680.
    if (!offered_ || offered_->width == 0 || offered_->height == 0 ||
        offered_->stride < offered_->width * 4) {
        failed_ = true;
        return;
    }
    const Offered o = *offered_;
    // The same wl_buffer is reused for every copy until the format, size or stride changes.
    if (!shm_buffer_ || shm_buffer_->format != o.format || shm_buffer_->width != o.width ||
        shm_buffer_->height != o.height || shm_buffer_->stride != o.stride) {
        shm_buffer_.reset();
        auto made = std::make_unique<ShmBuffer>();
        // For example, a stride of 7680 and a height of 1080 give 8,294,400 bytes.
        made->size = size_t(o.stride) * o.height;
        int fd = ::memfd_create("vivodo-screencopy", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, off_t(made->size)) != 0) {
            if (fd >= 0) ::close(fd);
            failed_ = true;
            return;
        }
        // The mapping is shared, so what the compositor writes into the memfd shows up in pixels.
        void* mapped = ::mmap(nullptr, made->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            failed_ = true;
            return;
        }
        made->pixels = static_cast<uint8_t*>(mapped);
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, int32_t(made->size));
        made->buffer = wl_shm_pool_create_buffer(pool, 0, int32_t(o.width), int32_t(o.height),
                                                 int32_t(o.stride), o.format);
        // The buffer keeps the memory after its pool is destroyed, and the mapping stays valid
        // after the descriptor is closed.
        wl_shm_pool_destroy(pool);
        ::close(fd);
        made->format = o.format;
        made->width = o.width;
        made->height = o.height;
        made->stride = o.stride;
        shm_buffer_ = std::move(made);
    }
    // copy_with_damage makes the compositor wait until the output changes and report where. A
    // plain copy is answered at once.
    if (withDamage_)
        zwlr_screencopy_frame_v1_copy_with_damage(frame_, shm_buffer_->buffer);
    else
        zwlr_screencopy_frame_v1_copy(frame_, shm_buffer_->buffer);
}

// The cap keeps sums such as x + width within int in process. Two capped values give at most
// 2,097,152.
void CaptureRun::damaged(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    damage_.push_back({int(std::min<uint32_t>(x, 1u << 20)), int(std::min<uint32_t>(y, 1u << 20)),
                       int(std::min<uint32_t>(width, 1u << 20)), int(std::min<uint32_t>(height, 1u << 20))});
}

// Each pass first settles a copy that is ready or failed, then paces and requests the next one,
// then waits on the socket and the wake descriptor. It uses Wayland's prepare_read, flush, poll,
// read-or-cancel sequence.
std::optional<CaptureError> CaptureRun::loop() {
    const auto interval = intervalOf(configuration_.minimumFrameInterval);
    const size_t queueDepth = size_t(std::max<int64_t>(configuration_.queueDepth, 1));
    while (!control_->stopping.load(std::memory_order_acquire)) {
        if (targetGone_) return CaptureError{streamError::noCaptureSource, "디스플레이가 사라졌어요"};
        if (frame_ && (ready_ || failed_)) {
            if (ready_) {
                failedInARow_ = 0;
                process();
                // After a good copy, later copies wait for a change, provided the manager is
                // version 2 or above.
                withDamage_ = managerVersion_ >= 2;
            } else if (++failedInARow_ >= mostFailedCopies) {
                return CaptureError{streamError::connectionInterrupted, "컴포지터가 화면 복사를 거절했어요"};
            } else {
                withDamage_ = false; // the next copy starts from a whole picture
                // Clearing last_ makes process take the next picture whole.
                last_.clear();
            }
            endFrame();
        }
        std::optional<Clock::duration> timeout;
        if (!frame_) {
            const auto now = Clock::now();
            // With an interval of 33 ms and the last copy at t=0, a pass at t=10 waits 23 ms. At
            // t=40 a copy is requested, but only if fewer than queueDepth pictures are out.
            if (now < lastCopy_ + interval) {
                timeout = lastCopy_ + interval - now;
            } else if (out_.count() < queueDepth) {
                lastCopy_ = now;
                requestFrame();
            }
            // Otherwise every picture is still with the consumer: one that comes back wakes us.
        }
        // Events already queued must be dispatched before a read can be prepared.
        while (wl_display_prepare_read(display_) != 0)
            if (wl_display_dispatch_pending(display_) < 0) return connectionLost();
        // EAGAIN means the socket is full and the rest is sent later. On any other error the
        // prepared read must be cancelled before returning.
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            return connectionLost();
        }
        pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {control_->wake, POLLIN, 0}};
        int wait = -1;
        // Without a timeout poll waits indefinitely. Otherwise the wait is rounded up to whole
        // milliseconds, at least 1, so that 0.2 ms left gives 1 rather than a busy 0.
        if (timeout)
            wait = int(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*timeout).count()));
        const int ready = ::poll(fds, 2, wait);
        // Every successful prepare_read is matched by exactly one read or one cancel.
        if (ready > 0 && fds[0].revents) {
            if (wl_display_read_events(display_) < 0) return connectionLost();
        } else {
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) return connectionLost();
        // Reading resets the eventfd counter, so the next poll blocks again.
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            (void)!::read(control_->wake, &count, sizeof count);
        }
    }
    return std::nullopt;
}

// The copy is turned upright if needed, compared with the last picture where it was damaged,
// converted into a pooled buffer, and delivered with a note of its changes.
void CaptureRun::process() {
    const uint64_t readAt = wallMicroseconds();
    const int width = int(shm_buffer_->width), height = int(shm_buffer_->height);
    const int stride = int(shm_buffer_->stride);
    const uint8_t* pixels = shm_buffer_->pixels;
    // With a height of 3, output row 0 comes from row 2, row 1 from row 1, and row 2 from row 0.
    if (yInverted_) {
        flipped_.resize(shm_buffer_->size);
        for (int row = 0; row < height; ++row)
            std::memcpy(&flipped_[size_t(row) * stride], pixels + size_t(height - 1 - row) * stride,
                        size_t(stride));
        pixels = flipped_.data();
    }
    // The pool is made on the first picture. A configuration with no size takes that picture's
    // size, and the pool is never remade after that.
    if (!pool_ || configuration_.width <= 0 || configuration_.height <= 0) {
        if (configuration_.width <= 0 || configuration_.height <= 0) {
            configuration_.width = width;
            configuration_.height = height;
        }
        pool_ = makeMemoryPixelBuffers()->createPool(
            PixelBufferAttributes{configuration_.pixelFormat, configuration_.width, configuration_.height});
        if (!pool_) return;
    }
    const size_t rowBytes = size_t(width) * 4;
    // Comparing needs a kept copy of the same size, a copy that waited for damage, and a buffer
    // delivered before.
    const bool comparable = !last_.empty() && lastWidth_ == uint32_t(width) &&
                            lastHeight_ == uint32_t(height) && withDamage_ && deliveredBuffer_;
    std::optional<Rects> changed;
    if (comparable) {
        // Only the damaged rectangles can differ from the picture delivered last; those that
        // hold the same pixels after all (a redraw of the same) are left out.
        Rects differing;
        for (const auto& r : damage_) {
            // With a width of 100, a rectangle at x=90 that is 20 wide is clipped to columns 90 to
            // 100.
            const int left = std::clamp(r.x, 0, width), top = std::clamp(r.y, 0, height);
            const int right = std::clamp(r.x + r.width, left, width),
                      bottom = std::clamp(r.y + r.height, top, height);
            if (left == right || top == bottom) continue;
            bool same = true;
            for (int row = top; row < bottom && same; ++row)
                same = std::memcmp(&last_[size_t(row) * rowBytes + size_t(left) * 4],
                                   pixels + size_t(row) * stride + size_t(left) * 4,
                                   size_t(right - left) * 4) == 0;
            if (same) continue;
            // Only differing rectangles are written into last_, so last_ keeps matching what was
            // delivered.
            for (int row = top; row < bottom; ++row)
                std::memcpy(&last_[size_t(row) * rowBytes + size_t(left) * 4],
                            pixels + size_t(row) * stride + size_t(left) * 4, size_t(right - left) * 4);
            differing.push_back({left, top, right - left, bottom - top});
        }
        // When nothing really changed, no picture is delivered, and the next copy again waits for
        // damage.
        if (differing.empty()) return;
        constexpr size_t mostRectangles = 256;
        // More than 256 rectangles are merged into their bounding box.
        if (differing.size() > mostRectangles) {
            int left = width, top = height, right = 0, bottom = 0;
            for (const auto& r : differing) {
                left = std::min(left, r.x);
                top = std::min(top, r.y);
                right = std::max(right, r.x + r.width);
                bottom = std::max(bottom, r.y + r.height);
            }
            differing = {{left, top, right - left, bottom - top}};
        }
        changed = std::move(differing);
    } else {
        // A whole picture refreshes every row of last_, dropping the stride's padding.
        last_.resize(rowBytes * size_t(height));
        for (int row = 0; row < height; ++row)
            std::memcpy(&last_[size_t(row) * rowBytes], pixels + size_t(row) * stride, rowBytes);
        lastWidth_ = uint32_t(width);
        lastHeight_ = uint32_t(height);
    }
    auto buffer = pool_->createPixelBuffer();
    if (!buffer) return;
    // Given a base buffer and rectangles, the converter only has to redo those parts. If
    // conversion fails, the next picture is taken whole.
    if (!converter_.convert(pixels, stride, width, height, *buffer,
                            changed ? deliveredBuffer_.get() : nullptr, changed ? &*changed : nullptr)) {
        last_.clear(); // the next picture is converted whole
        return;
    }
    // A whole picture carries changes with no rectangles and no previous picture number.
    auto changes = changed ? attachment(*changed) : std::make_shared<PictureChanges>();
    // The same new number goes on the picture and into delivered_, so the next attachment names it
    // as previous.
    delivered_ = changes->picture = newPictureNumber();
    buffer->setChanges(std::move(changes));
    deliveredBuffer_ = buffer;
    deliver(std::move(buffer), readAt);
}

std::shared_ptr<PictureChanges> CaptureRun::attachment(const Rects& changed) const {
    auto changes = std::make_shared<PictureChanges>();
    changes->previous = delivered_;
    // At equal sizes the rectangles pass through as they are. Otherwise each is scaled to the
    // configured size and widened by the margin.
    if (configuration_.width == int64_t(lastWidth_) && configuration_.height == int64_t(lastHeight_)) {
        changes->rectangles = changed;
        return changes;
    }
    // Taking 3840 down to 1920 gives sx=0.5. A rectangle at x=101 that is 10 wide becomes
    // floor(50.5)-2=48 to ceil(55.5)+2=58.
    const double sx = double(configuration_.width) / lastWidth_;
    const double sy = double(configuration_.height) / lastHeight_;
    for (const auto& r : changed) {
        // A scaled pixel draws on its neighbours through the filter: two pixels of margin.
        const int left = std::max(0, int(std::floor(r.x * sx)) - 2);
        const int top = std::max(0, int(std::floor(r.y * sy)) - 2);
        const int right = std::min(int(configuration_.width), int(std::ceil((r.x + r.width) * sx)) + 2);
        const int bottom = std::min(int(configuration_.height), int(std::ceil((r.y + r.height) * sy)) + 2);
        if (left < right && top < bottom)
            changes->rectangles.push_back({left, top, right - left, bottom - top});
    }
    return changes;
}

void CaptureRun::deliver(std::shared_ptr<PixelBuffer> pooled, uint64_t readAt) {
    // The consumer's last reference wakes the loop: a grab that waited for a free buffer
    // goes ahead as soon as there is one.
    auto buffer = out_.add(std::move(pooled), [control = control_] { control->wakeUp(); });
    std::vector<Control::Output> outputs;
    {
        std::lock_guard lock(control_->mutex);
        // The output list is copied under the lock and sent to outside it, so a concurrent
        // addStreamOutput does not wait on delivery.
        outputs = control_->outputs;
    }
    x11::sendToOutputs(outputs, stream_,
                       CaptureSample{true, std::move(buffer), frameStatus::complete, readAt});
}

// Its serial queue lists displays and also serves as every stream's completion queue, so these
// callbacks run one at a time, in order.
class WlrootsScreenCapture final : public ScreenCapture {
  public:
    explicit WlrootsScreenCapture(std::shared_ptr<wlroots::Compositor> compositor)
        : compositor_(std::move(compositor)), queue_(Queue::serial("wlroots.capture.content")) {}

    void getShareableContent(bool, bool, ShareableContentCompletion completion) override {
        if (!completion) return;
        queue_->async([compositor = compositor_, completion = std::move(completion)] {
            auto outputs = compositor->outputs();
            // A missing or empty output list from the compositor is reported as noDisplayList.
            if (!outputs || outputs->empty())
                return completion(std::nullopt,
                                  CaptureError{streamError::noDisplayList,
                                               "Wayland 컴포지터에서 디스플레이 목록을 받지 못했어요"});
            ShareableContent content;
            for (const auto& o : *outputs)
                content.displays.push_back(CaptureDisplay{o.id, o.width, o.height});
            completion(std::move(content), std::nullopt);
        });
    }

    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        return std::make_shared<WlrootsCaptureStream>(filter, configuration, std::move(delegate), queue_);
    }

  private:
    std::shared_ptr<wlroots::Compositor> compositor_;
    std::shared_ptr<Queue> queue_;
};

} // namespace

namespace wlroots {
// Captures for this compositor share one serial queue, created here together with the capture.
std::shared_ptr<ScreenCapture> makeScreenCapture(std::shared_ptr<Compositor> compositor) {
    return std::make_shared<WlrootsScreenCapture>(std::move(compositor));
}
} // namespace wlroots

} // namespace platform
