#include "Xvfb.hpp"

#include "Run.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The process's cookie file: one MIT cookie that every server of this process demands, as an
// entry matching any display (family "wild", no number), so that it can be written before a
// server chooses its number and serves every client of every server through XAUTHORITY.
std::string makeAuthority() {
    char directory[] = "/tmp/vivodo-xauth-XXXXXX";
    if (!::mkdtemp(directory)) return {};
    std::string path = std::string(directory) + "/Xauthority";
    unsigned char cookie[16];
    if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) return {};
    const std::string name = "MIT-MAGIC-COOKIE-1";
    std::string entry = {'\xff', '\xff', 0, 0, 0, 0, 0, static_cast<char>(name.size())};
    entry += name;
    entry += {0, static_cast<char>(sizeof cookie)};
    entry.append(reinterpret_cast<const char*>(cookie), sizeof cookie);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    const bool written = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    ::close(fd);
    if (!written) return {};
    static const std::string removeAtExit = path;
    std::atexit([] {
        ::unlink(removeAtExit.c_str());
        ::rmdir(removeAtExit.substr(0, removeAtExit.rfind('/')).c_str());
    });
    return path;
}

// A server that fails at once on its number is tried again on another this many times; a
// number seen to be in use costs no launch but counts against the picks.
constexpr int maxLaunches = 8;
constexpr int maxPicks = 100;

bool present(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// A server (with or without a lock file), a hold, or a stale file a crashed server left.
// A server told -displayfd pays no heed to lock files, so they are looked at here.
bool numberInUse(int number) {
    const std::string text = std::to_string(number);
    if (present("/tmp/.X" + text + "-lock") || present("/tmp/.X11-unix/X" + text)) return true;
    return !DisplayNumberHold(":" + text).held();
}

enum class Outcome {
    ready,  // the server accepts clients
    ended,  // the server went away before it was ready (its number was taken, most likely)
    failed, // no server by the deadline, or none could be started
};

struct Launched {
    Outcome outcome = Outcome::failed;
    pid_t pid = -1;
    std::string display;
};

// Starts the server (on `display` unless empty: then extraArgs name one) and waits until
// it writes its number and a line feed, which it does once it accepts clients.
Launched launch(const std::string& path, const std::string& display,
                const std::vector<std::string>& extraArgs, Clock::time_point deadline) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const int readFd = fds[0], writeFd = fds[1];
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) {
        ::close(readFd);
        ::close(writeFd);
        return {};
    }

    std::vector<std::string> args = {path};
    if (!display.empty()) args.push_back(display);
    args.insert(args.end(), {"-displayfd", std::to_string(writeFd), "-screen", "0", "1280x720x24",
                             "-nolisten", "tcp", "-noreset", "-auth", Xvfb::authority()});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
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
        return {};
    }

    std::string number;
    bool complete = false, ended = false;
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
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        for (ssize_t i = 0; i < n && !complete; ++i) {
            if (chunk[i] == '\n')
                complete = true;
            else
                number.push_back(chunk[i]);
        }
    }
    ::close(readFd);
    const bool valid = complete && !number.empty() &&
                       number.find_first_not_of("0123456789") == std::string::npos &&
                       (display.empty() || display == ":" + number);
    if (!valid) {
        terminate(pid);
        return {ended ? Outcome::ended : Outcome::failed, -1, {}};
    }
    return {Outcome::ready, pid, ":" + number};
}

} // namespace

bool Xvfb::available() { return findExecutable("Xvfb").has_value(); }

const std::string& Xvfb::authority() {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        path = makeAuthority();
        // Without a cookie file the server would let everyone in; better no server at all.
        if (path.empty()) path = "/nonexistent/vivodo-xauth";
        ::setenv("XAUTHORITY", path.c_str(), 1);
    });
    return path;
}

std::optional<Xvfb> Xvfb::start(std::vector<std::string> extraArgs) {
    for (const auto& arg : extraArgs)
        if (arg.starts_with(':')) {
            auto path = findExecutable("Xvfb");
            if (!path) return std::nullopt;
            auto launched = launch(*path, {}, extraArgs, Clock::now() + startDeadline);
            if (launched.outcome != Outcome::ready) return std::nullopt;
            return Xvfb(launched.pid, std::move(launched.display));
        }
    return start(std::move(extraArgs), [] {
        thread_local std::mt19937 engine{std::random_device{}()};
        return std::uniform_int_distribution<int>(firstNumber, lastNumber)(engine);
    });
}

std::optional<Xvfb> Xvfb::start(std::vector<std::string> extraArgs, const std::function<int()>& next) {
    auto path = findExecutable("Xvfb");
    if (!path) return std::nullopt;
    const auto deadline = Clock::now() + startDeadline;
    for (int picks = 0, launches = 0; picks < maxPicks && launches < maxLaunches; ++picks) {
        const int number = next();
        if (numberInUse(number)) continue;
        ++launches;
        auto launched = launch(*path, ":" + std::to_string(number), extraArgs, deadline);
        if (launched.outcome == Outcome::ready) return Xvfb(launched.pid, std::move(launched.display));
        if (launched.outcome == Outcome::failed) break;
    }
    return std::nullopt;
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
