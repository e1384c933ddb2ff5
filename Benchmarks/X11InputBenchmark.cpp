// Input on X11, measured from outside: pointer moves per second and characters of text per
// second, the built helper against xdotool on the same private Xvfb, in turns. Both go
// through XTest. A plain Xlib client with a focused window covering the screen is the
// witness: it logs the characters its key presses type, with their arrival times, the way
// any toolkit reads them, so a character that comes out wrong counts as wrong.
//
//   X11InputBenchmark [--helper=PATH] [--xdotool=PATH] [--moves=N] [--rounds=N]
//
// Moves: the helper gets the `move` requests as one burst on its standard input; xdotool
// gets the same moves as one script on its standard input (one process, so its start-up is
// a millisecond or two of the whole). The time runs from the first request to the moment
// the pointer is seen at the last point. Text: one `text` request for the helper,
// `xdotool type --delay 0` for xdotool; the time runs to the witness's last character.
// Each text is typed once per round and tool; the figures are medians over the rounds.

#include <benchmark/benchmark.h>

// The private servers come from the test support library, which a build without tests
// lacks; the program then only says so.
#if __has_include("Support/Xvfb.hpp")

#include "Support/Child.hpp"
#include "Support/KeyWitness.hpp"
#include "Support/Run.hpp"
#include "Support/Xvfb.hpp"

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::KeyWitness;
using testsupport::utf32;

constexpr int screenWidth = 1280, screenHeight = 720;

// Where the pointer is, on a connection of our own.
class PointerWatch {
  public:
    explicit PointerWatch(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~PointerWatch() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    std::pair<int, int> where() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }
    // The moment the pointer is first seen at `target`, absent at the deadline.
    std::optional<Clock::time_point> waitFor(std::pair<int, int> target, std::chrono::seconds deadline) {
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end) {
            if (where() == target) return Clock::now();
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }

  private:
    Display* display_;
};

// A walk over the screen whose every step lands somewhere new.
std::pair<int, int> movePoint(int i) { return {(i * 7 + 3) % screenWidth, (i * 13 + 5) % screenHeight}; }

struct Measure {
    double perSecond = 0;
    size_t wrong = 0;  // characters that arrived other than sent (or not at all)
    bool done = false; // the work arrived at all
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

size_t differences(const std::u32string& expected, const std::u32string& got) {
    size_t wrong = expected.size() > got.size() ? expected.size() - got.size() : got.size() - expected.size();
    for (size_t i = 0; i < std::min(expected.size(), got.size()); ++i)
        if (expected[i] != got[i]) ++wrong;
    return wrong;
}

// Waits for `expected` at the witness: until it has that many characters, or nothing new
// arrived for `quiet` once the sender said it was done.
Measure typed(KeyWitness& witness, const std::u32string& expected, Clock::time_point start,
              const std::function<bool()>& senderDone) {
    const auto deadline = Clock::now() + 120s;
    constexpr auto quiet = 2s;
    while (Clock::now() < deadline) {
        const auto text = witness.text();
        if (text.size() >= expected.size()) break;
        const auto since = text.empty() ? start : witness.lastTyped();
        if (senderDone() && Clock::now() - since > quiet) break;
        std::this_thread::sleep_for(1ms);
    }
    const auto text = witness.text();
    const auto last = witness.lastTyped();
    Measure measure;
    measure.wrong = differences(expected, text);
    measure.done = !text.empty();
    if (measure.done)
        measure.perSecond = double(text.size()) / std::chrono::duration<double>(last - start).count();
    return measure;
}

class Helper {
  public:
    Helper(const std::string& path, const std::string& display)
        : child_({path}, testsupport::Child::Env{{"DISPLAY", display}}) {}
    // Input goes to the streamed display, as for a parent that started a stream.
    bool start() {
        child_.send(R"({"t":"start"})");
        return child_.nextOfKind(3, 30s).has_value();
    }
    // The request is handled once the pong comes: requests are handled in order.
    bool ping() {
        child_.send(R"({"t":"ping","c":)" + std::to_string(++pings_) + "}");
        auto pong = child_.nextMessage("pong", 60s);
        return pong && nlohmann::json::parse(pong->text())["c"] == pings_;
    }
    void send(const std::string& line) { child_.send(line); }
    void sendRaw(const std::string& bytes) { child_.sendRaw(bytes); }
    int finish() { return child_.finish(20s); }

