#include "Helper.hpp"

#include "ClipboardWatch.hpp"
#include "CursorWatch.hpp"
#include "DisplayAwake.hpp"
#include "InputInjector.hpp"
#include "LineReader.hpp"
#include "PatternSource.hpp"
#include "PostedInput.hpp"
#include "ScreenCaptureSource.hpp"
#include "SessionWatch.hpp"
#include "StreamController.hpp"

#include "ScreenKit/MacTexts.hpp"

#include <chrono>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace helper {

namespace MacTexts = screenkit::MacTexts;
namespace ScreenWire = screenkit::ScreenWire;
using screenkit::MacDisplay;
using screenkit::ScreenRequest;

namespace {

constexpr const char* sasText = "Mac에는 Ctrl+Alt+Del이 없어요";

constexpr size_t readerStackSize = 1 << 20;

// A platform with nothing to capture (test mode's) streams the test pattern. Either source
// lives on the control queue, where the stream controller takes its pictures.
std::shared_ptr<FrameSource> makeSource(const platform::Platform& platform,
                                        const std::shared_ptr<platform::Queue>& control) {
    if (!platform.capture) return std::make_shared<PatternSource>(platform.pixelBuffers, control);
    return std::make_shared<ScreenCaptureSource>(platform.capture, control);
}

// Input goes where the platform takes it, or is posted into its event stream.
std::shared_ptr<platform::InputSink> makeInputSink(const platform::Platform& platform,
                                                   std::shared_ptr<platform::Queue> main) {
    if (platform.input) return platform.input;
    return std::make_shared<PostedInput>(platform.events, platform.inputSources, std::move(main));
}

} // namespace

std::shared_ptr<Helper> Helper::make(Options options) {
    auto helper = std::shared_ptr<Helper>(new Helper(std::move(options)));
    // The cursor watch follows the streamed display; it lives on the main queue.
    auto displayChosen = [weak = std::weak_ptr<Helper>(helper),
                          main = helper->main_](const MacDisplay& display) {
        main->async([weak, display] {
            auto h = weak.lock();
            if (h && h->cursor_) h->cursor_->setDisplay(display);
        });
    };
    helper->stream_ = StreamController::make({helper->platform_, helper->output_, helper->control_,
                                              helper->main_, helper->source_, helper->input_, helper->awake_,
                                              helper->session_, std::move(displayChosen)});
    return helper;
}

Helper::Helper(Options options)
    : platform_(std::move(options.platform)), output_(std::move(options.output)),
      control_(platform::Queue::serial("vivodo-dorezo.control")), main_(platform::Queue::main()),
      source_(makeSource(platform_, control_)),
      input_(std::make_shared<InputInjector>(makeInputSink(platform_, main_))),
      awake_(std::make_shared<DisplayAwake>(platform_.power, output_)),
      session_(std::make_shared<SessionWatch>(platform_, output_)), inputFd_(options.inputFd),
      exit_(options.exit ? std::move(options.exit) : std::function<void(int)>([](int status) {
          fflush(nullptr);
          platform::finishThreads(); // _exit runs no exit handlers
          _exit(status);
      })) {}

Helper::Wake::Wake() : fd(::eventfd(0, EFD_CLOEXEC)) {}

Helper::Wake::~Wake() {
    if (fd >= 0) ::close(fd);
}

