#include "TlsIdentity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

namespace {

template <auto Free> struct Freer {
    template <class T> void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;

constexpr long dayInSeconds = 24L * 60 * 60;

// Never a prompt on the terminal for an encrypted key: the server runs unattended.
int noPassword(char*, int, int, void*) { return 0; }

std::variant<std::string, TlsError> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return TlsError{path.string() + ": cannot open: " + std::strerror(errno)};
    struct stat status {};
    std::string text;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return TlsError{path.string() + ": not a regular file"};
    }
    // Certificates and keys are a few kilobytes; a chain of a hundred is still far below this.
    constexpr size_t largest = 1024 * 1024;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return TlsError{path.string() + ": cannot read: " + std::strerror(error)};
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > largest) {
            ::close(fd);
            return TlsError{path.string() + ": larger than 1 MiB; not a certificate or key file"};
        }
    }
    ::close(fd);
    return text;
}

Bio memoryOf(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> namesOf(X509* certificate) {
    std::vector<std::string> names;
    Names all(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; all && i < sk_GENERAL_NAME_num(all.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(all.get(), i);
        if (name->type == GEN_DNS) {
            const auto* text = name->d.dNSName;
            names.push_back(lower(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                              static_cast<size_t>(ASN1_STRING_length(text)))));
        } else if (name->type == GEN_IPADD) {
            const auto* bytes = name->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            int length = ASN1_STRING_length(bytes);
            int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
            if (family != AF_UNSPEC && ::inet_ntop(family, ASN1_STRING_get0_data(bytes), text, sizeof text))
                names.emplace_back(text);
        }
    }
    return names;
}

std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        if (i) text.push_back(':');
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

// The identity in two PEM texts; `certificateName` and `keyName` are what errors call them.
std::variant<TlsIdentity, TlsError> identityOf(std::string chain, std::string key,
                                               const std::string& certificateName,
                                               const std::string& keyName) {
    auto chainBio = memoryOf(chain);
    Certificate leaf(PEM_read_bio_X509(chainBio.get(), nullptr, noPassword, nullptr));
    if (!leaf) return TlsError{certificateName + ": holds no PEM certificate"};
    auto keyBio = memoryOf(key);
    Key privateKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
    if (!privateKey)
        return TlsError{keyName + ": holds no PEM private key (an encrypted key cannot be used unattended)"};
    if (X509_check_private_key(leaf.get(), privateKey.get()) != 1)
        return TlsError{keyName + ": this key does not belong to the certificate in " + certificateName};
    TlsIdentity identity;
    identity.names = namesOf(leaf.get());
    identity.fingerprint = fingerprintOf(leaf.get());
    identity.chainPem = std::move(chain);
    identity.keyPem = std::move(key);
    return identity;
}

bool isAddress(const std::string& name) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

std::variant<TlsIdentity, TlsError> makeSelfSigned(const std::vector<std::string>& names) {
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate) return TlsError{"cannot make a key for the certificate"};
    X509_set_version(certificate.get(), 2);
    // A random serial: a browser that saw an earlier certificate of ours must not mix them up.
    std::unique_ptr<BIGNUM, Freer<BN_free>> serial(BN_new());
    BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60L * 60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365 * dayInSeconds);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    const std::string common = "vivodo-web " + (names.empty() ? std::string("server") : names.front());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);

    Names alternatives(GENERAL_NAMES_new());
    for (const auto& name : names) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (isAddress(name)) {
            entry->type = GEN_IPADD;
            entry->d.iPAddress = a2i_IPADDRESS(name.c_str());
        } else {
            entry->type = GEN_DNS;
            entry->d.dNSName = ASN1_IA5STRING_new();
            ASN1_STRING_set(entry->d.dNSName, name.data(), static_cast<int>(name.size()));
        }
        if (!entry->d.ptr) {
            GENERAL_NAME_free(entry);
            continue;
        }
        sk_GENERAL_NAME_push(alternatives.get(), entry);
    }
    X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, alternatives.get(), 0, 0);
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension) {
            X509_add_ext(certificate.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        return TlsError{"cannot sign the certificate"};

    auto pem = [](auto write) {
        Bio out(BIO_new(BIO_s_mem()));
        write(out.get());
        char* data = nullptr;
        long length = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    };
    std::string chain = pem([&](BIO* out) { PEM_write_bio_X509(out, certificate.get()); });
    std::string keyText = pem(
        [&](BIO* out) { PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return identityOf(std::move(chain), std::move(keyText), "the new certificate", "the new key");
}

// Written beside, then renamed over: a reader never sees half a key, and the file is ours
// alone from its first byte.
std::optional<TlsError> writePrivately(const std::filesystem::path& path, const std::string& text) {
    auto temporary = path;
    temporary += ".new";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return TlsError{temporary.string() + ": cannot create: " + std::strerror(errno)};
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    int error = done == text.size() && ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return TlsError{path.string() + ": cannot write: " + std::strerror(error)};
    }
    return std::nullopt;
}

// The folder and any missing parent made ours alone; an existing folder others may write
// into could have our key swapped under us.
std::optional<TlsError> makeFolder(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return TlsError{built.string() + ": cannot make the folder: " + std::strerror(errno)};
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return TlsError{folder.string() + ": not a folder"};
    if (status.st_uid != ::geteuid()) return TlsError{folder.string() + ": belongs to another user"};
    if ((status.st_mode & 022) != 0)
        return TlsError{folder.string() + ": other users may change it; make it yours alone (chmod 700)"};
    return std::nullopt;
}

// The kept key must be ours and nobody else's to read; anything else is not reused.
bool keptPrivately(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

bool stillGood(const TlsIdentity& identity, const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (std::find(identity.names.begin(), identity.names.end(), lower(name)) == identity.names.end())
            return false;
    auto bio = memoryOf(identity.chainPem);
    Certificate leaf(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
    if (!leaf) return false;
    time_t tomorrow = ::time(nullptr) + dayInSeconds;
    return X509_cmp_time(X509_get0_notAfter(leaf.get()), &tomorrow) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(leaf.get())) < 0;
}

void addOnce(std::vector<std::string>& names, std::string name) {
    name = lower(std::move(name));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
}

} // namespace

std::variant<TlsIdentity, TlsError> loadTlsIdentity(const std::filesystem::path& certificate,
                                                    const std::filesystem::path& key) {
    auto chain = readFile(certificate);
    if (auto* error = std::get_if<TlsError>(&chain)) return *error;
    auto keyText = readFile(key);
    if (auto* error = std::get_if<TlsError>(&keyText)) return *error;
    return identityOf(std::move(std::get<std::string>(chain)), std::move(std::get<std::string>(keyText)),
                      certificate.string(), key.string());
}

std::variant<TlsIdentity, TlsError> selfSignedIdentity(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& names, bool* made) {
    if (made) *made = false;
    if (auto error = makeFolder(folder)) return *error;
    const auto certificatePath = folder / "certificate.pem", keyPath = folder / "key.pem";
    if (keptPrivately(keyPath) && keptPrivately(certificatePath)) {
        auto kept = loadTlsIdentity(certificatePath, keyPath);
        if (auto* identity = std::get_if<TlsIdentity>(&kept); identity && stillGood(*identity, names))
            return kept;
    }
    auto fresh = makeSelfSigned(names);
    auto* identity = std::get_if<TlsIdentity>(&fresh);
    if (!identity) return fresh;
    // The key first: a certificate never stands beside a key that is not its own for long.
    if (auto error = writePrivately(keyPath, identity->keyPem)) return *error;
    if (auto error = writePrivately(certificatePath, identity->chainPem)) return *error;
    if (made) *made = true;
    return fresh;
}

std::optional<std::filesystem::path> tlsStateFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::filesystem::path(state) / "vivodo-web";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "state" / "vivodo-web";
    return std::nullopt;
}

std::vector<std::string> namesToServe(const std::string& bind, const std::vector<std::string>& extra) {
    std::vector<std::string> names;
    in_addr v4{};
    in6_addr v6{};
    const bool anyV4 = ::inet_pton(AF_INET, bind.c_str(), &v4) == 1 && v4.s_addr == 0;
    const bool anyV6 = ::inet_pton(AF_INET6, bind.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
    if (!anyV4 && !anyV6) {
        addOnce(names, bind);
        if (bind.starts_with("127.") || bind == "::1") addOnce(names, "localhost");
    } else {
        // Every address a browser elsewhere may use first, then the names of this machine.
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
                if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
                char text[INET6_ADDRSTRLEN] = {};
                const int family = entry->ifa_addr->sa_family;
                if (family == AF_INET)
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                                sizeof text);
                else if (family == AF_INET6 && anyV6) {
                    const auto* address = &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
                    // A link-local address needs a zone, which a browser's address cannot name.
                    if (IN6_IS_ADDR_LINKLOCAL(address)) continue;
                    ::inet_ntop(AF_INET6, address, text, sizeof text);
                }
                addOnce(names, text);
            }
            ::freeifaddrs(list);
        }
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) addOnce(names, host);
        addOnce(names, "localhost");
        addOnce(names, "127.0.0.1");
        if (anyV6) addOnce(names, "::1");
    }
    for (const auto& name : extra)
        addOnce(names, name);
    return names;
}

} // namespace web
