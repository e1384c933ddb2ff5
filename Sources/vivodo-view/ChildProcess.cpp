/*
 * Starts a program with its standard streams on fresh pipes and owns it until it ends. spawn lays
 * the caller's variables over the inherited environment, builds argv with the program path first,
 * and launches through posix_spawn. The parent keeps only the write end of stdin and the read ends
 * of stdout and stderr. poll and waitFor reap the child with waitpid and cache the status, which
 * signal and release check so that a reaped pid is never signalled again. A move hands over the
 * descriptors and pid and leaves the source at -1, so its destructor does nothing.
 */
#include "ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace viewer {

namespace {

// Resets fd to -1 even when it is already closed, so a second call on the same member never closes
// a number that has since been reused.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// For a reaped child only one of code and signal is filled; describe falls back to "unknown end"
// when neither is.
ExitStatus fromWaitStatus(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

} // namespace

std::string ExitStatus::describe() const {
    if (code) return "exit status " + std::to_string(*code);
    if (signal) return "signal " + std::to_string(*signal) + " (" + strsignal(*signal) + ")";
    return "unknown end";
}

std::optional<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                std::string& why) {
    // Checked first so that a missing or non-executable program is reported with errno's text
    // before any pipe is made.
    if (::access(program.c_str(), X_OK) != 0) {
        why = program.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // On a failed pipe, the pipes already made are closed before returning, so nothing leaks.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        ::close(in[0]), ::close(in[1]);
        return std::nullopt;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return std::nullopt;
    }

    // Inherited entries are split at the first '=', so a value that contains '=' stays whole, and
    // entries with no '=' are dropped. Because env is applied afterwards, a pair such as LANG=C
    // replaces an inherited LANG.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env)
        variables[name] = value;
    std::vector<std::string> envText;
    envText.reserve(variables.size());
    for (const auto& [name, value] : variables)
        envText.push_back(std::string(name).append("=").append(value));
    // envp points into envText's strings, so envText must stay alive and unchanged until
    // posix_spawn below has run.
    std::vector<char*> envp;
    envp.reserve(envText.size() + 1);
    for (auto& text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string programText = program.string();
    std::vector<std::string> argText{programText};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argText.size() + 1);
    for (auto& text : argText)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 0, 1 and 2 gives the child copies without close-on-exec, so the close-on-exec pipe
    // ends survive exec only as its standard streams.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child gets its three pipes and nothing else, whatever a library of ours opened
    // without close-on-exec (a listening socket there would outlive us).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // We ignore SIGPIPE and catch the interrupt signals; the child starts with the defaults
    // and an empty signal mask, in a process group of its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, number);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    // A group of 0 makes the child's group id its own pid, which is what kill(-pid_) in signal and
    // release relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, hence strerror(code) below.
    int code = ::posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (code != 0) {
        why = programText + ": " + std::strerror(code);
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return std::nullopt;
    }

    ChildProcess child;
    child.pid_ = pid;
    child.in_ = in[1];
    child.out_ = out[0];
    child.err_ = err[0];
    for (int fd : {child.in_, child.out_, child.err_})
        setNonBlocking(fd);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Releases the current child first, so the child being assigned over is killed and reaped
        // before other's is taken.
        release();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    // Only a child not yet reaped is killed. Once poll has reaped it, the pid may belong to
    // another process. waitpid is retried on EINTR so the zombie is collected.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    status_.reset();
}

void ChildProcess::closeInput() { closeFd(in_); }
void ChildProcess::closeOutput() { closeFd(out_); }
void ChildProcess::closeErrors() { closeFd(err_); }

void ChildProcess::signal(int number) const {
    // The whole group: whatever the child started goes with it and lets go of our pipes.
    // Until the child is reaped its group id cannot be reused.
    if (pid_ > 0 && !status_) ::kill(-pid_, number);
}

std::optional<ExitStatus> ChildProcess::poll() {
    // A cached status is returned without another waitpid. A moved-from object, with pid -1,
    // returns empty.
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    // With WNOHANG a running child makes waitpid return 0, and status_ stays empty.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) status_ = fromWaitStatus(status);
    return status_;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Short naps rather than a SIGCHLD handler: the process-wide handler would belong to
    // whoever embeds this class, and an exit is seldom waited for more than a moment.
    for (;;) {
        if (auto status = poll()) return status;
        // With a 25 ms timeout the naps are 10, 10 and then the rest, so the last check comes at
        // or after the deadline.
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        // ceil turns a sub-millisecond remainder into a 1 ms nap instead of 0, which would
        // otherwise spin.
        auto nap = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10));
        ::poll(nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nap).count()));
    }
}

} // namespace viewer
