// The whole pipeline of the screen helper, measured from outside the way a viewer sees it.
// The built helper streams its test pattern for a fixed time per quality ask (auto, sharp,
// smooth, and a start with none), and this program reads its records on a thread of its
// own. Per ask it reports the helper's CPU seconds per streamed second, frames, frame rate
// and bit rate, the latency from each picture's capture time to its record's arrival here,
// and the encoder's own time per picture from the stats messages. Then ffmpeg encodes the
// same pattern, paced in real time, with the x264 settings the helper's session derives
// from the same plan, and the two CPU figures are set side by side.
//
//   PipelineBenchmark [--helper=PATH] [--seconds=N] [--warmup=S] [--rounds=N]
//                     [--ffmpeg=PATH] [--asks=auto,sharp,smooth,none]
//
// Without --helper the helper is looked for next to this program's build directory. A
// bare number is taken as the seconds, a bare path as the helper. Each window leaves out
// the first `warmup` seconds after the first output; with several rounds the helper and
// ffmpeg take turns and the figures are medians.

#include "Encoder.hpp"
#include "PatternSource.hpp"

#include "Platform/CompressionSessions.hpp"
#include "Platform/PixelBuffers.hpp"
#include "Platform/x264/X264Parameters.hpp"
#include "ScreenKit/ScreenPlan.hpp"
#include "ScreenKit/ScreenWire.hpp"
#include "Support/Child.hpp"

#include "StreamMeasure.hpp"

#include <nlohmann/json.hpp>
#include <x264.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using helper::PatternSource;
using helper::writeAll;

using screenkit::ScreenPlan;