void Helper::Wake::wake() const {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

Helper::~Helper() {
    wake_->wake();
    // Joined, unless this is the reader itself letting go of the helper last: it then sees
    // the wake and returns, and the thread yard joins it.
    reader_.join();
}

// MARK: Start and requests

void Helper::run() {
    auto self = shared_from_this();

    // Queued before anything else can reach the main queue, so every poll and every
    // clipboard request finds the watchers in place.
    main_->async(platform::weakly(self, [](Helper& helper) {
        helper.clipboard_ = std::make_shared<ClipboardWatch>(helper.output_, helper.platform_.pasteboards);
        if (helper.platform_.cursor)
            helper.cursor_ = std::make_shared<CursorWatch>(helper.output_, helper.platform_.cursor);
    }));

    // The reader gets a small, fixed stack: it only parses one line at a time. It holds the
    // helper only while it hands a request over, so the helper can go first and wake it.
    try {
        reader_ = platform::Thread(
            [weak = weak_from_this(), fd = inputFd_, wake = wake_] { readInput(weak, fd, wake->fd); },
            readerStackSize);
    } catch (const std::system_error&) {
        // No reader, as before there was a thread to spare: nothing is read, nothing ends.
    }

    timer(1.0, control_, [](Helper& helper) { helper.tickSecond(); });
    stream_->run();
    timer(0.25, main_, [](Helper& helper) {
        if (helper.clipboard_) helper.clipboard_->poll();
    });
    if (platform_.cursor)
        timer(1.0 / 30.0, main_, [](Helper& helper) {
            if (helper.cursor_) helper.cursor_->poll();
        });
}

void Helper::timer(double seconds, const std::shared_ptr<platform::Queue>& queue,
                   std::function<void(Helper&)> handler) {
    timers_.push_back(platform::Timer::repeating(queue, platform::seconds(seconds),
                                                 std::chrono::milliseconds(5),
                                                 platform::weakly(shared_from_this(), std::move(handler))));
}

void Helper::readInput(const std::weak_ptr<Helper>& weak, int fd, int wake) {
    LineReader reader(fd, LineReader::defaultLimit, wake);
    while (auto line = reader.next()) {
        auto request = ScreenRequest::parse(*line);
        if (!request) continue;
        auto helper = weak.lock();
        if (!helper) return;
        helper->take(*request);
    }
    if (reader.woken()) return; // the helper is going: its owner ends the process, not the input
    auto helper = weak.lock();
    if (!helper) return;
    helper->control_->sync([&helper] { helper->endOfInput(); });
    // Records still queued (the last line's pong, say) reach a parent that reads; one that
    // has stopped reading does not hold the exit up for longer than this.
    helper->output_->flush(std::chrono::milliseconds(500));
    helper->exit_(0);
}

void Helper::take(const ScreenRequest& request) {
    if (const auto* clipboard = request.as<ScreenRequest::Clipboard>()) {
        main_->sync([this, clipboard] {
            VIVODO_DCHECK_ON(main_);
            if (clipboard_) clipboard_->set(clipboard->text);
        });
        return;
    }
    control_->sync([this, &request] { handle(request); });
}

void Helper::endOfInput() {
    VIVODO_DCHECK_ON(control_);
    source_->stop();
    input_->releaseAll();
    awake_->release();
}

void Helper::handle(const ScreenRequest& request) {
    VIVODO_DCHECK_ON(control_);
    std::visit(
        [this, &request](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ScreenRequest::Start>) {
                stream_->configure(r.start);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Ping>) {
                pong(r);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Move> ||
                                 std::is_same_v<R, ScreenRequest::Button> ||
                                 std::is_same_v<R, ScreenRequest::Wheel> ||
                                 std::is_same_v<R, ScreenRequest::Key> ||
                                 std::is_same_v<R, ScreenRequest::Text>) {
                warnAccessibility();
                awake_->wake(false);
                input_->handle(request);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Ime> ||
                                 std::is_same_v<R, ScreenRequest::ReleaseAll>) {
                warnAccessibility();
                input_->handle(request);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Keyframe>) {
                stream_->requestKeyFrame();
            } else if constexpr (std::is_same_v<R, ScreenRequest::Stop>) {
                stream_->stop();
            } else if constexpr (std::is_same_v<R, ScreenRequest::Sas>) {
                output_->error(sasText);
            }
        },
        request.value);
}

void Helper::pong(const ScreenRequest::Ping& ping) {
    nlohmann::json map = {{"t", "pong"}, {"h", ScreenWire::nowMicroseconds()}, {"c", nullptr}};
    if (ping.correlation) {
        // The correlation text is JSON we wrote ourselves; read it back as a value so the
        // parent gets the same value it sent, not a string of it.
        auto value = nlohmann::json::parse("[" + *ping.correlation + "]", nullptr, false);
        if (value.is_array() && !value.empty()) map["c"] = value[0];
    }
    output_->message(map);
}

void Helper::warnAccessibility() {
    VIVODO_DCHECK_ON(control_);
    if (warnedAccessibility_ || session_->accessibilityTrusted()) return;
    warnedAccessibility_ = true;
    output_->error(MacTexts::accessibilityNeeded);
}

void Helper::tickSecond() {
    VIVODO_DCHECK_ON(control_);
    session_->check(*stream_);
    stream_->tickSecond();
}

} // namespace helper
