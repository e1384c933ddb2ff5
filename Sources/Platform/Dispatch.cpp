#include "Platform/Dispatch.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cassert>
#include <mutex>
#include <thread>

namespace platform {

namespace {
thread_local const Queue::Impl* currentQueue = nullptr;
}

struct Queue::Impl {
    std::string label;
    bool isMain = false;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;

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
    if (!isMain) impl_->thread = std::thread([impl = impl_] { impl->runOnThisThread(); });
}

Queue::~Queue() {
    impl_->guard.reset();
    impl_->context.stop();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach(); // the thread's own reference keeps the loop alive until it returns
        else
            impl_->thread.join();
    }
}

std::shared_ptr<Queue> Queue::serial(std::string label) {
    return std::shared_ptr<Queue>(new Queue(std::move(label), false));
}

std::shared_ptr<Queue> Queue::main() {
    // Never destroyed: tasks may still be queued on it while the process exits.
    static auto* queue = new std::shared_ptr<Queue>(new Queue("main", true));
    return *queue;
}

const std::string& Queue::label() const { return impl_->label; }

bool Queue::isCurrent() const { return currentQueue == impl_.get(); }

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
    timer->impl_->arm(asio::steady_timer::clock_type::now() + interval);
    return timer;
}

void Timer::cancel() {
    if (!impl_) return;
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    // The wait itself ends on the queue's own thread; cancelling from there keeps the
    // timer object confined to its loop.
    impl_->queue->async([impl = impl_] { impl->timer.cancel(); });
}

Timer::~Timer() { cancel(); }

uint64_t uptimeNanoseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace platform
