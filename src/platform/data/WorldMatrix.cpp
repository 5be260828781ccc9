#include "platform/data/WorldMatrix.h"

#include <Eigen/LU>

#include <fmt/format.h>

namespace Tervalon {

std::string worldMatrixProblem(const Eigen::Matrix4d& matrix, const std::string& argument) {
    if (!matrix.allFinite()) return fmt::format("{} must hold finite numbers only", argument);
    const std::string singular =
        fmt::format("{} must be invertible (a rigid or affine transform), got a singular matrix", argument);
    if (matrix.row(3) == Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)) {
        // Judged by its linear part alone: in the whole 4 x 4 matrix a translation of 1e8
        // (survey coordinates in millimetres) dwarfs the pivots of a rotation, which then
        // looked singular.
        const Eigen::FullPivLU<Eigen::Matrix3d> lu(matrix.topLeftCorner<3, 3>());
        if (!lu.isInvertible()) return singular;
        const Eigen::Matrix3d inverse = lu.inverse();
        if (!inverse.allFinite() || !(inverse * matrix.topRightCorner<3, 1>()).allFinite()) return singular;
        return {};
    }
    const Eigen::FullPivLU<Eigen::Matrix4d> lu(matrix);
    if (!lu.isInvertible() || !lu.inverse().allFinite()) return singular;
    return {};
}

}  // namespace Tervalon
