#include "platform/data/WorldMatrix.h"

#include <Eigen/LU>

#include <fmt/format.h>

namespace Tervalon {

std::string worldMatrixProblem(const Eigen::Matrix4d& matrix, const std::string& argument) {
    if (!matrix.allFinite()) return fmt::format("{} must hold finite numbers only", argument);
    const Eigen::FullPivLU<Eigen::Matrix4d> lu(matrix);
    if (!lu.isInvertible() || !lu.inverse().allFinite())
        return fmt::format("{} must be invertible (a rigid or affine transform), got a singular matrix", argument);
    return {};
}

}  // namespace Tervalon
