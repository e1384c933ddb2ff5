#include "Platform/ScreenCapture.hpp"
#include "Platform/Thread.hpp"
#include "Platform/linux/CaptureDelivery.hpp"
#include "Platform/linux/Nv12Converter.hpp"
#include "Platform/linux/XConnection.hpp"
#include "Platform/linux/XFrameGrabber.hpp"
#include "Platform/linux/XMonitors.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The capture service's error codes, for the situations this backend can meet.
namespace streamError {
constexpr int64_t failedToStart = -3802;
constexpr int64_t connectionInterrupted = -3805;
constexpr int64_t attemptToStartStreamState = -3807;
constexpr int64_t invalidParameter = -3812;
constexpr int64_t noDisplayList = -3814;
constexpr int64_t noCaptureSource = -3815;
} // namespace streamError

std::string describe(const std::optional<std::string>& displayName) {
    if (displayName) return *displayName;
    const char* environment = std::getenv("DISPLAY");
    return environment && *environment ? environment : "DISPLAY 없음";
}

CaptureError cannotConnect(const std::optional<std::string>& displayName) {
    return {streamError::failedToStart, "X 디스플레이에 연결하지 못했어요 (" + describe(displayName) + ")"};
}

CaptureError connectionLost() { return {streamError::connectionInterrupted, "X 서버와의 연결이 끊겼어요"}; }

// Without a damage report, a still screen is found by comparing grabs at the frame rate.
constexpr auto defaultInterval = std::chrono::microseconds(16667); // a 60 Hz refresh
constexpr auto shortestInterval = std::chrono::milliseconds(1);

Clock::duration intervalOf(const MediaTime& time) {
    if (!time.isValid() || time.value <= 0) return defaultInterval;
    auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(time.seconds()));
    return std::max<Clock::duration>(interval, shortestInterval);
}

// What the stream object and its capture thread share.
struct Control {
    std::mutex mutex;
    using Output = x11::CaptureOutput;
    std::vector<Output> outputs;
    CaptureCompletion stopCompletion;
    bool finished = false; // the thread has left its loop

    std::atomic<bool> stopping{false};
    int wake = -1; // an eventfd that interrupts the thread's wait

    Control() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Control() {
        if (wake >= 0) ::close(wake);
    }
    void requestStop() {
        stopping.store(true, std::memory_order_release);
        wakeUp();
    }
    void wakeUp() {
        uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }
};

class X11CaptureStream;

// One run of a stream, on its own thread with its own connection: waits for the screen to
// change, at most once per frame interval grabs the display's rectangle, and when the
// pixels differ from the last grab converts them into a pooled buffer and hands it to the
// outputs.
class CaptureRun {
  public:
    CaptureRun(std::shared_ptr<Control> control, std::weak_ptr<X11CaptureStream> stream,
               std::weak_ptr<StreamDelegate> delegate, std::optional<std::string> displayName,
               ContentFilter filter, StreamConfiguration configuration)
        : control_(std::move(control)), stream_(std::move(stream)), delegate_(std::move(delegate)),
          displayName_(std::move(displayName)), filter_(filter), configuration_(configuration) {}

    void run(CaptureCompletion started);

  private:
    // On a new connection, or on a replacement when `resuming`.
    std::optional<CaptureError> setUp(bool resuming);
    // Carries on after the connection was cut for stalling (see XConnection::Watch), on a
    // replacement and from a whole new picture.
    std::optional<CaptureError> resume();
    std::optional<CaptureError> locate();
    // Asks the server to report changes of the screen's pixels (damage) and of its monitors;
    // without either, grabs are compared at the frame rate and the monitors never move.
    void watchDamage();
    void watchMonitors();
    // Runs until stopped or failed; the error when it failed.
    std::optional<CaptureError> loop();
    // Reads every event that has come in; whether there was any.
    bool handleEvents();
    using Rects = std::vector<PictureChanges::Rect>;
    // Takes the damage accumulated so far (later damage reports again): the parts of it
    // on this display, in the display's pixels. None when the server keeps no damage for us.
    std::optional<Rects> takeDamage();
    // Grabs if the damage touches this display (`grabbed`), delivers the picture if it changed.
    std::optional<CaptureError> capture(bool& grabbed);
    // Where the picture just grabbed may differ from the last one delivered, in the
    // display's pixels; none when that is not known.
    std::optional<Rects> changesSinceDelivered(const std::optional<Rects>& before,
                                               const std::optional<Rects>& after) const;
    // The same in the buffer's pixels, for the encoder, against the last picture delivered.
    std::shared_ptr<PictureChanges> attachment(const Rects& changed) const;
    void deliver(std::shared_ptr<PixelBuffer> buffer, uint64_t readAt);
    void release();

