#pragma once

#include <string>
#include <vector>

namespace Tervalon {

/// Poisson surface reconstruction parameters and their density trimming.
///
/// Every vertex of a Poisson surface has a density: how many input samples support the
/// octree node it came from. Low densities mark surface that the solver extrapolated into
/// regions without points; trimming removes those vertices and their triangles.
class PoissonReconstruction {
public:
    enum DensityThresholdMode { NONE = 0, QUANTILE_DENSITY = 1, MEDIAN_DENSITY = 2, ABSOLUTE_DENSITY = 3 };

    /// Empty when `threshold` suits `mode`, else why not: a quantile lies in [0, 1], a
    /// fraction of the median is at least 0, an absolute density is a number. NONE takes
    /// any threshold; an unknown mode is refused.
    static std::string thresholdError(int mode, double threshold);

    /// One flag per density: true for the vertices the mode removes.
    /// - NONE: none;
    /// - QUANTILE_DENSITY: those below the `threshold` quantile of all densities (0.1 drops
    ///   the lowest tenth);
    /// - MEDIAN_DENSITY: those below `threshold` times the median density (0.5: below half
    ///   the median);
    /// - ABSOLUTE_DENSITY: those below `threshold`.
    /// Non-finite densities are always removed. `threshold` must pass thresholdError().
    static std::vector<bool> verticesToRemove(const std::vector<double>& densities, DensityThresholdMode mode,
                                              double threshold);
};

}  // namespace Tervalon
