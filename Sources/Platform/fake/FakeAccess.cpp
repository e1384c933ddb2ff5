/*
 * Answers the screen-recording and trust questions from flags the test sets, and counts each
 * preflight, request, trust check and prompt so a test can see whether code asked. The flags and
 * counters are atomics, so script and observation calls need no lock.
 */
#include "Platform/fake/FakeAccess.hpp"

namespace platform {

FakeAccess::FakeAccess(bool screenRecording, bool trusted)
    : screenRecording_(screenRecording), trusted_(trusted) {}

bool FakeAccess::preflightScreenCapture() {
    ++preflightCalls_;
    return screenRecording_;
}

void FakeAccess::requestScreenCapture() {
    ++requestCalls_;
    // A request changes the answer only after grantOnRequest(true); otherwise later preflights
    // keep returning the value set earlier.
    if (grantOnRequest_) screenRecording_ = true;
}

bool FakeAccess::isProcessTrusted() {
    ++trustCalls_;
    return trusted_;
}

void FakeAccess::promptForTrust() { ++promptCalls_; }

void FakeAccess::setScreenRecording(bool allowed) { screenRecording_ = allowed; }
void FakeAccess::setTrusted(bool trusted) { trusted_ = trusted; }
void FakeAccess::grantOnRequest(bool grant) { grantOnRequest_ = grant; }

int FakeAccess::preflightCalls() const { return preflightCalls_; }
int FakeAccess::requestCalls() const { return requestCalls_; }
int FakeAccess::trustCalls() const { return trustCalls_; }
int FakeAccess::promptCalls() const { return promptCalls_; }

} // namespace platform
