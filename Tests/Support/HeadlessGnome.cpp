/*
 * Brings up a private desktop session for tests: a D-Bus session bus, PipeWire, WirePlumber and a
 * headless Mutter with virtual monitors, all sharing one temporary runtime directory and bus
 * address that env() hands to their children. start() launches them in dependency order, waiting
 * for each one's socket or client under one 30-second deadline. It returns null when a program is
 * missing or something fails to appear. Processes started later are kept in others_ and stopped in
 * reverse order by the destructor, which then stops Mutter and the bus and removes the directory.
 */
#include "HeadlessGnome.hpp"
#include "Run.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto startDeadline = std::chrono::seconds(30);

// Polls every 5 ms. It returns true once the process is reaped or is no child of ours (ECHILD),
// and false at the deadline, leaving it unreaped.
bool reap(pid_t pid, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 5);
    }
}

// Sends the signal and waits five seconds. If the process is still there, it is killed and then
// waited on without limit, retrying waitpid after interrupted calls.
void terminate(pid_t pid, int signal = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    if (!reap(pid, Clock::now() + std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The programs that start() and waitForMutter() run; if any one cannot be found, start() returns
// null.
const char* programs[] = {"dbus-daemon", "pipewire", "wireplumber", "mutter", "busctl", "pw-cli"};

} // namespace

std::vector<std::string> HeadlessGnome::missingPrograms() {
    std::vector<std::string> missing;
    for (const char* name : programs)
        if (!findExecutable(name)) missing.push_back(name);
    return missing;
}

HeadlessGnome::Env HeadlessGnome::env() const {
    // Children get the temporary directory as their runtime directory, so the bus, pipewire-0 and
    // wayland-0 sockets all appear inside it.
    return {{"XDG_RUNTIME_DIR", runtimeDir_},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"WAYLAND_DISPLAY", "wayland-0"},
            {"XDG_SESSION_TYPE", "wayland"}};
}

pid_t HeadlessGnome::launch(const std::vector<std::string>& args, const std::string& log) {
    return launchLogged(args, env(), unset(), log);
}

std::unique_ptr<HeadlessGnome> HeadlessGnome::start(std::vector<std::string> monitors) {
    if (!missingPrograms().empty()) return nullptr;
    std::unique_ptr<HeadlessGnome> session(new HeadlessGnome());
    // mkdtemp replaces the X's in place, so pattern then names the directory it created.
    char pattern[] = "/tmp/vivodo-gnome-XXXXXX";
    if (!::mkdtemp(pattern)) return nullptr;
    session->runtimeDir_ = pattern;
    session->monitors_ = std::move(monitors);
    session->busAddress_ = "unix:path=" + session->runtimeDir_ + "/bus";

    session->bus_ = session->launch(
        {"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + session->busAddress_},
        session->runtimeDir_ + "/dbus.log");
    // One deadline covers every stage of start(), not each stage separately.
    const auto deadline = Clock::now() + startDeadline;
    // The bus socket file exists once dbus-daemon is listening, which the programs started after
    // it need.
    while (!std::filesystem::exists(session->runtimeDir_ + "/bus")) {
        if (Clock::now() > deadline) return nullptr;
        ::poll(nullptr, 0, 10);
    }
    session->others_.push_back(session->launch({"pipewire"}, session->runtimeDir_ + "/pipewire.log"));
    // The session manager gives up at once when PipeWire is not listening yet.
    while (!std::filesystem::exists(session->runtimeDir_ + "/pipewire-0")) {
        if (Clock::now() > deadline) return nullptr;
        ::poll(nullptr, 0, 10);
    }
    session->others_.push_back(session->launch({"wireplumber"}, session->runtimeDir_ + "/wireplumber.log"));
    // Streams are linked by the session manager: a capture that starts before it is up
    // waits for a link that never comes.
    while (session->run({"pw-cli", "ls", "Client"}, {}, std::chrono::seconds(5))
               .out.find("WirePlumber [export]") == std::string::npos) {
        if (Clock::now() > deadline) return nullptr;
        ::poll(nullptr, 0, 50);
    }
    if (!session->restartMutter()) return nullptr;
    return session;
}

bool HeadlessGnome::waitForMutter() {
    const auto deadline = Clock::now() + startDeadline;
    while (Clock::now() < deadline) {
        auto listed =
            run({"busctl", "--user", "list", "--no-legend", "--acquired"}, {}, std::chrono::seconds(5));
        // Mutter counts as ready once it owns both D-Bus names and its Wayland socket exists. If
        // it exits first, it is reaped and the wait ends false at once.
        if (listed.out.find("org.gnome.Mutter.RemoteDesktop") != std::string::npos &&
            listed.out.find("org.gnome.Mutter.ScreenCast") != std::string::npos &&
            std::filesystem::exists(runtimeDir_ + "/wayland-0"))
            return true;
        int status = 0;
        if (mutter_ > 0 && ::waitpid(mutter_, &status, WNOHANG) == mutter_) {
            mutter_ = -1;
            return false;
        }
        ::poll(nullptr, 0, 50);
    }
    return false;
}

// Removing the socket and lock files lets a restarted Mutter take wayland-0 again, the name env()
// gives and waitForMutter() looks for.
void HeadlessGnome::killMutter() {
    terminate(mutter_, SIGKILL);
    mutter_ = -1;
    std::error_code ignored;
    std::filesystem::remove(runtimeDir_ + "/wayland-0", ignored);
    std::filesystem::remove(runtimeDir_ + "/wayland-0.lock", ignored);
}

bool HeadlessGnome::restartMutter() {
    std::vector<std::string> args = {"mutter", "--headless", "--wayland", "--no-x11"};
    // Each monitor string follows a --virtual-monitor flag of its own.
    for (const auto& size : monitors_) {
        args.push_back("--virtual-monitor");
        args.push_back(size);
    }
    mutter_ = launch(args, runtimeDir_ + "/mutter.log");
    return mutter_ > 0 && waitForMutter();
}

RunResult HeadlessGnome::run(const std::vector<std::string>& argv, std::string stdinText,
                             std::chrono::milliseconds timeout) const {
    auto environment = env();
    return testsupport::run(argv, environment, std::move(stdinText), timeout);
}

// Spawned clients share clients.log and are stopped by the destructor.
pid_t HeadlessGnome::spawn(const std::vector<std::string>& argv) {
    pid_t pid = launch(argv, runtimeDir_ + "/clients.log");
    if (pid > 0) others_.push_back(pid);
    return pid;
}

HeadlessGnome::~HeadlessGnome() {
    // Clients first, the compositor next, the bus last.
    for (auto it = others_.rbegin(); it != others_.rend(); ++it)
        if (*it > 0) ::kill(-*it, SIGTERM), terminate(*it);
    terminate(mutter_);
    terminate(bus_);
    std::error_code ignored;
    // Empty when mkdtemp failed, so no directory is removed.
    if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, ignored);
}

} // namespace testsupport
