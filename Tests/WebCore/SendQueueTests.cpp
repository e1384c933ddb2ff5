// A page's send queue: budget, dropping to the next key frame, latest cursor position.
#include "SendQueue.hpp"

#include <gtest/gtest.h>

namespace ScreenWire = screenkit::ScreenWire;

namespace {

using web::OutRecord;
using web::SendQueue;
using Kind = ScreenWire::Kind;

// Frames a zeroed payload of the given size in a shared buffer. The byte counts below show each
// frame adds 14 bytes over its payload.
OutRecord record(Kind kind, size_t payload, uint8_t flags = 0, uint64_t stamp = 0) {
    return OutRecord::of(std::make_shared<const ScreenWire::Bytes>(
        ScreenWire::frame(kind, flags, stamp, ScreenWire::Bytes(payload, 0))));
}

OutRecord key(size_t payload) { return record(Kind::video, payload, ScreenWire::Flag::key); }
OutRecord delta(size_t payload) { return record(Kind::video, payload); }

// Calls written after each take, because take gives nothing while a record is still being written.
std::vector<OutRecord> drain(SendQueue& queue) {
    std::vector<OutRecord> out;
    while (auto next = queue.take()) {
        out.push_back(*next);
        queue.written();
    }
    return out;
}

// 20000 kbit/s over two seconds is 40000 kbit, or 5,000,000 bytes. 1000 kbit/s gives 250,000
// bytes, below minimumBudget, so the minimum is used.
TEST(SendQueue, BudgetIsTwoSecondsOfTheBitRateAndAtLeastOneMebibyte) {
    EXPECT_EQ(SendQueue::budgetFor(0), SendQueue::minimumBudget);
    EXPECT_EQ(SendQueue::budgetFor(1000), SendQueue::minimumBudget);
    EXPECT_EQ(SendQueue::budgetFor(20000), 5'000'000u);
}

// With a 10,000-byte budget, the key and the first delta (4014 bytes each, 8028 in all) fit. The
// second delta would pass the budget and starts the wait for a key frame. delta(10) is dropped
// while waiting, and the message goes in (8142 queued). The key frame would make 12,156 and is
// dropped too, three drops in all.
TEST(SendQueue, OverBudgetVideoIsDroppedUntilAKeyFrameFits) {
    SendQueue queue(10'000);
    queue.push(key(4000));
    queue.push(delta(4000));
    queue.push(delta(4000)); // over: dropped, and every delta after it
    EXPECT_TRUE(queue.waitingForKeyFrame());
    queue.push(delta(10));
    queue.push(record(Kind::message, 100)); // messages still go
    queue.push(key(4000));                  // no room yet: dropped as well
    EXPECT_EQ(queue.droppedVideo(), 3u);

    auto sent = drain(queue);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].key);
    EXPECT_FALSE(sent[1].key);
    EXPECT_EQ(sent[2].kind, Kind::message);
    EXPECT_EQ(queue.bytes(), 0u);

    auto now = SendQueue::Clock::now();
    // Once the queue is empty and waiting, an ask is due. A repeat is not due half a second later
    // but is due after a second.
    EXPECT_TRUE(queue.shouldAskKeyFrame(now)); // drained and waiting: ask
    EXPECT_FALSE(queue.shouldAskKeyFrame(now + std::chrono::milliseconds(500)));
    EXPECT_TRUE(queue.shouldAskKeyFrame(now + std::chrono::seconds(1)));

    // The delta before the key frame is still dropped. The key frame ends the wait, and the delta
    // after it is kept.
    queue.push(delta(10));
    queue.push(key(4000));
    queue.push(delta(10));
    EXPECT_FALSE(queue.waitingForKeyFrame());
    sent = drain(queue);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].key);
    EXPECT_FALSE(queue.shouldAskKeyFrame(now + std::chrono::seconds(5)));
}

// No ask while a record is queued or being written. take hands out one record until written is
// called.
TEST(SendQueue, NoAskWhileSomethingIsStillQueuedOrInFlight) {
    SendQueue queue(1000);
    queue.waitForKeyFrame();
    queue.push(record(Kind::screen, 50));
    auto now = SendQueue::Clock::now();
    EXPECT_FALSE(queue.shouldAskKeyFrame(now));
    auto next = queue.take();
    ASSERT_TRUE(next);
    EXPECT_FALSE(queue.take()) << "one write at a time";
    EXPECT_FALSE(queue.shouldAskKeyFrame(now));
    queue.written();
    EXPECT_TRUE(queue.shouldAskKeyFrame(now));
}

// A newer cursor position replaces the one still waiting, in its place ahead of the message; the
// one being written is left alone. Byte 2 of the sent frame reads 3, the stamp of the last push.
TEST(SendQueue, OnlyTheLatestWaitingCursorPositionIsKept) {
    SendQueue queue(100'000);
    queue.push(record(Kind::cursorPosition, 8, 1, 1));
    auto inFlight = queue.take(); // being written: not replaced
    queue.push(record(Kind::cursorPosition, 8, 1, 2));
    queue.push(record(Kind::message, 10));
    queue.push(record(Kind::cursorPosition, 8, 0, 3));
    EXPECT_EQ(queue.bytes(), 2 * 22u + 24u) << "the one being written and the one waiting";
    queue.written();
    auto sent = drain(queue);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, Kind::cursorPosition);
    EXPECT_EQ((*sent[0].bytes)[2], 3) << "the newest position, where the first waited";
    EXPECT_EQ(sent[1].kind, Kind::message);
}

// The new key frame drops the deltas waiting before it but keeps the message and the screen
// record. The record in flight still counts in bytes (1014 + 24 + 64 + 2014). These drops are not
// added to droppedVideo.
TEST(SendQueue, ANewStreamDropsTheOldStreamsWaitingVideo) {
    SendQueue queue(100'000);
    queue.push(key(1000));
    auto inFlight = queue.take(); // being written: it goes
    queue.push(delta(500));
    queue.push(record(Kind::message, 10));
    queue.push(delta(500));
    queue.push(record(Kind::screen, 50));
    queue.push(key(2000));
    EXPECT_EQ(queue.bytes(), (14 + 1000) + (14 + 10) + (14 + 50) + (14 + 2000u));
    queue.written();
    auto sent = drain(queue);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].kind, Kind::message);
    EXPECT_EQ(sent[1].kind, Kind::screen);
    EXPECT_TRUE(sent[2].key);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.droppedVideo(), 0u) << "not a page falling behind";
}

// Four 986-byte messages at 1000 bytes each fill exactly four budgets, which is not yet
// overflowing. One more byte is. Messages are never dropped, only counted toward this limit.
TEST(SendQueue, MessagesPastFourBudgetsMeanThePageIsGivenUp) {
    SendQueue queue(1000);
    for (int i = 0; i < 4; ++i)
        queue.push(record(Kind::message, 986));
    EXPECT_FALSE(queue.overflowing());
    queue.push(record(Kind::message, 1));
    EXPECT_TRUE(queue.overflowing());
}

} // namespace
