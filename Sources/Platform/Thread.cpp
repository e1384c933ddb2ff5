#include "Platform/Thread.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace platform {

// Set by the thread as the last thing its body does; joining after that waits only for the
// thread's own clean-up.
struct Thread::Ended {
    std::atomic<bool> done{false};
};

namespace {

struct Released {
    pthread_t thread;
    std::shared_ptr<Thread::Ended> ended;
};

struct Yard {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Released> threads;
    bool finished = false; // finishThreads() has run: the process is ending
};

Yard& yard() {
    static auto* shared = new Yard; // threads may still end while the process exits
    return *shared;
}

// Joins what has ended, outside the lock: a thread ending takes the lock to say so.
void reap(Yard& y) {
    std::vector<Released> ended;
    {
        std::lock_guard lock(y.mutex);
        auto split = std::stable_partition(y.threads.begin(), y.threads.end(), [](const Released& r) {
            return !r.ended->done.load(std::memory_order_acquire);
        });
        ended.assign(std::make_move_iterator(split), std::make_move_iterator(y.threads.end()));
        y.threads.erase(split, y.threads.end());
    }
    for (auto& r : ended)
        pthread_join(r.thread, nullptr);
}

} // namespace

void finishThreads() {
    auto& y = yard();
    std::vector<Released> left;
    {
        std::unique_lock lock(y.mutex);
        const pthread_t self = pthread_self();
        y.ended.wait_for(lock, std::chrono::seconds(1), [&] {
            return std::all_of(y.threads.begin(), y.threads.end(), [&](const Released& r) {
                return r.ended->done.load(std::memory_order_acquire) || pthread_equal(r.thread, self);
            });
        });
        y.finished = true;
        auto split = std::stable_partition(y.threads.begin(), y.threads.end(), [](const Released& r) {
            return !r.ended->done.load(std::memory_order_acquire);
        });
        left.assign(std::make_move_iterator(y.threads.begin()), std::make_move_iterator(split));
        y.threads.erase(y.threads.begin(), split);
    }
    reap(y);
    // Still running (stuck on a server that does not answer, say), or on their way out:
    // nobody is left to join them, and the end of the process does not wait for them.
    for (auto& r : left)
        pthread_detach(r.thread);
}

namespace {

struct Start {
    std::function<void()> body;
    std::shared_ptr<Thread::Ended> ended;
};

void* startThread(void* argument) {
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    start->body();
    start->body = nullptr; // what it holds goes while the thread still counts as running
    auto& y = yard();
    {
        std::lock_guard lock(y.mutex);
        start->ended->done.store(true, std::memory_order_release);
    }
    y.ended.notify_all();
    return nullptr;
}

} // namespace

Thread::Thread(std::function<void()> body, size_t stackSize) {
    // Before any thread can be let go of: one let go of while the process exits (its last
    // reference dropped by a task that was still running) then finds the last pass over
    // or waits for it.
    static const bool atExit = std::atexit(finishThreads) == 0;
    static_cast<void>(atExit);
    reap(yard());
    auto ended = std::make_shared<Ended>();
    auto start = std::make_unique<Start>(Start{std::move(body), ended});
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize > 0) pthread_attr_setstacksize(&attributes, stackSize);
    const int failed = pthread_create(&thread_, &attributes, &startThread, start.get());
    pthread_attr_destroy(&attributes);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "pthread_create");
    static_cast<void>(start.release()); // the thread owns it now
    ended_ = std::move(ended);
}

Thread::~Thread() {
    if (!joinable()) return;
    if (isCurrent())
        release();
    else
        join();
}

Thread::Thread(Thread&& other) noexcept : thread_(other.thread_), ended_(std::move(other.ended_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) {
            if (isCurrent())
                release();
            else
                join();
        }
        thread_ = other.thread_;
        ended_ = std::move(other.ended_);
    }
    return *this;
}

bool Thread::isCurrent() const { return joinable() && pthread_equal(thread_, pthread_self()) != 0; }

void Thread::join() {
    if (!joinable() || isCurrent()) return;
    pthread_join(thread_, nullptr);
    ended_.reset();
}

void Thread::release() {
    if (!joinable()) return;
    auto& y = yard();
    {
        std::lock_guard lock(y.mutex);
        if (y.finished) {
            // The process is ending and the yard's last pass is over.
            pthread_detach(thread_);
            ended_.reset();
            return;
        }
        y.threads.push_back({thread_, std::move(ended_)});
    }
    ended_.reset();
    // Not from the thread being let go of, which has not ended; others may have.
    reap(y);
}

size_t threadsInYard() {
    auto& y = yard();
    std::lock_guard lock(y.mutex);
    return y.threads.size();
}

} // namespace platform