namespace {

using namespace streambench;

// One quality ask: its name for the report, and the JSON line sent to the helper's input to start
// it (built in main).
struct Ask {
    std::string name;
    std::string startLine;
};

// The steady-window figures plus one error text. The text is filled from a failed start or from
// the window's own problem, and the report's exit status reads only this text.
struct HelperResult : SteadyWindow {
    std::string error;
};

// The helper is started with the test-source variable set, and the record collector is attached
// before the start line is sent. The run then either fails to show video within 15 s or is
// measured over one steady window.
HelperResult runHelper(const std::string& helperPath, const Ask& ask, double seconds, double warmup) {
    HelperResult result;
    auto child = std::make_unique<Child>(std::vector<std::string>{helperPath},
                                         Child::Env{{"VANTLE_SCREEN_TEST_SOURCE", "1"}});
    RecordCollector reader(*child);
    child->send(ask.startLine);

    // On no video, the child gets up to 5 s to exit. The error then holds its exit status, any
    // problem the child reported and the tail of its stderr. The window figures keep their
    // defaults.
    if (!reader.waitForVideo(std::chrono::seconds(15))) {
        int status = child->finish(std::chrono::seconds(5));
        result.error = "no video within 15 s (exit status " + std::to_string(status) + ")" +
                       (child->problem().empty() ? "" : " (" + child->problem() + ")") +
                       "; stderr ends: " + tail(child->errorText());
        result.exitStatus = status;
        return result;
    }
    // The window: steady streaming only, without start-up and shutdown.
    static_cast<SteadyWindow&>(result) = measureSteadyWindow(*child, reader, seconds, warmup);
    // Copies the window's problem into error, since the report checks error alone when it decides
    // whether a run failed.
    if (!result.problem.empty()) result.error = result.problem;
    return result;
}

// Maps a VUI colour code to the name x264 takes. The same table serves primaries, transfer and
// matrix: code 9 is "bt2020nc" only as a matrix, and code 14 has a name only as a transfer. Any
// code without a name returns nullptr, so its option is left out.
const char* colourName(int code, bool transfer, bool matrix) {
    switch (code) {
    case 1:
        return "bt709";
    case 6:
        return "smpte170m";
    case 9:
        return matrix ? "bt2020nc" : "bt2020";
    case 14:
        return transfer ? "bt2020-10" : nullptr;
    }
    return nullptr;
}

// ffmpeg's libx264 starts from the same preset and tune and takes the rest as x264's own
// parameters, so both encoders end up with the same x264_param_t.
std::vector<std::string> ffmpegArguments(const std::string& ffmpeg, const X264Setup& setup) {
    const x264_param_t& p = setup.params;
    // Size and rate as ffmpeg spells them, e.g. 1920x1080 and 30/1.
    std::string size = std::to_string(p.i_width) + "x" + std::to_string(p.i_height);
    std::string rate = std::to_string(p.i_fps_num) + "/" + std::to_string(p.i_fps_den);
    // Main for the main profile, baseline for either baseline variant, and high for anything else.
    std::string profile =
        setup.settings.profile == platform::ProfileLevel::h264MainAutoLevel ? "main"
        : setup.settings.profile == platform::ProfileLevel::h264BaselineAutoLevel ||
                setup.settings.profile == platform::ProfileLevel::h264ConstrainedBaselineAutoLevel
            ? "baseline"
            : "high";
    // Booleans print as 0 or 1. keyint becomes "infinite" at or above x264's infinite marker, and
    // range is pc for full range, else tv.
    std::string params =
        "threads=" + std::to_string(p.i_threads) + ":sliced-threads=" + std::to_string(p.b_sliced_threads) +
        ":rc-lookahead=" + std::to_string(p.rc.i_lookahead) +
        ":sync-lookahead=" + std::to_string(p.i_sync_lookahead) +
        ":mbtree=" + std::to_string(p.rc.b_mb_tree) + ":bframes=" + std::to_string(p.i_bframe) + ":keyint=" +
        (p.i_keyint_max >= X264_KEYINT_MAX_INFINITE ? std::string("infinite")
                                                    : std::to_string(p.i_keyint_max)) +
        ":min-keyint=" + std::to_string(p.i_keyint_min) +
        ":scenecut=" + std::to_string(p.i_scenecut_threshold) + ":qpmin=" + std::to_string(p.rc.i_qp_min) +
        ":qpmax=" + std::to_string(p.rc.i_qp_max) + ":cabac=" + std::to_string(p.b_cabac) +
        ":range=" + (p.vui.b_fullrange ? "pc" : "tv");
    // Each colour option is added only when colourName has a name for its code.
    if (auto name = colourName(p.vui.i_colorprim, false, false)) params += std::string(":colorprim=") + name;
    if (auto name = colourName(p.vui.i_transfer, true, false)) params += std::string(":transfer=") + name;
    if (auto name = colourName(p.vui.i_colmatrix, false, true)) params += std::string(":colormatrix=") + name;

    // Raw NV12 pictures of the plan's size and rate are read from stdin, audio is off, and libx264
    // starts from the same preset.
    std::vector<std::string> args = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error",
                                     "-f",   "rawvideo",     "-pix_fmt", "nv12",      "-s",
                                     size,   "-r",           rate,       "-i",        "-",
                                     "-an",  "-c:v",         "libx264",  "-preset",   setup.preset};
    // Tune is passed only when the setup has one.
    if (!setup.tune.empty()) args.insert(args.end(), {"-tune", setup.tune});
    // The second -pix_fmt applies to the output side, keeping the encoder on NV12 rather than
    // letting ffmpeg pick a format.
    args.insert(args.end(), {"-profile:v", profile, "-pix_fmt", "nv12"});
    // A target bitrate is passed only in ABR mode; x264 holds it in kbit/s, hence the "k".
    if (p.rc.i_rc_method == X264_RC_ABR)
        args.insert(args.end(), {"-b:v", std::to_string(p.rc.i_bitrate) + "k"});
    // VBV limits are passed only when a maximum rate is set, and the buffer size goes with it.
    if (p.rc.i_vbv_max_bitrate > 0)
        args.insert(args.end(), {"-maxrate", std::to_string(p.rc.i_vbv_max_bitrate) + "k", "-bufsize",
                                 std::to_string(p.rc.i_vbv_buffer_size) + "k"});
    // Every packet goes out at once, as the helper writes every record at once.
    args.insert(args.end(), {"-x264-params", params, "-flush_packets", "1", "-f", "h264", "-"});
    return args;
}

// MARK: ffmpeg on the same pattern

struct FfmpegResult {
    std::string error;
    std::string options;
    std::vector<std::string> arguments;
    // Measured wall time of the window, not the asked seconds.
    double seconds = 0;
    // NaN until measured, so medianOf leaves out rounds that never got this far.
    double cpuPerSecond = NAN;
    int64_t frames = 0; // pictures written to ffmpeg during the window
    double fps = NAN;
    double kbps = NAN;
    double paintMs = NAN; // painting and copying one picture here, not counted for ffmpeg
    int exitStatus = -1;
};

