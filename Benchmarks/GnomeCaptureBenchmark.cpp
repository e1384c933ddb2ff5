// The GNOME backend set beside the X11 backend and beside GStreamer, in one run. A private
// headless GNOME (Mutter on one virtual monitor) and a private Xvfb of the same size each
// show a full-screen terminal that a small writer fills with random text at a steady rate,
// so both screens change alike. Then, in turns:
//
//   gnome  the built helper on the GNOME session (screen cast through PipeWire)
//   x11    the built helper on the Xvfb (shared-memory grabs)
//   gst    gst-launch-1.0 pipewiresrc ! videoconvert ! x264enc, reading a screen cast of
//          the same monitor that this program asks Mutter for, x264 told what the helper's
//          encoder tells it for the GNOME run's plan
//
// and prints, per run, frames, frame rate, bit rate, CPU seconds per streamed second
// (user+system of the whole process, from /proc) and the latency from capture to output:
// for the helper each video record's capture timestamp to the read that completed it here;
// for GStreamer its latency tracer, from pipewiresrc's push to the sink's receipt. The
// ratios gnome/x11 and gnome/gst close the report. Only the writer of the screen under
// measure writes; the other waits. The default rate (20 lines a second) stays under both
// capture rates, so that every picture on both screens is one line's scroll; the
// terminals differ (foot and xterm), and at higher rates the two screens deliver different
// numbers of pictures, each with a different amount of change.
//
//   GnomeCaptureBenchmark [--helper=PATH] [--seconds=N] [--warmup=S] [--rounds=N]
//                         [--size=WxH] [--lines=N] [--cores=LIST] [--start=JSON]
//
// Run it under `taskset -c LIST` so that every process (compositor, X server, terminals,
// helper, GStreamer) shares the same cores; --cores pins the measured process alone.

#include "StreamMeasure.hpp"

#include "Platform/gnome/Mutter.hpp"
#include "Support/HeadlessGnome.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <sys/wait.h>

using screenkit::ScreenPlan;

namespace {

using namespace streambench;
using testsupport::HeadlessGnome;
using testsupport::Xvfb;

// Writes lines of random text at a fixed rate while the flag file exists. The same program
// feeds both terminals, so both screens scroll alike.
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

struct RunResult : SteadyWindow {
    std::string error;
    std::string options; // x264's option text from the stream
};

std::vector<std::string> pinned(const std::string& cores, std::vector<std::string> argv) {
    if (cores.empty()) return argv;
    argv.insert(argv.begin(), {"taskset", "-c", cores});
    return argv;
}

// The writer's flag: while it exists, the terminal scrolls.
class Scrolling {
  public:
    explicit Scrolling(std::string flag) : flag_(std::move(flag)) { std::ofstream(flag_).put('\n'); }
    ~Scrolling() { std::filesystem::remove(flag_); }

