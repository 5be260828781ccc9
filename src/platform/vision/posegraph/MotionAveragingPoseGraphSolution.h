#pragma once

#include "platform/vision/posegraph/PoseGraphOptimization.h"

namespace Tervalon {

/// Pose graph solution by motion averaging, in closed form: first the rotations by chordal
/// averaging (the linear least-squares solution of R_b = R_a * R_ab over all constraints,
/// each result projected back onto the rotations), then the translations by linear least
/// squares on t_b - t_a = R_a * t_ab with the averaged rotations. Each constraint is weighted
/// by the mean diagonal of its information matrix (rotation and translation block apart),
/// relative to the mean over all constraints. The anchors of PoseGraphOptimization stay fixed.
/// Needs no starting poses apart from the anchors', and no iterations.
class MotionAveragingPoseGraphSolution : public PoseGraphOptimization {
public:
    MotionAveragingPoseGraphSolution();
    ~MotionAveragingPoseGraphSolution() override;

    bool runOptimization() override;
};

}  // namespace Tervalon
