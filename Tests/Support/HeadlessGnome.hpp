#pragma once
// A private headless GNOME compositor for one test: its own session bus and runtime
// directory, PipeWire with its session manager, and Mutter on virtual monitors. Everything
// is stopped when the object goes, and also when the thread that started it dies.

#include "Run.hpp"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class HeadlessGnome {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // The programs this needs that are not on PATH; empty when it can run.
    static std::vector<std::string> missingPrograms();

    // Starts the session with one virtual monitor per size ("1280x720") and waits (with a
    // deadline) until Mutter's screen cast is on the bus. Absent when it did not come up.
    static std::unique_ptr<HeadlessGnome> start(std::vector<std::string> monitors = {"1280x720"});
    ~HeadlessGnome();

    // What a client of this session needs in its environment, and what it must not inherit.
    Env env() const;
    static std::vector<std::string> unset() { return {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}; }

    // Runs a program in the session to completion.
    RunResult run(const std::vector<std::string>& argv, std::string stdinText = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Starts a program in the session that runs until the session ends.
    pid_t spawn(const std::vector<std::string>& argv);

    // Mutter alone: killed as a crash would end it, and started again on the same bus.
    void killMutter();
    bool restartMutter();

    const std::string& runtimeDir() const { return runtimeDir_; }

  private:
    HeadlessGnome() = default;
    pid_t launch(const std::vector<std::string>& argv, const std::string& log);
    bool waitForMutter();

    std::string runtimeDir_;
    std::string busAddress_;
    std::vector<std::string> monitors_;
    pid_t bus_ = -1;
    pid_t mutter_ = -1;
    std::vector<pid_t> others_;
};

} // namespace testsupport
