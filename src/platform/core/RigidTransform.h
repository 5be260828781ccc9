#pragma once

#include <Eigen/Core>
#include <Eigen/LU>

namespace Tervalon {

/// Whether `transform` is a finite rigid transform: a rotation (orthonormal, no mirror) and a
/// translation, with (0, 0, 0, 1) below. `tolerance` bounds every entry of RᵀR - I and of the
/// bottom row's difference from (0, 0, 0, 1): poses read from files or summed over many steps
/// need more room (1e-4) than transforms we build ourselves.
inline bool isRigidTransform(const Eigen::Matrix4d& transform, double tolerance = 1e-6) {
    if (!transform.allFinite()) return false;
    const Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
    return (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= tolerance &&
           rotation.determinant() > 0.0 &&
           (transform.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() <= tolerance;
}

}  // namespace Tervalon
