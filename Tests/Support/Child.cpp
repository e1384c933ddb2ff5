/*
 * Runs a program under test as a child process wired to three pipes, and gathers what it writes on
 * two reader threads. One thread cuts standard output into records with ScreenWire::Reader; the
 * other appends standard error to a string. Both threads and the callers share the record queue,
 * the error text, the end flags and the problem text under one mutex, and every change is
 * signalled on changed_ so next(), waitForError() and wait() can block until a deadline. The
 * destructor kills a child that is still running, lets both threads finish and joins them, then
 * fails the test if standard error holds a sanitizer report.
 */
#include "Support/Child.hpp"

#include "ScreenKit/ScreenWireReader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ScreenWire = screenkit::ScreenWire;

extern char** environ;

namespace testsupport {

namespace {

// Retries after signals and partial writes until all n bytes are out, and gives up on any other
// error. With SIGPIPE ignored, writing to a child that closed its input returns an error instead
// of ending the test.
bool writeAllTo(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::vector<std::string>& unset,
             Output output) {
    // Ignored so that writing to a child that already exited fails with an error instead of
    // killing the test process. The child restores the default before exec.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // If a pipe cannot be made, the Child keeps pid -1 and no descriptors, so the destructor has
    // nothing to kill or join.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    // Room for a whole key frame or a raw picture in flight, as far as the system allows.
    fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    // Results are not checked; a pipe whose size cannot be changed keeps its default size.
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);

    // The environment is built in a map so later steps replace names rather than duplicate them.
    // It starts from the parent's, removes `unset`, then adds `env`, so a name that is both unset
    // and given ends up with the given value.
    std::map<std::string, std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : unset)
        environment.erase(name);
    for (const auto& [k, v] : env)
        environment[k] = v;
    std::vector<std::string> envStrings;
    envStrings.reserve(environment.size());
    for (const auto& [k, v] : environment)
        envStrings.push_back(std::string(k).append("=").append(v));
    // envp and args point into envStrings and argvCopy, which stay alive through exec. Both arrays
    // end in nullptr, as execvpe requires.
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    pid_ = fork();
    // In the child, the pipe ends become descriptors 0, 1 and 2. The originals carry O_CLOEXEC and
    // close at exec, while the dup2 copies lack the flag and survive.
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::signal(SIGPIPE, SIG_DFL);
        execvpe(args[0], args.data(), envp.data());
        // 127 reports a failed exec, as shells do. _exit skips the atexit handlers and stdio
        // buffers copied from the parent.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only the write end of the input and the read ends of output and error.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // With raw output no reader thread runs, so the output counts as ended from the start and
    // wait() does not wait on it.
    if (output == Output::records)
        outReader_ = std::thread([this] { readOutput(); });
    else
        outputEnded_ = true;
    errReader_ = std::thread([this] { readErrors(); });
}

Child::~Child() {
    // wait(0) checks once. Only a child still running is killed and then reaped, for up to ten
    // seconds.
    if (pid_ > 0 && !wait(std::chrono::milliseconds(0))) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    // Closing the input and lifting any pause lets both reader threads reach end of file or leave
    // their wait, so the joins below return.
    closeInput();
    resumeOutput();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    // A sanitizer build of the program reports on its standard error and may still exit 0
    // (the helper leaves with _exit), so the report itself is what fails the test.
    for (const char* mark :
         {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
        // Each mark found adds up to 4000 characters of the report, starting at the mark, to the
        // failure.
        auto at = errors_.find(mark);
        if (at != std::string::npos)
            ADD_FAILURE() << "sanitizer report from the child:\n" << errors_.substr(at, 4000);
    }
}

void Child::send(const std::string& line) { sendRaw(line + "\n"); }

void Child::sendRaw(const std::string& bytes) {
    if (in_ >= 0) writeAllTo(in_, bytes.data(), bytes.size());
}

void Child::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Child::closeOutput() {
    // Shut the reading side down; the reader thread sees the end and stops.
    int fd = out_;
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Replacing the descriptor makes the reader's next read end, and the pipe's last
        // reader is gone, so the child's writes fail as with a parent that quit.
        dup2(devnull, fd);
        ::close(devnull);
    }
}

// The reader checks this flag only before each read. While it is set, the pipe fills and the
// child's writes block.
void Child::pauseOutput() {
    std::lock_guard lock(mutex_);
    outputPaused_ = true;
}