// Raw pictures of the helper's own test pattern, painted by the helper's painter, written
// to ffmpeg's input at the plan's frame rate on absolute deadlines.
class PatternWriter {
  public:
    // The thread starts in the constructor body, after every member is initialised, and paints
    // until stop.
    PatternWriter(int fd, const ScreenPlan& plan) : fd_(fd), plan_(plan) {
        thread_ = std::thread([this] { run(); });
    }
    ~PatternWriter() { stop(); }
    // Can be called more than once: the joinable check makes a later call, such as the
    // destructor's, do nothing.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Pictures written whole to ffmpeg's input. runFfmpeg reads it before and after the window to
    // count frames.
    int64_t written() const { return written_.load(); }
    // Mean milliseconds per picture for buffer creation, painting and copying, or NaN before the
    // first picture. For example, 6,000,000 ns over 3 pictures gives 2 ms.
    double paintMs() const {
        int64_t n = painted_.load();
        return n > 0 ? static_cast<double>(paintNs_.load()) / 1e6 / static_cast<double>(n) : NAN;
    }
    bool failed() const { return failed_.load(); }

  private:
    // Deadlines are absolute, start + tick × period, so a late picture does not shift the ones
    // after it. sleep_until returns at once for a passed deadline, and the writer catches up.
    void run() {
        auto pool = platform::makeMemoryPixelBuffers()->createPool(
            {platform::pixelFormat420v, plan_.width, plan_.height});
        // Any failure sets failed_ and ends the thread. written_ then stops growing, and the error
        // shows up in runFfmpeg.
        if (!pool) return failed_ = true, void();
        const size_t w = static_cast<size_t>(plan_.width), h = static_cast<size_t>(plan_.height);
        // A packed NV12 picture: w×h luma bytes, then h/2 rows of w interleaved chroma bytes. For
        // example, 1280x720 gives 921,600 + 460,800 = 1,382,400 bytes.
        std::vector<uint8_t> frame(w * h + w * (h / 2));
        // One period per picture, with fps taken as at least 1: 30 fps gives about 33.3 ms, and 0
        // gives 1 s.
        auto period = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(1.0 / static_cast<double>(std::max<int64_t>(plan_.fps, 1))));
        auto start = SteadyClock::now();
        for (int64_t tick = 0; !stopping_; ++tick) {
            std::this_thread::sleep_until(start + tick * period);
            auto painting = SteadyClock::now();
            auto buffer = pool->createPixelBuffer();
            if (!buffer) return failed_ = true, void();
            PatternSource::paint(*buffer, tick);
            // Rows are copied one at a time with the buffer's own stride, so any padding beyond w
            // bytes a row stays out of the packed picture.
            buffer->lockBaseAddress(platform::LockFlags::readOnly);
            for (size_t y = 0; y < h; ++y)
                std::memcpy(frame.data() + y * w, buffer->baseAddress(0) + y * buffer->bytesPerRow(0), w);
            for (size_t y = 0; y < h / 2; ++y)
                std::memcpy(frame.data() + w * h + y * w, buffer->baseAddress(1) + y * buffer->bytesPerRow(1),
                            w);
            buffer->unlockBaseAddress(platform::LockFlags::readOnly);
            // Timed from buffer creation to the end of the copy; the blocking write to ffmpeg is
            // left out.
            paintNs_ +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - painting).count();
            ++painted_;
            // With SIGPIPE ignored in main, a closed ffmpeg input makes the write fail instead of
            // ending this program.
            if (!writeAll(fd_, frame.data(), frame.size())) return failed_ = true, void();
            ++written_;
        }
    }

    int fd_;
    ScreenPlan plan_;
    // Read by the painting loop once a picture; set from the measuring thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    // Atomic counters, because the measuring thread reads them while the painting thread adds to
    // them.
    std::atomic<int64_t> written_{0};
    std::atomic<int64_t> painted_{0};
    std::atomic<int64_t> paintNs_{0};
    std::thread thread_;
};

