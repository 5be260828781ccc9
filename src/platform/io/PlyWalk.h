#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Tervalon {

/// Our own walk through a PLY file, ASCII or binary of either byte order, which checks it
/// whole before Open3D's reader trusts it, and reads it whole where Open3D would read it as
/// it stands.
///
/// It must have vertices with x, y and z (and normals and colours complete, each with its
/// third component last), every element its header announces must be present (and nothing
/// more in a binary file), every ASCII value must be one of its type, and every face must have
/// at least three vertex indices, each within the vertex count. Polygons too large for Open3D
/// to split into triangles in reasonable time are refused. Refusals are IOErrors that name the
/// file.
namespace PlyWalk {

struct Contents {
    int64_t vertices = 0;
    int64_t faces = 0;
    bool ascii = false;
    /// A file without faces was read whole: its points are in `positions`, `normals` and
    /// `colors` (0 to 1).
    bool cloud = false;
    /// A mesh of triangles only, with nothing but what Open3D reads from a vertex (x, y, z,
    /// normals, colours of one byte) was read whole: `triangles` holds its faces too.
    bool mesh = false;
    std::vector<Eigen::Vector3d> positions, normals, colors;
    std::vector<Eigen::Vector3i> triangles;
};

/// Walks the file at `path`; neither `cloud` nor `mesh` is set where Open3D reads the file
/// in its own way (other properties, polygons, vertical tabs or form feeds between values).
Contents walk(const std::string& path);

}  // namespace PlyWalk
}  // namespace Tervalon