  private:
    std::string flag_;
};

RunResult runHelper(const std::vector<std::string>& argv, const Child::Env& env,
                    const std::vector<std::string>& unset, const std::string& startLine, double seconds,
                    double warmup) {
    RunResult result;
    auto child = std::make_unique<Child>(argv, env, unset);
    RecordCollector reader(*child);
    child->send(startLine);
    if (!reader.waitForVideo(std::chrono::seconds(30))) {
        result.exitStatus = child->finish(std::chrono::seconds(5));
        result.error = "no video within 30 s (exit status " + std::to_string(result.exitStatus) +
                       "); stderr ends: " + tail(child->errorText());
        return result;
    }
    static_cast<SteadyWindow&>(result) = measureSteadyWindow(*child, reader, seconds, warmup);
    if (!result.problem.empty()) result.error = result.problem;
    return result;
}

// MARK: GStreamer

// The PipeWire node of a screen cast of the primary monitor, from a session of this
// process's own (the helper's sessions are its own; Mutter records for each alike). The
// session lasts as long as `mutter` is held.
std::optional<uint32_t> screenCastNode(platform::gnome::Mutter* mutter, std::string& error) {
    auto monitors = mutter->monitors();
    if (!monitors || monitors->empty()) return error = "Mutter lists no monitor", std::nullopt;
    auto promise = std::make_shared<std::promise<std::optional<uint32_t>>>();
    auto future = promise->get_future();
    auto failure = std::make_shared<std::string>();
    mutter->streamNode(
        monitors->front().id,
        [promise, failure](std::optional<platform::gnome::Mutter::StreamNode> node, std::string e) {
            *failure = std::move(e);
            promise->set_value(node ? std::optional<uint32_t>(node->node) : std::nullopt);
        });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return error = "Mutter gave no stream node within 10 s", std::nullopt;
    auto node = future.get();
    if (!node) error = "no stream node: " + *failure;
    return node;
}

const char* presetOrNull(const std::string& preset) { return preset.empty() ? "medium" : preset.c_str(); }

// x264enc starts from the same preset and tune; the rest goes as its properties, and what
// it has no property for as x264's own parameters. It always ties the VBV's rate to the
// bit rate, so a plan whose VBV rate differs cannot be matched: the option texts show it.
// The colour description comes from the caps (x264enc refuses a range of its own); it costs
// nothing either way.
std::vector<std::string> gstArguments(uint32_t node, const ScreenPlan& plan, const X264Setup& setup) {
    const x264_param_t& p = setup.params;
    std::string profile =
        setup.settings.profile == platform::ProfileLevel::h264MainAutoLevel ? "main"
        : setup.settings.profile == platform::ProfileLevel::h264BaselineAutoLevel ||
                setup.settings.profile == platform::ProfileLevel::h264ConstrainedBaselineAutoLevel
            ? "constrained-baseline"
            : "high";
    std::string options =
        "keyint-min=" + std::to_string(p.i_keyint_min) +
        ":scenecut=" + std::to_string(p.i_scenecut_threshold) + ":qpmin=" + std::to_string(p.rc.i_qp_min) +
        ":qpmax=" + std::to_string(p.rc.i_qp_max) + ":mbtree=" + std::to_string(p.rc.b_mb_tree) +
        ":bframes=" + std::to_string(p.i_bframe) + ":rc-lookahead=" + std::to_string(p.rc.i_lookahead) +
        ":cabac=" + std::to_string(p.b_cabac);
    int vbvMilliseconds = 0;
    if (p.rc.i_vbv_max_bitrate > 0 && p.rc.i_bitrate > 0)
        vbvMilliseconds = static_cast<int>(std::lround(1000.0 * p.rc.i_vbv_buffer_size / p.rc.i_bitrate));
    std::vector<std::string> args = {
        "gst-launch-1.0",
        "-q",
        "pipewiresrc",
        "path=" + std::to_string(node),
        "always-copy=false",
        "!",
        "video/x-raw,max-framerate=" + std::to_string(plan.fps) + "/1",
        "!",
        "videoconvert",
        "!",
        "videoscale",
        "!",
        "video/x-raw,format=NV12,width=" + std::to_string(plan.width) +
            ",height=" + std::to_string(plan.height),
        "!",
        "x264enc",
        std::string("speed-preset=") + presetOrNull(setup.preset),
        "bitrate=" + std::to_string(p.rc.i_bitrate),
        "vbv-buf-capacity=" + std::to_string(vbvMilliseconds),
        "threads=" + std::to_string(p.i_threads),
        std::string("sliced-threads=") + (p.b_sliced_threads ? "true" : "false"),
        "key-int-max=" + std::to_string(p.i_keyint_max),
        "option-string=" + options,
    };
    if (!setup.tune.empty()) args.push_back("tune=" + setup.tune);
    args.insert(args.end(), {"!", "video/x-h264,profile=" + profile, "!", "fdsink", "fd=1", "sync=false"});
    return args;
}

// The latency tracer's lines: "... latency, src-element=(string)pipewiresrc0, ...,
// time=(guint64)NS, ts=(guint64)NS;" where ts is the time since GStreamer started, at the sink.
struct TracedBuffer {
    double latencyMs;
    uint64_t at; // since GStreamer started, nanoseconds
};

std::vector<TracedBuffer> tracedBuffers(const std::string& text) {
    static const std::regex line(
        R"(latency, .*src-element=\(string\)pipewiresrc[^,]*,.*time=\(guint64\)(\d+), ts=\(guint64\)(\d+))");
    std::vector<TracedBuffer> buffers;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            buffers.push_back({std::stod(m[1].str()) / 1e6, std::stoull(m[2].str())});
    }
    return buffers;
}