// Drains ffmpeg's output from the start and then feeds it pictures. It waits for the first output,
// skips the warm-up, and measures CPU, bytes and pictures across one window of wall time.
FfmpegResult runFfmpeg(const std::string& ffmpeg, const ScreenPlan& plan, const X264Setup& setup,
                       double seconds, double warmup) {
    FfmpegResult result;
    result.arguments = ffmpegArguments(ffmpeg, setup);
    auto child = std::make_unique<Child>(result.arguments, Child::Env{}, std::vector<std::string>{},
                                         Child::Output::raw);
    OutputDrain drain(child->outputFd());
    PatternWriter writer(child->inputFd(), plan);

    // When no output appears, the writer is stopped first, then ffmpeg gets up to 5 s to exit.
    if (!drain.waitForOutput(std::chrono::seconds(15))) {
        writer.stop();
        result.exitStatus = child->finish(std::chrono::seconds(5));
        result.error = "no output within 15 s (exit status " + std::to_string(result.exitStatus) +
                       "); stderr ends: " + tail(child->errorText());
        return result;
    }
    // Warm-up counts from ffmpeg's first output, not from its launch.
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));

    // Either reading may be missing, and then cpuPerSecond stays NaN.
    auto cpuBefore = processCpuSeconds(child->pid());
    int64_t bytesBefore = drain.bytes(), framesBefore = writer.written();
    auto windowStart = SteadyClock::now();
    std::this_thread::sleep_until(windowStart + std::chrono::duration<double>(seconds));
    auto cpuAfter = processCpuSeconds(child->pid());
    int64_t bytesAfter = drain.bytes(), framesAfter = writer.written();
    // Elapsed time is measured because sleep_until can overrun; every rate below divides by it.
    double elapsed = std::chrono::duration<double>(SteadyClock::now() - windowStart).count();

    // After the window: the writer stops, ffmpeg gets up to 10 s to exit, and the drain is joined
    // so its copy of the stream's beginning is complete.
    writer.stop();
    result.exitStatus = child->finish(std::chrono::seconds(10));
    drain.join();
    if (writer.failed()) result.error = "writing pictures failed; stderr ends: " + tail(child->errorText());

    result.seconds = elapsed;
    if (cpuBefore && cpuAfter) result.cpuPerSecond = (*cpuAfter - *cpuBefore) / elapsed;
    // Frames are pictures handed to ffmpeg in the window. For example, 300 pictures and 1,250,000
    // bytes over 10.0 s give 30 fps and 1000 kbps.
    result.frames = framesAfter - framesBefore;
    result.fps = static_cast<double>(result.frames) / elapsed;
    result.kbps = static_cast<double>(bytesAfter - bytesBefore) * 8 / 1000 / elapsed;
    result.paintMs = writer.paintMs();
    auto beginning = drain.beginning();
    // The x264 options are read by x264Options from the first bytes of ffmpeg's output, for
    // comparison with the helper's setup.
    result.options = x264Options(beginning.data(), beginning.size());
    return result;
}

// MARK: Report

// One ask, run `rounds` times, the helper and ffmpeg taking turns so that a change in the
// machine's load falls on both alike.
struct Row {
    Ask ask;
    // Set from the first round whose helper run reported a plan; every later ffmpeg run of this
    // ask uses it.
    std::optional<ScreenPlan> plan;
    X264Setup setup;
    // Index i of helper and ffmpeg is the same round. ffmpeg can be one shorter when a round ended
    // before ffmpeg ran.
    std::vector<HelperResult> helper;
    std::vector<FfmpegResult> ffmpeg;

    // Median of one field over the rounds, with NaN values left out. Integer fields are turned
    // into doubles first.
    template <typename Result, typename Field>
    static double medianOf(const std::vector<Result>& results, Field field) {
        std::vector<double> values;
        for (const auto& r : results)
            if (!std::isnan(static_cast<double>(r.*field))) values.push_back(static_cast<double>(r.*field));
        return median(values);
    }
    // Overloads take pointers to double or int64_t members, so one call form serves every column.
    double h(double HelperResult::*field) const { return medianOf(helper, field); }
    double h(int64_t HelperResult::*field) const { return medianOf(helper, field); }
    double f(double FfmpegResult::*field) const { return medianOf(ffmpeg, field); }
    // Each round's helper against the ffmpeg run right after it, so both saw about the same
    // load; the median of those ratios.
    double cpuRatio() const {
        std::vector<double> ratios;
        for (size_t i = 0; i < helper.size() && i < ffmpeg.size(); ++i) {
            double ratio = helper[i].cpuPerSecond / ffmpeg[i].cpuPerSecond;
            if (std::isfinite(ratio)) ratios.push_back(ratio);
        }
        return median(ratios);
    }
};