    std::shared_ptr<Control> control_;
    std::weak_ptr<X11CaptureStream> stream_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::optional<std::string> displayName_;
    ContentFilter filter_;
    StreamConfiguration configuration_;

    std::unique_ptr<x11::XConnection> connection_;
    std::unique_ptr<x11::XFrameGrabber> grabber_;
    x11::Nv12Converter converter_;
    std::shared_ptr<PixelBufferPool> pool_;
    x11::BuffersOut out_;
    x11::XMonitor monitor_;
    int damageEvent_ = -1;
    int randrEvent_ = -1;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t damaged_ = 0;
    bool pending_ = true;      // the screen may have changed since the last grab
    bool reconfigure_ = false; // the monitors may have moved
    // For the change rectangles: the last picture delivered, whether the grabber's last
    // grab shows exactly its pixels, and the damage taken right after that grab.
    uint64_t delivered_ = 0;
    bool grabShowsDelivered_ = false;
    std::optional<Rects> afterLastGrab_;
    // The last picture delivered: what a new one starts from where nothing changed.
    std::shared_ptr<PixelBuffer> deliveredBuffer_;
};

class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
  public:
    X11CaptureStream(std::optional<std::string> displayName, ContentFilter filter,
                     StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                     std::shared_ptr<Queue> completions)
        : displayName_(std::move(displayName)), filter_(filter), configuration_(configuration),
          delegate_(std::move(delegate)), completions_(std::move(completions)) {}

    // Never waits for the capture thread: its owner may be holding a lock that the thread
    // needs for a callback, or the server may be hung mid-request. The thread winds down on
    // its own and keeps nothing of ours but what it shares through `Control`.
    ~X11CaptureStream() override {
        std::lock_guard lock(mutex_);
        if (control_) control_->requestStop();
    }

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<Queue> sampleHandlerQueue) override {
        if (!sampleHandlerQueue || output.expired())
            return CaptureError{streamError::invalidParameter, "출력 대기열이 없어요"};
        // There is no sound to capture; an audio output simply never hears from us.
        if (type != StreamOutputType::screen) return std::nullopt;
        std::lock_guard lock(mutex_);
        outputs_.push_back(Control::Output{std::move(output), sampleHandlerQueue});
        if (control_) {
            std::lock_guard shared(control_->mutex);
            control_->outputs = outputs_;
        }
        return std::nullopt;
    }

    void startCapture(CaptureCompletion completion) override {
        std::lock_guard lock(mutex_);
        // A run that has been asked to stop may still be finishing its last picture; the
        // new one does not wait for it.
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
        control_ = std::make_shared<Control>();
        control_->outputs = outputs_;
        auto run = std::make_shared<CaptureRun>(control_, weak_from_this(), delegate_, displayName_, filter_,
                                                configuration_);
        // Nobody waits for a run: the thread yard joins it once it has ended.
        try {
            Thread([run, completion]() mutable { run->run(std::move(completion)); }).release();
        } catch (const std::system_error&) {
            control_.reset();
            complete(std::move(completion),
                     CaptureError{streamError::failedToStart, "캡처 스레드를 만들지 못했어요"});
        }
    }

    void stopCapture(CaptureCompletion completion) override {
        std::lock_guard lock(mutex_);
        if (control_) {
            std::unique_lock shared(control_->mutex);
            if (!control_->finished) {
                // The run calls it when it has let go of the server.
                control_->stopCompletion = std::move(completion);
                shared.unlock();
                control_->requestStop();
                return;
            }
        }
        complete(std::move(completion), std::nullopt);
    }

  private:
    void complete(CaptureCompletion completion, std::optional<CaptureError> error) {
        if (!completion) return;
        completions_->async(
            [completion = std::move(completion), error = std::move(error)] { completion(error); });
    }

    std::optional<std::string> displayName_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::shared_ptr<Queue> completions_;

    std::mutex mutex_;
    std::vector<Control::Output> outputs_;
    std::shared_ptr<Control> control_; // of the latest run
};

