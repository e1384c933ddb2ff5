#pragma once
// What is waiting to go to one page. A page that reads slower than the helper sends must
// neither grow our memory nor hold up the helper or the other pages: past its byte budget
// its video is dropped up to the next key frame it has room for, and while it waits for one
// a key frame is asked for once the queue has drained (at most once a second). Only the
// latest cursor position waits; records other than video are never dropped, but a page whose
// queue grows far past its budget is given up. A new stream's screen record drops the old
// stream's video still waiting.

#include "ScreenKit/ScreenWire.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

namespace web {

struct OutRecord {
    std::shared_ptr<const screenkit::ScreenWire::Bytes> bytes; // shared by every page it goes to
    screenkit::ScreenWire::Kind kind = screenkit::ScreenWire::Kind::message;
    bool key = false; // a video key frame

    // Reads kind and flags from the record's own header.
    static OutRecord of(std::shared_ptr<const screenkit::ScreenWire::Bytes> bytes);
};

class SendQueue {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t minimumBudget = 1024 * 1024;
    static constexpr std::chrono::seconds askEvery{1};
    // Past this many budgets of queued bytes the page is given up on.
    static constexpr size_t overflowFactor = 4;

    // About two seconds of the stream at `kbps`, and never below `minimumBudget`.
    static size_t budgetFor(int64_t kbps);

    explicit SendQueue(size_t budget = minimumBudget) : budget_(budget) {}

    void setBudget(size_t budget) { budget_ = budget; }
    size_t budget() const { return budget_; }

    // Video is dropped until a key frame arrives; a page that has just joined starts so.
    void waitForKeyFrame() { waiting_ = true; }
    bool waitingForKeyFrame() const { return waiting_; }

    void push(OutRecord record);

    // The next record to write, which stays counted until `written`. Absent when nothing
    // waits or a write is already out.
    std::optional<OutRecord> take();
    void written();

    bool writing() const { return writing_; }
    bool empty() const { return queue_.empty() && !writing_; }
    size_t bytes() const { return bytes_; }
    bool overflowing() const { return bytes_ > budget_ * overflowFactor; }
    uint64_t droppedVideo() const { return droppedVideo_; }

    // True when the helper should be asked for a key frame now: the page waits for one, its
    // queue has drained, and the last ask is at least a second old. Counts as the ask.
    bool shouldAskKeyFrame(Clock::time_point now);
    // A key frame was asked for on the page's behalf by other means.
    void asked(Clock::time_point now) { lastAsk_ = now; }

  private:
    size_t budget_;
    std::deque<OutRecord> queue_;
    size_t bytes_ = 0; // queued and in flight
    bool writing_ = false;
    size_t inFlight_ = 0;
    bool waiting_ = false;
    std::optional<Clock::time_point> lastAsk_;
    uint64_t droppedVideo_ = 0;
};

} // namespace web