uint64_t nanosecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

RunResult runGst(const std::vector<std::string>& argv, Child::Env env, const std::vector<std::string>& unset,
                 double seconds, double warmup) {
    RunResult result;
    env.insert(env.end(),
               {{"GST_TRACERS", "latency"}, {"GST_DEBUG", "GST_TRACER:7"}, {"GST_DEBUG_NO_COLOR", "1"}});
    // GStreamer's own clock starts a few milliseconds after this, which a window of seconds
    // can ignore.
    const auto started = SteadyClock::now();
    auto child = std::make_unique<Child>(argv, env, unset, Child::Output::raw);
    child->closeInput();
    OutputDrain drain(child->outputFd());
    if (!drain.waitForOutput(std::chrono::seconds(30))) {
        result.exitStatus = child->finish(std::chrono::seconds(5));
        result.error = "no output within 30 s (exit status " + std::to_string(result.exitStatus) +
                       "); stderr ends: " + tail(child->errorText());
        return result;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));

    auto cpuBefore = processCpuSeconds(child->pid());
    int64_t bytesBefore = drain.bytes();
    auto windowStart = SteadyClock::now();
    std::this_thread::sleep_until(windowStart + std::chrono::duration<double>(seconds));
    auto cpuAfter = processCpuSeconds(child->pid());
    int64_t bytesAfter = drain.bytes();
    auto windowEnd = SteadyClock::now();
    double elapsed = std::chrono::duration<double>(windowEnd - windowStart).count();

    ::kill(child->pid(), SIGINT);
    result.exitStatus = child->finish(std::chrono::seconds(5));
    drain.join();
    result.seconds = elapsed;
    if (cpuBefore && cpuAfter) result.cpuPerSecond = (*cpuAfter - *cpuBefore) / elapsed;
    result.kbps = static_cast<double>(bytesAfter - bytesBefore) * 8 / 1000 / elapsed;
    std::vector<double> latencies;
    const uint64_t from = nanosecondsBetween(started, windowStart),
                   to = nanosecondsBetween(started, windowEnd);
    for (const auto& b : tracedBuffers(child->errorText()))
        if (b.at >= from && b.at < to) latencies.push_back(b.latencyMs);
    result.frames = static_cast<int64_t>(latencies.size());
    result.fps = static_cast<double>(result.frames) / elapsed;
    result.latencyMedianMs = median(latencies);
    result.latencyP99Ms = percentile(latencies, 0.99);
    auto beginning = drain.beginning();
    result.options = x264Options(beginning.data(), beginning.size());
    if (latencies.empty())
        result.error = "no latency lines from the tracer; stderr ends: " + tail(child->errorText());
    return result;
}

// MARK: Report

std::string defaultHelperPath() {
    std::error_code failed;
    auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) return "vivodo-dorezo-mac";
    return (self.parent_path().parent_path() / "Sources" / "vivodo-dorezo-mac" / "vivodo-dorezo-mac")
        .string();
}

double medianOf(const std::vector<RunResult>& runs, double RunResult::*field) {
    std::vector<double> values;
    for (const auto& r : runs)
        if (!std::isnan(r.*field)) values.push_back(r.*field);
    return median(values);
}

double medianFrames(const std::vector<RunResult>& runs) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const auto& r : runs)
        values.push_back(static_cast<double>(r.frames));
    return median(values);
}

