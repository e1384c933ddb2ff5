/*
 * Parses vivodo-web's command line in one pass: options about listening, TLS, the token file and
 * page behaviour are taken here, and every other argument is handed on, in order, to
 * viewer::parseViewerOptions. That parser's error comes first; then the rules that join options
 * are checked: --tls against a given certificate, --tls-cert with --tls-key, --host and a
 * non-loopback --bind only with TLS. A missing quality is then set to auto. The address helpers
 * use inet_pton, so only numeric addresses count, never host names.
 */
#include "WebOptions.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <vector>

using screenkit::ScreenQuality;

namespace web {

namespace {

bool isAddress(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool isLoopback(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

// A name as a certificate and a Host header carry it: a DNS name (a leading "*." allowed) or
// an IP address, without a port.
bool usableName(const std::string& text) {
    // Addresses are tried first, so an IPv6 address passes although ':' is not among the name
    // characters below.
    if (isAddress(text)) return true;
    std::string_view name = text;
    // One wildcard prefix is stripped; any further '*' fails the character test.
    if (name.starts_with("*.")) name.remove_prefix(2);
    // 253 characters is the longest a DNS name may be written.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
    // Upper case passes here; no case is folded in this function.
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
           std::string_view::npos;
}

} // namespace

// The help text; its defaults and ranges are the ones enforced below and by the viewer's parser.
std::string webUsageText() {
    return "usage: vivodo-web [options]\n"
           "Starts the screen helper and serves its stream to a browser page: open the address\n"
           "printed on the first line of standard output.\n"
           "\n"
           "      --bind ADDR      IP address to listen on (default 127.0.0.1); 0.0.0.0 or :: for\n"
           "                       every address; anything but loopback needs TLS\n"
           "      --tls            serve HTTPS with a self-signed certificate for the addresses and\n"
           "                       names served, kept in $XDG_STATE_HOME/vivodo-web (or\n"
           "                       ~/.local/state/vivodo-web); its fingerprint is printed on stderr\n"
           "      --tls-cert FILE  serve HTTPS with this PEM certificate (and chain)\n"
           "      --tls-key FILE   and this PEM private key\n"
           "      --host NAME      a further name (or address) a browser may use for this server;\n"
           "                       the first one given is the one printed\n"
           "      --port N         port to listen on (default 0: any free port)\n"
           "      --token-file F   keep the access token in F, so the address stays good across\n"
           "                       restarts (created, readable by you alone, when missing)\n"
           "      --view-only      pages see the desktop but send it no input or clipboard text\n"
           "      --fixed-rate     keep the plan's bit rate; without it the rate steps down for the\n"
           "                       slowest viewer's link or decoder and back up when it has room\n"
           "      --helper PATH    the helper program (default: vivodo-dorezo-mac next to this program)\n"
           "      --primary        mirror the X PRIMARY selection too: text selected on the desktop\n"
           "                       reaches the page, and the page's text pastes with a middle click\n"
           "      --no-change-notes  pages draw each picture whole; by default they draw only where\n"
           "                       the decoded picture changed, as the helper notes it (--change-notes)\n"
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
        // Only long options split at '='; "-q=sharp" stays one argument and goes to the viewer's
        // parser whole.
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        // An inline value wins; otherwise the next argument is taken and i advanced past it, even
        // when it looks like an option, so "--port --tls" reads "--tls" as the port and fails.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        // name is already cut at '=', so "--port=x" reports as "option --port: ...".
        auto bad = [&](const std::string& what) {
            return viewer::UsageError{std::string("option ").append(name).append(": ").append(what)};
        };
        if (name == "--bind") {
            auto text = value();
            if (!text || text->empty()) return bad("needs an address");
            // Names are refused here; a name for the server goes in --host.
            if (!isAddress(*text)) return bad("'" + *text + "' is not an IPv4 or IPv6 address");
            options.bind = *text;
        } else if (name == "--tls") {
            // Flags refuse an inline value: "--tls=yes" is a usage error, not true.
            if (inlineValue) return bad("takes no value");
            options.tls = true;
        } else if (name == "--tls-cert" || name == "--tls-key") {
            auto text = value();
            if (!text || text->empty()) return bad("needs a file name");
            (name == "--tls-cert" ? options.tlsCertificate : options.tlsKey) = *text;
        } else if (name == "--host") {
            auto text = value();
            // Repeatable; the order kept decides which one is printed.
            if (!text || !usableName(*text)) return bad("needs a DNS name or an IP address, without a port");
            options.hosts.push_back(*text);
        } else if (name == "--port") {
            auto text = value();
            if (!text) return bad("needs a value");
            unsigned port = 0;
            // from_chars takes no sign or leading space, the end check refuses trailing text such
            // as "80x", and 70000 parses but fails the range test; a number too large for unsigned
            // gives result_out_of_range.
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
        } else if (name == "--change-notes" || name == "--no-change-notes") {
            if (inlineValue) return bad("takes no value");
            // The last of the pair given wins.
            options.changeNotes = name == "--change-notes";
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
            // The argument goes on as given, "=value" and all.
            shared.push_back(args[i]);
            // The viewer's options that take a separate value carry it along.
            static const char* const valued[] = {"--helper",  "-q",     "--quality", "-w",    "--width",
                                                 "-b",        "--kbps", "-r",        "--fps", "-m",
                                                 "--monitor", "-d",     "--duration"};
            // A value after '=' is already inside args[i]; only a separate value is carried, and
            // an option given last carries nothing, leaving the viewer's parser to report it.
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
    // Checked after the viewer's options, so a bad stream option is reported before these.
    if (options.tls && (options.tlsCertificate || options.tlsKey))
        return viewer::UsageError{
            "option --tls makes its own certificate; give either --tls or --tls-cert and "
            "--tls-key"};
    // Exactly one of the two given is refused; with both or neither this passes.
    if (options.tlsCertificate.has_value() != options.tlsKey.has_value())
        return viewer::UsageError{"options --tls-cert and --tls-key go together"};
    // By the check above, servesTls here means --tls or both of --tls-cert and --tls-key.
    if (!servesTls(options) && !options.hosts.empty())
        return viewer::UsageError{"option --host needs TLS (--tls, or --tls-cert and --tls-key)"};
    // Off loopback, plain HTTP would carry the picture, every key typed and the token in the
    // clear, and a browser there gives the page no video decoder anyway.
    if (!servesTls(options) && !isLoopback(options.bind))
        return viewer::UsageError{"option --bind: " + options.bind +
                                  " is not a loopback address; serving there needs TLS (--tls, or "
                                  "--tls-cert and --tls-key)"};
    // Without a quality wish the helper falls back to a plan made for a hardware encoder
    // (at most 1280 pixels wide on software, and blind to --width); a person at a browser
    // wants the desktop sharp.
    if (!options.stream.start.quality) options.stream.start.quality = ScreenQuality::auto_;
    // --help is read by the viewer's parser, so it is taken from there.
    options.help = options.stream.help;
    return options;
}

} // namespace web
