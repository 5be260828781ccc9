#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tervalon {

/// Our own writer of binary PLY files, byte for byte the files Open3D's writer made: a
/// vertex element of x, y and z (and nx, ny, nz and red, green, blue when given) in double
/// precision, colours of one byte, and a face element of three vertex indices each. Open3D's
/// writer (RPly) printed every failed write to stderr and ignored a failed close; this one
/// checks every write and the close.
namespace PlyWriter {

/// Writes the vertices (with their normals and colours in 0 to 1 when those are not empty)
/// and `triangles` (none for a point cloud) to `path`. Throws std::runtime_error with the
/// system's reason when a write or the close fails.
void write(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
           const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
           const std::vector<Eigen::Vector3i>& triangles);

}  // namespace PlyWriter
}  // namespace Tervalon