// Each round's runs against each other (they saw about the same load), then the median.
double ratioOf(const std::vector<RunResult>& a, const std::vector<RunResult>& b, double RunResult::*field) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        double ratio = a[i].*field / b[i].*field;
        if (std::isfinite(ratio)) ratios.push_back(ratio);
    }
    return median(ratios);
}

std::string verdict(double ratio, double goal) {
    if (std::isnan(ratio)) return "not measured";
    return ratio <= goal ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string helperPath = defaultHelperPath(), cores, startLine = R"({"t":"start"})";
    double seconds = 10, warmup = 2, lines = 20;
    int rounds = 1, width = 1280, height = 720;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
        } else if (auto v = value("--start=")) {
            startLine = *v;
        } else if (auto v = value("--size=")) {
            if (std::sscanf(v->c_str(), "%dx%d", &width, &height) != 2) width = 0;
        } else {
            std::printf("usage: %s [--helper=PATH] [--seconds=N] [--warmup=S] [--rounds=N] [--size=WxH]\n"
                        "          [--lines=PER_SECOND] [--cores=LIST] [--start=JSON]\n",
                        argv[0]);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    if (!(seconds > 0) || !(warmup >= 0) || rounds < 1 || width < 64 || height < 64 || !(lines > 0)) {
        std::fprintf(stderr, "seconds and lines must be positive, warm-up not negative, rounds at least 1, "
                             "size at least 64x64\n");
        return 2;
    }
    if (access(helperPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no helper at %s (give --helper=PATH)\n", helperPath.c_str());
        return 2;
    }
    auto missing = HeadlessGnome::missingPrograms();
    for (const char* program : {"foot", "xterm", "Xvfb", "python3", "gst-launch-1.0", "taskset"})
        if (!testsupport::findExecutable(program)) missing.push_back(program);
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing)
            names += " " + m;
        std::fprintf(stderr, "missing:%s (scripts/setup installs them)\n", names.c_str());
        return 2;
    }

    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::fprintf(stderr, "starting the headless GNOME session and Xvfb at %s...\n", size.c_str());
    auto gnome = HeadlessGnome::start({size});
    if (!gnome) {
        std::fprintf(stderr, "the headless GNOME session did not come up\n");
        return 1;
    }
    auto xvfb = Xvfb::start({"-screen", "0", size + "x24"});
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // This process asks Mutter for the screen cast GStreamer reads, on the session's bus.
    for (const auto& [key, value] : gnome->env())
        ::setenv(key.c_str(), value.c_str(), 1);

    const std::string dir = gnome->runtimeDir(), rate = std::to_string(lines);
    const std::string gnomeFlag = dir + "/scroll-gnome", x11Flag = dir + "/scroll-x11";
    // A size in pixels, so that the two terminals' glyphs do not depend on what each takes the
    // screen's DPI to be.
    const std::string font = "monospace:pixelsize=13";
    gnome->spawn({"foot", "--fullscreen", "-f", font, "-o", "colors.background=000000", "-o",
                  "colors.foreground=dddddd", "-o", "cursor.blink=no", "python3", "-c", writerScript,
                  gnomeFlag, rate});
    auto xterm = std::make_unique<Child>(
        std::vector<std::string>{"xterm", "-maximized", "-bg", "black", "-fg", "#dddddd", "-fa", font, "-e",
                                 "python3", "-c", writerScript, x11Flag, rate},
        Child::Env{{"DISPLAY", xvfb->display()}}, HeadlessGnome::unset(), Child::Output::raw);

    Child::Env gnomeEnv = gnome->env();
    gnomeEnv.emplace_back("VIVODO_BACKEND", "gnome");
    Child::Env x11Env = {{"DISPLAY", xvfb->display()}, {"VIVODO_BACKEND", "x11"}};
    std::vector<std::string> gnomeUnset = {"DISPLAY", "VANTLE_SCREEN_TEST_SOURCE"};
    std::vector<std::string> x11Unset = HeadlessGnome::unset();
    x11Unset.erase(std::remove(x11Unset.begin(), x11Unset.end(), "DISPLAY"), x11Unset.end());
    x11Unset.push_back("VANTLE_SCREEN_TEST_SOURCE");

    std::vector<RunResult> gnomeRuns, x11Runs, gstRuns;
    std::optional<ScreenPlan> plan;
    X264Setup setup;
    std::vector<std::string> gstArgs;
    for (int round = 1; round <= rounds; ++round) {
        {
            Scrolling scrolling(gnomeFlag);
            std::fprintf(stderr, "round %d of %d: helper on GNOME, %.0f s...\n", round, rounds, seconds);
            gnomeRuns.push_back(
                runHelper(pinned(cores, {helperPath}), gnomeEnv, gnomeUnset, startLine, seconds, warmup));
            if (!plan && gnomeRuns.back().plan) {
                plan = gnomeRuns.back().plan;
                setup = helperX264Setup(*plan);
            }
            RunResult gst;
            std::string error;
            if (!plan) {
                gst.error = "no plan from the helper's GNOME run";
            } else if (!setup.error.empty()) {
                gst.error = setup.error;
            } else if (auto mutter = platform::gnome::Mutter::shared();
                       auto node = screenCastNode(mutter.get(), error)) {
                std::fprintf(stderr, "round %d of %d: gst-launch-1.0 on node %u, %.0f s...\n", round, rounds,
                             *node, seconds);
                gstArgs = gstArguments(*node, *plan, setup);
                gst = runGst(pinned(cores, gstArgs), gnome->env(), gnomeUnset, seconds, warmup);
                mutter->resetSession({});
            } else {
                gst.error = error;
            }
            gstRuns.push_back(std::move(gst));
        }
        {
            Scrolling scrolling(x11Flag);
            std::fprintf(stderr, "round %d of %d: helper on Xvfb, %.0f s...\n", round, rounds, seconds);
            x11Runs.push_back(
                runHelper(pinned(cores, {helperPath}), x11Env, x11Unset, startLine, seconds, warmup));
        }
    }

    std::printf("\nGNOME capture against X11 capture and GStreamer (%s)\n", helperPath.c_str());
    std::printf(
        "%s screens, a full-screen terminal scrolling %.0f lines of random text a second; %.0f s per run\n"
        "after %.1f s of warm-up, %d round%s (figures are medians over the rounds), %u cores%s%s,\n"
        "load average before: ",
        size.c_str(), lines, seconds, warmup, rounds, rounds == 1 ? "" : "s",
        std::thread::hardware_concurrency(), cores.empty() ? "" : ", measured process on cores ",
        cores.c_str());
    if (double load[1]; getloadavg(load, 1) == 1)
        std::printf("%.1f\n", load[0]);
    else
        std::printf("-\n");
    std::printf("plan of the GNOME run: %s\n\n", planText(plan).c_str());

    std::printf("%-6s %7s %6s %7s %8s %9s %8s %8s %8s\n", "run", "frames", "fps", "kbps", "CPU s/s",
                "CPU ms/f", "lat p50", "lat p99", "enc p50");
    std::printf("%-6s %7s %6s %7s %8s %9s %8s %8s %8s\n", "", "", "", "", "", "", "ms", "ms", "ms");
    auto row = [&](const char* name, const std::vector<RunResult>& runs) {
        double cpu = medianOf(runs, &RunResult::cpuPerSecond), fps = medianOf(runs, &RunResult::fps);
        std::printf("%-6s %7s %6s %7s %8s %9s %8s %8s %8s\n", name, fixed(medianFrames(runs), 0).c_str(),
                    fixed(fps, 1).c_str(), fixed(medianOf(runs, &RunResult::kbps), 0).c_str(),
                    fixed(cpu, 3).c_str(), fixed(fps > 0 ? cpu * 1000 / fps : NAN, 2).c_str(),
                    fixed(medianOf(runs, &RunResult::latencyMedianMs), 2).c_str(),
                    fixed(medianOf(runs, &RunResult::latencyP99Ms), 2).c_str(),
                    fixed(medianOf(runs, &RunResult::encodeMedianMs), 1).c_str());
    };
    row("gnome", gnomeRuns);
    row("x11", x11Runs);
    row("gst", gstRuns);

    double cpuX11 = ratioOf(gnomeRuns, x11Runs, &RunResult::cpuPerSecond),
           latX11 = ratioOf(gnomeRuns, x11Runs, &RunResult::latencyMedianMs),
           cpuGst = ratioOf(gnomeRuns, gstRuns, &RunResult::cpuPerSecond),
           latGst = ratioOf(gnomeRuns, gstRuns, &RunResult::latencyMedianMs);
    std::printf("\nRatios (each round's gnome run against the same round's other run; median)\n");
    std::printf("- gnome/x11 CPU s/s %s (<= 1.2): %s\n", fixed(cpuX11, 2).c_str(),
                verdict(cpuX11, 1.2).c_str());
    std::printf("- gnome/x11 latency p50 %s (<= 1.2): %s\n", fixed(latX11, 2).c_str(),
                verdict(latX11, 1.2).c_str());
    std::printf("- gnome/gst CPU s/s %s (<= 1.0): %s\n", fixed(cpuGst, 2).c_str(),
                verdict(cpuGst, 1.0).c_str());
    std::printf("- gnome/gst latency p50 %s (<= 1.0): %s\n", fixed(latGst, 2).c_str(),
                verdict(latGst, 1.0).c_str());

    std::printf("\nNotes\n");
    std::printf(
        "- CPU s/s: user+system time of the whole measured process over the window, per wall second.\n"
        "  Helper: capture, conversion to NV12, x264, records. gst: pipewiresrc, videoconvert, x264enc,\n"
        "  fdsink into a pipe here. The compositor, the X server and the terminals are not counted.\n"
        "- lat: helper: each video record's capture timestamp (when the picture was taken from PipeWire or\n"
        "  grabbed from X) to the read here that completed the record. gst: its latency tracer, from\n"
        "  pipewiresrc pushing a buffer to the sink receiving the encoded picture (no pipe write).\n"
        "- enc p50: the helper's median per-second mean \"encodeMs\" (its stats messages): the part of the\n"
        "  latency that follows the content (how much of the picture changed), not the capture.\n");
    if (rounds > 1) {
        std::string by;
        for (size_t i = 0; i < gnomeRuns.size(); ++i)
            by += " " + fixed(gnomeRuns[i].cpuPerSecond, 3) + "/" + fixed(x11Runs[i].cpuPerSecond, 3) + "/" +
                  fixed(gstRuns[i].cpuPerSecond, 3);
        std::printf("- CPU s/s by round (gnome/x11/gst):%s\n", by.c_str());
    }
    if (!gstArgs.empty()) {
        std::string command;
        for (const auto& a : gstArgs)
            command += (command.empty() ? "" : " ") + a;
        std::printf("- gst: %s\n", command.c_str());
    }
    std::string gstOptions;
    for (const auto& r : gstRuns)
        if (gstOptions.empty()) gstOptions = r.options;
    if (!setup.options.empty() && !gstOptions.empty()) {
        auto differences = optionDifferences(setup.options, gstOptions);
        if (differences.empty())
            std::printf("- x264 options, identical for helper and gst: %s\n", setup.options.c_str());
        else
            std::printf("- x264 options differ (helper vs gst):%s\n", differences.c_str());
    }
    bool failed = false;
    auto problems = [&](const char* name, const std::vector<RunResult>& runs) {
        for (const auto& r : runs) {
            if (r.error.empty()) continue;
            failed = true;
            std::printf("- %s problem: %s\n", name, r.error.c_str());
        }
    };
    problems("gnome", gnomeRuns);
    problems("x11", x11Runs);
    problems("gst", gstRuns);
    xterm.reset();
    return failed ? 1 : 0;
}
