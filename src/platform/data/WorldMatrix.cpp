#include "platform/data/WorldMatrix.h"

#include <Eigen/LU>

#include <fmt/format.h>

namespace Tervalon {

namespace {

// The inverse as the data classes compute it: set_matrix_from_world stores it, and
// matrix_from_world reads a stored matrix back through it. Its determinant may overflow or
// underflow where a pivoting solver's does not (a scale of 1e-300 on three axes has a
// determinant of 1e-900), so a matrix is judged by what this very inverse gives.
bool invertsToFinite(const Eigen::Matrix4d& matrix) {
    const Eigen::Matrix4d inverse = matrix.inverse();
    return inverse.allFinite() && Eigen::Matrix4d(inverse.inverse()).allFinite();
}

}  // namespace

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
        return invertsToFinite(matrix) ? std::string() : singular;
    }
    const Eigen::FullPivLU<Eigen::Matrix4d> lu(matrix);
    if (!lu.isInvertible() || !lu.inverse().allFinite()) return singular;
    return invertsToFinite(matrix) ? std::string() : singular;
}

}  // namespace Tervalon
