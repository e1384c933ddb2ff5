#pragma once
// The helper's standard output. Senders on any thread hand over whole records and return at
// once; one writer thread owns the descriptor and writes them in order, never splitting or
// interleaving them. So a parent that stops reading never stalls the control queue, the
// reader or the encoder: end of input still releases held keys and ends the process.
//
// While the parent keeps up nothing is dropped. When it falls behind, the queue stays
// within a byte budget (about two seconds of the stream's bit rate, at least 4 MiB):
//   - video past the budget is dropped up to the next key frame that fits, and once the
//     queue has drained below a quarter of the budget a key frame is asked for (at most once
//     a second), so the parent's decoder resumes on a picture it can decode;
//   - a cursor position, a cursor shape or a statistics message still waiting is replaced
//     by the newer one (only the latest means anything once it is late);
//   - everything else (replies, screen records, errors, status, clipboard) is kept. Beyond a
//     hard cap replies and clipboard texts go first, oldest first, then errors, then status
//     messages a newer one follows. A screen record and the latest status are never
//     dropped: without them the parent cannot show the stream. Standard error says how
//     many went, within a second, even when nothing else follows.
// After the first failed write every later record is dropped: the parent has gone, and the
// helper carries on until its input ends.

#include "DiagnosticLines.hpp"
#include "Platform/ThreadSafety.hpp"
#include "ScreenKit/ScreenWire.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace helper {

// How much the output queue may hold while the parent falls behind.
struct OutputLimits {
    size_t minimumBudget = size_t(4) << 20;
    double budgetSeconds = 2.0; // of the stream's bit rate
    // Bytes of kept records (replies, screen, errors, status, clipboard) beyond which some
    // of them are dropped; 0 makes it the budget.
    size_t keptCap = 0;
};

class Output {
  public:
    using Limits = OutputLimits;

    // What became of the records so far; for tests, benchmarks and diagnostics.
    struct Counts {
        uint64_t written = 0;        // records written whole
        uint64_t droppedVideo = 0;   // video records dropped for the budget
        uint64_t replaced = 0;       // positions, shapes and stats replaced by newer ones
        uint64_t droppedKept = 0;    // kept records dropped beyond the hard cap
        uint64_t keyFramesAsked = 0; // key frames asked for after video was dropped
        size_t queuedBytes = 0;      // bytes waiting or being written
    };

    // Records go to `fd`, diagnostics to `errorFd`; the process's own by default.
    explicit Output(int fd = 1, int errorFd = 2, Limits limits = {});
    // Stops the writer after the write in progress (it may wait for that write); records
    // still queued are dropped.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void send(screenkit::ScreenWire::Bytes record);
    // A message record stamped now; false when it was dropped because output is broken.
    bool message(const nlohmann::json& map);
    // The text as one line on standard error, and an "error" message to the parent.
    void error(std::string_view text);
    // One diagnostic line on standard error, whole (lines from different threads never mix),
    // written by a thread of its own so that a parent not reading it stalls nobody.
    void diagnostic(std::string_view line);

    bool broken() const;

    // The stream's bit rate sizes the budget.
    void setBitRate(int64_t kbps);
    // Called on the writer thread when a key frame is wanted after video was dropped.
    void onKeyFrameWanted(std::function<void()> ask);

    // Waits until everything queued so far (records and diagnostic lines) is written or
    // dropped; false at the deadline.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    Counts counts() const;

  private:
    // What the queue may do with a record when the parent falls behind.
    // Kept records, in the order they may go beyond the hard cap: replies and clipboard
    // texts, errors, superseded status messages; screen records never.
    enum class Class { video, latest, reply, error, status, screen };
    static bool kept(Class kind) { return kind != Class::video && kind != Class::latest; }
    struct Entry {
        screenkit::ScreenWire::Bytes bytes;
        Class kind = Class::reply;
        bool dead = false; // replaced or dropped while waiting
    };
    // Which "latest only" record an entry is; each has at most one waiting.
    enum Latest { position, shape, stats, latestCount };

    void enqueue(screenkit::ScreenWire::Bytes record, Class kind, int latest) EXCLUDES(lock_);
    void admitVideo(screenkit::ScreenWire::Bytes record) EXCLUDES(lock_);
    void kill(Entry& entry) REQUIRES(lock_);
    // Drops kept records, all but the newest, until they fit the hard cap.
    void trimKept() REQUIRES(lock_);
    // The drop note when one is due (at most one a second); empty otherwise.
    std::string dueNote(std::chrono::steady_clock::time_point now) REQUIRES(lock_);
    size_t budget() const REQUIRES(lock_);
    size_t keptCap() const REQUIRES(lock_);
    bool askDue(std::chrono::steady_clock::time_point now) const REQUIRES(lock_);
    void run() EXCLUDES(lock_);

    const int fd_;
    const Limits limits_;
    DiagnosticLines diagnostics_;

    // What the senders hand over to the writer thread.
    mutable platform::Mutex lock_;
    std::condition_variable_any wake_;    // the writer: work, a key frame ask due, or stop
    std::condition_variable_any drained_; // flush()
    std::deque<Entry> queue_ GUARDED_BY(lock_);
    // References into queue_ stay valid at both ends.
    Entry* waiting_[latestCount] GUARDED_BY(lock_) = {};
    size_t queued_ GUARDED_BY(lock_) = 0;  // live bytes in queue_
    size_t writing_ GUARDED_BY(lock_) = 0; // bytes of the batch being written
    size_t kept_ GUARDED_BY(lock_) = 0;    // live bytes of kept records in queue_
    int64_t kbps_ GUARDED_BY(lock_) = 0;
    bool broken_ GUARDED_BY(lock_) = false;
    bool stop_ GUARDED_BY(lock_) = false;
    // Video is being dropped up to the next key frame that fits.
    bool droppingVideo_ GUARDED_BY(lock_) = false;
    bool droppedSinceAsk_ GUARDED_BY(lock_) = false;
    std::optional<std::chrono::steady_clock::time_point> lastAsk_ GUARDED_BY(lock_);
    std::optional<std::chrono::steady_clock::time_point> lastKeptNote_ GUARDED_BY(lock_);
    uint64_t keptDroppedUnreported_ GUARDED_BY(lock_) = 0;
    std::function<void()> askKeyFrame_ GUARDED_BY(lock_);
    Counts counts_ GUARDED_BY(lock_);
    std::thread writer_;
};

// Writes `bytes` completely to `fd`, retrying short writes and interruptions.
bool writeAll(int fd, const void* bytes, size_t size);

} // namespace helper
