// vivodo-web: a stand-in for the parent application that a person can use from a browser:
// the desktop live in a page, with mouse, keyboard, text and clipboard going back.

#include "AccessToken.hpp"
#include "DisplayProbe.hpp"
#include "HelperLocation.hpp"
#include "TokenFile.hpp"
#include "WebOptions.hpp"
#include "WebServer.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Every page and every stranger knocking costs a descriptor; the usual soft limit of 1024 is
// a desktop's default, not the system's, so take what the hard limit allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = web::parseWebOptions(args);
    if (auto* error = std::get_if<viewer::UsageError>(&parsed)) {
        std::cerr << "vivodo-web: " << error->message << "\n"
                  << "Try 'vivodo-web --help'.\n";
        return 2;
    }
    auto& options = std::get<web::WebOptions>(parsed);
    if (options.help) {
        std::cout << web::webUsageText();
        return 0;
    }
    if (options.version) {
        std::cout << "vivodo-web " << VIVODO_VERSION << "\n";
        return 0;
    }

    web::ServerPlan plan;
    plan.options = options;
    if (options.stream.helper) {
        if (::access(options.stream.helper->c_str(), X_OK) != 0) {
            std::cerr << "vivodo-web: option --helper: " << options.stream.helper->string()
                      << " is not an executable program\n"
                      << "Try 'vivodo-web --help'.\n";
            return 2;
        }
        plan.helper = *options.stream.helper;
    } else if (auto found = viewer::defaultHelper()) {
        plan.helper = *found;
    } else {
        std::cerr << "vivodo-web: no vivodo-dorezo-mac next to this program; give its path with --helper\n";
        return 1;
    }
    if (options.tokenFile) {
        auto kept = web::tokenFromFile(*options.tokenFile);
        if (auto* error = std::get_if<web::TokenFileError>(&kept)) {
            std::cerr << "vivodo-web: option --token-file: " << error->message << "\n";
            return 2;
        }
        plan.token = std::get<std::string>(kept);
    } else if (auto token = web::makeAccessToken()) {
        plan.token = *token;
    } else {
        std::cerr << "vivodo-web: the kernel gave no random bytes for the access token\n";
        return 1;
    }

    if (web::servesTls(options)) {
        bool made = false;
        std::variant<web::TlsIdentity, web::TlsError> identity;
        if (options.tlsCertificate) {
            identity = web::loadTlsIdentity(*options.tlsCertificate, *options.tlsKey);
        } else if (auto folder = web::tlsStateFolder()) {
            identity =
                web::selfSignedIdentity(*folder, web::namesToServe(options.bind, options.hosts), &made);
        } else {
            std::cerr << "vivodo-web: option --tls: neither XDG_STATE_HOME nor HOME says where to keep the "
                         "certificate\n";
            return 2;
        }
        if (auto* error = std::get_if<web::TlsError>(&identity)) {
            // The user's files are the user's to fix (a usage error); the state folder is ours.
            std::cerr << "vivodo-web: option " << (options.tlsCertificate ? "--tls-cert" : "--tls") << ": "
                      << error->message << "\n";
            return options.tlsCertificate ? 2 : 1;
        }
        plan.tls = std::get<web::TlsIdentity>(std::move(identity));
        if (made) {
            std::string names;
            for (const auto& name : plan.tls->names)
                names += (names.empty() ? "" : ", ") + name;
            std::cerr << "vivodo-web: made a self-signed certificate for " << names << " in "
                      << web::tlsStateFolder()->string() << "\n";
        }
        // What a person compares with the browser's warning before going on.
        std::cerr << "vivodo-web: TLS certificate SHA-256 fingerprint " << plan.tls->fingerprint << "\n";
    }

    const auto testMode = viewer::helperTestMode("vivodo-web", options.stream.test, std::cerr);
    if (!testMode) return 1;
    plan.testMode = *testMode;

    raiseDescriptorLimit();
    // A page or the helper going away shows up as a failed write, not as our end.
    std::signal(SIGPIPE, SIG_IGN);
    return web::runWebServer(plan, std::cout, std::cerr);
}
