#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace open3d::geometry {
class PointCloud;
}

namespace Tervalon {

class Data;

/// Rigid registration of two point sets, shared by mesh alignment and pose-graph optimisation.
/// The ICP loop is ours (Open3D's has no normal-angle, mutual-match, overlap-ratio or
/// parameter-tolerance options), with its own neighbour search (NearestPoints, started from
/// the last pass's answers) and its own parallel reduction of each step; Open3D solves the
/// point-to-plane and generalized normal equations. Every transform returned maps the
/// source's world points onto the target's.
namespace Registration {

/// The valid points of a point cloud or of a mesh's vertices, placed in world coordinates by
/// `worldFromData`, with normals when the data has them. Non-finite points (and points with
/// non-finite normals) are left out: Open3D never sees them. For a dense cloud, `gridIndex`
/// receives for each grid cell the index of its point here, or -1.
struct WorldPoints {
    std::shared_ptr<open3d::geometry::PointCloud> cloud;
    /// Whether the normals came with the data (oriented) or were estimated (no orientation).
    bool normalsGiven = false;
    int gridWidth = 0;
    int gridHeight = 0;
    std::vector<int> gridIndex;
    /// Position in the data of each point here.
    std::vector<int> dataIndex;
    /// The data's origin in world coordinates: where a scanner that gives its points in its
    /// own coordinates sees them from.
    Eigen::Vector3d viewpoint = Eigen::Vector3d::Zero();
};

/// Empty `cloud` (and a reason) for data that is neither a point cloud nor a mesh. Throws
/// Interrupted, within millions of points, when the host asks to stop.
WorldPoints worldPoints(const Data& data, const Eigen::Matrix4d& worldFromData, std::string* reason = nullptr);

/// Gives the points normals when they have none (estimated from 30 neighbours, unoriented).
void ensureNormals(WorldPoints& points);

/// A copy reduced to one point per voxel of the given edge length (the points as they are for
/// a size <= 0). The grid is not kept.
WorldPoints downsampled(const WorldPoints& points, double voxelSize);

/// Whether Open3D can lay a voxel grid of the given edge length over the points (its cell
/// numbers are 32-bit integers); otherwise false and why in `reason`.
bool voxelGridFits(const open3d::geometry::PointCloud& cloud, double voxelSize, std::string& reason);

/// Length of the diagonal of the bounding box of the points (0 for none).
double extent(const open3d::geometry::PointCloud& cloud);

enum class Method { PointToPoint, PointToPlane, ProjectivePointToPlane, Generalized };

/// The most ICP iterations a caller may ask for: more would not end in a useful time.
constexpr int kMaxIcpIterations = 100000;

struct IcpOptions {
    Method method = Method::PointToPlane;
    int maxIterations = 50;
    /// Matches farther apart are not used (world units).
    double maxCorrespondenceDistance = 10.0;
    /// Matches whose normals differ by more degrees are not used; 180 or more: no test.
    double maxCorrespondenceAngle = 180.0;
    /// Keep a match only when each point is the other's nearest neighbour.
    bool reciprocal = false;
    /// A ratio r in (0, 1) sets the match limit to the distance of the r-th of the first
    /// step's matches sorted by distance (the closest r of them are kept); other values
    /// leave the limit as it is.
    double overlapRatio = 1.0;
    /// The loop ends when a step rotates by less than this (radians) and moves by less than
    /// this times the target's extent, or when from one pass to the next the RMS of the
    /// matches changes by less than this times the target's extent and the share of source
    /// points matched by less than this. 0: every iteration runs.
    double parameterTolerance = 1e-6;
};

struct IcpResult {
    Eigen::Matrix4d targetFromSource = Eigen::Matrix4d::Identity();
    /// Root mean square distance of the final matches.
    double rms = 0.0;
    int iterations = 0;
    bool converged = false;
    /// Matches of the final pose (source index, target index), after every filter.
    std::vector<Eigen::Vector2i> matches;
    /// The inlier RMS (see inlierRms) at the initial and at the final pose, over the
    /// correspondence distance given in the options (the overlap ratio does not lower it
    /// here, so that both poses are measured alike); -1 where not measured (projective ICP).
    /// When the loop converged on a small step, the nearest points of its last pass (one step
    /// below the tolerance before the final pose) are measured again at the final pose instead
    /// of searched anew; when it converged on a steady RMS, its last pass was at the final
    /// pose and no step followed.
    double initialInlierRms = -1.0;
    double finalInlierRms = -1.0;
};

/// Refines `initial` by ICP. Point-to-plane needs target normals, generalized ICP normals on
/// both sides (each point a flat disc across its normal, Open3D's plane-to-plane step).
/// Projective point-to-plane needs a dense target (its grid) and the target's projection into
/// its grid (world to pixel, 3x4). False with a reason when no step could be computed (no
/// matches, degenerate geometry, non-finite result, more than kMaxIcpIterations asked for).
/// Throws Interrupted, between two iterations or within a pass over many points, when the
/// host asks to stop.
bool icp(const WorldPoints& source, const WorldPoints& target, const IcpOptions& options,
         const Eigen::Matrix4d& initial, IcpResult& result, std::string& reason,
         const Eigen::Matrix<double, 3, 4>* targetProjection = nullptr);

/// The correspondence distances of a refinement from a pose good to about `coarse` down to
/// `fine`: `coarse`, halved while that stays above `fine`, then `fine`; `fine` alone when it
/// is no smaller than `coarse`.
std::vector<double> coarseToFine(double coarse, double fine);

enum class GlobalMethod { Ransac, FastGlobal };

/// Coarse registration from FPFH features on clouds reduced to `voxelSize` (chosen from the
/// target's extent when <= 0). RANSAC is our own, drawn from a fixed seed, so the same input
/// gives the same pose; fast global registration is Open3D's, seeded the same way. Throws
/// Interrupted when the host asks to stop: between the steps, while the features are matched
/// and during RANSAC, not within Open3D's calls (the features, fast global registration).
bool globalRegistration(const WorldPoints& source, const WorldPoints& target, GlobalMethod method, double voxelSize,
                        Eigen::Matrix4d& targetFromSource, double& usedVoxelSize, std::string& reason);

/// The error of an alignment over the pairs that count for it, as Open3D's inlier RMSE: each
/// source point, moved by `targetFromSource`, paired with its nearest target point when that
/// lies strictly within `maxDistance`; the root mean square of those pairs' distances. Points
/// of a scan that the other does not cover have no pair and do not count: over every point,
/// two scans that overlap by half would report tens of millimetres after a perfect alignment.
/// +infinity when no point has a pair (Open3D reports 0 then, which would read as a perfect
/// fit where nothing fits); -1 when either set is empty. Throws Interrupted, within a pass
/// over many points, when the host asks to stop.
double inlierRms(const open3d::geometry::PointCloud& source, const open3d::geometry::PointCloud& target,
                 const Eigen::Matrix4d& targetFromSource, double maxDistance);

/// The root mean square of `count` squared distances summing to `squaredSum`; +infinity for
/// none (see inlierRms).
double inlierRms(double squaredSum, long count);

/// The rigid transform (rotation and translation, no scale) that best maps `source` onto
/// `target` in the least-squares sense (3 x N each). False with a reason for fewer than three
/// pairs or points that lie on one line.
bool rigidFit(const Eigen::Matrix3Xd& source, const Eigen::Matrix3Xd& target, Eigen::Matrix4d& targetFromSource,
              std::string& reason);

}  // namespace Registration
}  // namespace Tervalon
