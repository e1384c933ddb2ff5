/*
 * Draws a 16-byte token from the kernel's random source and writes it as 32 lower-case hex digits,
 * and compares an offered token with the expected one in time set by their length alone.
 */
#include "AccessToken.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace web {

std::optional<std::string> makeAccessToken() {
    std::array<uint8_t, 16> bits{};
    size_t got = 0;
    // getrandom may fill fewer bytes than asked, so it is called again for the rest; an
    // interrupted call is retried, and any other failure gives no token.
    while (got < bits.size()) {
        ssize_t n = ::getrandom(bits.data() + got, bits.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(bits.size() * 2);
    for (uint8_t byte : bits) {
        // Each byte becomes two digits, high half first: 0xa7 gives "a7".
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 15]);
    }
    return token;
}

bool sameToken(std::string_view expected, std::string_view offered) {
    // The length is no secret (every token has the same one); the content is.
    if (expected.size() != offered.size() || expected.empty()) return false;
    // Every position is looked at and the differences only OR together; volatile keeps the loop
    // from being cut short.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference = difference | static_cast<uint8_t>(expected[i] ^ offered[i]);
    return difference == 0;
}

} // namespace web
