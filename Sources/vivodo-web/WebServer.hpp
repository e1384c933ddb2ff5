#pragma once
// The browser viewer's server: it runs the helper as its child, serves the page and the
// WebSocket, relays every record to every page and the pages' requests to the helper.

#include "TlsIdentity.hpp"
#include "WebOptions.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace web {

struct ServerPlan {
    WebOptions options;
    std::filesystem::path helper;
    bool testMode = false;
    std::string token;
    std::optional<TlsIdentity> tls; // present: HTTPS and WSS only
};

// Serves until SIGINT or SIGTERM, the end of the duration, or the end of the helper. The
// first line on `out` is the address to open. Returns the exit status: 0 for a clean end, 1
// for a failure explained on `err`.
int runWebServer(const ServerPlan& plan, std::ostream& out, std::ostream& err);

} // namespace web
