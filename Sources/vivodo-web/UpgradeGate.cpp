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

GateDecision refuse(std::string reason) { return {GateDecision::Verdict::refused, std::move(reason)}; }

} // namespace

UpgradeGate::UpgradeGate(std::string host, std::string token)
    : host_(std::move(host)), token_(std::move(token)) {}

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
    return isLoopbackAuthority(host_) && isLoopbackAuthority(host);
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
    if (request.origin && *request.origin != "http://" + std::string(*request.host))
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
