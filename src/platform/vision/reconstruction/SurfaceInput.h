#pragma once

// What the surface algorithms of this folder share: the points Open3D can be given and the
// checks on the mesh they return. Include only from .cpp files: Open3D's headers are slow
// to compile.

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include <memory>
#include <string>

namespace Tervalon {

class DataList;
class Mesh;
class PointCloud;

namespace SurfaceInput {

/// The points of `cloud` that Open3D can work on, in the cloud's own frame: finite
/// positions and, when the cloud has normals, finite non-zero normals, scaled to unit length.
/// Colours travel with their points (clamped to [0, 1]). One non-finite point crashes
/// Open3D's Poisson and quietly breaks its ball pivoting, so nothing else reaches it.
std::shared_ptr<open3d::geometry::PointCloud> usableCloud(const PointCloud& cloud);

/// The one point cloud of `data` with at least three points (and normals, with
/// `withNormals`), else null with the refusal recorded: what the surface algorithms accept.
const PointCloud* singleCloud(const DataList& data, bool withNormals);

/// The usable points of an algorithm's input, or null with the reason in `reason`
/// and `status` set to the run's status: no cloud, no normals where `withNormals` needs
/// them, fewer than three usable points.
std::shared_ptr<open3d::geometry::PointCloud> usableInput(const PointCloud* cloud, bool withNormals,
                                                          std::string& reason, int& status);

/// Leaves the first of the points of `cloud` at one position (with its normal and colour)
/// and drops the others. Scans merged from overlapping views repeat points; a repeated point
/// is its own nearest neighbour at distance 0, so it shrinks the spacing the ball radii are
/// made from, and the triangulations find no triangle among copies of one point.
void removeRepeatedPoints(open3d::geometry::PointCloud& cloud);

/// Whether `cloud` is small enough for single precision (every coordinate within
/// +-sqrt(FLT_MAX) / 4, about 4.6e18), as PCL and Open3D's Poisson solver need: they abort
/// or crash when positions, extents or squared distances overflow. Gives the reason in
/// `reason` when not.
bool fitsSinglePrecision(const open3d::geometry::PointCloud& cloud, std::string& reason);

/// The centre of the box around the points (the origin for none): moved there, positions
/// keep in single precision what they hold relative to each other.
Eigen::Vector3d boxCentre(const open3d::geometry::PointCloud& cloud);

/// Mean distance from each point to its nearest neighbour; 0 for fewer than two points.
double meanSpacing(const open3d::geometry::PointCloud& cloud);

/// Our mesh from Open3D's without its unused vertices, placed where the input cloud is (its matrixToWorld), named after
/// it. Null, with the reason in `reason`, when the mesh has no triangle left.
std::unique_ptr<Mesh> finishedMesh(open3d::geometry::TriangleMesh& mesh, const PointCloud& input,
                                   std::string& reason);

}  // namespace SurfaceInput
}  // namespace Tervalon
