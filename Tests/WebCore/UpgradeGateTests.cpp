// Who may fetch the page and open the socket: one table of requests and verdicts.
#include "AccessToken.hpp"
#include "UpgradeGate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using web::GateDecision;
using web::GateRequest;
using Verdict = GateDecision::Verdict;

// 32 hex characters, the same shape makeAccessToken produces.
const std::string token = "0123456789abcdef0123456789abcdef";

// A socket needs GET on /ws with an upgrade, the exact listening host, our exact origin and the
// token exactly once. A page is GET on / with no upgrade, no origin or ours, and either the right
// token or no query at all.
TEST(UpgradeGate, OnlyTheExactHostOriginAndTokenPass) {
    web::UpgradeGate gate("127.0.0.1:8080", token);
    const std::string ws = "/ws?token=" + token;
    const std::string origin = "http://127.0.0.1:8080";
    struct Case {
        const char* name;
        std::string method, target;
        std::optional<std::string> host, origin;
        bool upgrade;
        Verdict verdict;
    };
    const Case cases[] = {
        {"socket", "GET", ws, "127.0.0.1:8080", origin, true, Verdict::socket},
        {"page", "GET", "/?token=" + token, "127.0.0.1:8080", std::nullopt, false, Verdict::page},
        {"page with our origin", "GET", "/?token=" + token, "127.0.0.1:8080", origin, false, Verdict::page},
        {"token among other parameters", "GET", "/ws?a=1&token=" + token + "&b", "127.0.0.1:8080", origin,
         true, Verdict::socket},
        {"wrong token", "GET", "/ws?token=" + std::string(32, '0'), "127.0.0.1:8080", origin, true,
         Verdict::refused},
        {"token with a suffix", "GET", ws + "0", "127.0.0.1:8080", origin, true, Verdict::refused},
        {"empty token", "GET", "/ws?token=", "127.0.0.1:8080", origin, true, Verdict::refused},
        {"token twice", "GET", ws + "&token=" + token, "127.0.0.1:8080", origin, true, Verdict::refused},
        {"no query", "GET", "/ws", "127.0.0.1:8080", origin, true, Verdict::refused},
        {"other origin", "GET", ws, "127.0.0.1:8080", "http://evil.example", true, Verdict::refused},
        {"origin with a path", "GET", ws, "127.0.0.1:8080", origin + "/", true, Verdict::refused},
        {"null origin", "GET", ws, "127.0.0.1:8080", "null", true, Verdict::refused},
        {"no origin on the socket", "GET", ws, "127.0.0.1:8080", std::nullopt, true, Verdict::refused},
        {"page with another origin", "GET", "/?token=" + token, "127.0.0.1:8080", "http://evil.example",
         false, Verdict::refused},
        {"rebound host", "GET", ws, "evil.example:8080", "http://evil.example:8080", true, Verdict::refused},
        {"no host", "GET", ws, std::nullopt, origin, true, Verdict::refused},
        {"post", "POST", ws, "127.0.0.1:8080", origin, true, Verdict::refused},
        {"socket path without upgrade", "GET", ws, "127.0.0.1:8080", origin, false, Verdict::refused},
        {"upgrade on the page path", "GET", "/?token=" + token, "127.0.0.1:8080", origin, true,
         Verdict::refused},
        {"other path", "GET", "/x?token=" + token, "127.0.0.1:8080", std::nullopt, false, Verdict::refused},
        {"bare page (a reload)", "GET", "/", "127.0.0.1:8080", std::nullopt, false, Verdict::page},
        {"bare page on a rebound host", "GET", "/", "evil.example:8080", std::nullopt, false,
         Verdict::refused},
        {"bare page from another origin", "GET", "/", "127.0.0.1:8080", "http://evil.example", false,
         Verdict::refused},
        {"page with a wrong token", "GET", "/?token=" + std::string(32, '0'), "127.0.0.1:8080", std::nullopt,
         false, Verdict::refused},
        {"token as the method", token, ws, "127.0.0.1:8080", origin, true, Verdict::refused},
        {"token as the host", "GET", ws, token + token, origin, true, Verdict::refused},
    };
    // A refused request must carry a reason, and that reason must never contain the token, so it
    // can be logged.
    for (const auto& c : cases) {
        GateRequest request{c.method, c.target, c.host, c.origin, c.upgrade};
        auto decision = gate.judge(request);
        EXPECT_EQ(decision.verdict, c.verdict) << c.name << ": " << decision.reason;
        if (decision.verdict == Verdict::refused) {
            EXPECT_FALSE(decision.reason.empty()) << c.name;
            EXPECT_EQ(decision.reason.find(token), std::string::npos) << c.name;
        }
    }
}

