#include "Helper.hpp"

#include "ClipboardWatch.hpp"
#include "CursorWatch.hpp"
#include "DisplayAwake.hpp"
#include "Displays.hpp"
#include "InputInjector.hpp"
#include "LineReader.hpp"
#include "PatternSource.hpp"
#include "Permissions.hpp"
#include "ScreenCaptureSource.hpp"

#include "ScreenKit/MacScreenInfo.hpp"
#include "ScreenKit/MacStatus.hpp"

#include "Platform/Access.hpp"

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr const char* sasText = "Mac에는 Ctrl+Alt+Del이 없어요";
constexpr const char* accessibilityText = "그 Mac에서 손쉬운 사용 권한을 허락해야 마우스·키 입력이 들어가요";
constexpr const char* noDisplayText = "모니터를 찾지 못했어요";
constexpr const char* noEncoderText = "H.264 부호화기를 만들지 못했어요";
constexpr const char* softwareFallbackText =
    "이 Mac은 하드웨어 H.264 부호화기를 쓰지 못해 소프트웨어로 부호화해요";
constexpr const char* lockedText = "화면이 잠겼어요: 잠금 화면을 보내요";
constexpr const char* unlockedText = "잠금이 풀렸어요";

constexpr size_t readerStackSize = 1 << 20;
constexpr int64_t maxDisplayRetries = 6;
constexpr double displayRetryDelay = 0.5;
constexpr double captureRetryDelay = 1.0;
constexpr int64_t maxRefines = 3;

std::shared_ptr<FrameSource> makeSource(bool test, const platform::Platform& platform) {
    if (test) return std::make_shared<PatternSource>(platform.pixelBuffers);
    return std::make_shared<ScreenCaptureSource>(platform.capture);
}

} // namespace

std::shared_ptr<Helper> Helper::make(Options options) {
    return std::shared_ptr<Helper>(new Helper(std::move(options)));
}

Helper::Helper(Options options)
    : test_(options.test), platform_(std::move(options.platform)), output_(std::move(options.output)),
      control_(platform::Queue::serial("vivodo-dorezo.control")), main_(platform::Queue::main()),
      source_(makeSource(test_, platform_)),
      input_(
          std::make_shared<InputInjector>(test_, output_, platform_.events, platform_.inputSources, main_)),
      awake_(test_ ? nullptr : std::make_shared<DisplayAwake>(platform_.power, output_)),
      inputFd_(options.inputFd),
      exit_(options.exit ? std::move(options.exit) : std::function<void(int)>([](int status) {
          fflush(nullptr);
          _exit(status);
      })),
      lastFrameAt_(platform::uptimeNanoseconds()) {}

Helper::~Helper() = default;

// MARK: Start and requests

void Helper::run() {
    auto self = shared_from_this();

    // Queued before anything else can reach the main queue, so every poll and every
    // clipboard request finds the watchers in place.
    main_->async(platform::weakly(self, [](Helper& helper) {
        helper.clipboard_ =
            std::make_shared<ClipboardWatch>(helper.output_, helper.test_, helper.platform_.pasteboards);
        if (!helper.test_)
            helper.cursor_ = std::make_shared<CursorWatch>(helper.output_, helper.platform_.cursor);
    }));

    // The reader gets a small, fixed stack: it only parses one line at a time.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, readerStackSize);
    pthread_t reader;
    auto* body = new std::shared_ptr<Helper>(self);
    int started = pthread_create(
        &reader, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<std::shared_ptr<Helper>> helper(static_cast<std::shared_ptr<Helper>*>(argument));
            (*helper)->readInput();
            return nullptr;
        },
        body);
    pthread_attr_destroy(&attributes);
    if (started == 0)
        pthread_detach(reader);
    else
        delete body;

    timer(1.0, control_, [](Helper& helper) { helper.tickSecond(); });
    timer(0.1, control_, [](Helper& helper) { helper.tickRefine(); });
    timer(0.25, main_, [](Helper& helper) {
        if (helper.clipboard_) helper.clipboard_->poll();
    });
    if (!test_)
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

void Helper::readInput() {
    LineReader reader(inputFd_);
    while (auto line = reader.next()) {
        auto request = ScreenRequest::parse(*line);
        if (!request) continue;
        if (const auto* clipboard = request->as<ScreenRequest::Clipboard>()) {
            main_->sync([this, clipboard] {
                if (clipboard_) clipboard_->set(clipboard->text);
            });
            continue;
        }
        control_->sync([this, &request] { handle(*request); });
    }
    control_->sync([this] { endOfInput(); });
    exit_(0);
}

void Helper::endOfInput() {
    source_->stop();
    input_->releaseAll();
    if (awake_) awake_->release();
}

