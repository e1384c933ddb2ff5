#include "Platform/Thread.hpp"
#include "Support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace {

using platform::Thread;
using testsupport::eventually;

// Starting or letting go of a thread joins those in the yard that have ended; this starts
// one that does nothing until the yard is empty.
bool yardEmpties() {
    return eventually([] {
        Thread([] {}).join();
        return platform::threadsInYard() == 0;
    });
}

TEST(Thread, TheOwnerJoinsOrLetsGoWithoutWaiting) {
    // Joined: what the body did is done when the owner's destructor returns.
    {
        std::atomic<bool> ran{false};
        {
            Thread thread([&ran] { ran = true; });
        }
        EXPECT_TRUE(ran.load());
    }
    // Let go of: the owner does not wait for a thread that is still busy, and the yard joins
    // it once it has ended.
    {
        ASSERT_TRUE(yardEmpties()) << "threads other tests let go of are still running";
        std::promise<void> go;
        auto released = go.get_future().share();
        Thread thread([released] { released.wait(); });
        thread.release();
        EXPECT_FALSE(thread.joinable());
        EXPECT_EQ(platform::threadsInYard(), 1u);
        go.set_value();
        EXPECT_TRUE(yardEmpties());
    }
}

TEST(Thread, AnOwnerThatGoesOnItsOwnThreadHandsItToTheYard) {
    std::promise<void> go;
    auto released = go.get_future().share();
    std::atomic<bool> done{false};
    auto owner = std::make_shared<Thread>();
    *owner = Thread([keep = owner, released, &done]() mutable {
        released.wait();
        keep.reset(); // the last reference to the thread's own owner
        done = true;
    });
    owner.reset();
    go.set_value();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(yardEmpties());
}

TEST(Thread, TakesTheStackSizeItIsGiven) {
    constexpr size_t asked = 256 * 1024;
    size_t given = 0;
    Thread(
        [&given] {
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
            pthread_attr_getstacksize(&attributes, &given);
            pthread_attr_destroy(&attributes);
        },
        asked)
        .join();
    EXPECT_EQ(given, asked);
}

} // namespace
