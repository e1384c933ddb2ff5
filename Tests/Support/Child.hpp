#pragma once
// A program under test, run as the parent application would run the helper: requests in
// on its standard input, records read from its standard output, its standard error kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct Record {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint64_t timestamp = 0;
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point arrived; // right after the read that completed it

    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

class Child {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // `records`: the output is cut into records on a thread of the Child (next() and the
    // like). `raw`: the output is left to the caller (outputFd()), for programs that do not
    // write records.
    enum class Output { records, raw };

    // Starts argv[0] with argv (looked up on PATH when it has no slash); `env` entries are
    // added to (or replace) the environment, `unset` names variables to remove.
    Child(const std::vector<std::string>& argv, const Env& env = {},
          const std::vector<std::string>& unset = {}, Output output = Output::records);
    ~Child(); // kills the child if it is still running

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line); // adds the line feed
    void sendRaw(const std::string& bytes);
    void closeInput();
    // Stop reading the child's output and close our end, as a parent that went away.
    void closeOutput();
    // Stop reading the child's output for a while, as a parent that stalls, and go on.
    // A read already under way still finishes.
    void pauseOutput();
    void resumeOutput();

    // The next record, waiting until the deadline.
    std::optional<Record> next(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // The next record whose kind is `kind` (others are skipped and kept in `skipped`).
    std::optional<Record> nextOfKind(uint8_t kind,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // The next message record whose "t" equals `type`.
    std::optional<Record> nextMessage(const std::string& type,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(10));
    std::vector<Record> skipped;

    // Waits until standard error contains `text`.
    bool waitForError(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    std::string errorText();

    // The exit status, or nothing if the child is still running at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Closes the input and waits for the exit status; kills the child after `grace`.
    int finish(std::chrono::milliseconds grace);
    // True when the output stream had bytes that did not form whole records.
    bool malformed();
    // What broke the record stream, if anything did.
    std::string problem();
    // True once the output has ended and every record has been read from it.
    bool outputEnded();
    pid_t pid() const { return pid_; }
    int inputFd() const { return in_; }
    int outputFd() const { return out_; } // only with Output::raw

  private:
    void readOutput();
    void readErrors();

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::thread outReader_, errReader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Record> records_;
    std::string errors_;
    bool outputEnded_ = false;
    bool outputPaused_ = false;
    bool errorsEnded_ = false;
    std::string problem_;
    std::optional<int> status_;
};

} // namespace testsupport