void CaptureRun::run(CaptureCompletion started) {
    // The connection goes before anyone hears that the run is over, so a stopped or
    // failed stream holds nothing on the server and whoever stops the server next cannot
    // catch us mid-request.
    auto error = setUp(false);
    if (error && connection_ && connection_->stalled()) error = resume();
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

void CaptureRun::release() {
    grabber_.reset();
    connection_.reset();
}

std::optional<CaptureError> CaptureRun::resume() {
    // A grab that begins while the replacement is being set up holds it back as well; a
    // few in a row mean something else is wrong.
    for (int attempt = 0; attempt < 3; ++attempt) {
        grabber_.reset();
        connection_.reset();
        damage_ = 0;
        damaged_ = 0;
        damageEvent_ = -1;
        randrEvent_ = -1;
        afterLastGrab_.reset();
        auto error = setUp(true);
        if (!connection_ || !connection_->stalled()) return error;
    }
    return connectionLost();
}

std::optional<CaptureError> CaptureRun::setUp(bool resuming) {
    if (control_->wake < 0) return CaptureError{streamError::failedToStart, "대기 장치를 만들지 못했어요"};
    connection_ =
        resuming ? x11::XConnection::replacement(displayName_) : x11::XConnection::open(displayName_);
    if (!connection_) return cannotConnect(displayName_);
    x11::XConnection::Watch watch(*connection_);
    if (auto error = locate()) return error;

    if (configuration_.width <= 0 || configuration_.height <= 0) {
        configuration_.width = monitor_.width;
        configuration_.height = monitor_.height;
    }
    if (!pool_)
        pool_ = makeMemoryPixelBuffers()->createPool(
            PixelBufferAttributes{configuration_.pixelFormat, configuration_.width, configuration_.height});
    if (!pool_)
        return CaptureError{streamError::invalidParameter, "이 크기나 형식의 화면 버퍼는 만들 수 없어요"};

    connection_->takeError();
    watchDamage();
    watchMonitors();
    connection_->sync();
    if (connection_->lost()) return connectionLost();
    return std::nullopt;
}

void CaptureRun::watchDamage() {
    xcb_connection_t* c = connection_->xcb();
    const uint8_t firstDamageEvent = connection_->firstEvent(xcb_damage_id);
    if (firstDamageEvent && connection_->reply<xcb_damage_query_version_reply>(xcb_damage_query_version(
                                c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION))) {
        damageEvent_ = firstDamageEvent;
        // The damage is read as a region, which needs XFixes 2.
        auto fixes = connection_->reply<xcb_xfixes_query_version_reply>(
            xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION));
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        if (fixes && fixes->major_version >= 2) {
            damaged_ = xcb_generate_id(c);
            xcb_xfixes_create_region(c, damaged_, 0, nullptr);
        }
        if (connection_->sync() != 0) {
            // Comparing grabs at the frame rate still finds every change, only at more cost.
            damage_ = 0;
            damaged_ = 0;
        }
    }
    if (!damage_) damageEvent_ = -1;
}

