#pragma once
// A thread that always has an owner to join it. Most owners join in their destructor. Some
// must not wait: the last reference to a queue or an encoder may go on that very thread,
// and a capture run may be stuck on a server while its stream's owner holds a lock the run
// needs. Those hand the thread to the process's yard, which joins it once it has ended: when
// the next thread is started or let go of, and at exit. So threads that have ended never
// pile up, and none is left ended and unjoined when the process ends.

#include <cstddef>
#include <functional>
#include <memory>
#include <pthread.h>

namespace platform {

class Thread {
  public:
    Thread() = default;
    // Starts `body` on a new thread; a stack size of 0 takes the system's default. Throws
    // std::system_error when the system has no thread to give.
    explicit Thread(std::function<void()> body, size_t stackSize = 0);
    // Joins, or lets go (to the yard) when called on the thread itself.
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const { return ended_ != nullptr; }
    // True on the thread itself.
    bool isCurrent() const;
    void join();
    // Hands the thread to the yard without waiting for it.
    void release();

    struct Ended;

  private:
    pthread_t thread_{};
    std::shared_ptr<Ended> ended_;
};

// Threads handed to the yard that have not been joined yet: ended or still running.
size_t threadsInYard();

// The yard's last pass, for a process about to end: gives the threads in it a second to end,
// joins those that did, and lets go of the rest and of any handed over later, so none is
// left ended and unjoined. Runs at exit by itself; call it before _exit.
void finishThreads();

} // namespace platform
