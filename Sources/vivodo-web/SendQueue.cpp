#include "SendQueue.hpp"

#include <algorithm>

namespace ScreenWire = screenkit::ScreenWire;

namespace web {

OutRecord OutRecord::of(std::shared_ptr<const ScreenWire::Bytes> bytes) {
    OutRecord record;
    if (bytes && bytes->size() >= ScreenWire::headerSize) {
        record.kind = ScreenWire::kindFromRaw((*bytes)[0]).value_or(ScreenWire::Kind::message);
        record.key = record.kind == ScreenWire::Kind::video && ((*bytes)[1] & ScreenWire::Flag::key) != 0;
    }
    record.bytes = std::move(bytes);
    return record;
}

size_t SendQueue::budgetFor(int64_t kbps) {
    // kbit/s × 1000 / 8 bytes per second, for two seconds.
    size_t twoSeconds = kbps > 0 ? static_cast<size_t>(kbps) * 250 : 0;
    return std::max(minimumBudget, twoSeconds);
}

void SendQueue::push(OutRecord record) {
    const size_t size = record.bytes ? record.bytes->size() : 0;
    if (record.kind == ScreenWire::Kind::video) {
        if (waiting_ && !record.key) {
            ++droppedVideo_;
            return;
        }
        if (bytes_ + size > budget_) {
            // What is queued is a whole run of pictures and still decodes; what follows must
            // start again from a key frame.
            waiting_ = true;
            ++droppedVideo_;
            return;
        }
        waiting_ = false;
    } else if (record.kind == ScreenWire::Kind::screen) {
        // A new stream, which starts with a key frame of its own: what the old one still has
        // waiting would only be shown late (a rate changed for a slow link would wait behind
        // the very backlog it is meant to clear).
        std::erase_if(queue_, [&](const OutRecord& r) {
            if (r.kind != ScreenWire::Kind::video) return false;
            bytes_ -= r.bytes ? r.bytes->size() : 0;
            return true;
        });
    } else if (record.kind == ScreenWire::Kind::cursorPosition) {
        // Only where the cursor is now matters; a position still waiting is replaced.
        auto old = std::find_if(queue_.begin(), queue_.end(), [](const OutRecord& r) {
            return r.kind == ScreenWire::Kind::cursorPosition;
        });
        if (old != queue_.end()) {
            bytes_ -= old->bytes->size();
            bytes_ += size;
            *old = std::move(record);
            return;
        }
    }
    bytes_ += size;
    queue_.push_back(std::move(record));
}

std::optional<OutRecord> SendQueue::take() {
    if (writing_ || queue_.empty()) return std::nullopt;
    OutRecord next = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    inFlight_ = next.bytes ? next.bytes->size() : 0;
    return next;
}

void SendQueue::written() {
    if (!writing_) return;
    writing_ = false;
    bytes_ -= inFlight_;
    inFlight_ = 0;
}

bool SendQueue::shouldAskKeyFrame(Clock::time_point now) {
    if (!waiting_ || !empty()) return false;
    if (lastAsk_ && now - *lastAsk_ < askEvery) return false;
    lastAsk_ = now;
    return true;
}

} // namespace web
