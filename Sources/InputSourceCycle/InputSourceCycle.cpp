/*
 * Picks the input source to switch to next. `candidates` keeps, in the given order, the enabled,
 * selectable sources of the three cycling kinds whose identifiers start with none of the excluded
 * prefixes. `index` finds the current identifier within that filtered list, and `next` steps one
 * place forward, wrapping round at the end.
 */
#include "InputSourceCycle/InputSourceCycle.hpp"

#include <algorithm>

namespace inputsource {

namespace InputSourceCycle {

namespace {

bool excluded(std::string_view id) {
    return std::any_of(excludedPrefixes.begin(), excludedPrefixes.end(),
                       [&](std::string_view prefix) { return id.starts_with(prefix); });
}

bool cycles(Kind kind) {
    return kind == Kind::layout || kind == Kind::inputMode || kind == Kind::inputMethod;
}

} // namespace

std::vector<Source> candidates(const std::vector<Source>& sources) {
    std::vector<Source> result;
    for (const auto& source : sources) {
        if (source.enabled && source.selectable && cycles(source.kind) && !excluded(source.id)) {
            result.push_back(source);
        }
    }
    return result;
}

std::optional<std::size_t> index(std::optional<std::string_view> of, const std::vector<Source>& in) {
    if (!of || in.empty()) return std::nullopt;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i].id == *of) return i;
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::string_view id = in[i].id;
        // The full stop must come right after `of`, so "x.y" finds "x.y.z" but not "x.yz"; the
        // exact-match pass above runs first so a real exact match always wins.
        if (id.size() > of->size() && id.starts_with(*of) && id[of->size()] == '.') return i;
    }
    return std::nullopt;
}

std::optional<Source> next(std::optional<std::string_view> after, const std::vector<Source>& in) {
    auto cycle = candidates(in);
    if (cycle.size() < 2) return std::nullopt;
    auto current = index(after, cycle);
    // An absent or unknown current source starts the cycle at its first member.
    if (!current) return cycle.front();
    // Wraps at the end: with three candidates, position 2 goes to 0.
    return cycle[(*current + 1) % cycle.size()];
}

} // namespace InputSourceCycle

} // namespace inputsource
