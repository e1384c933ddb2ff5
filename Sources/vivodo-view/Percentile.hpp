#pragma once
// Percentiles of a set of measurements, interpolating linearly between the two nearest
// ranks, so the median of an even count is the mean of the two middle values.

#include <optional>
#include <vector>

namespace viewer {

// p from 0 to 100; absent for an empty set.
std::optional<double> percentile(std::vector<double> values, double p);

} // namespace viewer