TEST(UpgradeGate, OnLoopbackAnyLoopbackNameAndPortWithItsOwnOrigin) {
    const std::string ws = "/ws?token=" + token;
    struct Case {
        const char* name;
        std::string listening, host, origin;
        bool passes;
    };
    const Case cases[] = {
        {"localhost", "127.0.0.1:8080", "localhost:8080", "http://localhost:8080", true},
        {"forwarded port", "127.0.0.1:8080", "localhost:9000", "http://localhost:9000", true},
        {"forwarded to IPv6 loopback", "127.0.0.1:8080", "[::1]:9000", "http://[::1]:9000", true},
        {"IPv4 name on IPv6 loopback", "[::1]:8080", "127.0.0.1:9000", "http://127.0.0.1:9000", true},
        {"default port left out", "127.0.0.1:8080", "localhost", "http://localhost", true},
        {"origin of another loopback port", "127.0.0.1:8080", "localhost:9000", "http://localhost:8080",
         false},
        {"origin of the other loopback name", "127.0.0.1:8080", "localhost:8080", "http://127.0.0.1:8080",
         false},
        {"rebinding name", "127.0.0.1:8080", "evil.example:8080", "http://evil.example:8080", false},
        {"a subdomain of localhost", "127.0.0.1:8080", "a.localhost:8080", "http://a.localhost:8080", false},
        {"port out of range", "127.0.0.1:8080", "localhost:65536", "http://localhost:65536", false},
        {"port zero", "127.0.0.1:8080", "localhost:0", "http://localhost:0", false},
        {"empty port", "127.0.0.1:8080", "localhost:", "http://localhost:", false},
        {"port with a sign", "127.0.0.1:8080", "localhost:+80", "http://localhost:+80", false},
        {"loopback names off loopback", "192.0.2.7:8080", "localhost:8080", "http://localhost:8080", false},
        {"own address off loopback", "192.0.2.7:8080", "192.0.2.7:8080", "http://192.0.2.7:8080", true},
    };
    for (const auto& c : cases) {
        // A new gate per case, because the listening authority differs between cases.
        web::UpgradeGate gate(c.listening, token);
        // The fields in order are method, target, host, origin, and the upgrade flag.
        auto decision = gate.judge({"GET", ws, c.host, c.origin, true});
        EXPECT_EQ(decision.verdict, c.passes ? Verdict::socket : Verdict::refused)
            << c.name << ": " << decision.reason;
    }
}

// With https and a name list, the host must be one of the names on the listening port, or have no
// port when listening on 443. The origin must be https. A wildcard matches exactly one extra
// label, and loopback names still pass only when the listener is on loopback.
TEST(UpgradeGate, OverHttpsTheCertificatesNamesPassOnOurPortWithHttpsOrigins) {
    const std::string ws = "/ws?token=" + token;
    const std::vector<std::string> names = {"desk.example", "192.0.2.7", "2001:db8::7", "*.lan.example"};
    struct Case {
        const char* name;
        std::string listening, host, origin;
        bool passes;
    };
    const Case cases[] = {
        {"printed address", "192.0.2.7:8443", "192.0.2.7:8443", "https://192.0.2.7:8443", true},
        {"a name it carries", "192.0.2.7:8443", "desk.example:8443", "https://desk.example:8443", true},
        {"an IPv6 address it carries", "192.0.2.7:8443", "[2001:db8::7]:8443", "https://[2001:db8::7]:8443",
         true},
        {"one label under a wildcard", "192.0.2.7:8443", "pc.lan.example:8443", "https://pc.lan.example:8443",
         true},
        {"two labels under a wildcard", "192.0.2.7:8443", "a.pc.lan.example:8443",
         "https://a.pc.lan.example:8443", false},
        {"the wildcard's own zone", "192.0.2.7:8443", "lan.example:8443", "https://lan.example:8443", false},
        {"a plain origin", "192.0.2.7:8443", "desk.example:8443", "http://desk.example:8443", false},
        {"another port", "192.0.2.7:8443", "desk.example:9000", "https://desk.example:9000", false},
        {"a name it does not carry", "192.0.2.7:8443", "evil.example:8443", "https://evil.example:8443",
         false},
        {"a name ending in one it carries", "192.0.2.7:8443", "xdesk.example:8443",
         "https://xdesk.example:8443", false},
        {"an IPv6 address without brackets", "192.0.2.7:8443", "2001:db8::7:8443", "https://2001:db8::7:8443",
         false},
        {"default port left out", "192.0.2.7:443", "desk.example", "https://desk.example", true},
        {"default port left out on another port", "192.0.2.7:8443", "desk.example", "https://desk.example",
         false},
        {"loopback names off loopback", "192.0.2.7:8443", "localhost:8443", "https://localhost:8443", false},
        {"a forwarded loopback port", "127.0.0.1:8443", "localhost:9000", "https://localhost:9000", true},
    };
    for (const auto& c : cases) {
        // The third and fourth arguments switch the gate to https and give it the certificate's
        // names.
        web::UpgradeGate gate(c.listening, token, "https", names);
        // The gate's own origin is the scheme plus the listening authority, whatever names it was
        // given.
        EXPECT_EQ(gate.origin(), "https://" + c.listening);
        auto decision = gate.judge({"GET", ws, c.host, c.origin, true});
        EXPECT_EQ(decision.verdict, c.passes ? Verdict::socket : Verdict::refused)
            << c.name << ": " << decision.reason;
    }
}

TEST(UpgradeGate, LogsShowThePathWithoutTheQuery) {
    // targetPath cuts at the first '?' or '#', so "/#frag?x" gives "/" and the token never reaches
    // a log.
    EXPECT_EQ(web::targetPath("/ws?token=secret"), "/ws");
    EXPECT_EQ(web::targetPath("/#frag?x"), "/");
    // The third argument puts the host in brackets, as an IPv6 literal needs. Port 0 is written as
    // is.
    EXPECT_EQ(web::authority("::1", 80, true), "[::1]:80");
    EXPECT_EQ(web::authority("127.0.0.1", 0, false), "127.0.0.1:0");
}

// Each token is 32 lowercase hex digits, that is 16 bytes or 128 bits. Two calls must differ.
TEST(AccessToken, FreshHexTokensOf128Bits) {
    auto first = web::makeAccessToken(), second = web::makeAccessToken();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(web::sameToken(*first, *first));
    EXPECT_FALSE(web::sameToken(*first, *second));
    // A prefix one character short does not match, and two empty tokens do not count as the same.
    EXPECT_FALSE(web::sameToken(*first, first->substr(0, 31)));
    EXPECT_FALSE(web::sameToken("", ""));
}

} // namespace
