#pragma once
// Runs a program to completion for a test: feeds it a text on standard input, collects
// its standard output and standard error, and kills it (with its process group) when it
// outlives the timeout, so a hanging program fails a test instead of hanging the suite.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct RunResult {
    // The exit status when the program exited; 128 + the signal number when a signal
    // ended it; -1 when it could not be started (startError says why).
    int status = -1;
    std::string out;
    std::string err;
    bool timedOut = false;
    std::optional<int> signal; // the signal that ended the program, if one did
    std::string startError;    // empty when the program started
};

// argv[0] is looked up on PATH unless it contains a '/'. `env` adds to (or overrides)
// this process's environment; the child starts with SIGPIPE at its default action.
RunResult run(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env = {}, std::string stdinText = {},
              std::chrono::milliseconds timeout = 30s);

// The full path of an executable found on PATH (or the name itself when it contains a
// '/' and is executable), absent when there is none.
std::optional<std::string> findExecutable(const std::string& name);

// Starts a long-lived component of a test desktop (a compositor, a bus, a client) in its
// own process group, killed when this process dies, with standard input from /dev/null
// and its output appended to `log`. The environment is this process's without the names
// in `unset`, with `overrides` on top (an empty value leaves the name out). The pid, or -1.
pid_t launchLogged(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& overrides,
                   const std::vector<std::string>& unset, const std::string& log);

} // namespace testsupport
