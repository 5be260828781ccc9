#include "platform/vision/reconstruction/PoissonSurfaceReconstructionAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/Parallel.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/reconstruction/SurfaceInput.h"

#include <open3d/geometry/KDTreeFlann.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace Tervalon {

namespace {

constexpr const char* kName = "Poisson reconstruction";
// Open3D's bounding cube is this much larger than the cloud's largest extent.
constexpr float kCubeScale = 1.1f;
// The solver runs on one thread: its parallel loops spin for tens of seconds when the
// machine is busy, and one thread gives the same surface on every run.
constexpr int kSolverThreads = 1;

/// The solver keeps its octree complete down to depth 5 whatever depth it is given. Asked
/// for less, it evaluates its solution at inner nodes, prints a warning to stderr for every
/// sample, and the surface it extracts at depth 5 anyway is worse: a sphere of radius 50
/// solved at depth 4 had as many vertices as at depth 5 but was 20 times less accurate.
constexpr int kShallowestDepth = 5;

/// Octree depth for a cloud: `level`, lowered so that a leaf is at least `spacing` wide, but
/// never below the shallowest depth the solver handles as asked.
int depthFor(const open3d::geometry::PointCloud& cloud, int level, double spacing) {
    if (!(spacing > 0.0) || cloud.points_.empty()) return std::max(kShallowestDepth, level);
    const double extent = (cloud.GetMaxBound() - cloud.GetMinBound()).maxCoeff() * kCubeScale;
    if (!(extent > spacing)) return kShallowestDepth;
    const int bySpacing = int(std::floor(std::log2(extent / spacing)));
    return std::max(kShallowestDepth, std::min(level, bySpacing));
}

/// Triangles the distance rule removes (true): centroid beyond r2 from the nearest input
/// point, or between r1 and r2 with a normal more than `maxAngle` degrees off that point's.
std::vector<bool> farTriangles(const open3d::geometry::TriangleMesh& mesh, const open3d::geometry::PointCloud& cloud,
                               double r1, double r2, double maxAngle) {
    std::vector<bool> remove(mesh.triangles_.size(), false);
    if (r1 == std::numeric_limits<double>::infinity()) return remove;
    open3d::geometry::KDTreeFlann tree(cloud);
    const double minCosine = std::cos(maxAngle * M_PI / 180.0);
    std::vector<int> nearest(1);
    std::vector<double> squaredDistance(1);
    for (size_t t = 0; t < mesh.triangles_.size(); ++t) {
        const Eigen::Vector3i& triangle = mesh.triangles_[t];
        const Eigen::Vector3d& a = mesh.vertices_[triangle[0]];
        const Eigen::Vector3d& b = mesh.vertices_[triangle[1]];
        const Eigen::Vector3d& c = mesh.vertices_[triangle[2]];
        if (tree.SearchKNN(Eigen::Vector3d((a + b + c) / 3.0), 1, nearest, squaredDistance) < 1) {
            remove[t] = true;
            continue;
        }
        const double distance = std::sqrt(squaredDistance[0]);
        if (distance <= r1) continue;
        if (distance > r2) {
            remove[t] = true;
            continue;
        }
        const Eigen::Vector3d normal = (b - a).cross(c - a).normalized();
        remove[t] = !(normal.dot(cloud.normals_[nearest[0]]) >= minCosine);
    }
    return remove;
}

/// Colours of the mesh vertices from the input points around them: the inverse-distance
/// weighted mean of the nearest few (the colour of a point the vertex sits on).
std::vector<Eigen::Vector3d> colorsFromCloud(const open3d::geometry::TriangleMesh& mesh,
                                             const open3d::geometry::PointCloud& cloud) {
    constexpr int kNeighbours = 4;
    open3d::geometry::KDTreeFlann tree(cloud);
    std::vector<Eigen::Vector3d> colors(mesh.vertices_.size(), Eigen::Vector3d::Zero());
    std::vector<int> nearest;
    std::vector<double> squaredDistances;
    for (size_t v = 0; v < mesh.vertices_.size(); ++v) {
        const int found = tree.SearchKNN(mesh.vertices_[v], kNeighbours, nearest, squaredDistances);
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        double weights = 0.0;
        for (int k = 0; k < found; ++k) {
            if (squaredDistances[k] <= 0.0) {
                sum = cloud.colors_[nearest[k]];
                weights = 1.0;
                break;
            }
            const double weight = 1.0 / std::sqrt(squaredDistances[k]);
            sum += weight * cloud.colors_[nearest[k]];
            weights += weight;
        }
        if (weights > 0.0) colors[v] = sum / weights;
    }
    return colors;
}

/// A perceptually even map from dark blue (0) over green to yellow (1).
Eigen::Vector3d densityColor(double t) {
    static const Eigen::Vector3d stops[] = {{0.267, 0.005, 0.329},
                                            {0.229, 0.322, 0.546},
                                            {0.128, 0.567, 0.551},
                                            {0.369, 0.789, 0.383},
                                            {0.993, 0.906, 0.144}};
    const double x = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * 4.0;
    const int i = std::min(3, int(x));
    return stops[i] + (x - i) * (stops[i + 1] - stops[i]);
}

}  // namespace