  private:
    testsupport::Child child_;
    int pings_ = 0;
};

std::string moveRequest(std::pair<int, int> p) {
    return R"({"t":"move","x":)" + std::to_string(p.first) + R"(,"y":)" + std::to_string(p.second) + "}\n";
}

Measure helperMoves(Helper& helper, PointerWatch& pointer, int count) {
    std::string burst;
    for (int i = 0; i < count; ++i)
        burst += moveRequest(movePoint(i));
    const auto start = Clock::now();
    helper.sendRaw(burst);
    auto arrived = pointer.waitFor(movePoint(count - 1), 120s);
    Measure measure;
    if (!arrived) return measure;
    measure.done = true;
    measure.perSecond = count / std::chrono::duration<double>(*arrived - start).count();
    return measure;
}

Measure xdotoolMoves(const std::string& xdotool, const std::string& display, PointerWatch& pointer,
                     int count) {
    std::string script;
    for (int i = 0; i < count; ++i) {
        auto [x, y] = movePoint(i);
        script += "mousemove " + std::to_string(x) + " " + std::to_string(y) + "\n";
    }
    const auto start = Clock::now();
    auto result = testsupport::run({xdotool, "-"}, {{"DISPLAY", display}}, script, 120s);
    auto arrived = pointer.waitFor(movePoint(count - 1), 10s);
    Measure measure;
    if (result.status != 0 || !arrived) return measure;
    measure.done = true;
    measure.perSecond = count / std::chrono::duration<double>(*arrived - start).count();
    return measure;
}

Measure helperText(Helper& helper, KeyWitness& witness, const std::string& text) {
    witness.clear();
    const auto start = Clock::now();
    helper.send(nlohmann::json{{"t", "text"}, {"text", text}}.dump());
    // The pong says the helper has posted everything; the witness says what arrived.
    std::atomic<bool> posted{false};
    std::thread waiter([&] {
        helper.ping();
        posted = true;
    });
    auto measure = typed(witness, utf32(text), start, [&] { return posted.load(); });
    waiter.join();
    return measure;
}

Measure xdotoolText(const std::string& xdotool, const std::string& display, KeyWitness& witness,
                    const std::string& text) {
    witness.clear();
    const auto start = Clock::now();
    auto result =
        testsupport::run({xdotool, "type", "--delay", "0", "--", text}, {{"DISPLAY", display}}, {}, 120s);
    auto measure = typed(witness, utf32(text), start, [] { return true; });
    if (result.status != 0) measure.done = false;
    return measure;
}

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--" + name + "=", 0) == 0) return argv[i] + name.size() + 3;
    return fallback;
}

