#pragma once
// A private X server for one test: Xvfb on a display number the server picks itself
// (-displayfd), so parallel tests never collide on a fixed number. The server is stopped
// when the object goes, and also when the thread that started it dies (a crashed test must
// not leave servers behind), so start it on the test's own thread, not on a short-lived one.

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class Xvfb {
  public:
    // Starts `Xvfb -displayfd <fd> -screen 0 1280x720x24 -nolisten tcp -noreset` plus
    // extraArgs and waits (with a deadline) until it reports its display number, which is
    // when it accepts clients. Absent when Xvfb is not installed or did not come up.
    // -noreset keeps the server's state (keyboard layouts, selections) when its last
    // client leaves; tests connect and disconnect many times.
    static std::optional<Xvfb> start(std::vector<std::string> extraArgs = {});
    // Is an Xvfb program on PATH? Tests skip only when it is not.
    static bool available();

    Xvfb(Xvfb&& other) noexcept;
    Xvfb& operator=(Xvfb&& other) noexcept;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    // ":N", ready for DISPLAY or XOpenDisplay.
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

  private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    void stop();

    pid_t pid_ = -1;
    std::string display_;
};

// Keeps a display number from the servers other tests start while a test's own server is
// down (to come back on the same number): a server that looks for a free number takes the
// first whose socket it can bind, so the number's abstract socket is bound here. It is not
// listened on, so clients are refused as by no server at all.
class DisplayNumberHold {
  public:
    explicit DisplayNumberHold(const std::string& display); // ":N"
    ~DisplayNumberHold();
    DisplayNumberHold(const DisplayNumberHold&) = delete;
    DisplayNumberHold& operator=(const DisplayNumberHold&) = delete;
    // False when a server (or another hold) has the number.
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

} // namespace testsupport
