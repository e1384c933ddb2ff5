// The server's TLS identity: the user's files read and checked, or a self-signed certificate
// kept in the state folder, private and reused while it still fits.
#include "TlsIdentity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under the system temp folder for one test and removes it with everything
// inside when the test ends. mkdtemp replaces the trailing XXXXXX in the pattern's own buffer, so
// `pattern` must stay writable until the call returns.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "vivodo-tls-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(path); }
};

// Returns only the permission bits. A missing path leaves `status` zeroed, so it reads as mode 0.
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Calls selfSignedIdentity and reports a TlsError as a test failure. std::get then throws on that
// error, so the test stops there instead of going on with an empty identity.
web::TlsIdentity madeIn(const fs::path& folder, const std::vector<std::string>& names, bool* made) {
    auto result = web::selfSignedIdentity(folder, names, made);
    if (auto* error = std::get_if<web::TlsError>(&result)) ADD_FAILURE() << error->message;
    return std::get<web::TlsIdentity>(result);
}

bool carries(const web::TlsIdentity& identity, const std::string& name) {
    return std::find(identity.names.begin(), identity.names.end(), name) != identity.names.end();
}

// The cases after the first call run in order against the same kept files. Each case's expectation
// depends on what the case before it left in the folder.
TEST(TlsIdentity, ASelfSignedCertificateIsPrivateAndKeptWhileItFits) {
    Scratch scratch;
    // The two folder levels do not exist yet, so the first call has to create them.
    const auto folder = scratch.path / "state" / "vivodo-web";
    bool made = false;
    auto first = madeIn(folder, {"192.0.2.7", "Desk.Example", "2001:db8::7"}, &made);
    EXPECT_TRUE(made);
    // The name given as "Desk.Example" is carried in lower case.
    EXPECT_TRUE(carries(first, "192.0.2.7") && carries(first, "desk.example") &&
                carries(first, "2001:db8::7"));
    // The fingerprint is 32 bytes, each written as two characters with one separator between
    // neighbours: 32*2 + 31 = 95.
    EXPECT_EQ(first.fingerprint.size(), 32u * 3 - 1);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "key.pem"), 0600u);
    EXPECT_EQ(modeOf(folder / "certificate.pem"), 0600u);
    // What it wrote is what it serves, and reads back as the same identity.
    auto loaded = web::loadTlsIdentity(folder / "certificate.pem", folder / "key.pem");
    ASSERT_TRUE(std::holds_alternative<web::TlsIdentity>(loaded));
    EXPECT_EQ(std::get<web::TlsIdentity>(loaded).fingerprint, first.fingerprint);

    struct Case {
        const char* name;
        std::vector<std::string> names;
        bool loosen; // the kept key made readable by others first
        bool madeAgain;
    };
    const Case cases[] = {
        {"the same names", {"192.0.2.7", "desk.example"}, false, false},
        {"fewer names", {"desk.example"}, false, false},
        {"a name it does not carry", {"desk.example", "other.example"}, false, true},
        {"a key others could read", {"desk.example", "other.example"}, true, true},
    };
    std::string last = first.fingerprint;
    for (const auto& c : cases) {
        if (c.loosen) ::chmod((folder / "key.pem").c_str(), 0644);
        auto again = madeIn(folder, c.names, &made);
        EXPECT_EQ(made, c.madeAgain) << c.name;
        // The fingerprint changes exactly when a certificate is made again. `last` carries it from
        // case to case.
        EXPECT_EQ(again.fingerprint != last, c.madeAgain) << c.name;
        EXPECT_EQ(modeOf(folder / "key.pem"), 0600u) << c.name;
        for (const auto& name : c.names)
            EXPECT_TRUE(carries(again, name)) << c.name << ": " << name;
        last = again.fingerprint;
    }
}

// A state folder that anyone may write is refused rather than used. The error tells the user how
// to tighten it.
TEST(TlsIdentity, AFolderOthersMayWriteIsRefused) {
    Scratch scratch;
    const auto folder = scratch.path / "open";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    // The third argument, the "made" flag, is left out here.
    auto result = web::selfSignedIdentity(folder, {"desk.example"});
    ASSERT_TRUE(std::holds_alternative<web::TlsError>(result));
    EXPECT_NE(std::get<web::TlsError>(result).message.find("chmod 700"), std::string::npos);
}

// Two independent identities give a key that belongs to another certificate. Concatenating their
// chains gives a file with a second certificate after the first.
TEST(TlsIdentity, FilesThatCannotServeSayWhy) {
    Scratch scratch;
    bool made = false;
    auto good = madeIn(scratch.path / "good", {"desk.example"}, &made);
    auto other = madeIn(scratch.path / "other", {"desk.example"}, &made);
    const auto certificate = scratch.path / "good" / "certificate.pem",
               key = scratch.path / "good" / "key.pem";
    write(scratch.path / "garbage", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    write(scratch.path / "chain.pem", good.chainPem + other.chainPem);
    struct Case {
        const char* name;
        fs::path certificate, key;
        std::string says; // empty: it serves
    };
    // An empty `says` means the pair must load. Otherwise the error message must contain the given
    // text.
    const Case cases[] = {
        {"its own key", certificate, key, ""},
        {"a chain after the certificate", scratch.path / "chain.pem", key, ""},
        {"no certificate file", scratch.path / "none", key, "none: cannot open: No such file or directory"},
        {"a folder", scratch.path, key, "not a regular file"},
        {"garbage as the certificate", scratch.path / "garbage", key, "holds no PEM certificate"},
        {"the key as the certificate", key, key, "holds no PEM certificate"},
        {"the certificate as the key", certificate, certificate, "holds no PEM private key"},
        {"another certificate's key", certificate, scratch.path / "other" / "key.pem",
         "does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        auto result = web::loadTlsIdentity(c.certificate, c.key);
        if (c.says.empty()) {
            ASSERT_TRUE(std::holds_alternative<web::TlsIdentity>(result)) << c.name;
            EXPECT_EQ(std::get<web::TlsIdentity>(result).fingerprint, good.fingerprint) << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<web::TlsError>(result)) << c.name;
        EXPECT_NE(std::get<web::TlsError>(result).message.find(c.says), std::string::npos)
            << c.name << ": " << std::get<web::TlsError>(result).message;
    }
}

// The listen address comes first, then the extra names in lower case. A loopback or wildcard
// address adds "localhost", and a name already present is not repeated.
TEST(TlsIdentity, TheNamesServedFollowTheAddressListenedOn) {
    EXPECT_EQ(web::namesToServe("192.0.2.7", {"Desk.Example"}),
              (std::vector<std::string>{"192.0.2.7", "desk.example"}));
    EXPECT_EQ(web::namesToServe("127.0.0.1", {}), (std::vector<std::string>{"127.0.0.1", "localhost"}));
    auto every = web::namesToServe("0.0.0.0", {"127.0.0.1"});
    // A TlsIdentity with only its third member, the name list, filled in, so `carries` can search
    // `every`.
    EXPECT_TRUE(carries({{}, {}, every, {}}, "localhost"));
    EXPECT_EQ(std::count(every.begin(), every.end(), "127.0.0.1"), 1);
    EXPECT_FALSE(carries({{}, {}, every, {}}, "::1")) << "IPv6 loopback on an IPv4 listener";
    EXPECT_TRUE(carries({{}, {}, web::namesToServe("::", {}), {}}, "::1"));
}

} // namespace
