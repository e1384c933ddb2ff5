/*
 * Brings up a private headless sway for one test and tears it down again. start checks for the
 * needed programs, makes a temporary runtime directory with a fixed one-output config and, when
 * running as root, hands that directory to nobody. launchSway then starts sway through
 * launchLogged and polls the directory for sway's Wayland and IPC sockets. It counts sway as up
 * only once swaymsg get_outputs names HEADLESS-1. run, spawn and message reach sway through env()
 * and ipc_, so launchSway must have filled those fields first; restart and the destructor stop
 * sway with terminate.
 */
#include "HeadlessSway.hpp"
#include "Run.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long each launchSway call waits for both sockets and the output to appear.
constexpr auto startDeadline = std::chrono::seconds(30);

// Polls every 5 ms until pid is reaped or the deadline passes, and returns true when it is gone.
// ECHILD counts as gone, since a pid that is no longer this process's child cannot be waited for.
bool reap(pid_t pid, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 5);
    }
}

// Sends SIGTERM and allows 5 seconds for the process to exit, then sends SIGKILL and does a
// blocking wait, retried on EINTR.
void terminate(pid_t pid) {
    // A pid of 0 or -1 would make kill reach a whole process group or every permitted process, so
    // these are skipped.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!reap(pid, Clock::now() + std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

// setpriv is required in every case, though launchSway only puts it in front of sway when running
// as root.
std::vector<std::string> HeadlessSway::missingPrograms() {
    std::vector<std::string> missing;
    for (const char* name : {"sway", "swaymsg", "setpriv"})
        if (!findExecutable(name)) missing.push_back(name);
    return missing;
}

// socket_ is a bare name that clients resolve against XDG_RUNTIME_DIR, while ipc_ is a full path.
HeadlessSway::Env HeadlessSway::env() const {
    return {{"XDG_RUNTIME_DIR", runtimeDir_}, {"WAYLAND_DISPLAY", socket_}, {"SWAYSOCK", ipc_}};
}

// The variables in unset() are dropped, so an outer desktop's DISPLAY, WAYLAND_DISPLAY or SWAYSOCK
// never reaches the child; an empty value in extra also removes that name.
pid_t HeadlessSway::launch(const std::vector<std::string>& args, const Env& extra, const std::string& log) {
    return launchLogged(args, extra, unset(), log);
}

std::unique_ptr<HeadlessSway> HeadlessSway::start() {
    // Any failure below returns nullptr, and the half-built session's destructor then removes the
    // directory made so far.
    if (!missingPrograms().empty()) return nullptr;
    std::unique_ptr<HeadlessSway> session(new HeadlessSway());
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/vivodo-sway-XXXXXX";
    if (!::mkdtemp(pattern)) return nullptr;
    session->runtimeDir_ = pattern;
    session->log_ = session->runtimeDir_ + "/sway.log";
    {
        // The inner scope closes the stream, so the config is flushed before sway reads it.
        std::ofstream config(session->runtimeDir_ + "/config");
        config << "output HEADLESS-1 mode 1280x720@60Hz\n"
                  "default_border none\n"
                  "focus_follows_mouse no\n"
                  "xwayland disable\n";
    }
    // Sway will not run as root; as nobody, its runtime directory must be nobody's.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        const group* nogroup = ::getgrnam("nogroup");
        if (!nobody || !nogroup) return nullptr;
        // mkdtemp creates the directory with mode 0700, so nobody must own it to create its
        // sockets there; for the same reason the config is made readable to all.
        if (::chown(session->runtimeDir_.c_str(), nobody->pw_uid, nogroup->gr_gid) != 0) return nullptr;
        ::chmod((session->runtimeDir_ + "/config").c_str(), 0644);
    }
    if (!session->launchSway()) return nullptr;
    return session;
}

bool HeadlessSway::launchSway() {
    std::vector<std::string> args = {"sway", "-c", runtimeDir_ + "/config"};
    // setpriv drops to nobody and nogroup, and also gives the dropped process its own parent-death
    // SIGKILL.
    if (::geteuid() == 0)
        args.insert(args.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   "--pdeathsig=SIGKILL"});
    // These settings make wlroots run one headless output on the pixman software renderer, without
    // input devices.
    const Env env = {{"XDG_RUNTIME_DIR", runtimeDir_}, {"HOME", runtimeDir_},
                     {"WLR_BACKENDS", "headless"},     {"WLR_RENDERER", "pixman"},
                     {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_HEADLESS_OUTPUTS", "1"}};
    sway_ = launch(args, env, log_);
    if (sway_ <= 0) return false;
    // Its sockets are the only ones in the directory: the Wayland one and the IPC one.
    const auto deadline = Clock::now() + startDeadline;
    while (Clock::now() < deadline) {
        int status = 0;
        // If sway has already exited, that exit is reaped here and startup fails at once instead
        // of waiting out the deadline.
        if (::waitpid(sway_, &status, WNOHANG) == sway_) {
            sway_ = -1;
            return false;
        }
        // The names are cleared each round, so only sockets found in this scan count.
        socket_.clear();
        ipc_.clear();
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(runtimeDir_, ignored)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_socket(ignored)) continue;
            // The Wayland socket is kept as a bare name such as wayland-1, but the IPC socket is
            // kept as a full path, matching how env() passes each of them.
            if (name.rfind("wayland-", 0) == 0) socket_ = name;
            if (name.rfind("sway-ipc.", 0) == 0) ipc_ = entry.path().string();
        }
        if (!socket_.empty() && !ipc_.empty() &&
            message("get_outputs").find("HEADLESS-1") != std::string::npos)
            return true;
        ::poll(nullptr, 0, 50);
    }
    // On timeout sway_ stays set, so stopSway or the destructor still ends the process.
    return false;
}

// Returns empty before the IPC path is known and when swaymsg fails or exits non-zero; -r asks
// swaymsg for its raw JSON reply.
std::string HeadlessSway::message(const std::string& type) const {
    if (ipc_.empty()) return {};
    auto result =
        testsupport::run({"swaymsg", "-s", ipc_, "-r", "-t", type}, {}, {}, std::chrono::seconds(5));
    return result.status == 0 ? result.out : std::string();
}

// Setting sway_ to -1 afterwards makes a second stop do nothing.
void HeadlessSway::stopSway() {
    terminate(sway_);
    sway_ = -1;
}

// Clients connected to the old sway are not restarted; launchSway rescans for the new sockets.
bool HeadlessSway::restart() {
    stopSway();
    return launchSway();
}

RunResult HeadlessSway::run(const std::vector<std::string>& argv, std::string stdinText,
                            std::chrono::milliseconds timeout) const {
    return testsupport::run(argv, env(), std::move(stdinText), timeout);
}

// All spawned clients append to one clients.log, and their pids are kept so that the destructor
// can end them.
pid_t HeadlessSway::spawn(const std::vector<std::string>& argv) {
    const pid_t pid = launch(argv, env(), runtimeDir_ + "/clients.log");
    if (pid > 0) others_.push_back(pid);
    return pid;
}

HeadlessSway::~HeadlessSway() {
    for (auto it = others_.rbegin(); it != others_.rend(); ++it)
        if (*it > 0) ::kill(-*it, SIGTERM), terminate(*it);
    stopSway();
    std::error_code ignored;
    if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, ignored);
}

} // namespace testsupport