PoissonSurfaceReconstructionAlgorithm::PoissonSurfaceReconstructionAlgorithm(const PointCloud* cloud)
    : Algorithm(1), m_cloud(cloud) {}

PoissonSurfaceReconstructionAlgorithm::~PoissonSurfaceReconstructionAlgorithm() = default;

bool PoissonSurfaceReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    const PointCloud* cloud = SurfaceInput::singleCloud(data, true);
    if (!cloud) return false;
    if (algorithm) *algorithm = new PoissonSurfaceReconstructionAlgorithm(cloud);
    return true;
}

void PoissonSurfaceReconstructionAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void PoissonSurfaceReconstructionAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void PoissonSurfaceReconstructionAlgorithm::configureDefaults() {
    m_level = 7;
    m_spacing = 0.0;
    m_surfaceDistR1 = 2.0;
    m_surfaceDistR2 = 4.0;
    m_maxAngleDegrees = 10.0;
    m_densityThresholdMode = PoissonReconstruction::NONE;
    m_densityThreshold = 0.0f;
    m_samplesPerNode = kSamplesPerNode;
    m_colorSource = COLOR;
}

std::string PoissonSurfaceReconstructionAlgorithm::parameterError() const {
    if (m_level < 1 || m_level > kMaximumLevel)
        return fmt::format("the level must lie in [1, {}], got {}", kMaximumLevel, m_level);
    if (std::isnan(m_spacing) || m_spacing < 0.0)
        return fmt::format("the spacing must be at least 0, got {}", m_spacing);
    if (std::isnan(m_surfaceDistR1) || m_surfaceDistR1 < 0.0 || std::isnan(m_surfaceDistR2) ||
        m_surfaceDistR2 < m_surfaceDistR1)
        return fmt::format("the trimming distances must satisfy 0 <= r1 <= r2, got r1 = {} and r2 = {}",
                           m_surfaceDistR1, m_surfaceDistR2);
    if (!(m_maxAngleDegrees >= 0.0 && m_maxAngleDegrees <= 180.0))
        return fmt::format("the maximum angle must lie in [0, 180] degrees, got {}", m_maxAngleDegrees);
    if (m_samplesPerNode != kSamplesPerNode)
        return fmt::format("the solver takes {} samples per node and cannot be set to {}", kSamplesPerNode,
                           m_samplesPerNode);
    if (m_colorSource != COLOR && m_colorSource != NO_COLOR && m_colorSource != DENSITY)
        return fmt::format("unknown colour source {}", static_cast<int>(m_colorSource));
    const std::string densityError = PoissonReconstruction::thresholdError(m_densityThresholdMode, m_densityThreshold);
    if (!densityError.empty()) return densityError;
    return {};
}

