#include "DiagnosticLines.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace helper {

struct DiagnosticLines::State {
    State(int fd, size_t budget) : fd(fd), budget(budget), ending(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~State() {
        if (ending >= 0) ::close(ending);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void run() {
        std::unique_lock guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return stop || !lines.empty(); });
            if (stop) return;
            std::string text;
            const size_t taken = waiting;
            while (!lines.empty()) {
                text += lines.front();
                text += '\n';
                lines.pop_front();
            }
            writing = taken;
            waiting = 0;
            guard.unlock();
            // A failed write loses these lines only: standard error is not worth ending for.
            write(text);
            guard.lock();
            writing = 0;
            drained.notify_all();
        }
    }

    // Writes only as much as the descriptor takes without blocking, so that the owner can
    // end a writer whose reader has stopped reading; false when it could not, or was ended.
    bool write(const std::string& text) const {
        size_t at = 0;
        while (at < text.size()) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {ending, POLLIN, 0}};
            if (::poll(fds, ending >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            // Ready for writing means a pipe has room for at least this much.
            const size_t chunk = std::min(text.size() - at, size_t(PIPE_BUF));
            const ssize_t written = ::write(fd, text.data() + at, chunk);
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            at += static_cast<size_t>(written);
        }
        return true;
    }

    const int fd;
    const size_t budget;
    const int ending; // an eventfd, readable once the owner ends the writer
    mutable std::mutex lock;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::string> lines;
    size_t waiting = 0; // bytes in `lines`
    size_t writing = 0; // bytes of the write in progress
    uint64_t unreported = 0;
    uint64_t droppedTotal = 0;
    bool stop = false;
};

DiagnosticLines::DiagnosticLines(int fd, size_t budget)
    : state_(std::make_shared<State>(fd, budget)), writer_([state = state_] {
          pthread_setname_np(pthread_self(), "vivodo-stderr");
          state->run();
      }) {}

DiagnosticLines::~DiagnosticLines() {
    // A reader gets a moment for the last lines; one that does not read loses them.
    flush(std::chrono::milliseconds(200));
    {
        std::lock_guard guard(state_->lock);
        state_->stop = true;
        state_->lines.clear();
        state_->waiting = 0;
    }
    state_->wake.notify_all();
    if (state_->ending >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(state_->ending, &one, sizeof one);
    }
    writer_.join();
}

void DiagnosticLines::post(std::string line) {
    {
        std::lock_guard guard(state_->lock);
        const size_t total = state_->waiting + state_->writing;
        // An idle writer takes any line, so one longer than the budget still gets out.
        if (total > 0 && total + line.size() + 1 > state_->budget) {
            ++state_->unreported;
            ++state_->droppedTotal;
            return;
        }
        // The gap is told where it is, before the first line that gets through after it.
        if (state_->unreported > 0) {
            std::string note = "표준 오류가 밀려 " + std::to_string(state_->unreported) + "줄을 버렸어요";
            state_->unreported = 0;
            state_->waiting += note.size() + 1;
            state_->lines.push_back(std::move(note));
        }
        state_->waiting += line.size() + 1;
        state_->lines.push_back(std::move(line));
    }
    state_->wake.notify_one();
}

bool DiagnosticLines::flush(std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    return state_->drained.wait_for(guard, timeout,
                                    [this] { return state_->waiting == 0 && state_->writing == 0; });
}

uint64_t DiagnosticLines::dropped() const {
    std::lock_guard guard(state_->lock);
    return state_->droppedTotal;
}

} // namespace helper
