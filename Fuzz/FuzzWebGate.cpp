// What a stranger or a page can send vivodo-web. Its first byte chooses the part:
//   even: an HTTP request's parts for the gate, one a line: method, target, Host, Origin
//         ("-" for none) and a flag line ("u" asks for a WebSocket, "r" repeats a header).
//         Nothing passes without the exact Host, our exact Origin when one is sent (always on
//         the socket) and the token; a refusal never shows the token.
//   odd:  a page's text message. What is relayed is one line with no CR or LF that reads back
//         as the same request, and a page's held keys are let go of by lines that read back too.
#include "PageRequest.hpp"
#include "UpgradeGate.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using screenkit::ScreenRequest;

namespace {

const std::string token = "00112233445566778899aabbccddeeff";
const std::string host = "127.0.0.1:8080";

void gate(std::string_view text) {
    std::vector<std::string_view> parts;
    while (parts.size() < 5) {
        auto end = text.find('\n');
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text = text.substr(end + 1);
    }
    parts.resize(5);
    web::GateRequest request;
    request.method = parts[0];
    request.target = parts[1];
    if (parts[2] != "-") request.host = parts[2];
    if (parts[3] != "-") request.origin = parts[3];
    request.upgrade = parts[4].find('u') != std::string_view::npos;
    request.repeated = parts[4].find('r') != std::string_view::npos;
    web::UpgradeGate judge(host, token);
    auto decision = judge.judge(request);
    if (decision.reason.find(token) != std::string::npos) std::abort();
    if (decision.verdict == web::GateDecision::Verdict::refused) return;
    if (request.repeated || request.method != "GET" || request.host != host) std::abort();
    if (request.origin && *request.origin != "http://" + host) std::abort();
    if (decision.verdict == web::GateDecision::Verdict::socket && (!request.origin || !request.upgrade))
        std::abort();
    // The token, whole, as the value of a parameter of the query.
    auto query = request.target.substr(std::min(request.target.find('?'), request.target.size()));
    const std::string parameter = "token=" + token;
    auto at = query.find(parameter);
    if (at == std::string_view::npos || (query[at - 1] != '?' && query[at - 1] != '&')) std::abort();
    auto after = at + parameter.size();
    if (after < query.size() && query[after] != '&' && query[after] != '#') std::abort();
}

void relay(std::string_view text) {
    auto ask = web::readPageAsk(text);
    if (!ask) return;
    if (ask->line.find_first_of("\r\n") != std::string::npos) std::abort();
    auto again = ScreenRequest::parse(ask->line);
    if (!again || !(*again == ask->request)) std::abort();
    web::HeldInput held;
    held.note(ask->request);
    for (const auto& line :
         held.release([](const std::string&) { return false; }, [](int64_t) { return false; })) {
        auto released = web::readPageAsk(line);
        if (!released || line.find_first_of("\r\n") != std::string::npos) std::abort();
        held.note(released->request);
    }
    if (!held.empty()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        gate(text);
    else
        relay(text);
    return 0;
}
