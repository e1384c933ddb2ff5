#pragma once
// Standard error, written by a thread of its own. A parent that pipes standard error and
// never reads it fills the pipe after a few hundred lines; a synchronous write would then
// stall whoever had something to say (the control queue, the encoder), and held keys would
// stay down. Lines wait in a bounded queue instead; past the budget new lines are dropped,
// and the next line that gets out says how many were.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace helper {

class DiagnosticLines {
  public:
    static constexpr size_t defaultBudget = size_t(64) << 10;

    explicit DiagnosticLines(int fd, size_t budget = defaultBudget);
    // Lines still waiting get a moment to be written, then are dropped. A write that cannot
    // go on (a reader that stopped reading) is abandoned, and the writer is joined.
    ~DiagnosticLines();
    DiagnosticLines(const DiagnosticLines&) = delete;
    DiagnosticLines& operator=(const DiagnosticLines&) = delete;

    // One line, without its newline; never waits for the descriptor.
    void post(std::string line);
    // Waits until every line posted so far is written or dropped; false at the deadline.
    bool flush(std::chrono::milliseconds timeout);
    uint64_t dropped() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread writer_;
};

} // namespace helper
