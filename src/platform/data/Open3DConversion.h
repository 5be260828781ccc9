#pragma once

// Conversions between our data and Open3D's geometry. Include only from .cpp files:
// Open3D's headers are slow to compile.

#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"

#include <open3d/geometry/KDTreeSearchParam.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include <memory>

namespace Tervalon {

/// Points, normals and colours. Open3D has no sampling grid, so a dense cloud's grid is lost.
std::shared_ptr<open3d::geometry::PointCloud> toOpen3D(const PointCloud& cloud);
/// Points, normals and colours (each only when it has one per point).
std::unique_ptr<PointCloud> fromOpen3D(const open3d::geometry::PointCloud& cloud);
/// The same, taking the values of a cloud that is no longer needed instead of copying them.
std::unique_ptr<PointCloud> fromOpen3D(open3d::geometry::PointCloud&& cloud);

/// Vertices, faces, vertex normals and colours, face normals, UVs and the texture
/// (as the mesh's only material).
std::shared_ptr<open3d::geometry::TriangleMesh> toOpen3D(const Mesh& mesh);
/// The same attributes back; only the first texture is kept.
std::unique_ptr<Mesh> fromOpen3D(const open3d::geometry::TriangleMesh& mesh);
/// The same, taking the values of a mesh that is no longer needed instead of copying them.
std::unique_ptr<Mesh> fromOpen3D(open3d::geometry::TriangleMesh&& mesh);

/// Replaces the cloud's normals with Open3D's estimate over the neighbourhoods `search`
/// finds, unoriented as Open3D leaves them. Open3D sums the squares of the coordinates
/// themselves, which leaves nothing of a neighbourhood's spread far from the origin (points
/// millimetres apart in site coordinates got normals at random): the estimate is made on the
/// points moved near the origin.
void estimateNormals(open3d::geometry::PointCloud& cloud, const open3d::geometry::KDTreeSearchParam& search);

}  // namespace Tervalon
