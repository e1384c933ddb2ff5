#pragma once
// A private X server for one test. The number is chosen here at random from a high range,
// not by the server: a server left to find a free number takes the lowest, which is just
// the one another test has freed and means to keep (see DisplayNumberHold), and parallel
// tests would keep taking each other's freed numbers. The server is stopped when the
// object goes, and also when the thread that started it dies (a crashed test must not
// leave servers behind), so start it on the test's own thread, not on a short-lived one.

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class Xvfb {
  public:
    // The range the numbers are chosen from: clear of real desktops (:0 up), of what ssh
    // forwarding takes (:10 to :999) and of servers that scan up from a low number
    // (xvfb-run from :99), so few other servers ever probe it.
    static constexpr int firstNumber = 1000;
    static constexpr int lastNumber = 29999;

    // Starts `Xvfb :N -displayfd <fd> -screen 0 1280x720x24 -nolisten tcp -noreset -auth F` plus
    // extraArgs on a number N chosen at random among those no server, lock file or hold
    // has, and waits (with a deadline) until it reports its number, which is when it
    // accepts clients. When a server fails on its number (another took it meanwhile) it
    // tries another. A ":N" among extraArgs asks for that number instead (a server coming
    // back on its number), tried once. Absent when Xvfb is not installed or did not come
    // up. -noreset keeps the server's state (keyboard layouts, selections) when its last
    // client leaves; tests connect and disconnect many times.
    static std::optional<Xvfb> start(std::vector<std::string> extraArgs = {});
    // The same with the numbers to try given by `next` (for tests of the choice itself).
    static std::optional<Xvfb> start(std::vector<std::string> extraArgs, const std::function<int()>& next);
    // Is an Xvfb program on PATH? Tests skip only when it is not.
    static bool available();
    // The cookie file every server of this process is started with (-auth), so that other
    // users of the machine cannot type into it or read its screen. The first call writes it
    // (mode 0600, a fresh random cookie) and points XAUTHORITY at it for this process and its
    // children; later calls return the same path.
    static const std::string& authority();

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
// down (to come back on the same number): every X server fails on a number whose abstract
// socket is bound, and Xvfb::start passes such a number over, so the socket is bound here.
// It is not listened on, so clients are refused as by no server at all.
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
