#pragma once
// Clang's thread-safety analysis (-Wthread-safety): state handed over between threads says
// which mutex guards it, and the compiler checks every access holds it. Other compilers
// see plain attributes-free code. Use Mutex and MutexLock instead of std::mutex and
// std::lock_guard where state is annotated, since the standard ones carry no annotations.

#include <mutex>

#if defined(__clang__)
#define VIVODO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VIVODO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VIVODO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VIVODO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VIVODO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VIVODO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) VIVODO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VIVODO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VIVODO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VIVODO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VIVODO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace platform {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds the mutex for the scope it lives in.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Holds the mutex for the scope it lives in, and may let go of it for a while in between
// (around a write, or inside a condition variable's wait, which takes it as its lock).
class SCOPED_CAPABILITY UniqueMutexLock {
  public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~UniqueMutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

} // namespace platform
