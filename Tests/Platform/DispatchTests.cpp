/*
 * Exercises the dispatch layer through its public calls. Serial queues run async tasks in order on
 * one thread, and sync blocks until its task has run, even when nested into another queue. The
 * main queue runs on whichever thread calls runMain until stopMain. after and repeating timers
 * fire on their own queue, and checkOn aborts with file, line and queue name when called off its
 * queue. Several tests end a batch of async work with an empty sync: in a serial queue, everything
 * queued before it has then finished. While a ManualClock exists, timers are expected to fire only
 * when advance moves it.
 */
#include "Platform/Dispatch.hpp"
#include "Support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Queue;

// Waits for a condition with a deadline instead of sleeping a fixed time.
using testsupport::eventually;

TEST(Dispatch, SerialQueueRunsInOrderOnOneThread) {
    auto queue = Queue::serial("test.order");
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i)
        queue->async([&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    // The empty sync returns only after the 100 tasks queued before it, since the queue runs in
    // order, so reading seen and threads afterwards does not race with the tasks.
    queue->sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    // All 100 tasks must have shared a single worker thread.
    EXPECT_EQ(threads.size(), 1u);
    // isCurrent is false on the test thread and true inside a task of the queue.
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_TRUE(queue->syncValue([&] { return queue->isCurrent(); }));
}

TEST(Dispatch, SyncWaitsForTheTaskAndChainsAcrossQueues) {
    auto control = Queue::serial("test.control");
    auto other = Queue::serial("test.other");
    int value = 0;
    // The inner sync runs inside control's task, so the outer sync returns only after other's task
    // has set value.
    control->sync([&] { other->sync([&] { value = 7; }); });
    EXPECT_EQ(value, 7);
}

TEST(Dispatch, MainQueueRunsOnTheThreadThatRunsIt) {
    // runMain is expected to block and serve the main queue on this thread until stopMain, so
    // syncValue from the test thread gets that thread's id.
    std::thread mainThread([] { Queue::runMain(); });
    auto id = Queue::main()->syncValue([] { return std::this_thread::get_id(); });
    EXPECT_EQ(id, mainThread.get_id());
    Queue::stopMain();
    mainThread.join();
}

TEST(Dispatch, AfterAndRepeatingTimers) {
    auto queue = Queue::serial("test.timers");
    std::atomic<bool> later{false};
    auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> firedAfterNs{0};
    queue->after(30ms, [&] {
        // Nanoseconds of steady_clock from scheduling to the fire, which must be at least the 30
        // ms asked.
        firedAfterNs = (std::chrono::steady_clock::now() - start).count();
        later = true;
    });
    ASSERT_TRUE(eventually([&] { return later.load(); }));
    EXPECT_GE(firedAfterNs.load(), std::chrono::nanoseconds(30ms).count());

    std::atomic<int> ticks{0};
    std::atomic<bool> offQueue{false};
    auto timer = platform::Timer::repeating(queue, 10ms, 5ms, [&] {
        if (!queue->isCurrent()) offQueue = true;
        ++ticks;
    });
    EXPECT_EQ(timer->leeway(), 5ms);
    ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
    // After cancel, the empty sync drains any tick already queued, and the 50 ms after gives a
    // cancelled timer time to fire again and change ticks. later, set true above, is reused as the
    // signal.
    timer->cancel();
    queue->sync([] {});
    int stopped = ticks;
    queue->after(50ms, [&] { later = false; });
    ASSERT_TRUE(eventually([&] { return !later.load(); }));
    EXPECT_EQ(ticks, stopped);
    EXPECT_FALSE(offQueue);
}

TEST(Dispatch, AQueueMayLoseItsLastReferenceOnItsOwnThread) {
    std::atomic<bool> done{false};
    std::promise<void> go;
    auto released = go.get_future();
    auto queue = Queue::serial("test.self");
    // The task holds its own copy of the queue pointer. After queue.reset(), the last reference
    // dies inside a task on the queue's own thread, and done shows the task ran to its end after
    // that release.
    queue->async([keep = queue, &released, &done]() mutable {
        released.wait();
        keep.reset(); // the last reference, dropped by a task of the queue itself
        done = true;
    });
    queue.reset();
    go.set_value();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
}

TEST(DispatchDeathTest, ACheckOffItsQueueStopsTheProgramAndNamesThePlace) {
    // The threadsafe style re-executes the test binary for the death check, which matters because
    // the queue's thread already exists.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = Queue::serial("test.checked");
    // On its queue the check passes; off it, the message must carry file:line and the queue's
    // label.
    queue->sync([&] { platform::checkOn(*queue, "Checked.cpp", 7); });
    EXPECT_DEATH(platform::checkOn(*queue, "Checked.cpp", 7),
                 "Checked.cpp:7: runs off its queue \"test.checked\"");
}

TEST(Dispatch, WeakHandlersDoNothingOnceTheOwnerIsGone) {
    struct Owner {
        int calls = 0;
    };
    auto owner = std::make_shared<Owner>();
    // After owner.reset(), calling handler must not touch Owner, and weak.expired shows handler
    // kept no strong reference.
    auto handler = platform::weakly(owner, [](Owner& o) { ++o.calls; });
    handler();
    EXPECT_EQ(owner->calls, 1);
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    handler();
    EXPECT_TRUE(weak.expired());
}

TEST(Dispatch, ManualClockFiresWhatFallsDueInDeadlineOrderAndOnlyThen) {
    platform::ManualClock clock;
    auto queue = Queue::serial("test.manual");
    const uint64_t start = platform::uptimeNanoseconds();
    std::vector<std::string> fired; // touched on the queue only; advance() waits for each fire
    auto note = [&](std::string what) {
        EXPECT_TRUE(queue->isCurrent()) << what;
        // Each entry reads what@milliseconds of uptime since start, recording the manual clock's
        // time at the fire.
        fired.push_back(what + "@" + std::to_string((platform::uptimeNanoseconds() - start) / 1000000));
    };
    auto timer = platform::Timer::repeating(queue, 100ms, 5ms, [&] { note("tick"); });
    queue->after(250ms, [&] {
        note("after");
        // Scheduled while advancing and due within the span: it runs in the same advance.
        queue->after(10ms, [&] { note("chained"); });
    });
    queue->after(1s, [&] { note("late"); });

    std::this_thread::sleep_for(20ms); // real time passing moves nothing
    queue->sync([] {});
    EXPECT_TRUE(fired.empty());

    // Fires in deadline order: ticks at 100 and 200, after at 250, which schedules chained for 260
    // inside the span, then the tick at 300. late, due at 1000, stays pending.
    clock.advance(300ms);
    EXPECT_EQ(fired,
              (std::vector<std::string>{"tick@100", "tick@200", "after@250", "chained@260", "tick@300"}));
    // Uptime moved by exactly the advance; the 20 ms slept earlier does not count.
    EXPECT_EQ(platform::uptimeNanoseconds() - start, uint64_t(std::chrono::nanoseconds(300ms).count()));

    fired.clear();
    timer->cancel();
    // The clock reaches 1300 ms, so late (due at 1000) fires at its own deadline, and the
    // cancelled timer adds nothing.
    clock.advance(1s);
    EXPECT_EQ(fired, (std::vector<std::string>{"late@1000"})) << "a cancelled timer fires no more";
    // elapsed sums both advances: 300 ms + 1 s.
    EXPECT_EQ(clock.elapsed(), 1300ms);
}

} // namespace
