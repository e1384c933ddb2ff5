/*
 * Starts child processes for tests in two ways. run forks with the child's stdin, stdout and
 * stderr on pipes, plus a close-on-exec pipe that reports exec failures. It then uses poll to feed
 * stdin and drain both outputs until they close or the deadline passes, and finally reaps the
 * child, killing its process group on timeout. launchLogged forks a long-lived process with
 * /dev/null as input and its output appended to a log, and returns without waiting. Both build the
 * argv and environment arrays before fork, put the child in its own process group, and give it a
 * parent-death SIGKILL.
 */
#include "Run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on reset or destruction; run closes pipe ends early through
// reset, which is how the other side sees EOF.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// O_CLOEXEC keeps these pipes out of the exec'd program; the child's dup2 copies onto 0, 1 and 2
// do not carry the flag, so only those copies survive exec.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// Each inherited entry is dropped if its name is overridden or listed in unset, then the overrides
// are appended. For example, PATH=/a with the override PATH=/b gives only PATH=/b.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides,
                                         const std::vector<std::string>& unset = {}) {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& pair) { return pair.first == name; }) ||
                          std::find(unset.begin(), unset.end(), name) != unset.end();
        if (!overridden) result.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        result.push_back(std::string(name).append("=").append(value));
    return result;
}

// The pointers point into texts, so texts must outlive the result and must not be resized while it
// is in use; the trailing null ends the array as execve expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// A test process writes to pipes whose reader may be gone; that must be an EPIPE error,
// not the end of the test run. The child gets the default action back before exec.
void ignoreBrokenPipes() {
    // A function-local static installs the handler once, even with concurrent first callers.
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Clamps the time left to between 0 and 1000 ms, so each poll wakes at least once a second; for
// example, 2500 ms left gives 1000.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// A status that shows neither an exit nor a signal leaves status at its -1 default.
void recordExit(RunResult& result, int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        result.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.signal = WTERMSIG(waitStatus);
        result.status = 128 + WTERMSIG(waitStatus);
    }
}

// The negative pid signals the whole process group the child leads, so any processes it started
// are killed too.
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

} // namespace

