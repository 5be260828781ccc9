#pragma once

#include <Eigen/Core>

namespace Tervalon {

/// The matrix of the cross product with `v`: crossProductMatrix(v) * w == v.cross(w). It is
/// how a small rotation's effect on a point enters a Jacobian.
inline Eigen::Matrix3d crossProductMatrix(const Eigen::Vector3d& v) {
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

}  // namespace Tervalon