void CaptureRun::watchMonitors() {
    xcb_connection_t* c = connection_->xcb();
    randrEvent_ = connection_->firstEvent(xcb_randr_id);
    if (!randrEvent_) {
        randrEvent_ = -1;
        return;
    }
    // The monitor listing has done RandR's version handshake on this connection already.
    xcb_randr_select_input(c, connection_->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
}

// Finds the filter's display among the current monitors and points the grabber at it.
std::optional<CaptureError> CaptureRun::locate() {
    auto monitors = x11::listMonitors(*connection_);
    if (connection_->lost()) return connectionLost();
    auto it = std::find_if(monitors.begin(), monitors.end(),
                           [this](const x11::XMonitor& m) { return m.id == filter_.display.displayID; });
    if (it == monitors.end()) return CaptureError{streamError::noCaptureSource, "가져올 디스플레이가 없어요"};
    const bool moved = !grabber_ || it->x != monitor_.x || it->y != monitor_.y ||
                       it->width != monitor_.width || it->height != monitor_.height;
    monitor_ = *it;
    if (!moved) return std::nullopt;
    grabShowsDelivered_ = false;
    deliveredBuffer_.reset();
    grabber_ = std::make_unique<x11::XFrameGrabber>(*connection_);
    if (!grabber_->setArea(monitor_.x, monitor_.y, monitor_.width, monitor_.height)) {
        if (connection_->lost()) return connectionLost();
        return CaptureError{streamError::invalidParameter, "이 화면의 픽셀 형식은 가져올 수 없어요"};
    }
    pending_ = true;
    return std::nullopt;
}

std::optional<CaptureError> CaptureRun::loop() {
    const auto interval = intervalOf(configuration_.minimumFrameInterval);
    const int queueDepth = static_cast<int>(std::max<int64_t>(configuration_.queueDepth, 1));
    auto nextGrab = Clock::now();
    while (!control_->stopping.load(std::memory_order_acquire)) {
        if (connection_->stalled()) {
            if (auto error = resume()) return error;
        }
        std::optional<Clock::duration> timeout; // none: wait for the server, a returned buffer or a stop
        {
            // No wait on the server between here and the poll may outlast a server grab.
            std::optional<x11::XConnection::Watch> watch;
            watch.emplace(*connection_);
            handleEvents();
            if (connection_->lost()) {
                if (connection_->stalled()) continue;
                return connectionLost();
            }
            if (reconfigure_) {
                reconfigure_ = false;
                if (auto error = locate()) {
                    if (connection_->stalled()) continue;
                    return error;
                }
            }
            // Without damage reports every interval might hold a change; the comparison of
            // grabs tells.
            if (damageEvent_ < 0) pending_ = true;

            const auto now = Clock::now();
            if (pending_) {
                if (now < nextGrab) {
                    timeout = nextGrab - now;
                } else if (out_.count() < static_cast<size_t>(queueDepth)) {
                    // A change after a quiet spell is read at once and starts the frame clock
                    // again; steady motion keeps the clock, so a late wake-up costs no frame.
                    watch.reset(); // capture() watches its own waits, not the conversion
                    bool grabbed = false;
                    if (auto error = capture(grabbed)) {
                        if (connection_->stalled()) continue;
                        return error;
                    }
                    if (grabbed)
                        nextGrab = now - nextGrab < interval / 4 ? nextGrab + interval : now + interval;
                    continue;
                }
                // Otherwise every buffer is still with the consumer: the one that comes back
                // first wakes this wait.
            }
            // Events read meanwhile (with a reply, say) are already off the socket: the poll
            // would not see them.
            xcb_flush(connection_->xcb());
            if (handleEvents()) continue;
        }
        if (connection_->stalled()) continue;
        pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {control_->wake, POLLIN, 0}};
        timespec wait{};
        if (timeout) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        int ready = ::ppoll(fds, 2, timeout ? &wait : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) return connectionLost();
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(control_->wake, &count, sizeof count);
        }
        if (fds[0].revents && connection_->checkServer()) return connectionLost();
    }
    return std::nullopt;
}

