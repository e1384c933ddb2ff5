#pragma once
// What the login session allows and whether it is locked, and what the stream does about
// it: a lock or an unlock rebuilds the stream (the lock screen is what there is to see), a
// withdrawn screen-recording permission pauses it until the permission comes back. Control
// queue only; absent in test mode, where there is no session to watch.

#include "Output.hpp"

#include "Platform/Platform.hpp"

#include <memory>

namespace helper {

class StreamController;

class SessionWatch {
  public:
    SessionWatch(platform::Platform platform, std::shared_ptr<Output> output);

    bool screenRecordingAllowed() const;
    bool accessibilityTrusted() const;
    bool isLocked() const;

    // A stream is starting: takes the lock state as of now and tells the parent when the
    // stream will show the lock screen.
    void streamStarting();
    // Once a second: compares the session with what was seen last and acts on `stream`.
    void check(StreamController& stream);

  private:
    const platform::Platform platform_;
    const std::shared_ptr<Output> output_;
    bool locked_ = false;
};

} // namespace helper
