#include "WebOptions.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <vector>

namespace web {

namespace {

// An IP address a browser can be pointed at. "Every address" (0.0.0.0, ::) is refused: the
// Host check needs the one address the printed link names.
bool usableAddress(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr != 0;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static const in6_addr any{};
        return std::memcmp(&v6, &any, sizeof v6) != 0;
    }
    return false;
}

} // namespace

std::string webUsageText() {
    return "usage: vivodo-web [options]\n"
           "Starts the screen helper and serves its stream to a browser page: open the address\n"
           "printed on the first line of standard output.\n"
           "\n"
           "      --bind ADDR      IP address to listen on (default 127.0.0.1); anything but\n"
           "                       loopback sends the desktop unencrypted over the network\n"
           "      --port N         port to listen on (default 0: any free port)\n"
           "      --token-file F   keep the access token in F, so the address stays good across\n"
           "                       restarts (created, readable by you alone, when missing)\n"
           "      --view-only      pages see the desktop but send it no input or clipboard text\n"
           "      --fixed-rate     keep the plan's bit rate; without it the rate steps down for the\n"
           "                       slowest viewer's link or decoder and back up when it has room\n"
           "      --helper PATH    the helper program (default: vivodo-dorezo-mac next to this program)\n"
           "      --primary        mirror the X PRIMARY selection too: text selected on the desktop\n"
           "                       reaches the page, and the page's text pastes with a middle click\n"
           "      --test           run the helper on its test pattern (without it the helper shows the\n"
           "                       desktop it chooses, GNOME on Wayland, wlroots or X, or the program ends)\n"
           "  -q, --quality Q      auto (the default), sharp or smooth\n"
           "  -w, --width N        largest video width in pixels (0 or more; 0: no limit)\n"
           "  -b, --kbps N         bit rate in kbit/s (1 or more)\n"
           "  -r, --fps N          frame rate (1 or more)\n"
           "  -m, --monitor N      display index 0 to 63, or -1 for the whole desktop\n"
           "  -d, --duration S     end after S seconds (fractions allowed)\n"
           "      --version        show the version\n"
           "  -h, --help           show this text\n"
           "\n"
           "It runs until Ctrl-C, SIGTERM, the end of --duration or the end of the helper.\n"
           "Exit status: 0 for a clean end, 1 when the helper or the server failed (it says why),\n"
           "2 on a usage error.\n";
}

std::variant<WebOptions, viewer::UsageError> parseWebOptions(std::span<const std::string> args) {
    WebOptions options;
    // The stream options are vivodo-view's own, read by its parser; the viewer's file
    // options mean nothing here.
    std::vector<std::string> shared;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        auto bad = [&](const std::string& what) {
            return viewer::UsageError{std::string("option ").append(name).append(": ").append(what)};
        };
        if (name == "--bind") {
            auto text = value();
            if (!text || text->empty()) return bad("needs an address");
            if (!usableAddress(*text))
                return bad("'" + *text + "' is not one IPv4 or IPv6 address of this machine");
            options.bind = *text;
        } else if (name == "--port") {
            auto text = value();
            if (!text) return bad("needs a value");
            unsigned port = 0;
            auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
            if (ec != std::errc() || end != text->data() + text->size() || port > 65535)
                return bad("'" + *text + "' is not a port from 0 to 65535");
            options.port = static_cast<uint16_t>(port);
        } else if (name == "--token-file") {
            auto text = value();
            if (!text || text->empty()) return bad("needs a file name");
            options.tokenFile = *text;
        } else if (name == "--primary") {
            if (inlineValue) return bad("takes no value");
            options.primary = true;
        } else if (name == "--view-only") {
            if (inlineValue) return bad("takes no value");
            options.viewOnly = true;
        } else if (name == "--fixed-rate") {
            if (inlineValue) return bad("takes no value");
            options.fixedRate = true;
        } else if (name == "--version") {
            if (inlineValue) return bad("takes no value");
            options.version = true;
        } else if (name == "-o" || name == "--out" || name == "-i" || name == "--forward") {
            return viewer::UsageError{"unknown option " + args[i]};
        } else {
            shared.push_back(args[i]);
            // The viewer's options that take a separate value carry it along.
            static const char* const valued[] = {"--helper",  "-q",     "--quality", "-w",    "--width",
                                                 "-b",        "--kbps", "-r",        "--fps", "-m",
                                                 "--monitor", "-d",     "--duration"};
            if (!inlineValue && i + 1 < args.size())
                for (const char* v : valued)
                    if (name == v) {
                        shared.push_back(args[++i]);
                        break;
                    }
        }
    }
    auto parsed = viewer::parseViewerOptions(shared);
    if (auto* error = std::get_if<viewer::UsageError>(&parsed)) return *error;
    options.stream = std::get<viewer::ViewerOptions>(parsed);
    // Without a quality wish the helper falls back to a plan made for a hardware encoder
    // (at most 1280 pixels wide on software, and blind to --width); a person at a browser
    // wants the desktop sharp.
    if (!options.stream.start.quality) options.stream.start.quality = ScreenQuality::auto_;
    options.help = options.stream.help;
    return options;
}

} // namespace web
