/*
 * Gives the access token kept in a file, or makes one there when the file is missing. Opening
 * never follows a link, and the regular-file, owner, mode and content checks run on the open
 * descriptor rather than the path. Creation uses O_EXCL, so when two runs race only one writes and
 * the other reads that file. Descriptor closes whatever is open on every return.
 */
#include "TokenFile.hpp"

#include "AccessToken.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

namespace {

// Bounds on the token's digits, line break excluded; the read buffer holds longest + 2 bytes, so
// an over-long file still reads as too long instead of being cut down to fit.
constexpr size_t shortest = 32, longest = 128;

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string why(const std::filesystem::path& path, const std::string& what) {
    return path.string() + ": " + what;
}

bool wellFormed(std::string_view text) {
    // Only one trailing line break is dropped: a second one stays and fails the digit test.
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text.size() >= shortest && text.size() <= longest &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::variant<std::string, TokenFileError> create(const std::filesystem::path& path) {
    auto token = makeAccessToken();
    if (!token) return TokenFileError{"the kernel gave no random bytes for the access token"};
    // O_EXCL fails if the file appeared since the open that found it missing; the umask can narrow
    // mode 0600, never widen it.
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return TokenFileError{why(path, std::string("cannot create: ") + std::strerror(errno))};
    std::string line = *token + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(file.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure so the loop cannot spin; the file is removed so no
        // partial token stays behind.
        if (n <= 0) {
            // Saved before unlink, which may itself set errno.
            int error = errno;
            ::unlink(path.c_str());
            return TokenFileError{why(path, std::string("cannot write: ") + std::strerror(error))};
        }
        done += static_cast<size_t>(n);
    }
    // The token is handed out only once it is on disk.
    if (::fsync(file.fd) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        return TokenFileError{why(path, std::string("cannot write: ") + std::strerror(error))};
    }
    return *token;
}

} // namespace

std::variant<std::string, TokenFileError> tokenFromFile(const std::filesystem::path& path) {
    // No following a link: whoever may write the folder could point it anywhere.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0 && errno == ENOENT) {
        // When create fails but a file now exists at path (EEXIST from a racing run, say), it is
        // reopened and read; otherwise the new token or the error is returned.
        auto made = create(path);
        // Another run made it meanwhile: read that one.
        if (auto* error = std::get_if<TokenFileError>(&made); !error || ::access(path.c_str(), F_OK) != 0)
            return made;
        file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    // ELOOP is how O_NOFOLLOW reports a link as the last component.
    if (file.fd < 0 && errno == ELOOP)
        return TokenFileError{why(path, "is a symbolic link; name the file itself")};
    if (file.fd < 0) return TokenFileError{why(path, std::string("cannot open: ") + std::strerror(errno))};
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return TokenFileError{why(path, std::string("cannot read: ") + std::strerror(errno))};
    // O_NONBLOCK at open keeps a FIFO from hanging before this check turns it down.
    if (!S_ISREG(status.st_mode)) return TokenFileError{why(path, "not a regular file")};
    if (status.st_uid != ::geteuid()) return TokenFileError{why(path, "belongs to another user")};
    // Any group or other bit refuses: 0640 and 0604 both fail, 0600 and 0400 pass.
    if ((status.st_mode & 077) != 0)
        return TokenFileError{
            why(path, "other users may read or change it; make it yours alone (chmod 600)")};
    std::array<char, longest + 2> buffer{};
    size_t got = 0;
    // Stops at end of file or a full buffer; a 128-digit token plus its line break is 129 bytes,
    // one short of full.
    while (got < buffer.size()) {
        ssize_t n = ::read(file.fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return TokenFileError{why(path, std::string("cannot read: ") + std::strerror(errno))};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    std::string_view text(buffer.data(), got);
    // Never the contents in the message: a near miss is still most of a secret.
    if (!wellFormed(text))
        return TokenFileError{why(path, "does not hold a token (one line of 32 to 128 lower-case hexadecimal "
                                        "digits)")};
    // Checked with its line break; the token itself is returned without it.
    if (text.ends_with('\n')) text.remove_suffix(1);
    return std::string(text);
}

} // namespace web
