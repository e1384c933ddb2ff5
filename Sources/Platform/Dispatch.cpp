#include "Platform/Dispatch.hpp"
#include "Platform/Thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {
thread_local const Queue::Impl* currentQueue = nullptr;

Nanoseconds systemUptime() {
    return std::chrono::duration_cast<Nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}
} // namespace

// The schedule of a ManualClock: delayed tasks and timer fires with their deadlines.
struct ManualClock::State {
    struct Entry {
        Nanoseconds due;
        uint64_t order = 0; // equal deadlines fire in the order they were scheduled
        std::weak_ptr<Queue::Impl> queue;
        Task task;                          // a delayed task, or
        std::shared_ptr<Timer::Impl> timer; // a timer's next fire
    };

    mutable std::mutex mutex;
    Nanoseconds start{};
    Nanoseconds now{};
    uint64_t scheduled = 0;
    std::vector<Entry> entries;

    void schedule(Nanoseconds due, std::weak_ptr<Queue::Impl> queue, Task task,
                  std::shared_ptr<Timer::Impl> timer) {
        std::lock_guard lock(mutex);
        entries.push_back({due, scheduled++, std::move(queue), std::move(task), std::move(timer)});
    }
    Nanoseconds current() const {
        std::lock_guard lock(mutex);
        return now;
    }
};

namespace {
std::mutex manualMutex;
std::shared_ptr<ManualClock::State> manualState;

std::shared_ptr<ManualClock::State> manualClock() {
    std::lock_guard lock(manualMutex);
    return manualState;
}
} // namespace

struct Queue::Impl {
    std::string label;
    bool isMain = false;
    std::weak_ptr<Queue> queue;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    Thread thread;

    void runOnThisThread() {
        const Impl* previous = currentQueue;
        currentQueue = this;
        context.run();
        currentQueue = previous;
    }
};

Queue::Queue(std::string label, bool isMain) : impl_(std::make_shared<Impl>()) {
    impl_->label = std::move(label);
    impl_->isMain = isMain;
    if (!isMain) impl_->thread = Thread([impl = impl_] { impl->runOnThisThread(); });
}

Queue::~Queue() {
    impl_->guard.reset();
    impl_->context.stop();
    // On the queue's own thread (a task let go of its queue) the thread's own reference keeps
    // the loop alive until the task returns, and the yard joins the thread after that.
    if (impl_->thread.isCurrent())
        impl_->thread.release();
    else
        impl_->thread.join();
}

std::shared_ptr<Queue> Queue::serial(std::string label) {
    auto queue = std::shared_ptr<Queue>(new Queue(std::move(label), false));
    queue->impl_->queue = queue;
    return queue;
}

std::shared_ptr<Queue> Queue::main() {
    // Never destroyed: tasks may still be queued on it while the process exits.
    static auto* queue = [] {
        auto* made = new std::shared_ptr<Queue>(new Queue("main", true));
        (*made)->impl_->queue = *made;
        return made;
    }();
    return *queue;
}

std::shared_ptr<Queue> Queue::current() { return currentQueue ? currentQueue->queue.lock() : nullptr; }

const std::string& Queue::label() const { return impl_->label; }

bool Queue::isCurrent() const { return currentQueue == impl_.get(); }

void checkOn(const Queue& queue, const char* file, int line) {
    if (queue.isCurrent()) return;
    std::fprintf(stderr, "%s:%d: runs off its queue \"%s\"\n", file, line, queue.label().c_str());
    std::abort();
}

void Queue::async(Task task) { asio::post(impl_->context, std::move(task)); }

