#pragma once

// Private to camera registration: the joint refinement of two pinhole cameras' rig.

#include "platform/vision/calibration_algorithms/CalibrationGeometry.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <optional>
#include <string>
#include <vector>

namespace Tervalon::RigRefinement {

/// The correspondences of one image pair: target points both cameras saw.
struct PairView {
    std::vector<Eigen::Vector3d> object;
    std::vector<Eigen::Vector2d> first, second;
};

struct Solution {
    Eigen::Isometry3d rightFromLeft = Eigen::Isometry3d::Identity();
    /// Root mean square of the pixel distances over every point of both cameras.
    double rms = 0.0;
};

/// The rig of two pinhole cameras (OpenCV's five distortion coefficients, intrinsics fixed)
/// and every view's pose in the left camera that minimise the squared reprojection error in
/// both cameras, from the given start (`leftFromTarget`, one per view), by Levenberg-Marquardt
/// with the views' poses eliminated (a 6 x 6 system per step). Empty, with the reason, when
/// the steps give no finite solution.
std::optional<Solution> refinePinholeRig(const std::vector<PairView>& views, const CalibrationGeometry::Camera& left,
                                         const CalibrationGeometry::Camera& right,
                                         std::vector<Eigen::Isometry3d> leftFromTarget,
                                         Eigen::Isometry3d rightFromLeft, std::string& reason);

}  // namespace Tervalon::RigRefinement
