#pragma once
// A program run as our child with its three standard streams on pipes. The child gets a
// process group of its own, so Ctrl-C on the terminal reaches only us and we decide how
// the child ends. Our ends of the pipes are non-blocking and close-on-exec.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace viewer {

struct ExitStatus {
    std::optional<int> code;   // when it exited
    std::optional<int> signal; // when a signal ended it

    bool clean() const { return code == 0; }
    std::string describe() const; // "exit status 3", "signal 9 (Killed)"
};

class ChildProcess {
  public:
    // `env` adds to or overrides our own environment. Absent, with the reason in `why`,
    // when the program cannot be started.
    static std::optional<ChildProcess> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::pair<std::string, std::string>>& env,
                                             std::string& why);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and reaped: no orphan outlives its owner.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int input() const { return in_; } // -1 once closed
    int output() const { return out_; }
    int errors() const { return err_; }
    void closeInput();
    void closeOutput();
    void closeErrors();

    // Signals the child's process group.
    void signal(int number) const;
    // Reaps the child if it has ended; the status stays known afterwards.
    std::optional<ExitStatus> poll();
    // Waits up to `timeout` for the child to end.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

  private:
    ChildProcess() = default;
    void release();

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<ExitStatus> status_;
};

} // namespace viewer
