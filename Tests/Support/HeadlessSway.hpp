#pragma once
// A private headless sway for one test: its own runtime directory, one 1280x720 output on
// the pixman renderer, no X server, no input devices of its own. Sway refuses to run as root,
// so a root test runs it as nobody; clients of the test connect to its socket as they are.
// Everything is stopped when the object goes, and also when the thread that started it dies.

#include "Run.hpp"

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class HeadlessSway {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // The programs this needs that are not on PATH; empty when it can run.
    static std::vector<std::string> missingPrograms();

    // Starts sway and waits (with a deadline) until it answers on its IPC socket with its
    // output. Absent when it did not come up.
    static std::unique_ptr<HeadlessSway> start();
    ~HeadlessSway();

    // What a client of this session needs in its environment, and what it must not inherit.
    Env env() const;
    static std::vector<std::string> unset() {
        return {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "SWAYSOCK"};
    }

    // Runs a program in the session to completion.
    RunResult run(const std::vector<std::string>& argv, std::string stdinText = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Starts a program in the session that runs until the session ends.
    pid_t spawn(const std::vector<std::string>& argv);
    // A swaymsg answer (e.g. "get_tree") as text; empty when sway did not answer.
    std::string message(const std::string& type) const;

    // Sway stopped and started again on the same runtime directory (its clients lose it).
    bool restart();

    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& log() const { return log_; }

  private:
    HeadlessSway() = default;
    pid_t launch(const std::vector<std::string>& argv, const Env& extra, const std::string& log);
    bool launchSway();
    void stopSway();

    std::string runtimeDir_;
    std::string socket_; // "wayland-1"
    std::string ipc_;    // path of sway's IPC socket
    std::string log_;
    pid_t sway_ = -1;
    std::vector<pid_t> others_;
};

} // namespace testsupport
