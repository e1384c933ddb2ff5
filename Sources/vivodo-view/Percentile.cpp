/*
 * Sorts its own copy of the values and interpolates linearly between the two ranks on either side
 * of p.
 */
#include "Percentile.hpp"

#include <algorithm>
#include <cmath>

namespace viewer {

std::optional<double> percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    // For four values and p = 50 the rank is 1.5, so the result lies halfway between the second
    // and third sorted values.
    double rank = std::clamp(p, 0.0, 100.0) / 100.0 * double(values.size() - 1);
    size_t below = static_cast<size_t>(std::floor(rank));
    size_t above = std::min(below + 1, values.size() - 1);
    double fraction = rank - double(below);
    return values[below] + (values[above] - values[below]) * fraction;
}

} // namespace viewer
