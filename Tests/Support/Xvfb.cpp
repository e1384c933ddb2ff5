#include "Xvfb.hpp"

#include "Run.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto startDeadline = std::chrono::seconds(20);
constexpr auto stopDeadline = std::chrono::seconds(5);

// Waits for the process to end until the deadline; true when it was reaped.
bool reap(pid_t pid, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 5);
    }
}

void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reap(pid, Clock::now() + stopDeadline)) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

bool Xvfb::available() { return findExecutable("Xvfb").has_value(); }

std::optional<Xvfb> Xvfb::start(std::vector<std::string> extraArgs) {
    auto path = findExecutable("Xvfb");
    if (!path) return std::nullopt;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const int readFd = fds[0], writeFd = fds[1];
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) {
        ::close(readFd);
        ::close(writeFd);
        return std::nullopt;
    }

    std::vector<std::string> args = {*path,       "-displayfd", std::to_string(writeFd),
                                     "-screen",   "0",          "1280x720x24",
                                     "-nolisten", "tcp",        "-noreset"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on. A test process that crashes or is
        // killed takes its server with it instead of leaving it running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::fcntl(writeFd, F_SETFD, 0); // the one descriptor the server inherits
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(nullFd, 2);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(writeFd);
    ::close(nullFd);
    if (pid < 0) {
        ::close(readFd);
        return std::nullopt;
    }

    // The server writes its display number and a line feed once it accepts clients.
    std::string number;
    bool complete = false;
    const auto deadline = Clock::now() + startDeadline;
    while (!complete) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{readFd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[32];
        ssize_t n = ::read(readFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the server went away before reporting
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                complete = true;
                break;
            }
            number.push_back(chunk[i]);
        }
    }
    ::close(readFd);
    if (!complete || number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        terminate(pid);
        return std::nullopt;
    }
    return Xvfb(pid, ":" + number);
}

Xvfb::Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) { other.pid_ = -1; }

Xvfb& Xvfb::operator=(Xvfb&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        display_ = std::move(other.display_);
        other.pid_ = -1;
    }
    return *this;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
    if (pid_ > 0) terminate(pid_);
    pid_ = -1;
}

DisplayNumberHold::DisplayNumberHold(const std::string& display) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) return;
    std::memcpy(address.sun_path + 1, name.data(), name.size()); // a leading NUL: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

DisplayNumberHold::~DisplayNumberHold() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace testsupport
