#pragma once
// The secret that lets a page drive the desktop. A new one is drawn for every run unless the
// user keeps one in a file of their own, so an address copied from an earlier run or from
// another user's screen opens nothing.

#include <optional>
#include <string>
#include <string_view>

namespace web {

// 128 random bits from the kernel as 32 lower-case hexadecimal digits; absent when the
// kernel has no randomness to give.
std::optional<std::string> makeAccessToken();

// Compares without an early exit, so the time taken says nothing about how much of a guess
// was right.
bool sameToken(std::string_view expected, std::string_view offered);

} // namespace web
