#include "UpgradeGate.hpp"

#include "AccessToken.hpp"

namespace web {

namespace {

// The value of the one "token" parameter of the query; absent when it is missing or given
// more than once (two tokens could be a way to slip a guess past a sloppy reader).
std::optional<std::string_view> tokenParameter(std::string_view target) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    std::optional<std::string_view> found;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.starts_with("token=")) {
            if (found) return std::nullopt;
            found = pair.substr(6);
        }
    }
    return found;
}

bool isLoopbackName(std::string_view name) {
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// A loopback name with no port, or with a port from 1 to 65535 written plainly.
bool isLoopbackAuthority(std::string_view host) {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos || host.ends_with(']')) return isLoopbackName(host);
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.front() == '0' ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
        return false;
    return isLoopbackName(host.substr(0, colon));
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

GateDecision refuse(std::string reason) { return {GateDecision::Verdict::refused, std::move(reason)}; }

} // namespace

UpgradeGate::UpgradeGate(std::string host, std::string token, std::string scheme,
                         std::vector<std::string> names)
    : host_(std::move(host)), token_(std::move(token)), scheme_(std::move(scheme)), names_(std::move(names)) {
}

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string authority(std::string_view address, unsigned port, bool ipv6) {
    std::string text = ipv6 ? "[" + std::string(address) + "]" : std::string(address);
    return text + ":" + std::to_string(port);
}

bool UpgradeGate::acceptsHost(std::string_view host) const {
    if (host == host_) return true;
    // Served on loopback, only this machine reaches us: a browser here may name loopback
    // as it likes, or come through a forwarded port (ssh -L). A rebinding DNS name is still
    // no loopback name.
    return (isLoopbackAuthority(host_) && isLoopbackAuthority(host)) || namedByUs(host);
}

bool UpgradeGate::namedByUs(std::string_view host) const {
    // Our own port only: another port on that name is another server.
    auto colon = host_.rfind(':');
    if (colon == std::string::npos || names_.empty()) return false;
    std::string_view port = std::string_view(host_).substr(colon);
    // A browser leaves the scheme's own port out of Host.
    std::string full(host);
    auto lastColon = host.rfind(':');
    if ((lastColon == std::string_view::npos || host.find(']', lastColon) != std::string_view::npos) &&
        port == (scheme_ == "https" ? ":443" : ":80"))
        full += port;
    if (!std::string_view(full).ends_with(port)) return false;
    std::string name = lowerCase(std::string_view(full).substr(0, full.size() - port.size()));
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    else if (name.find(':') != std::string::npos)
        return false; // an IPv6 address needs its brackets
    for (const auto& ours : names_) {
        if (name == ours) return true;
        // A wildcard stands for exactly one label, never for an address.
        if (ours.starts_with("*.") && name.size() > ours.size() - 1 && name.ends_with(ours.substr(1)) &&
            name.find('.') == name.size() - (ours.size() - 1) &&
            name.find_first_not_of("0123456789.") != std::string::npos)
            return true;
    }
    return false;
}

GateDecision UpgradeGate::judge(const GateRequest& request) const {
    GateDecision decision = weigh(request);
    // The reason quotes the peer's words, which may hold the token (sent as the method, say):
    // a log line must not.
    for (auto at = decision.reason.find(token_); !token_.empty() && at != std::string::npos;
         at = decision.reason.find(token_, at))
        decision.reason.replace(at, token_.size(), "(the token)");
    return decision;
}

GateDecision UpgradeGate::weigh(const GateRequest& request) const {
    if (request.method != "GET") return refuse("method " + std::string(request.method));
    if (request.repeated) return refuse("Host or Origin given more than once");
    if (!request.host) return refuse("no Host");
    if (!acceptsHost(*request.host)) return refuse("Host " + std::string(*request.host));
    // A plain navigation sends no Origin; when one is sent it must be the page's own, the
    // very host and port the browser named.
    if (request.origin && *request.origin != scheme_ + "://" + std::string(*request.host))
        return refuse("Origin " + std::string(*request.origin));
    // The bare page holds nothing secret and the socket still needs the token: served without
    // one, a reload works after the page has taken the token out of its visible address.
    if (request.target == "/" && !request.upgrade) return {GateDecision::Verdict::page, {}};
    auto offered = tokenParameter(request.target);
    if (!offered || !sameToken(token_, *offered)) return refuse("wrong or missing token");
    std::string_view path = targetPath(request.target);
    if (path == "/ws") {
        if (!request.upgrade) return refuse("/ws without a WebSocket upgrade");
        if (!request.origin) return refuse("WebSocket without Origin");
        return {GateDecision::Verdict::socket, {}};
    }
    if (path == "/" && !request.upgrade) return {GateDecision::Verdict::page, {}};
    return refuse("no such page");
}

} // namespace web