void Queue::sync(Task task) {
    if (isCurrent()) {
        assert(!"a queue must never wait on itself");
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(impl_->context, [&] {
        task();
        done.set_value();
    });
    finished.wait();
}

void Queue::after(Nanoseconds delay, Task task) {
    if (auto clock = manualClock()) {
        clock->schedule(clock->current() + std::max(delay, Nanoseconds::zero()), impl_, std::move(task),
                        nullptr);
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(impl_->context, delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
        if (!error) task();
    });
}

void Queue::runMain() {
    auto queue = main();
    queue->impl_->context.restart();
    queue->impl_->runOnThisThread();
}

void Queue::stopMain() {
    auto queue = main();
    // Posted, so everything queued before it still runs.
    asio::post(queue->impl_->context, [impl = queue->impl_.get()] { impl->context.stop(); });
}

struct Timer::Impl : std::enable_shared_from_this<Timer::Impl> {
    std::shared_ptr<Queue> queue; // keeps the loop alive while the timer is armed
    asio::steady_timer timer;
    Nanoseconds interval;
    Task handler;
    std::mutex mutex;
    bool cancelled = false;

    Impl(std::shared_ptr<Queue> q, Nanoseconds i, Task h)
        : queue(std::move(q)), timer(queue->impl_->context), interval(i), handler(std::move(h)) {}

    void arm(asio::steady_timer::time_point deadline) {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        timer.expires_at(deadline);
        timer.async_wait([self = shared_from_this()](const std::error_code& error) {
            if (error) return;
            {
                std::lock_guard lock(self->mutex);
                if (self->cancelled) return;
            }
            self->handler();
            auto next = self->timer.expiry() + self->interval;
            auto now = asio::steady_timer::clock_type::now();
            // After a long stall, start again from now instead of firing a burst.
            if (next < now) next = now + self->interval;
            self->arm(next);
        });
    }
};

Timer::Timer(Nanoseconds interval, Nanoseconds leeway) : interval_(interval), leeway_(leeway) {}

std::shared_ptr<Timer> Timer::repeating(const std::shared_ptr<Queue>& queue, Nanoseconds interval,
                                        Nanoseconds leeway, Task handler) {
    if (interval <= Nanoseconds::zero()) interval = Nanoseconds(1);
    auto timer = std::shared_ptr<Timer>(new Timer(interval, leeway));
    timer->impl_ = std::make_shared<Impl>(queue, interval, std::move(handler));
    if (auto clock = manualClock())
        clock->schedule(clock->current() + interval, queue->impl_, {}, timer->impl_);
    else
        timer->impl_->arm(asio::steady_timer::clock_type::now() + interval);
    return timer;
}

void Timer::cancel() {
    if (!impl_) return;
    if (auto clock = manualClock()) {
        // Its pending fire would keep the queue alive until the clock goes.
        std::lock_guard lock(clock->mutex);
        std::erase_if(clock->entries, [&](const auto& entry) { return entry.timer == impl_; });
    }
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    // The wait itself ends on the queue's own thread; cancelling from there keeps the
    // timer object confined to its loop.
    impl_->queue->async([impl = impl_] { impl->timer.cancel(); });
}

Timer::~Timer() { cancel(); }

uint64_t uptimeNanoseconds() {
    if (auto clock = manualClock()) return static_cast<uint64_t>(clock->current().count());
    return static_cast<uint64_t>(systemUptime().count());
}

ManualClock::ManualClock() : state_(std::make_shared<State>()) {
    state_->start = state_->now = systemUptime();
    std::lock_guard lock(manualMutex);
    assert(!manualState && "one manual clock at a time");
    manualState = state_;
}

ManualClock::~ManualClock() {
    {
        std::lock_guard lock(manualMutex);
        manualState.reset();
    }
    // What never fell due is dropped here, on the test's thread.
    std::vector<State::Entry> left;
    std::lock_guard lock(state_->mutex);
    left.swap(state_->entries);
}

Nanoseconds ManualClock::elapsed() const {
    std::lock_guard lock(state_->mutex);
    return state_->now - state_->start;
}

void ManualClock::advance(Nanoseconds by) {
    const Nanoseconds target = state_->current() + std::max(by, Nanoseconds::zero());
    for (;;) {
        State::Entry entry;
        {
            std::lock_guard lock(state_->mutex);
            auto due = std::min_element(state_->entries.begin(), state_->entries.end(),
                                        [](const auto& a, const auto& b) {
                                            return a.due != b.due ? a.due < b.due : a.order < b.order;
                                        });
            if (due == state_->entries.end() || due->due > target) {
                state_->now = target;
                return;
            }
            entry = std::move(*due);
            state_->entries.erase(due);
            state_->now = std::max(state_->now, entry.due);
        }
        auto queue = entry.queue.lock();
        if (!queue || queue->context.stopped()) continue;
        auto timer = entry.timer;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto fire = [done, timer, task = std::move(entry.task)] {
            if (!timer) {
                task();
            } else {
                bool cancelled;
                {
                    std::lock_guard lock(timer->mutex);
                    cancelled = timer->cancelled;
                }
                if (!cancelled) timer->handler();
            }
            done->set_value();
        };
        if (queue.get() == currentQueue)
            fire();
        else
            asio::post(queue->context, std::move(fire));
        queue.reset();
        // A queue that stops before the fire runs drops it, which breaks the promise and
        // ends this wait too; the bound only guards a main queue nobody runs.
        finished.wait_for(std::chrono::seconds(30));
        if (timer) {
            std::lock_guard lock(timer->mutex);
            if (!timer->cancelled)
                state_->schedule(entry.due + timer->interval, timer->queue->impl_, {}, timer);
        }
    }
}

} // namespace platform
