/*
 * Turns the viewer's argument list into either a ViewerOptions or a UsageError, and turns the
 * start fields that were given back into the JSON start request. parseViewerOptions walks the
 * arguments once, from left to right. A long option may carry its value after '='; otherwise the
 * next argument is taken as the value and skipped. Numbers pass through integerIn or
 * positiveSeconds, which accept only text that is fully consumed and in range. The first bad
 * argument ends parsing and is returned, and an option given twice keeps its last value.
 */
#include "ViewerOptions.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

using screenkit::screenQualityFromRaw;
using screenkit::ScreenTarget;

namespace viewer {

namespace {

// from_chars must consume the whole text, so "12px", " 12" and "+12" all fail, and a number too
// large for int64 comes back as an error. Example: integerIn("64", -1, 63) gives nullopt, while
// integerIn("-1", -1, 63) gives -1.
std::optional<int64_t> integerIn(std::string_view text, int64_t low, int64_t high) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Accepts forms such as "2.5" or "1e3". from_chars also reads "inf" and "nan", which isfinite
// rejects. The upper bound, 31,536,000 s, is 365 days. Example: "0" is rejected and "0.001" is
// accepted.
std::optional<double> positiveSeconds(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
        value > 31'536'000)
        return std::nullopt;
    return value;
}

// The upper bound for width, bit rate and frame rate, so that each accepted value fits a 32-bit
// int.
constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();

} // namespace

// "t":"start" is always present, and every other key appears only when its field was set. The
// result therefore asks only for what the command line named and leaves the rest to the helper.
nlohmann::json ViewerOptions::startRequest() const {
    nlohmann::json request = {{"t", "start"}};
    if (start.monitor) request["monitor"] = start.monitor->wire();
    if (start.quality) request["quality"] = std::string(rawValue(*start.quality));
    if (start.maxWidth) request["maxWidth"] = *start.maxWidth;
    if (start.kbps) request["kbps"] = *start.kbps;
    if (start.fps) request["fps"] = *start.fps;
    return request;
}

std::string usageText() {
    return "usage: vivodo-view [options]\n"
           "Starts the screen helper, asks it for a stream and keeps what comes back.\n"
           "\n"
           "  -o, --out DIR        output folder (default out/view): stream.h264, latest.png,\n"
           "                       records.jsonl, summary.json, helper.log\n"
           "      --helper PATH    the helper program (default: vivodo-dorezo-mac next to this program)\n"
           "      --test           run the helper on its test pattern (without it the helper shows the\n"
           "                       desktop it chooses, GNOME on Wayland or X, or the program ends)\n"
           "  -q, --quality Q      auto, sharp or smooth\n"
           "  -w, --width N        largest video width in pixels (0 or more; 0: no limit)\n"
           "  -b, --kbps N         bit rate in kbit/s (1 or more)\n"
           "  -r, --fps N          frame rate (1 or more)\n"
           "  -m, --monitor N      display index 0 to 63, or -1 for the whole desktop\n"
           "  -d, --duration S     end the session after S seconds (fractions allowed)\n"
           "  -i, --forward        send request lines typed on standard input (one JSON object\n"
           "                       each) to the helper; end of input ends the session\n"
           "  -h, --help           show this text\n"
           "      --version        show the version\n"
           "\n"
           "Without --duration and --forward the session runs until the helper ends or until\n"
           "Ctrl-C (a second Ctrl-C stops the helper at once).\n"
           "Exit status: 0 when the session ended cleanly, 1 when the helper failed or sent a\n"
           "broken record, 2 on a usage error.\n";
}

// help and version are only recorded here. Acting on them is left to the caller.
std::variant<ViewerOptions, UsageError> parseViewerOptions(std::span<const std::string> args) {
    ViewerOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only long options are split at '='. "-w=5" stays whole and ends up as an unknown option.
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        // An inline value wins. Otherwise the next argument is consumed by advancing i, so "-o
        // --test" takes "--test" as the folder. When no argument is left, the result is nullopt.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        // name has already had any "=value" cut off, so the message shows only the option.
        auto bad = [&](std::string_view what) {
            return UsageError{"option " + name + ": " + std::string(what)};
        };
        // Only the long form of a flag can carry an inline value, so only "--help=x" and the like
        // reach this error.
        auto flag = [&](bool& target) -> std::optional<UsageError> {
            if (inlineValue) return bad("takes no value");
            target = true;
            return std::nullopt;
        };
        // The store callback lets one parse-and-range check fill fields of different types.
        auto integer = [&](int64_t low, int64_t high, std::string_view what,
                           const std::function<void(int64_t)>& store) -> std::optional<UsageError> {
            auto text = value();
            if (!text) return bad("needs a value");
            auto number = integerIn(*text, low, high);
            if (!number) return bad("'" + *text + "' is not " + std::string(what));
            store(*number);
            return std::nullopt;
        };

        std::optional<UsageError> error;
        if (name == "-h" || name == "--help") {
            error = flag(options.help);
        } else if (name == "--version") {
            error = flag(options.version);
        } else if (name == "--test") {
            error = flag(options.test);
        } else if (name == "-i" || name == "--forward") {
            error = flag(options.forward);
        } else if (name == "-o" || name == "--out") {
            auto text = value();
            // An empty value, such as "--out=", is refused just like a missing one.
            if (!text || text->empty())
                error = bad("needs a folder");
            else
                options.out = *text;
        } else if (name == "--helper") {
            auto text = value();
            if (!text || text->empty())
                error = bad("needs a program path");
            else
                options.helper = *text;
        } else if (name == "-q" || name == "--quality") {
            auto text = value();
            if (!text) {
                error = bad("needs a value");
            } else if (auto quality = screenQualityFromRaw(*text)) {
                options.start.quality = quality;
            } else {
                error = bad("'" + *text + "' is not auto, sharp or smooth");
            }
        } else if (name == "-w" || name == "--width") {
            error =
                integer(0, int32Max, "a width of 0 or more", [&](int64_t v) { options.start.maxWidth = v; });
        } else if (name == "-b" || name == "--kbps") {
            error =
                integer(1, int32Max, "a bit rate of 1 or more", [&](int64_t v) { options.start.kbps = v; });
        } else if (name == "-r" || name == "--fps") {
            error =
                integer(1, int32Max, "a frame rate of 1 or more", [&](int64_t v) { options.start.fps = v; });
        } else if (name == "-m" || name == "--monitor") {
            // -1 selects the whole desktop, and 0 to 63 select a single display.
            error = integer(-1, 63, "a display index from 0 to 63 or -1", [&](int64_t v) {
                options.start.monitor = v < 0 ? ScreenTarget::desktop() : ScreenTarget::monitor(v);
            });
        } else if (name == "-d" || name == "--duration") {
            auto text = value();
            if (!text) {
                error = bad("needs a value");
            } else if (auto seconds = positiveSeconds(*text)) {
                options.duration = seconds;
            } else {
                error = bad("'" + *text + "' is not a number of seconds above 0");
            }
        } else {
            // Reports args[i] rather than name, so the full text including any "=value" is shown.
            error = UsageError{"unknown option " + args[i]};
        }
        // Arguments after the first error are never examined.
        if (error) return *error;
    }
    return options;
}

} // namespace viewer