// Falls back to the bare program name when /proc/self/exe cannot be read.
std::string defaultHelperPath() {
    std::error_code failed;
    auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) return "vivodo-dorezo-mac";
    // <build>/Benchmarks/PipelineBenchmark -> <build>/Sources/vivodo-dorezo-mac/vivodo-dorezo-mac
    return (self.parent_path().parent_path() / "Sources" / "vivodo-dorezo-mac" / "vivodo-dorezo-mac")
        .string();
}

// True when strtod takes the whole text: "10" and "2.5" qualify, "10s" and "" do not.
bool isNumber(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    // A child closing its pipe then gives write errors instead of ending this program.
    std::signal(SIGPIPE, SIG_IGN);
    std::string helperPath = defaultHelperPath();
    std::string ffmpeg = "ffmpeg";
    double seconds = 10, warmup = 1;
    int rounds = 1;
    std::vector<std::string> askNames = {"auto", "sharp", "smooth", "none"};
    // Later arguments override earlier ones. Anything that is neither an option nor a number is
    // taken as the helper path.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // rfind with position 0 checks whether the argument starts with the prefix, and gives back
        // the rest.
        auto value = [&](const std::string& prefix) -> std::optional<std::string> {
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            return std::nullopt;
        };
        if (auto v = value("--helper=")) {
            helperPath = *v;
        } else if (auto v = value("--seconds=")) {
            // atof gives 0 for text it cannot read, which the check after the loop rejects.
            seconds = std::atof(v->c_str());
        } else if (auto v = value("--warmup=")) {
            warmup = std::atof(v->c_str());
        } else if (auto v = value("--rounds=")) {
            rounds = std::atoi(v->c_str());
        } else if (auto v = value("--ffmpeg=")) {
            ffmpeg = *v;
        } else if (auto v = value("--asks=")) {
            // Replaces the default list. Empty names are skipped, so "auto,,sharp" gives two asks.
            askNames.clear();
            std::istringstream list(*v);
            for (std::string name; std::getline(list, name, ',');)
                if (!name.empty()) askNames.push_back(name);
        } else if (arg == "--help" || arg == "-h") {
            std::printf("usage: %s [--helper=PATH] [--seconds=N] [--warmup=S] [--rounds=N] [--ffmpeg=PATH]\n"
                        "          [--asks=auto,sharp,smooth,none]\n",
                        argv[0]);
            return 0;
        } else if (isNumber(arg)) {
            seconds = std::atof(arg.c_str());
        } else {
            helperPath = arg;
        }
    }
    // The negated comparisons also reject NaN seconds or warm-up.
    if (!(seconds > 0) || !(warmup >= 0) || rounds < 1) {
        std::fprintf(stderr, "seconds must be positive, warm-up not negative, rounds at least 1\n");
        return 2;
    }
    if (access(helperPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no helper at %s (give --helper=PATH)\n", helperPath.c_str());
        return 2;
    }

    std::vector<Row> rows;
    for (const auto& name : askNames) {
        Row row;
        // The "none" ask sends a start line with no quality key.
        row.ask = {name,
                   name == "none" ? R"({"t":"start"})" : R"({"t":"start","quality":")" + name + R"("})"};
        for (int round = 1; round <= rounds; ++round) {
            std::fprintf(stderr, "%s, round %d of %d: helper %.0f s...\n", name.c_str(), round, rounds,
                         seconds);
            auto helper = runHelper(helperPath, row.ask, seconds, warmup);
            // A run without a plan counts as failed, even if it reported no error of its own.
            if (!helper.plan && helper.error.empty()) helper.error = "no screen record with a plan";
            // Plan and x264 setup come from the first round that has a plan; later rounds reuse
            // them.
            if (helper.plan && !row.plan) {
                row.plan = helper.plan;
                row.setup = helperX264Setup(*row.plan);
            }
            row.helper.push_back(std::move(helper));
            // Without any plan ffmpeg cannot be set up, so this ask ends after one helper run.
            if (!row.plan) break;
            FfmpegResult ffmpegResult;
            // A setup error still adds an ffmpeg entry, keeping rounds paired and marking the run
            // failed.
            if (row.setup.error.empty()) {
                std::fprintf(stderr, "%s, round %d of %d: ffmpeg %.0f s...\n", name.c_str(), round, rounds,
                             seconds);
                ffmpegResult = runFfmpeg(ffmpeg, *row.plan, row.setup, seconds, warmup);
            } else {
                ffmpegResult.error = row.setup.error;
            }
            row.ffmpeg.push_back(std::move(ffmpegResult));
        }
        rows.push_back(std::move(row));
    }

    std::printf(
        "\nPipeline of the helper in test mode (%s)\n%.0f s per run after %.1f s of warm-up, %d round%s "
        "(figures are medians over the rounds), %u cores, load average before: ",
        helperPath.c_str(), seconds, warmup, rounds, rounds == 1 ? "" : "s",
        std::thread::hardware_concurrency());
    // getloadavg returns the number of samples it filled, so 1 means the one-minute load is valid.
    if (double load[1]; getloadavg(load, 1) == 1)
        std::printf("%.1f\n", load[0]);
    else
        std::printf("-\n");
    // Two header lines, the second giving units, in the same widths as the rows.
    std::printf("\n%-7s %-27s %6s %6s %7s %8s %8s %8s %8s %8s %8s %8s %6s\n", "ask", "plan", "frames", "fps",
                "kbps", "CPU s/s", "lat p50", "lat p99", "enc p50", "ff CPU", "ff fps", "ff kbps", "ratio");
    std::printf("%-7s %-27s %6s %6s %7s %8s %8s %8s %8s %8s %8s %8s %6s\n", "", "", "", "", "", "", "ms",
                "ms", "ms", "s/s", "", "", "h/ff");
    for (const auto& r : rows) {
        double ratio = r.cpuRatio();
        std::printf("%-7s %-27s %6s %6s %7s %8s %8s %8s %8s %8s %8s %8s %6s\n", r.ask.name.c_str(),
                    planText(r.plan).c_str(), fixed(r.h(&HelperResult::frames), 0).c_str(),
                    fixed(r.h(&HelperResult::fps), 1).c_str(), fixed(r.h(&HelperResult::kbps), 0).c_str(),
                    fixed(r.h(&HelperResult::cpuPerSecond), 3).c_str(),
                    fixed(r.h(&HelperResult::latencyMedianMs), 2).c_str(),
                    fixed(r.h(&HelperResult::latencyP99Ms), 2).c_str(),
                    fixed(r.h(&HelperResult::encodeMedianMs), 1).c_str(),
                    fixed(r.f(&FfmpegResult::cpuPerSecond), 3).c_str(),
                    fixed(r.f(&FfmpegResult::fps), 1).c_str(), fixed(r.f(&FfmpegResult::kbps), 0).c_str(),
                    fixed(ratio, 2).c_str());
    }

    std::printf("\nNotes\n");
    std::printf(
        "- CPU s/s: user+system time of the whole process (every thread, from /proc/<pid>/stat) over the\n"
        "  window, divided by the window's wall time. Helper: painting the pattern, the hops between its\n"
        "  queues, x264, Annex B, record writes, stats. ffmpeg: reading raw NV12 from its pipe, rawvideo\n"
        "  demuxing, libx264, the raw H.264 muxer and its pipe writes. The pattern for ffmpeg is painted\n"
        "  by the helper's own painter in this program, paced at the plan's rate, and is not counted.\n");
    std::printf(
        "- lat: capture timestamp of each video record to the wall clock right after the read that\n"
        "  completed it here. enc p50: median of the per-second mean \"encodeMs\" of the stats messages\n"
        "  (the helper reports no finer figure; a mean, so a few slow pictures raise it above the\n"
        "  typical picture's time). ratio: median over the rounds of helper CPU / the next ffmpeg CPU.\n");
    // Set by any helper or ffmpeg error and turned into exit status 1.
    bool failed = false;
    for (const auto& r : rows) {
        std::string helperCpu, ffmpegCpu, exits;
        int64_t keyFrames = 0, refinements = 0;
        int stats = 0;
        std::vector<double> maxLatency;
        // Counts are summed over every round's window, and worst latency is the maximum over the
        // rounds.
        for (const auto& h : r.helper) {
            keyFrames += h.keyFrames;
            refinements += h.refinements;
            stats += h.statsCount;
            if (!std::isnan(h.latencyMaxMs)) maxLatency.push_back(h.latencyMaxMs);
            exits += " " + std::to_string(h.exitStatus);
            helperCpu += " " + fixed(h.cpuPerSecond, 3);
            if (!h.error.empty()) failed = true;
        }
        std::printf(
            "- %s: helper over all rounds' windows: %lld key frames, %lld refinements, %d stats messages, "
            "worst latency %s ms, exit%s",
            r.ask.name.c_str(), static_cast<long long>(keyFrames), static_cast<long long>(refinements), stats,
            maxLatency.empty() ? "-"
                               : fixed(*std::max_element(maxLatency.begin(), maxLatency.end()), 2).c_str(),
            exits.c_str());
        std::printf("\n");
        // The ffmpeg line is printed only when at least one ffmpeg run exists.
        if (!r.ffmpeg.empty())
            std::printf("  ffmpeg %s/%s, pattern painted here in %s ms a picture, exit",
                        r.setup.preset.c_str(), r.setup.tune.empty() ? "-" : r.setup.tune.c_str(),
                        fixed(r.f(&FfmpegResult::paintMs), 2).c_str());
        for (const auto& f : r.ffmpeg) {
            std::printf(" %d", f.exitStatus);
            ffmpegCpu += " " + fixed(f.cpuPerSecond, 3);
            if (!f.error.empty()) failed = true;
        }
        if (!r.ffmpeg.empty()) std::printf("\n");
        if (rounds > 1)
            std::printf("  CPU s/s by round: helper%s; ffmpeg%s\n", helperCpu.c_str(), ffmpegCpu.c_str());
        for (const auto& h : r.helper)
            if (!h.error.empty()) std::printf("  helper problem: %s\n", h.error.c_str());
        for (const auto& f : r.ffmpeg)
            if (!f.error.empty()) std::printf("  ffmpeg problem: %s\n", f.error.c_str());
        // Takes the options from the first ffmpeg run that produced any.
        std::string ffmpegOptions;
        for (const auto& f : r.ffmpeg)
            if (ffmpegOptions.empty()) ffmpegOptions = f.options;
        // Compared only when both sides yielded options; otherwise which side is missing is
        // reported.
        if (!r.setup.options.empty() && !ffmpegOptions.empty()) {
            auto differences = optionDifferences(r.setup.options, ffmpegOptions);
            if (differences.empty())
                std::printf("  x264 options, identical for helper and ffmpeg: %s\n", r.setup.options.c_str());
            else
                std::printf("  x264 options differ (helper vs ffmpeg):%s\n", differences.c_str());
        } else if (!r.ffmpeg.empty()) {
            std::printf("  x264 options not compared (helper: %s, ffmpeg: %s)\n",
                        r.setup.options.empty() ? "none" : "found", ffmpegOptions.empty() ? "none" : "found");
        }
    }

    std::printf("\nTargets\n");
    if (rounds == 1)
        std::printf(
            "(one round: both CPU figures are almost all x264 and move by about 10 %% from run to run\n"
            " on a machine with other load; give --rounds=3 or more before reading much into the ratio)\n");
    for (const auto& r : rows) {
        double latency = r.h(&HelperResult::latencyMedianMs), encode = r.h(&HelperResult::encodeMedianMs);
        // For example, an encode median of 8.0 ms gives a 12.0 ms bound, and a latency median of
        // 10.5 ms meets it. A NaN in either reads as not measured.
        double bound = 1.5 * encode;
        std::printf("- %-6s latency p50 %s ms vs 1.5 x encode p50 %s ms = %s ms: %s\n", r.ask.name.c_str(),
                    fixed(latency, 2).c_str(), fixed(encode, 1).c_str(), fixed(bound, 2).c_str(),
                    std::isnan(bound) || std::isnan(latency) ? "not measured"
                    : latency <= bound                       ? "met"
                                                             : "MISSED");
        double helperCpu = r.h(&HelperResult::cpuPerSecond), ffmpegCpu = r.f(&FfmpegResult::cpuPerSecond);
        double ratio = r.cpuRatio();
        std::printf("- %-6s CPU helper/ffmpeg %s / %s s/s, ratio %s (<= 1.0): %s\n", r.ask.name.c_str(),
                    fixed(helperCpu, 3).c_str(), fixed(ffmpegCpu, 3).c_str(), fixed(ratio, 2).c_str(),
                    std::isnan(ratio) ? "not measured"
                    : ratio <= 1.0    ? "met"
                                      : "MISSED");
    }
    // 1 when any helper or ffmpeg run recorded an error, even though the report was printed in
    // full.
    return failed ? 1 : 0;
}
