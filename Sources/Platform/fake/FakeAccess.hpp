#pragma once
// Screen-recording access and accessibility trust as the test sets them, changeable at any
// time from any thread. Counts every question and prompt, so a test can tell that a mode
// which must not ask (test mode) never did.

#include "Platform/Access.hpp"

#include <atomic>

namespace platform {

class FakeAccess : public Access {
  public:
    explicit FakeAccess(bool screenRecording = true, bool trusted = true);

    bool preflightScreenCapture() override;
    void requestScreenCapture() override;
    bool isProcessTrusted() override;
    void promptForTrust() override;

    // Script.
    void setScreenRecording(bool allowed);
    void setTrusted(bool trusted);
    // A screen-recording request grants access at once (the user says yes).
    void grantOnRequest(bool grant);

    // Observation.
    int preflightCalls() const;
    int requestCalls() const;
    int trustCalls() const;
    int promptCalls() const;

  private:
    std::atomic<bool> screenRecording_;
    std::atomic<bool> trusted_;
    std::atomic<bool> grantOnRequest_{false};
    std::atomic<int> preflightCalls_{0};
    std::atomic<int> requestCalls_{0};
    std::atomic<int> trustCalls_{0};
    std::atomic<int> promptCalls_{0};
};

} // namespace platform
