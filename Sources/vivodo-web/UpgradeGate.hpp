#pragma once
// Who may fetch the page and open the socket. A page of any other site that the user visits
// can make the browser connect to loopback, and a rebinding DNS name can make that look
// same-origin; so every request must name our host (or, on loopback, a loopback name), the
// socket must come from the origin of that very host, and both must carry the run's token.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct GateRequest {
    std::string_view method;
    std::string_view target; // path and query as sent
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    bool upgrade = false;  // asks for a WebSocket
    bool repeated = false; // Host or Origin given more than once: which one would count?
};

struct GateDecision {
    enum class Verdict { page, socket, refused };
    Verdict verdict = Verdict::refused;
    std::string reason; // why it was refused; never holds the token
};

class UpgradeGate {
  public:
    // `host` is the authority the address we print names, e.g. "127.0.0.1:8080"; `scheme` is
    // "http" or "https"; `names` (as a certificate carries them: DNS names, "*.zone", bare
    // IP addresses) are accepted too, with the port of `host`.
    UpgradeGate(std::string host, std::string token, std::string scheme = "http",
                std::vector<std::string> names = {});

    GateDecision judge(const GateRequest& request) const;
    // Our exact authority; and when we listen on loopback, any loopback name with any port.
    bool acceptsHost(std::string_view host) const;

    const std::string& host() const { return host_; }
    std::string origin() const { return scheme_ + "://" + host_; }

  private:
    GateDecision weigh(const GateRequest& request) const;

    bool namedByUs(std::string_view host) const;

    std::string host_;
    std::string token_;
    std::string scheme_;
    std::vector<std::string> names_;
};

// The target's path without its query: what a log line may show.
std::string_view targetPath(std::string_view target);

// The authority for an address and port: IPv6 addresses in brackets.
std::string authority(std::string_view address, unsigned port, bool ipv6);

} // namespace web
