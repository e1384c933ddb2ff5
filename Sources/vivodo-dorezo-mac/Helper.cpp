#include "Helper.hpp"

#include "LineReader.hpp"

#include "Platform/Access.hpp"

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr const char* sasText = "Mac에는 Ctrl+Alt+Del이 없어요";
constexpr const char* accessibilityText = "그 Mac에서 손쉬운 사용 권한을 허락해야 마우스·키 입력이 들어가요";
constexpr size_t readerStackSize = 1 << 20;

} // namespace

std::shared_ptr<Helper> Helper::make(Options options) {
    return std::shared_ptr<Helper>(new Helper(std::move(options)));
}

Helper::Helper(Options options)
    : test_(options.test), platform_(std::move(options.platform)), output_(std::move(options.output)),
      control_(platform::Queue::serial("vivodo-dorezo.control")), inputFd_(options.inputFd),
      exit_(options.exit ? std::move(options.exit) : std::function<void(int)>([](int status) {
          fflush(nullptr);
          _exit(status);
      })) {}

void Helper::run() {
    auto self = shared_from_this();

    // The reader thread gets a small, fixed stack: it only parses one line at a time.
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
}

void Helper::timer(double seconds, const std::shared_ptr<platform::Queue>& queue,
                   std::function<void(Helper&)> handler) {
    timers_.push_back(platform::Timer::repeating(queue, platform::seconds(seconds), std::chrono::milliseconds(5),
                                                 platform::weakly(shared_from_this(), std::move(handler))));
}

void Helper::readInput() {
    LineReader reader(inputFd_);
    while (auto line = reader.next()) {
        auto request = ScreenRequest::parse(*line);
        if (!request) continue;
        if (request->as<ScreenRequest::Clipboard>()) {
            continue;
        }
        control_->sync([this, &request] { handle(*request); });
    }
    control_->sync([this] { endOfInput(); });
    exit_(0);
}

void Helper::endOfInput() {}

void Helper::handle(const ScreenRequest& request) {
    std::visit(
        [this](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ScreenRequest::Start>) {
                configure(r.start);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Ping>) {
                pong(r);
            } else if constexpr (std::is_same_v<R, ScreenRequest::Move> || std::is_same_v<R, ScreenRequest::Button> ||
                                 std::is_same_v<R, ScreenRequest::Wheel> || std::is_same_v<R, ScreenRequest::Key> ||
                                 std::is_same_v<R, ScreenRequest::Text>) {
                warnAccessibility();
            } else if constexpr (std::is_same_v<R, ScreenRequest::Ime> ||
                                 std::is_same_v<R, ScreenRequest::ReleaseAll>) {
                warnAccessibility();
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
    if (platform_.access && platform_.access->isProcessTrusted()) return;
    warnedAccessibility_ = true;
    output_->error(accessibilityText);
}

void Helper::configure(const ScreenStart&) {}
void Helper::requestKeyFrame() {}
void Helper::stopStreaming() {}
void Helper::tickSecond() {}
void Helper::tickRefine() {}
