#pragma once

namespace Tervalon {

/// Poisson surface reconstruction parameters and their density trimming.
class PoissonReconstruction {
public:
    enum DensityThresholdMode { NONE = 0, QUANTILE_DENSITY = 1, MEDIAN_DENSITY = 2, ABSOLUTE_DENSITY = 3 };
};

}  // namespace Tervalon
