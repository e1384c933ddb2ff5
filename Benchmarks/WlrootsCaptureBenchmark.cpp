// The wlroots backend set beside the X11 backend, in one run. A private headless sway and a
// private Xvfb of the same size each show a full-screen terminal that a small writer fills
// with random text at a steady rate, so both screens change alike. Then, in turns, the
// built helper on sway (screen copy into shared memory) and on the Xvfb (shared-memory
// grabs), and per run: frames, frame rate, bit rate, CPU seconds per streamed second
// (user+system of the helper, from /proc) and the latency from capture to the read here
// that completed each video record. The ratios wlroots/x11 close the report.
//
//   WlrootsCaptureBenchmark [--helper=PATH] [--seconds=N] [--warmup=S] [--rounds=N]
//                           [--lines=N] [--cores=LIST]
//
// Run it under `taskset -c LIST` so that every process shares the same cores.

#include "StreamMeasure.hpp"

#include "Support/HeadlessSway.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace streambench;
using testsupport::HeadlessSway;
using testsupport::Xvfb;

// Writes lines of random text at a fixed rate while the flag file exists.
const char* writerScript = R"(
import os, random, string, sys, time
flag, rate = sys.argv[1], float(sys.argv[2])
rng = random.Random(1)
letters = string.ascii_letters + string.digits + ' ' * 12
period, due = 1.0 / rate, time.monotonic()
while True:
    due += period
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    else:
        due = time.monotonic()
    if os.path.exists(flag):
        sys.stdout.write(''.join(rng.choices(letters, k=150)) + '\n')
        sys.stdout.flush()
)";

// A steady window plus an error text. The error stays empty for a run that counted. It is set when
// no video came or when the child reported a problem, and then the window's NaN fields are skipped
// by medianOf.
struct RunResult : SteadyWindow {
    std::string error;
};

class Scrolling {
  public:
    // The writer in the terminal writes lines only while its flag file exists. Making the file
    // here and removing it in the destructor lets only the screen under test scroll, for exactly
    // the scope that holds this object.
    explicit Scrolling(std::string flag) : flag_(std::move(flag)) { std::ofstream(flag_).put('\n'); }
    ~Scrolling() { std::filesystem::remove(flag_); }

  private:
    std::string flag_;
};

// Returns after the steady window, or early with an error if the helper sends no video within 30
// s. In that early case the window keeps its defaults: NaN rates and zero frames.
RunResult runHelper(std::vector<std::string> argv, const std::string& cores, const Child::Env& env,
                    const std::vector<std::string>& unset, double seconds, double warmup) {
    // Pins the helper to the given cores. With cores "2,3", {"helper"} becomes {"taskset", "-c",
    // "2,3", "helper"}.
    if (!cores.empty()) argv.insert(argv.begin(), {"taskset", "-c", cores});
    RunResult result;
    auto child = std::make_unique<Child>(argv, env, unset);
    // The collector starts its reading thread in its constructor, so it is already taking records
    // when the start message below makes the helper stream.
    RecordCollector reader(*child);
    child->send(R"({"t":"start"})");
    if (!reader.waitForVideo(std::chrono::seconds(30))) {
        result.exitStatus = child->finish(std::chrono::seconds(5));
        result.error = "no video within 30 s; stderr ends: " + tail(child->errorText());
        return result;
    }
    // Assigning through the base reference fills the measured fields and leaves error as it is.
    static_cast<SteadyWindow&>(result) = measureSteadyWindow(*child, reader, seconds, warmup);
    if (!result.problem.empty()) result.error = result.problem;
    return result;
}

// The member pointer picks one field of every run. Runs whose value is NaN are dropped, so if
// every run is NaN the median of nothing is NaN and prints as "-".
double medianOf(const std::vector<RunResult>& runs, double RunResult::*field) {
    std::vector<double> values;
    for (const auto& r : runs)
        if (!std::isnan(r.*field)) values.push_back(r.*field);
    return median(values);
}

// Pairs runs by index, which is round i of each backend, taken back to back. Each round's ratio
// comes first, then their median. A ratio that is not finite, from a zero or NaN denominator, is
// left out. Example: CPU 0.30 against 0.25 gives 1.2.
double ratioOf(const std::vector<RunResult>& a, const std::vector<RunResult>& b, double RunResult::*field) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (double ratio = a[i].*field / b[i].*field; std::isfinite(ratio)) ratios.push_back(ratio);
    return median(ratios);
}