struct Row {
    std::string name;
    size_t units = 0; // moves or characters per run
    std::vector<double> helper, xdotool;
    size_t helperWrong = 0, xdotoolWrong = 0;
    int helperFailed = 0, xdotoolFailed = 0;
};

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string helperPath =
        arg(argc, argv, "helper", VIVODO_BINARY_DIR "/Sources/vivodo-dorezo-mac/vivodo-dorezo-mac");
    const std::string xdotool = arg(argc, argv, "xdotool", "xdotool");
    const int moves = std::max(1, std::stoi(arg(argc, argv, "moves", "5000")));
    const int rounds = std::max(1, std::stoi(arg(argc, argv, "rounds", "3")));
    if (::access(helperPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no helper at %s (give --helper=PATH)\n", helperPath.c_str());
        return 2;
    }
    if (!testsupport::findExecutable(xdotool)) {
        std::fprintf(stderr, "no %s on the path (scripts/setup installs it)\n", xdotool.c_str());
        return 2;
    }
    auto xvfb = testsupport::Xvfb::start();
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::string display = xvfb->display();
    KeyWitness witness(display, screenWidth, screenHeight);
    PointerWatch pointer(display);
    if (!witness.ok() || !pointer.ok()) {
        std::fprintf(stderr, "no witness on %s\n", display.c_str());
        return 1;
    }

    // Text the layout has (US keys, with Shift for capitals and punctuation), and text it
    // lacks, whose every character needs a lent key code.
    std::string latin;
    while (latin.size() < 1000)
        latin +=
            "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN JUGS (1234567890)! ";
    latin.resize(1000);
    const std::string korean = "안녕하세요 오늘 회의는 세 시에 시작합니다 자료를 미리 검토해 주세요 "
                               "가나다라마바사아자차카타파하 거너더러머버서어저처커터퍼허 "
                               "고노도로모보소오조초코토포호 구누두루무부수우주추쿠투푸후";
    std::vector<Row> rows(3);
    rows[0].name = "moves";
    rows[0].units = size_t(moves);
    rows[1].name = "text in the layout";
    rows[1].units = utf32(latin).size();
    rows[2].name = "text not in it";
    rows[2].units = utf32(korean).size();
    const std::string texts[] = {latin, korean};

    for (int round = 1; round <= rounds; ++round) {
        std::fprintf(stderr, "round %d of %d: helper...\n", round, rounds);
        {
            Helper helper(helperPath, display);
            // Start-up and the first connection to the server are not counted.
            if (!helper.start()) {
                std::fprintf(stderr, "the helper sent no screen record\n");
                return 1;
            }
            helper.send(moveRequest({1, 1}));
            if (!helper.ping() || !pointer.waitFor({1, 1}, 10s)) {
                std::fprintf(stderr, "the helper does not move the pointer\n");
                return 1;
            }
            auto m = helperMoves(helper, pointer, moves);
            if (m.done)
                rows[0].helper.push_back(m.perSecond);
            else
                ++rows[0].helperFailed;
            for (int t = 0; t < 2; ++t) {
                auto measure = helperText(helper, witness, texts[t]);
                if (measure.done)
                    rows[1 + t].helper.push_back(measure.perSecond);
                else
                    ++rows[1 + t].helperFailed;
                rows[1 + t].helperWrong += measure.wrong;
                // Lent key codes are given back, so xdotool finds the spares free.
                helper.send(R"({"t":"releaseAll"})");
                helper.ping();
            }
            helper.finish();
        }
        std::fprintf(stderr, "round %d of %d: xdotool...\n", round, rounds);
        pointer.where();
        auto m = xdotoolMoves(xdotool, display, pointer, moves);
        if (m.done)
            rows[0].xdotool.push_back(m.perSecond);
        else
            ++rows[0].xdotoolFailed;
        for (int t = 0; t < 2; ++t) {
            auto measure = xdotoolText(xdotool, display, witness, texts[t]);
            if (measure.done)
                rows[1 + t].xdotool.push_back(measure.perSecond);
            else
                ++rows[1 + t].xdotoolFailed;
            rows[1 + t].xdotoolWrong += measure.wrong;
        }
    }

    std::printf("\nX11 input on a private %dx%d Xvfb, medians of %d round%s (per second)\n", screenWidth,
                screenHeight, rounds, rounds == 1 ? "" : "s");
    std::printf("%-20s %7s %10s %10s %8s %14s %14s\n", "", "per run", "helper", "xdotool", "ratio",
                "helper wrong", "xdotool wrong");
    for (const auto& row : rows) {
        const double h = median(row.helper), x = median(row.xdotool);
        char ratio[32] = "-";
        if (h > 0 && x > 0) std::snprintf(ratio, sizeof ratio, "%.2f", h / x);
        const bool text = row.name != "moves";
        std::printf("%-20s %7zu %10.0f %10.0f %8s %14s %14s\n", row.name.c_str(), row.units, h, x, ratio,
                    text ? std::to_string(row.helperWrong).c_str() : "-",
                    text ? std::to_string(row.xdotoolWrong).c_str() : "-");
        if (row.helperFailed || row.xdotoolFailed)
            std::printf("  %s: runs that delivered nothing: helper %d, xdotool %d\n", row.name.c_str(),
                        row.helperFailed, row.xdotoolFailed);
    }
    std::printf("\nratio: helper / xdotool (above 1: the helper is faster). wrong: characters over all\n"
                "rounds that the witness did not receive as sent (changed, missing or extra).\n");
    return 0;
}

#else

#include <cstdio>

int main() {
    std::fprintf(stderr, "built without the test support library (private X servers)\n");
    return 1;
}

#endif