// An empty PATH element means the current directory, and an unset PATH falls back to
// /usr/local/bin:/usr/bin:/bin. Only regular files with execute permission count; for example, ls
// with PATH=/usr/bin gives /usr/bin/ls.
std::optional<std::string> findExecutable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto executable = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (executable(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir.append("/").append(name);
        if (executable(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

RunResult run(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env, std::string stdinText,
              std::chrono::milliseconds timeout) {
    RunResult result;
    if (argv.empty()) {
        result.startError = "no program given";
        return result;
    }
    auto path = findExecutable(argv[0]);
    if (!path) {
        result.startError = argv[0] + ": not found";
        return result;
    }
    ignoreBrokenPipes();

    // Everything the child touches is prepared before fork: after fork in a threaded
    // process only async-signal-safe calls are allowed.
    std::vector<std::string> args = argv;
    // pointers needs mutable strings, which is why argv was copied into args.
    auto argPointers = pointers(args);
    auto environment = environmentWith(env);
    auto envPointers = pointers(environment);

    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, execRead, execWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) ||
        !makePipe(execRead, execWrite)) {
        result.startError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    const auto deadline = Clock::now() + timeout;
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        result.startError = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // If the test process dies while waiting, the program goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come, so the
        // child exits instead. The setpgid call that follows gives the child its own group, so
        // killGroup can end it together with everything it spawned.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        // An empty signal mask keeps signals blocked in the test's threads from staying blocked in
        // the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(inRead.get(), 0) < 0 || ::dup2(outWrite.get(), 1) < 0 || ::dup2(errWrite.get(), 2) < 0) {
            // The errno goes through the exec pipe, where the parent can tell it apart from the
            // plain EOF of a successful exec.
            int error = errno;
            (void)!::write(execWrite.get(), &error, sizeof error);
            ::_exit(127);
        }
        ::execve(path->c_str(), argPointers.data(), envPointers.data());
        int error = errno;
        (void)!::write(execWrite.get(), &error, sizeof error);
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also from here, so a kill of the group cannot race the child
    // The parent closes its copies of the child's pipe ends, so EOF on the output pipes means the
    // child side has closed them.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    execWrite.reset();

    // The exec pipe closes on a successful exec and carries errno on a failed one.
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(execRead.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    // Exactly sizeof(int) bytes means exec failed; a read of zero means exec succeeded.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        int waitStatus = 0;
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        result.startError = argv[0] + ": " + std::strerror(execError);
        result.status = -1;
        return result;
    }

    ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    // inWrite was made non-blocking just above, so a large input is written in pieces as the child
    // reads it, and the output pipes keep draining while the input pipe is full.
    size_t written = 0;
    // With no input, closing the pipe now gives the program EOF on stdin at once.
    if (stdinText.empty()) inWrite.reset();

    std::array<char, 65536> buffer{};
    while (outRead.open() || errRead.open()) {
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            killGroup(pid);
            break;
        }
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        int inIndex = -1, outIndex = -1, errIndex = -1;
        if (inWrite.open()) {
            inIndex = static_cast<int>(count);
            fds[count++] = {inWrite.get(), POLLOUT, 0};
        }
        if (outRead.open()) {
            outIndex = static_cast<int>(count);
            fds[count++] = {outRead.get(), POLLIN, 0};
        }
        if (errRead.open()) {
            errIndex = static_cast<int>(count);
            fds[count++] = {errRead.get(), POLLIN, 0};
        }
        int ready = ::poll(fds.data(), count, remainingMs(deadline));
        // Any poll error other than EINTR abandons the loop, leaving only the reaping below.
        if (ready < 0 && errno != EINTR) break;
        // A result of zero means the slice of at most a second ran out; the top of the loop checks
        // the deadline again.
        if (ready <= 0) continue;

        if (inIndex >= 0 && fds[inIndex].revents) {
            // The program closed its stdin, so further writes could only fail.
            if (fds[inIndex].revents & (POLLERR | POLLHUP)) {
                inWrite.reset();
            } else {
                ssize_t n = ::write(inWrite.get(), stdinText.data() + written, stdinText.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // For example, 10 bytes might be written as 6 and then 4; once written reaches the
                // size, the pipe is closed so the program sees EOF.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdinText.size())
                    inWrite.reset();
            }
        }
        // A read of zero is EOF and closes that end, and the loop ends once both outputs have
        // closed; the same 64 KiB buffer serves both pipes.
        auto drain = [&](int index, Fd& fd, std::string& into) {
            if (index < 0 || !fds[index].revents) return;
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                into.append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        };
        drain(outIndex, outRead, result.out);
        drain(errIndex, errRead, result.err);
    }
    // A program that closed its output may still be running or reading its input.
    inWrite.reset();

    int waitStatus = 0;
    while (true) {
        pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) break;
        // A waitpid failure other than EINTR, such as ECHILD, returns without an exit status, so
        // status stays -1.
        if (done < 0 && errno != EINTR) return result;
        // The outputs can close while the program runs on, so the deadline still applies while
        // reaping.
        if (Clock::now() >= deadline && !result.timedOut) {
            result.timedOut = true;
            killGroup(pid);
        }
        // No child-exit descriptor to wait on portably; a short sleep keeps this from spinning.
        ::poll(nullptr, 0, result.timedOut ? 1 : std::min(remainingMs(deadline), 5));
    }
    recordExit(result, waitStatus);
    return result;
}

// args[0] is replaced by the resolved path, because execve does not search PATH.
pid_t launchLogged(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& overrides,
                   const std::vector<std::string>& unset, const std::string& log) {
    auto path = findExecutable(args.at(0));
    if (!path) return -1;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> removed = unset;
    for (const auto& [name, value] : overrides) {
        // An empty override value removes the name instead of setting it to an empty string.
        if (value.empty())
            removed.push_back(name);
        else
            set.emplace_back(name, value);
    }
    auto environment = environmentWith(set, removed);
    std::vector<std::string> argvTexts = args;
    argvTexts[0] = *path;
    auto argv = pointers(argvTexts);
    auto envp = pointers(environment);
    // The log is opened for appending, so a process that is started again adds to the same file.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    // There is no exec-failure pipe here, so a failed exec shows only as the child exiting with
    // 127; a failed fork returns -1 as the pid.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent's copies are closed after fork, since the child holds its own copies.
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return pid;
}

} // namespace testsupport