bool CaptureRun::handleEvents() {
    bool any = false;
    while (x11::XcbEvent event = connection_->nextEvent()) {
        any = true;
        const int type = event->response_type & ~0x80;
        if (damageEvent_ >= 0 && type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
            pending_ = true;
        } else if (randrEvent_ >= 0 && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                        type == randrEvent_ + XCB_RANDR_NOTIFY)) {
            reconfigure_ = true;
        }
    }
    connection_->takeError();
    return any;
}

std::optional<CaptureRun::Rects> CaptureRun::takeDamage() {
    if (!damage_) return std::nullopt;
    xcb_connection_t* c = connection_->xcb();
    xcb_damage_subtract(c, damage_, XCB_NONE, damaged_ ? damaged_ : XCB_NONE);
    if (!damaged_) return std::nullopt;
    auto region = connection_->reply<xcb_xfixes_fetch_region_reply>(xcb_xfixes_fetch_region(c, damaged_));
    if (connection_->lost()) return std::nullopt;
    const xcb_rectangle_t* rectangles = region ? xcb_xfixes_fetch_region_rectangles(region.get()) : nullptr;
    const int count = region ? xcb_xfixes_fetch_region_rectangles_length(region.get()) : 0;
    Rects onDisplay;
    for (int i = 0; i < count; ++i) {
        const xcb_rectangle_t& r = rectangles[i];
        const int left = std::max<int>(r.x, monitor_.x), top = std::max<int>(r.y, monitor_.y);
        const int right = std::min<int>(r.x + r.width, monitor_.x + monitor_.width);
        const int bottom = std::min<int>(r.y + r.height, monitor_.y + monitor_.height);
        if (left < right && top < bottom)
            onDisplay.push_back({left - monitor_.x, top - monitor_.y, right - left, bottom - top});
    }
    return onDisplay;
}

std::optional<CaptureRun::Rects> CaptureRun::changesSinceDelivered(const std::optional<Rects>& before,
                                                                   const std::optional<Rects>& after) const {
    if (!grabShowsDelivered_ || !afterLastGrab_ || !before || !after) return std::nullopt;
    // The server may run other clients' drawing between our requests, so a change that is
    // in this grab is reported by the damage taken before it, or by the one taken right
    // after the grab before (drawn after that grab), or by the one right after this grab
    // (drawn between taking damage and grabbing). Their union misses nothing.
    Rects changed = *afterLastGrab_;
    changed.insert(changed.end(), before->begin(), before->end());
    changed.insert(changed.end(), after->begin(), after->end());
    constexpr size_t mostRectangles = 256;
    if (changed.size() > mostRectangles) {
        // Many small pieces: their bounds serve as well and keep the work on them small.
        int left = changed.front().x, top = changed.front().y, right = left, bottom = top;
        for (const auto& r : changed) {
            left = std::min(left, r.x);
            top = std::min(top, r.y);
            right = std::max(right, r.x + r.width);
            bottom = std::max(bottom, r.y + r.height);
        }
        changed = {{left, top, right - left, bottom - top}};
    }
    return changed;
}

