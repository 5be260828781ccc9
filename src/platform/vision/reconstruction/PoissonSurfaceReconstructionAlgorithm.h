#pragma once

namespace Tervalon {

/// Poisson surface reconstruction of a point cloud with normals.
class PoissonSurfaceReconstructionAlgorithm {
public:
    /// What the vertex colours of the reconstructed mesh show.
    enum ColorSource { COLOR = 0, NO_COLOR = 1, DENSITY = 2 };
};

}  // namespace Tervalon