void Child::resumeOutput() {
    {
        std::lock_guard lock(mutex_);
        outputPaused_ = false;
    }
    changed_.notify_all();
}

// All reads feed one Reader, so a record split across reads is joined. The records each read
// completes share one arrival time and are queued under the lock.
void Child::readOutput() {
    ScreenWire::Reader reader;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !outputPaused_; });
        }
        ssize_t n = ::read(out_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file: the child closed its output or exited, or closeOutput() swapped
        // /dev/null in.
        if (n <= 0) break;
        const auto arrived = std::chrono::steady_clock::now();
        reader.feed({buffer.data(), size_t(n)});
        std::lock_guard lock(mutex_);
        while (auto record = reader.next())
            records_.push_back({uint8_t(record->kind), record->flags, record->timestamp,
                                std::move(record->payload), arrived});
        changed_.notify_all();
        // Past a broken header nothing more can be cut; the rest is only drained so the
        // child never blocks on a full pipe.
        if (reader.problem() && problem_.empty()) problem_ = reader.problem()->message;
    }
    std::lock_guard lock(mutex_);
    // finish() names a stream that ended inside a record. Only the first problem is kept.
    if (auto problem = reader.finish(); problem && problem_.empty()) problem_ = problem->message;
    outputEnded_ = true;
    changed_.notify_all();
}

void Child::readErrors() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        errors_.append(buffer, size_t(n));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    errorsEnded_ = true;
    changed_.notify_all();
}

std::optional<Record> Child::next(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // wait_for yields false when the deadline passes with neither a record nor the end. After the
    // end, an empty queue also gives nothing.
    if (!changed_.wait_for(lock, deadline, [&] { return !records_.empty() || outputEnded_; }))
        return std::nullopt;
    if (records_.empty()) return std::nullopt;
    Record r = std::move(records_.front());
    records_.pop_front();
    return r;
}

// One deadline covers the whole search, since each wait gets only the time that is left. Records
// of other kinds go to `skipped`, so they are kept but no longer returned by next().
std::optional<Record> Child::nextOfKind(uint8_t kind, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // duration_cast truncates, so less than 1 ms left gives next(0), a single check without
        // waiting.
        if (left.count() < 0) return std::nullopt;
        auto r = next(left);
        if (!r) return std::nullopt;
        if (r->kind == kind) return r;
        skipped.push_back(std::move(*r));
    }
}

std::optional<Record> Child::nextMessage(const std::string& type, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    // Matches the compact form the JSON writer produces: type "stats" looks for "t":"stats", and
    // only in kind 5, message records.
    const std::string needle = "\"t\":\"" + type + "\"";
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto r = next(left);
        if (!r) return std::nullopt;
        if (r->kind == 5 && r->text().find(needle) != std::string::npos) return r;
        skipped.push_back(std::move(*r));
    }
}

bool Child::waitForError(const std::string& text, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return errors_.find(text) != std::string::npos; });
}

std::string Child::errorText() {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool Child::malformed() {
    std::lock_guard lock(mutex_);
    return !problem_.empty();
}

std::string Child::problem() {
    std::lock_guard lock(mutex_);
    return problem_;
}

bool Child::outputEnded() {
    std::lock_guard lock(mutex_);
    return outputEnded_ && records_.empty();
}

int Child::finish(std::chrono::milliseconds grace) {
    closeInput();
    if (auto status = wait(grace)) return *status;
    kill(pid_, SIGKILL);
    return wait(std::chrono::seconds(5)).value_or(-1);
}

std::optional<int> Child::wait(std::chrono::milliseconds deadline) {
    // Once the child is reaped, its status is kept, because a second waitpid for the same pid
    // would fail.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A death by signal maps to 128 plus the signal number; SIGKILL, 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // What the child wrote before it exited is read in full before anyone looks at it.
            std::unique_lock lock(mutex_);
            // Gives the readers at least five seconds from now, even past the caller's deadline.
            // Standard error must reach its end, and output must end or be paused, since a paused
            // reader would never finish.
            changed_.wait_until(lock,
                                std::max(until, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                                [&] { return errorsEnded_ && (outputEnded_ || outputPaused_); });
            return status_;
        }
        // A waitpid error, such as the child not being ours, gives no status.
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace testsupport
