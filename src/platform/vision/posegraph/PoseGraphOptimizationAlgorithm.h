#pragma once

namespace Tervalon {

/// Pose-graph optimization of point clouds or of an explicit pose graph.
class PoseGraphOptimizationAlgorithm {
public:
    enum Mode { MOTION_AVERAGING = 0, LEAST_SQUARES = 1 };
};

}  // namespace Tervalon
