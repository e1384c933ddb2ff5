#pragma once
// Serial queues, the main queue and timers: the dispatch model the helper is written
// against. Each serial queue is one thread running its own event loop; the main queue is
// run by whichever thread calls Queue::runMain (the process's main thread in production,
// a test thread in tests). Asio stays inside Dispatch.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace platform {

using Task = std::function<void()>;
using Nanoseconds = std::chrono::nanoseconds;

class Timer;

class Queue : public std::enable_shared_from_this<Queue> {
  public:
    // A new serial queue with its own thread, running until the last reference goes.
    static std::shared_ptr<Queue> serial(std::string label);
    // The one main queue of the process; it runs tasks only while some thread is inside
    // runMain().
    static std::shared_ptr<Queue> main();

    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const;
    // True when the calling thread is the one running this queue.
    bool isCurrent() const;
    // The queue running the calling thread; null on a thread no queue runs.
    static std::shared_ptr<Queue> current();

    void async(Task task);
    // Runs the task on the queue and waits for it. Waiting on the calling queue itself
    // would deadlock, so that case is a programming error: it asserts in debug builds and
    // runs the task inline otherwise.
    void sync(Task task);
    template <class F> auto syncValue(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::optional<R> result;
        sync([&] { result.emplace(f()); });
        return std::move(*result);
    }
    void after(Nanoseconds delay, Task task);

    // Runs the main queue on the calling thread until stopMain() (tests) or forever.
    static void runMain();
    // Makes runMain() return once the tasks queued so far have run. Tests only: the
    // helper itself never leaves its main loop.
    static void stopMain();

    struct Impl;

  private:
    explicit Queue(std::string label, bool isMain);
    // Shared with the queue's thread, which may outlive the Queue object: when the last
    // reference goes on the queue's own thread, the thread finishes on its own copy and the
    // thread yard (Thread.hpp) joins it.
    std::shared_ptr<Impl> impl_;
    friend class Timer;
    friend class ManualClock;
};

// The threading rules, checked: a method confined to a queue says so with
// VIVODO_DCHECK_ON(queue). Built with VIVODO_DCHECK (the builds that have tests), a call on
// any other thread stops the program, naming the place that broke the rule; otherwise the
// check is nothing.
void checkOn(const Queue& queue, const char* file, int line);
#ifdef VIVODO_DCHECK
#define VIVODO_DCHECK_ON(queue) ::platform::checkOn(*(queue), __FILE__, __LINE__)
#else
#define VIVODO_DCHECK_ON(queue) ((void)0)
#endif

// A repeating timer: first fire after `interval`, then every `interval`. Deadlines advance
// from the previous deadline, not from when the handler ran, so a slow handler does not
// make the period drift. The leeway is how late a fire may be; it is kept for callers
// that read it back and otherwise lets the loop coalesce wake-ups.
class Timer {
  public:
    static std::shared_ptr<Timer> repeating(const std::shared_ptr<Queue>& queue, Nanoseconds interval,
                                            Nanoseconds leeway, Task handler);
    ~Timer();
    void cancel();
    Nanoseconds interval() const { return interval_; }
    Nanoseconds leeway() const { return leeway_; }

    struct Impl;

  private:
    Timer(Nanoseconds interval, Nanoseconds leeway);
    Nanoseconds interval_;
    Nanoseconds leeway_;
    std::shared_ptr<Impl> impl_;
};

// Wraps a handler so it holds its owner weakly: once the owner is gone the handler does
// nothing. Timers, retries and callbacks use it so they never keep the controller alive.
template <class T, class F> auto weakly(const std::shared_ptr<T>& owner, F f) {
    return [weak = std::weak_ptr<T>(owner), f = std::move(f)](auto&&... args) {
        if (auto strong = weak.lock()) f(*strong, std::forward<decltype(args)>(args)...);
    };
}

inline Nanoseconds seconds(double s) {
    return std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(s));
}

// Monotonic uptime in nanoseconds, the clock every interval in the helper is measured on.
// It follows a ManualClock while one exists.
uint64_t uptimeNanoseconds();

// Time that stands still until a test moves it. While one exists, for the whole process,
// Queue::after, repeating timers and uptimeNanoseconds() follow it instead of the system
// clock: nothing delayed runs until advance() reaches its deadline. Create it before the
// queues and timers it should govern and let it go after them. Record timestamps stay on
// the wall clock.
class ManualClock {
  public:
    ManualClock();
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Moves time forward by `by`. Every delayed task and timer fire that falls due on the
    // way runs on its own queue in deadline order, and has finished before the next one
    // fires and before advance() returns; what they schedule within the span runs too.
    // Call it from a thread that no queue runs, with the main queue being run.
    void advance(Nanoseconds by);
    // Time moved forward since the clock was made.
    Nanoseconds elapsed() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace platform