void Helper::handle(const ScreenRequest& request) {
    std::visit(
        [this, &request](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ScreenRequest::Start>) {
                configure(r.start);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Ping>) {
                pong(r);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Move> ||
                                 std::is_same_v<R, ScreenRequest::Button> ||
                                 std::is_same_v<R, ScreenRequest::Wheel> ||
                                 std::is_same_v<R, ScreenRequest::Key> ||
                                 std::is_same_v<R, ScreenRequest::Text>) {
                warnAccessibility();
                if (awake_) awake_->wake(false);
                input_->handle(request);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Ime> ||
                                 std::is_same_v<R, ScreenRequest::ReleaseAll>) {
                warnAccessibility();
                input_->handle(request);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Keyframe>) {
                requestKeyFrame();
            } else if constexpr (std::is_same_v<R, ScreenRequest::Stop>) {
                stopStreaming();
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
    if (test_ || warnedAccessibility_) return;
    if (accessibilityTrusted()) return;
    warnedAccessibility_ = true;
    output_->error(accessibilityText);
}

bool Helper::screenRecordingAllowed() const {
    return platform_.access && platform_.access->preflightScreenCapture();
}
bool Helper::accessibilityTrusted() const { return platform_.access && platform_.access->isProcessTrusted(); }
bool Helper::isLocked() const { return Permissions::isLocked(platform_.session); }

// MARK: Stream control

void Helper::configure(const ScreenStart& start) {
    bool restart = !streaming_;
    if (start.monitor && (!target_ || !(*target_ == *start.monitor))) {
        target_ = start.monitor;
        restart = true;
    }
    ScreenPlan::Ask ask{
        start.quality ? start.quality : ask_.quality,
        start.maxWidth ? start.maxWidth : ask_.maxWidth,
        start.kbps ? start.kbps : ask_.kbps,
        start.fps ? start.fps : ask_.fps,
    };
    if (ask != ask_) {
        ask_ = ask;
    } else if (!restart) {
        requestKeyFrame();
        return;
    }
    if (!streaming_) {
        if (awake_) awake_->keep();
        if (!test_) {
            locked_ = isLocked();
            if (locked_) output_->message(MacStatus::lockScreen(true));
        }
    }
    streaming_ = true;
    begin();
}

void Helper::requestKeyFrame() {
    wantKey_ = true;
    if (lastBuffer_ && encoder_) {
        wantKey_ = false;
        encoder_->encode(lastBuffer_, ScreenWire::nowMicroseconds(), true, false);
    }
}

void Helper::stopStreaming() {
    streaming_ = false;
    source_->stop();
    encoder_.reset();
    input_->releaseAll();
    if (awake_) awake_->release();
}

std::vector<MacDisplay> Helper::listDisplays() {
    if (!platform_.displays) return {};
    return main_->syncValue([displays = platform_.displays] { return Displays::list(*displays); });
}

std::shared_ptr<Encoder> Helper::makeEncoder(const ScreenPlan& plan) {
    return Encoder::make(
        plan,
        platform::weakly(shared_from_this(),
                         [](Helper& helper, const Encoder::Unit& unit) { helper.emit(unit); }),
        platform_.compression, output_);
}

void Helper::begin() {
    source_->stop();
    encoder_.reset();
    lastBuffer_.reset();
    // Pictures and failures of the pipeline being replaced may still be on their way to
    // this queue; they carry the run they belong to and are dropped on arrival. Otherwise a
    // late picture of the old display would take the new stream's key frame.
    ++run_;

    std::vector<MacDisplay> displays;
    if (test_) {
        displays = {MacDisplay::test()};
    } else {
        if (!screenRecordingAllowed()) {
            waitingPermission_ = true;
            output_->message(MacStatus::permission(false, accessibilityTrusted()));
            return;
        }
        waitingPermission_ = false;
        displays = listDisplays();
    }

    if (displays.empty()) {
        if (awake_ && displayRetries_ < maxDisplayRetries) {
            ++displayRetries_;
            awake_->wake(true);
            control_->after(platform::seconds(displayRetryDelay),
                            platform::weakly(shared_from_this(), [](Helper& helper) {
                                if (helper.streaming_) helper.begin();
                            }));
            return;
        }
        displayRetries_ = 0;
        output_->error(noDisplayText);
        return;
    }
    displayRetries_ = 0;

    const MacDisplay* chosen = nullptr;
    if (target_ && !target_->isDesktop()) {
        for (const auto& d : displays)
            if (d.index == target_->index) {
                chosen = &d;
                break;
            }
    } else {
        for (const auto& d : displays)
            if (d.primary) {
                chosen = &d;
                break;
            }
    }
    if (!chosen) chosen = &displays.front();
    display_ = *chosen;
    input_->setDisplay(*chosen);

    auto plan = ScreenPlan::make(chosen->pixelWidth, chosen->pixelHeight, true, false, ask_, std::nullopt);
    auto encoder = makeEncoder(plan);
    if (!encoder) {
        output_->error(noEncoderText);
        return;
    }
    if (!encoder->hardware()) {
        auto software =
            ScreenPlan::make(chosen->pixelWidth, chosen->pixelHeight, false, false, ask_, std::nullopt);
        if (software != plan) {
            if (auto second = makeEncoder(software)) encoder = std::move(second);
        }
    }
    encoder_ = encoder;

    MacScreenInfo info{*chosen,
                       displays,
                       encoder->plan(),
                       ask_.quality,
                       encoder->name(),
                       encoder->hardware(),
                       encoder->hardware() ? std::nullopt : std::optional<std::string>(softwareFallbackText)};
    output_->send(ScreenWire::frame(ScreenWire::Kind::screen, 0, ScreenWire::nowMicroseconds(),
                                    ScreenWire::json(info.json())));

    main_->async(platform::weakly(shared_from_this(), [display = *chosen](Helper& helper) {
        if (helper.cursor_) helper.cursor_->setDisplay(display);
    }));

    wantKey_ = true;

    const auto& p = encoder->plan();
    output_->diagnostic("시작: " + chosen->name + " " + std::to_string(chosen->pixelWidth) + "×" +
                        std::to_string(chosen->pixelHeight) + " → " + std::to_string(p.width) + "×" +
                        std::to_string(p.height) + " " + std::to_string(p.fps) + " fps " +
                        std::to_string(p.kbps) + " kbps, " + encoder->name());

    auto weak = std::weak_ptr<Helper>(shared_from_this());
    source_->start(
        *chosen, p,
        [weak, run = run_](std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp) {
            auto helper = weak.lock();
            if (!helper) return;
            helper->control_->async([weak, run, buffer = std::move(buffer), timestamp]() mutable {
                auto h = weak.lock();
                if (h && h->run_ == run) h->captured(std::move(buffer), timestamp);
            });
        },
        [weak, run = run_](std::string message) {
            auto helper = weak.lock();
            if (!helper) return;
            helper->control_->async([weak, run, message = std::move(message)] {
                auto h = weak.lock();
                if (h && h->run_ == run) h->captureFailed(message);
            });
        });
}

void Helper::captured(std::shared_ptr<platform::PixelBuffer> buffer, uint64_t timestamp) {
    if (!streaming_ || !encoder_) return;
    ++capturedFrames_;
    lastBuffer_ = buffer;
    lastFrameAt_ = platform::uptimeNanoseconds();
    refines_ = 0;
    bool key = wantKey_;
    wantKey_ = false;
    encoder_->encode(std::move(buffer), timestamp, key, false);
}

void Helper::captureFailed(const std::string& message) {
    if (!streaming_) return;
    output_->error(message);
    control_->after(platform::seconds(captureRetryDelay),
                    platform::weakly(shared_from_this(), [](Helper& helper) {
                        if (helper.streaming_) helper.begin();
                    }));
}

void Helper::emit(const Encoder::Unit& unit) {
    uint8_t flags = (unit.key ? ScreenWire::Flag::key : 0) | (unit.refine ? ScreenWire::Flag::refine : 0);
    output_->send(ScreenWire::frame(ScreenWire::Kind::video, flags, unit.timestamp, unit.data));
    control_->async(platform::weakly(shared_from_this(),
                                     [size = int64_t(unit.data.size()), ms = unit.encodeMs](Helper& helper) {
                                         ++helper.encodedFrames_;
                                         helper.bytes_ += size;
                                         helper.encodeMs_ += ms;
                                     }));
}

void Helper::tickRefine() {
    if (!streaming_ || !encoder_ || !lastBuffer_ || refines_ >= maxRefines) return;
    double elapsed = double(platform::uptimeNanoseconds() - lastFrameAt_) / 1e9;
    if (elapsed >= double(refines_ + 1) * 0.1) {
        ++refines_;
        encoder_->encode(lastBuffer_, ScreenWire::nowMicroseconds(), false, true);
    }
}

// MARK: Statistics and session watch

void Helper::tickSecond() {
    if (!test_) watchSession();
    if (!streaming_) return;
    double meanMs = encodedFrames_ > 0 ? roundHalfAway(encodeMs_ / double(encodedFrames_) * 10) / 10 : 0.0;
    output_->message({{"t", "stats"},
                      {"fps", encodedFrames_},
                      {"kbps", bytes_ * 8 / 1000},
                      {"encodeMs", meanMs},
                      {"captureFps", capturedFrames_},
                      {"stage", waitingPermission_ ? "noImage" : "ok"}});
    encodedFrames_ = 0;
    capturedFrames_ = 0;
    bytes_ = 0;
    encodeMs_ = 0;
}

void Helper::watchSession() {
    bool screenRecording = screenRecordingAllowed();
    bool accessibility = accessibilityTrusted();
    bool lockedNow = isLocked();

    if (lockedNow != locked_) {
        locked_ = lockedNow;
        output_->diagnostic(lockedNow ? lockedText : unlockedText);
        if (streaming_ && !waitingPermission_) {
            output_->message(MacStatus::lockScreen(lockedNow));
            begin();
        }
    }
    if (!streaming_) return;
    if (waitingPermission_) {
        if (screenRecording) {
            output_->message(MacStatus::ok());
            begin();
        }
        return;
    }
    if (!screenRecording) {
        waitingPermission_ = true;
        source_->stop();
        encoder_.reset();
        output_->message(MacStatus::permission(false, accessibility));
    }
}