// Derived from this program's own path. /build/Benchmarks/WlrootsCaptureBenchmark gives
// /build/Sources/vivodo-dorezo-mac/vivodo-dorezo-mac. If /proc/self/exe cannot be read, only the
// bare name is returned.
std::string defaultHelperPath() {
    std::error_code failed;
    auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) return "vivodo-dorezo-mac";
    return (self.parent_path().parent_path() / "Sources" / "vivodo-dorezo-mac" / "vivodo-dorezo-mac")
        .string();
}

} // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a write to a child whose pipe has closed fails as an error instead of
    // ending the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    std::string helperPath = defaultHelperPath(), cores;
    double seconds = 10, warmup = 2, lines = 20;
    int rounds = 1;
    // Options are matched by prefix. atof and atoi give 0 for text they cannot read, and the check
    // below rejects that for seconds, rounds and lines.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const std::string& prefix) -> std::optional<std::string> {
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            return std::nullopt;
        };
        if (auto v = value("--helper=")) {
            helperPath = *v;
        } else if (auto v = value("--seconds=")) {
            seconds = std::atof(v->c_str());
        } else if (auto v = value("--warmup=")) {
            warmup = std::atof(v->c_str());
        } else if (auto v = value("--rounds=")) {
            rounds = std::atoi(v->c_str());
        } else if (auto v = value("--lines=")) {
            lines = std::atof(v->c_str());
        } else if (auto v = value("--cores=")) {
            cores = *v;
        } else {
            std::printf(
                "usage: %s [--helper=PATH] [--seconds=N] [--warmup=S] [--rounds=N] [--lines=PER_SECOND]"
                " [--cores=LIST]\n",
                argv[0]);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    // The negated comparisons also reject NaN. A warm-up of 0 is allowed.
    if (!(seconds > 0) || !(warmup >= 0) || rounds < 1 || !(lines > 0)) {
        std::fprintf(stderr, "seconds and lines must be positive, warm-up not negative, rounds at least 1\n");
        return 2;
    }
    // Every tool and the helper are checked before any server starts, so a missing one ends the
    // run with status 2 and nothing to clean up.
    auto missing = HeadlessSway::missingPrograms();
    for (const char* program : {"foot", "xterm", "Xvfb", "python3", "taskset"})
        if (!testsupport::findExecutable(program)) missing.push_back(program);
    if (!missing.empty() || access(helperPath.c_str(), X_OK) != 0) {
        std::string names;
        for (const auto& m : missing)
            names += " " + m;
        std::fprintf(stderr, "missing:%s (scripts/setup installs them), helper %s\n", names.c_str(),
                     helperPath.c_str());
        return 2;
    }

    // Sway's one output is 1280x720; the Xvfb matches it.
    std::fprintf(stderr, "starting the headless sway and Xvfb at 1280x720...\n");
    auto sway = HeadlessSway::start();
    if (!sway) {
        std::fprintf(stderr, "the headless sway did not come up\n");
        return 1;
    }
    auto xvfb = Xvfb::start({"-screen", "0", "1280x720x24"});
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // std::to_string of 20 gives "20.000000", which the writer reads with float(). The two flag
    // paths differ so that each terminal's scrolling can be switched on alone.
    const std::string dir = sway->runtimeDir(), rate = std::to_string(lines);
    const std::string swayFlag = dir + "/scroll-sway", x11Flag = dir + "/scroll-x11";
    const std::string font = "monospace:pixelsize=13";
    // Both terminals use the same font, colours and writer, so the two screens change alike.
    sway->spawn({"foot", "-f", font, "-o", "colors.background=000000", "-o", "colors.foreground=dddddd", "-o",
                 "cursor.blink=no", "python3", "-c", writerScript, swayFlag, rate});
    // The xterm is held as a Child so it stays alive for every round and is ended explicitly by
    // xterm.reset() at the end.
    auto xterm = std::make_unique<Child>(
        std::vector<std::string>{"xterm", "-maximized", "-bg", "black", "-fg", "#dddddd", "-fa", font, "-e",
                                 "python3", "-c", writerScript, x11Flag, rate},
        Child::Env{{"DISPLAY", xvfb->display()}}, HeadlessSway::unset(), Child::Output::raw);

    // Each helper gets only its own server's variables and a backend choice. The other server's
    // variables are unset so they cannot reach it.
    Child::Env swayEnv = sway->env();
    swayEnv.emplace_back("VIVODO_BACKEND", "wlroots");
    const Child::Env x11Env = {{"DISPLAY", xvfb->display()}, {"VIVODO_BACKEND", "x11"}};
    const std::vector<std::string> swayUnset = {"DISPLAY", "VANTLE_SCREEN_TEST_SOURCE"};
    const std::vector<std::string> x11Unset = {"WAYLAND_DISPLAY", "SWAYSOCK", "XDG_SESSION_TYPE",
                                               "VANTLE_SCREEN_TEST_SOURCE"};

    std::vector<RunResult> swayRuns, x11Runs;
    // Each round runs sway first and then X11, so a change in load over time falls on both.
    // ratioOf relies on this pairing by index.
    for (int round = 1; round <= rounds; ++round) {
        {
            Scrolling scrolling(swayFlag);
            std::fprintf(stderr, "round %d of %d: helper on sway, %.0f s...\n", round, rounds, seconds);
            swayRuns.push_back(runHelper({helperPath}, cores, swayEnv, swayUnset, seconds, warmup));
        }
        {
            Scrolling scrolling(x11Flag);
            std::fprintf(stderr, "round %d of %d: helper on Xvfb, %.0f s...\n", round, rounds, seconds);
            x11Runs.push_back(runHelper({helperPath}, cores, x11Env, x11Unset, seconds, warmup));
        }
    }

    std::printf("\nwlroots capture against X11 capture (%s)\n", helperPath.c_str());
    std::printf(
        "1280x720 screens, a terminal scrolling %.0f lines of random text a second; %.0f s per run after "
        "%.1f s of warm-up, %d round%s (medians), %u cores, load average before: ",
        lines, seconds, warmup, rounds, rounds == 1 ? "" : "s", std::thread::hardware_concurrency());
    // getloadavg returns how many averages it filled. Only 1 means the one-minute value was read.
    if (double load[1]; getloadavg(load, 1) == 1)
        std::printf("%.1f\n\n", load[0]);
    else
        std::printf("-\n\n");
    std::printf("%-8s %6s %7s %8s %9s %8s %8s\n", "run", "fps", "kbps", "CPU s/s", "CPU ms/f", "lat p50",
                "lat p99");
    auto row = [&](const char* name, const std::vector<RunResult>& runs) {
        // CPU per frame comes from the two medians, not from each run. For example, 0.3 s/s at 30
        // fps gives 10 ms per frame. A zero or NaN fps prints "-".
        const double cpu = medianOf(runs, &RunResult::cpuPerSecond), fps = medianOf(runs, &RunResult::fps);
        std::printf("%-8s %6s %7s %8s %9s %8s %8s\n", name, fixed(fps, 1).c_str(),
                    fixed(medianOf(runs, &RunResult::kbps), 0).c_str(), fixed(cpu, 3).c_str(),
                    fixed(fps > 0 ? cpu * 1000 / fps : NAN, 2).c_str(),
                    fixed(medianOf(runs, &RunResult::latencyMedianMs), 2).c_str(),
                    fixed(medianOf(runs, &RunResult::latencyP99Ms), 2).c_str());
    };
    row("wlroots", swayRuns);
    row("x11", x11Runs);
    // A ratio below 1 means the wlroots run used less than the X11 run of the same round.
    const double cpu = ratioOf(swayRuns, x11Runs, &RunResult::cpuPerSecond);
    const double latency = ratioOf(swayRuns, x11Runs, &RunResult::latencyMedianMs);
    std::printf("\nwlroots/x11 CPU s/s %s, latency p50 %s (goal: each <= 1.2)\n", fixed(cpu, 2).c_str(),
                fixed(latency, 2).c_str());
    std::printf(
        "CPU s/s: the helper's user+system time per wall second; the compositor, the X server and the\n"
        "terminals are not counted. Latency: the picture's capture time to the read here that completed\n"
        "its video record (sway: when the copy was ready; X11: before the grab).\n");
    // Problems are listed after the table, which is printed either way. Any run with an error
    // makes the exit status 1.
    bool failed = false;
    for (const auto* runs : {&swayRuns, &x11Runs})
        for (const auto& r : *runs)
            if (!r.error.empty()) {
                failed = true;
                std::printf("problem: %s\n", r.error.c_str());
            }
    xterm.reset();
    return failed ? 1 : 0;
}
