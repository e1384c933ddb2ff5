#include "InputSourceCycle/Kind.hpp"

#include <array>
#include <utility>

namespace inputsource {

namespace InputSourceCycle {

namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 5> rawValues{{
    {Kind::layout, "layout"},
    {Kind::inputMode, "inputMode"},
    {Kind::inputMethod, "inputMethod"},
    {Kind::modeContainer, "modeContainer"},
    {Kind::other, "other"},
}};

} // namespace

std::optional<Kind> kindFromRaw(std::string_view raw) {
    for (const auto& [kind, text] : rawValues) {
        if (text == raw) return kind;
    }
    return std::nullopt;
}

std::string_view rawValue(Kind kind) {
    for (const auto& [candidate, text] : rawValues) {
        if (candidate == kind) return text;
    }
    return "other";
}

} // namespace InputSourceCycle

} // namespace inputsource
