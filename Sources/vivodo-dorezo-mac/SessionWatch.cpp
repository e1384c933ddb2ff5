#include "SessionWatch.hpp"

#include "Permissions.hpp"
#include "StreamController.hpp"

#include "ScreenKit/MacStatus.hpp"

#include "Platform/Access.hpp"

namespace helper {

namespace MacStatus = screenkit::MacStatus;

namespace {

constexpr const char* lockedText = "화면이 잠겼어요: 잠금 화면을 보내요";
constexpr const char* unlockedText = "잠금이 풀렸어요";

} // namespace

SessionWatch::SessionWatch(platform::Platform platform, std::shared_ptr<Output> output)
    : platform_(std::move(platform)), output_(std::move(output)) {}

bool SessionWatch::screenRecordingAllowed() const {
    return platform_.access && platform_.access->preflightScreenCapture();
}
bool SessionWatch::accessibilityTrusted() const {
    return platform_.access && platform_.access->isProcessTrusted();
}
bool SessionWatch::isLocked() const { return Permissions::isLocked(platform_.session); }

void SessionWatch::streamStarting() {
    locked_ = isLocked();
    if (locked_) output_->message(MacStatus::lockScreen(true));
}

void SessionWatch::check(StreamController& stream) {
    bool screenRecording = screenRecordingAllowed();
    bool accessibility = accessibilityTrusted();
    bool lockedNow = isLocked();

    if (lockedNow != locked_) {
        locked_ = lockedNow;
        output_->diagnostic(lockedNow ? lockedText : unlockedText);
        if (stream.streaming() && !stream.waitingPermission()) {
            output_->message(MacStatus::lockScreen(lockedNow));
            stream.begin();
        }
    }
    if (!stream.streaming()) return;
    if (stream.waitingPermission()) {
        if (screenRecording) {
            output_->message(MacStatus::ok());
            stream.begin();
        }
        return;
    }
    if (!screenRecording) stream.waitForPermission(accessibility);
}

} // namespace helper
