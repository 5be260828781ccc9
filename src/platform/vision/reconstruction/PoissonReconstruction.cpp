/*
 * Checks density thresholds against their mode and turns per-vertex densities into removal flags.
 * Callers are expected to pass thresholdError() first, since verticesToRemove() relies on its
 * ranges. verticesToRemove() flags non-finite densities, then derives one cut from the finite ones
 * and flags every density below it: the density at a quantile's rank, a fraction of the median, or
 * the threshold itself.
 */
#include "platform/vision/reconstruction/PoissonReconstruction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tervalon {

std::string PoissonReconstruction::thresholdError(int mode, double threshold) {
    switch (mode) {
        case NONE:
            return {};
        case QUANTILE_DENSITY:
            // A NaN quantile fails both comparisons and is refused.
            if (threshold >= 0.0 && threshold <= 1.0) return {};
            return fmt::format("a density quantile lies in [0, 1], got {}", threshold);
        case MEDIAN_DENSITY:
            if (threshold >= 0.0 && std::isfinite(threshold)) return {};
            return fmt::format("the fraction of the median density must be a number of at least 0, got {}", threshold);
        case ABSOLUTE_DENSITY:
            // Infinities pass: a cut of -inf removes no finite density, and +inf removes them all.
            if (!std::isnan(threshold)) return {};
            return "the absolute density threshold must be a number, got nan";
        default:
            return fmt::format("unknown density threshold mode {}", mode);
    }
}

std::vector<bool> PoissonReconstruction::verticesToRemove(const std::vector<double>& densities,
                                                          DensityThresholdMode mode, double threshold) {
    std::vector<bool> remove(densities.size(), false);
    std::vector<double> finite;
    finite.reserve(densities.size());
    for (size_t i = 0; i < densities.size(); ++i) {
        if (std::isfinite(densities[i]))
            finite.push_back(densities[i]);
        else
            remove[i] = true;
    }
    // When every density is non-finite, every vertex is already flagged.
    if (mode == NONE || finite.empty()) return remove;

    // The k-th smallest finite density, by partial sorting.
    auto rank = [&finite](size_t k) {
        // Clamping keeps k a valid index for nth_element.
        k = std::min(k, finite.size() - 1);
        std::nth_element(finite.begin(), finite.begin() + std::ptrdiff_t(k), finite.end());
        return finite[k];
    };
    double cut = threshold;
    if (mode == QUANTILE_DENSITY) {
        // Remove floor(q * n) vertices: the q quantile keeps exactly the others.
        const size_t removed = size_t(std::floor(threshold * double(finite.size())));
        if (removed == 0) return remove;
        // A count of n or more, as with q = 1, removes every finite density.
        cut = removed >= finite.size() ? std::numeric_limits<double>::infinity() : rank(removed);
    } else if (mode == MEDIAN_DENSITY) {
        // The rank n/2 is the upper median for an even count: with n = 4 it is the third smallest.
        cut = threshold * rank(finite.size() / 2);
    }
    for (size_t i = 0; i < densities.size(); ++i)
        if (!remove[i] && densities[i] < cut) remove[i] = true;
    return remove;
}

}  // namespace Tervalon
