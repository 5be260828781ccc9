#pragma once

#include <Eigen/Core>

#include <string>

namespace Tervalon {

/// Why `matrix` cannot place data in the world, as a message naming `argument`; empty when
/// it can. A world matrix must be finite and invertible with a finite inverse, because every
/// world matrix is also read back as its inverse. Both Python extensions refuse such a
/// matrix with this one message.
std::string worldMatrixProblem(const Eigen::Matrix4d& matrix, const std::string& argument);

}  // namespace Tervalon
