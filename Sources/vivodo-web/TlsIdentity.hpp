#pragma once
// What the server shows a browser over TLS: a certificate (with its chain) and its key, read
// from the user's files or made once and kept in the user's state folder. A browser opened
// from another machine gets WebCodecs only in a secure context, which plain HTTP off
// loopback never is.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace web {

struct TlsError {
    std::string message;
};

struct TlsIdentity {
    std::string chainPem; // the certificate, then whatever chain came with it
    std::string keyPem;
    std::vector<std::string> names; // DNS names and IP addresses it carries, lower case, IPv6 bare
    std::string fingerprint;        // SHA-256 of the certificate, "AB:CD:…"
};

// The certificate chain in `certificate` and the private key in `key`; refused when either
// cannot be read, holds no PEM of its kind, the key is encrypted, or they do not belong together.
std::variant<TlsIdentity, TlsError> loadTlsIdentity(const std::filesystem::path& certificate,
                                                    const std::filesystem::path& key);

// The self-signed certificate kept in `folder` (made with its parents, mode 0700), reused while
// it carries every one of `names` and has a day left; otherwise a new one (EC P-256, a year) is
// made and written there, each file mode 0600. `made` says which happened.
std::variant<TlsIdentity, TlsError> selfSignedIdentity(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& names,
                                                       bool* made = nullptr);

// $XDG_STATE_HOME/vivodo-web, or ~/.local/state/vivodo-web; absent without either.
std::optional<std::filesystem::path> tlsStateFolder();

// The names a certificate for a server listening on `bind` should carry: that address, or for
// every address (0.0.0.0, ::) this machine's addresses and host name and loopback's names;
// then `extra`. No repeats.
std::vector<std::string> namesToServe(const std::string& bind, const std::vector<std::string>& extra);

} // namespace web