std::string PoissonSurfaceReconstructionAlgorithm::runName() const { return kName; }

int PoissonSurfaceReconstructionAlgorithm::run() {
    const std::string error = parameterError();
    if (!error.empty()) {
        return fail(InvalidInput, error);
    }
    int status = Success;
    std::string reason;
    const auto cloud = SurfaceInput::usableInput(m_cloud, true, reason, status);
    if (!cloud) return fail(status, reason);
    // The solver works in single precision and crashes on a position beyond it.
    if (!SurfaceInput::fitsSinglePrecision(*cloud, reason)) return fail(InvalidInput, reason);
    // The solver crashes on a cloud without extent.
    if (!((cloud->GetMaxBound() - cloud->GetMinBound()).maxCoeff() > 0.0)) {
        return fail(InvalidInput, "all usable points coincide");
    }
    // Colours are found afterwards from the points around each vertex: the solver's own
    // are averages over whole octree nodes.
    const bool withColors = m_colorSource == COLOR && cloud->HasColors();
    std::vector<Eigen::Vector3d> pointColors;
    pointColors.swap(cloud->colors_);

    // The solver works in single precision, which keeps the points' positions relative to
    // each other only near the origin: it solves around the cloud's centre, and the surface
    // is moved back afterwards.
    const Eigen::Vector3d centre = SurfaceInput::boxCentre(*cloud);
    for (Eigen::Vector3d& point : cloud->points_) point -= centre;

    const int depth = depthFor(*cloud, m_level, m_spacing);
    std::shared_ptr<open3d::geometry::TriangleMesh> mesh;
    std::vector<double> densities;
    // Open3D's solver keeps its thread pool in process-wide state (set up and torn down by
    // every solve), so two solves must not overlap; the rest of a run may. Every solve runs
    // on the same thread, so solves asked for at once cost what they cost in a row.
    Parallel::runInTurn([&] {
        std::tie(mesh, densities) = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(
            *cloud, size_t(depth), 0.0f, kCubeScale, false, kSolverThreads);
    });
    if (!mesh || densities.size() != mesh->vertices_.size()) {
        return fail(Error, "the solver returned no surface");
    }

    const std::vector<bool> farAway = farTriangles(*mesh, *cloud, m_surfaceDistR1, m_surfaceDistR2, m_maxAngleDegrees);
    const std::vector<bool> sparse =
        PoissonReconstruction::verticesToRemove(densities, m_densityThresholdMode, m_densityThreshold);

    if (m_colorSource == DENSITY) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (size_t v = 0; v < densities.size(); ++v) {
            if (sparse[v]) continue;
            low = std::min(low, densities[v]);
            high = std::max(high, densities[v]);
        }
        const double range = high > low ? high - low : 1.0;
        mesh->vertex_colors_.resize(densities.size());
        for (size_t v = 0; v < densities.size(); ++v)
            mesh->vertex_colors_[v] = densityColor((densities[v] - low) / range);
    } else if (withColors) {
        cloud->colors_.swap(pointColors);
        mesh->vertex_colors_ = colorsFromCloud(*mesh, *cloud);
    } else {
        mesh->vertex_colors_.clear();
    }

    const bool hadTriangles = !mesh->triangles_.empty();
    mesh->RemoveTrianglesByMask(farAway);
    mesh->RemoveVerticesByMask(sparse);
    if (hadTriangles && mesh->triangles_.empty()) {
        return fail(Error, "trimming by distance and density removed every triangle");
    }
    mesh->ComputeVertexNormals();
    for (Eigen::Vector3d& vertex : mesh->vertices_) vertex += centre;

    std::unique_ptr<Mesh> result = SurfaceInput::finishedMesh(*mesh, *m_cloud, reason);
    if (!result) return fail(Error, reason);
    m_output.add(std::move(result));
    return Success;
}

}  // namespace Tervalon
