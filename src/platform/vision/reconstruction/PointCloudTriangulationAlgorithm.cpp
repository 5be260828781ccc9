/*
 * Builds a mesh from one point cloud with PCL's greedy projection triangulation. run() first
 * checks the parameters, then takes the usable input from SurfaceInput, calls removeRepeatedPoints
 * on it and estimates normals when it has none. PCL gets the points in single precision, shifted
 * to their box centre. PCL's triangles index those points, so the mesh reuses the input's
 * unshifted positions, normals and colours, skips degenerate triangles, turns the rest to face
 * their normals, and leaves SurfaceInput to build the Mesh.
 */
#include "platform/vision/reconstruction/PointCloudTriangulationAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/QuietLogging.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/Open3DConversion.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/reconstruction/SurfaceInput.h"

#include <open3d/geometry/KDTreeSearchParam.h>

#include <pcl/console/print.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Tervalon {

namespace {

// The trait QuietLogging is given: how to read and set PCL's process-wide console verbosity, and
// the level to use while quiet, which lets errors through.
struct PclLogging {
    using Level = pcl::console::VERBOSITY_LEVEL;
    static Level level() { return pcl::console::getVerbosityLevel(); }
    static void setLevel(Level level) { pcl::console::setVerbosityLevel(level); }
    static constexpr Level quiet = pcl::console::L_ERROR;
};
constexpr const char* kName = "Greedy triangulation";
// Fixed shape limits of the triangulation.
constexpr double kNeighbourDistanceMultiplier = 2.5;
// Both angle limits are in degrees and pass through radians() before PCL gets them.
constexpr double kMinimumTriangleAngle = 10.0;
constexpr double kMaximumTriangleAngle = 120.0;

// For example, 45 degrees gives about 0.785 radians.
double radians(double degrees) { return degrees * M_PI / 180.0; }
}  // namespace

PointCloudTriangulationAlgorithm::PointCloudTriangulationAlgorithm(const PointCloud* cloud)
    : Algorithm(1), m_cloud(cloud) {}

PointCloudTriangulationAlgorithm::~PointCloudTriangulationAlgorithm() = default;

// With a null algorithm pointer this only checks the data; otherwise the caller receives a newly
// allocated algorithm.
bool PointCloudTriangulationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    const PointCloud* cloud = SurfaceInput::singleCloud(data, false);
    if (!cloud) return false;
    if (algorithm) *algorithm = new PointCloudTriangulationAlgorithm(cloud);
    return true;
}

void PointCloudTriangulationAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void PointCloudTriangulationAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

// The same values as the member initialisers, so a reset and a fresh object agree.
void PointCloudTriangulationAlgorithm::configureDefaults() {
    m_searchRadius = 10.0;
    m_maxNearestNeighbors = 20;
    m_maxSurfaceAngle = 45.0;
    m_normalConsistency = false;
}

std::string PointCloudTriangulationAlgorithm::runName() const { return kName; }