std::shared_ptr<PictureChanges> CaptureRun::attachment(const Rects& changed) const {
    auto changes = std::make_shared<PictureChanges>();
    changes->previous = delivered_;
    if (configuration_.width == monitor_.width && configuration_.height == monitor_.height) {
        changes->rectangles = changed;
        return changes;
    }
    const double sx = double(configuration_.width) / monitor_.width;
    const double sy = double(configuration_.height) / monitor_.height;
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

std::optional<CaptureError> CaptureRun::capture(bool& grabbed) {
    const bool first = !grabber_->pixels();
    pending_ = false;
    std::optional<Rects> before, after;
    uint64_t readAt = 0;
    {
        x11::XConnection::Watch watch(*connection_);
        before = takeDamage();
        if (before && before->empty() && !first) return std::nullopt;
        grabbed = true;
        // The picture's time is when its pixels are read, before the grab and the conversion.
        readAt = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        if (!grabber_->grab()) {
            if (connection_->lost()) return connectionLost();
            // Most likely the screen shrank under the rectangle: look again where the display is.
            if (auto error = locate()) return error;
            if (!grabber_->grab()) {
                if (connection_->lost()) return connectionLost();
                return CaptureError{streamError::connectionInterrupted, "화면을 읽지 못했어요"};
            }
        }
        after = takeDamage();
    }
    auto changed = changesSinceDelivered(before, after);
    afterLastGrab_ = std::move(after);
    // Unchanged pixels leave the last delivered picture the one this grab shows.
    if (!grabber_->changed(changed ? &*changed : nullptr)) return std::nullopt;
    grabShowsDelivered_ = false;
    auto buffer = pool_->createPixelBuffer();
    if (!buffer) return std::nullopt; // out of memory costs this picture only
    // Where nothing changed, the new picture is the last one's bytes.
    const bool partly = changed && deliveredBuffer_;
    if (!converter_.convert(grabber_->pixels(), grabber_->stride(), grabber_->width(), grabber_->height(),
                            *buffer, partly ? deliveredBuffer_.get() : nullptr, partly ? &*changed : nullptr))
        return std::nullopt;
    auto changes = changed ? attachment(*changed) : std::make_shared<PictureChanges>();
    delivered_ = changes->picture = newPictureNumber();
    buffer->setChanges(std::move(changes));
    grabShowsDelivered_ = true;
    deliveredBuffer_ = buffer;
    deliver(std::move(buffer), readAt);
    return std::nullopt;
}

void CaptureRun::deliver(std::shared_ptr<PixelBuffer> pooled, uint64_t readAt) {
    // The consumer's last reference wakes the loop: a grab that waited for a free buffer
    // goes ahead as soon as there is one.
    auto buffer = out_.add(std::move(pooled), [control = control_] { control->wakeUp(); });
    std::vector<Control::Output> outputs;
    {
        std::lock_guard lock(control_->mutex);
        outputs = control_->outputs;
    }
    x11::sendToOutputs(outputs, stream_,
                       CaptureSample{true, std::move(buffer), frameStatus::complete, readAt});
}

class X11ScreenCapture final : public ScreenCapture {
  public:
    explicit X11ScreenCapture(std::optional<std::string> displayName)
        : displayName_(std::move(displayName)), queue_(Queue::serial("x11.capture.content")) {}

    void getShareableContent(bool /*excludingDesktopWindows*/, bool /*onScreenWindowsOnly*/,
                             ShareableContentCompletion completion) override {
        if (!completion) return;
        queue_->async([displayName = displayName_, completion = std::move(completion)] {
            std::vector<x11::XMonitor> monitors;
            {
                // Closed before the answer goes out, like every connection of ours.
                auto connection = x11::XConnection::open(displayName);
                if (!connection) return completion(std::nullopt, cannotConnect(displayName));
                monitors = x11::listMonitors(*connection);
            }
            if (monitors.empty())
                return completion(std::nullopt,
                                  CaptureError{streamError::noDisplayList, "디스플레이 목록이 비어 있어요"});
            // The main display first: whoever falls back to the first display of the
            // content gets the one the user works on.
            std::stable_partition(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
            ShareableContent content;
            for (const auto& monitor : monitors)
                content.displays.push_back(CaptureDisplay{monitor.id, monitor.width, monitor.height});
            completion(std::move(content), std::nullopt);
        });
    }

    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        return std::make_shared<X11CaptureStream>(displayName_, filter, configuration, std::move(delegate),
                                                  queue_);
    }

  private:
    std::optional<std::string> displayName_;
    std::shared_ptr<Queue> queue_; // content requests and completions that have no capture thread
};

} // namespace

std::shared_ptr<ScreenCapture> makeLinuxScreenCapture(std::optional<std::string> displayName) {
    return std::make_shared<X11ScreenCapture>(std::move(displayName));
}

} // namespace platform
