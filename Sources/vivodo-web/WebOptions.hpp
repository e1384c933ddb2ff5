#pragma once
// The browser viewer's command line: the stream options it shares with vivodo-view, and
// where it listens.

#include "ViewerOptions.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace web {

struct WebOptions {
    viewer::ViewerOptions stream; // helper, test, start request fields, duration
    std::string bind = "127.0.0.1";
    uint16_t port = 0;                              // 0: any free port
    std::optional<std::filesystem::path> tokenFile; // absent: a new token for every run
    // TLS: the user's certificate and key, or (`tls`) one made for the names we serve.
    std::optional<std::filesystem::path> tlsCertificate, tlsKey;
    bool tls = false;
    std::vector<std::string> hosts; // further names a browser may call us by (--host)
    bool primary = false;           // the X PRIMARY selection goes both ways too
    bool changeNotes = true;        // the helper notes where each decoded picture changed
    bool viewOnly = false;          // pages see the desktop but send it no input
    bool fixedRate = false;         // the plan's rate whatever the pages' links
    bool help = false;
    bool version = false;
};

std::variant<WebOptions, viewer::UsageError> parseWebOptions(std::span<const std::string> args);

std::string webUsageText();

// Whether the options serve HTTPS.
inline bool servesTls(const WebOptions& options) { return options.tls || options.tlsCertificate.has_value(); }

} // namespace web