int PointCloudTriangulationAlgorithm::run() {
    // Written as a negated test so that NaN, which fails every comparison, is refused too.
    if (!(std::isfinite(m_searchRadius) && m_searchRadius > 0.0)) {
        return fail(InvalidInput, fmt::format("the search radius must be a positive number, got {}", m_searchRadius));
    }
    // The lower bound of 3 is the fewest points that make a triangle; kMaximumNeighbours bounds
    // the upper end.
    if (m_maxNearestNeighbors < 3 || m_maxNearestNeighbors > kMaximumNeighbours) {
        return fail(InvalidInput, fmt::format("the number of nearest neighbours must lie in [3, {}], got {}",
                                              kMaximumNeighbours, m_maxNearestNeighbors));
    }
    // A NaN angle fails both comparisons and is refused.
    if (!(m_maxSurfaceAngle > 0.0 && m_maxSurfaceAngle <= 180.0)) {
        return fail(InvalidInput, fmt::format("the maximum surface angle must lie in (0, 180] degrees, got {}",
                                              m_maxSurfaceAngle));
    }

    int status = Success;
    std::string reason;
    const auto cloud = SurfaceInput::usableInput(m_cloud, false, reason, status);
    if (!cloud) return fail(status, reason);
    // This runs before normals are estimated and before points are copied, so every later step
    // sees the same point list.
    SurfaceInput::removeRepeatedPoints(*cloud);
    // PCL works in single precision and asserts, aborting the process, on a point beyond it.
    if (!SurfaceInput::fitsSinglePrecision(*cloud, reason)) return fail(InvalidInput, reason);
    // Estimated normals use the same radius and neighbour count as the triangulation.
    if (!cloud->HasNormals())
        estimateNormals(*cloud, open3d::geometry::KDTreeSearchParamHybrid(m_searchRadius, m_maxNearestNeighbors));

    // Single precision keeps what matters, the points' positions relative to each other,
    // only near the origin: a scan kilometres away would be rounded to millimetres.
    const Eigen::Vector3d centre = SurfaceInput::boxCentre(*cloud);
    auto points = pcl::make_shared<pcl::PointCloud<pcl::PointNormal>>();
    // PCL point i is cloud point i, so the indices PCL returns in polygons address cloud->points_
    // and its normals and colours directly.
    points->resize(cloud->points_.size());
    for (size_t i = 0; i < cloud->points_.size(); ++i) {
        pcl::PointNormal& p = (*points)[i];
        const Eigen::Vector3d centred = cloud->points_[i] - centre;
        p.x = float(centred.x());
        p.y = float(centred.y());
        p.z = float(centred.z());
        p.normal_x = float(cloud->normals_[i].x());
        p.normal_y = float(cloud->normals_[i].y());
        p.normal_z = float(cloud->normals_[i].z());
        // No curvature is computed, so the field is filled with zero.
        p.curvature = 0.0f;
    }
    // The search tree and the triangulation share the same shifted points.
    auto tree = pcl::make_shared<pcl::search::KdTree<pcl::PointNormal>>();
    tree->setInputCloud(points);

    pcl::GreedyProjectionTriangulation<pcl::PointNormal> triangulation;
    triangulation.setSearchRadius(m_searchRadius);
    triangulation.setMu(kNeighbourDistanceMultiplier);
    triangulation.setMaximumNearestNeighbors(m_maxNearestNeighbors);
    triangulation.setMaximumSurfaceAngle(radians(m_maxSurfaceAngle));
    triangulation.setMinimumAngle(radians(kMinimumTriangleAngle));
    triangulation.setMaximumAngle(radians(kMaximumTriangleAngle));
    triangulation.setNormalConsistency(m_normalConsistency);
    triangulation.setInputCloud(points);
    triangulation.setSearchMethod(tree);
    std::vector<pcl::Vertices> polygons;
    {
        // PCL prints a warning per point whose neighbourhood is cut short by max_nn: a
        // normal call prints nothing.
        const QuietLogging<PclLogging> quiet;
        // The quiet level lasts only for this scope, so the reconstruction alone is silenced.
        triangulation.reconstruct(polygons);
    }

    open3d::geometry::TriangleMesh mesh;
    // The mesh keeps the unshifted double positions; the centre shift only served PCL.
    mesh.vertices_ = cloud->points_;
    mesh.vertex_normals_ = cloud->normals_;
    mesh.vertex_colors_ = cloud->colors_;
    mesh.triangles_.reserve(polygons.size());
    for (const pcl::Vertices& polygon : polygons) {
        // Only three-vertex polygons become triangles; any other size is skipped.
        if (polygon.vertices.size() != 3) continue;
        Eigen::Vector3i triangle(int(polygon.vertices[0]), int(polygon.vertices[1]), int(polygon.vertices[2]));
        // PCL's own ordering is not consistent: turn each triangle to face its vertices' normals.
        const Eigen::Vector3d& a = mesh.vertices_[triangle[0]];
        const Eigen::Vector3d ab = mesh.vertices_[triangle[1]] - a, ac = mesh.vertices_[triangle[2]] - a;
        const Eigen::Vector3d normal = ab.cross(ac);
        // On regular grids PCL also joins three points of one row: such a triangle covers nothing.
        if (normal.norm() <= 1e-9 * std::max(ab.squaredNorm(), ac.squaredNorm())) continue;
        const Eigen::Vector3d vertexNormals =
            mesh.vertex_normals_[triangle[0]] + mesh.vertex_normals_[triangle[1]] + mesh.vertex_normals_[triangle[2]];
        // Swapping two vertices reverses the winding and so the sign of the cross product. For
        // example, a normal (0,0,-1) against summed vertex normals (0,0,3) has a negative dot
        // product, so the triangle is turned.
        if (normal.dot(vertexNormals) < 0.0) std::swap(triangle[1], triangle[2]);
        mesh.triangles_.push_back(triangle);
    }
    // This is given m_cloud, the algorithm's input as passed in, rather than the processed copy. A
    // failure here is reported as Error, not InvalidInput.
    std::unique_ptr<Mesh> result = SurfaceInput::finishedMesh(mesh, *m_cloud, reason);
    if (!result) return fail(Error, reason);
    m_output.add(std::move(result));
    return Success;
}

}  // namespace Tervalon
