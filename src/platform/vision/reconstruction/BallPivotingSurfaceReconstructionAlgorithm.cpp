#include "platform/vision/reconstruction/BallPivotingSurfaceReconstructionAlgorithm.h"

#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/reconstruction/SurfaceInput.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tervalon {

namespace {
constexpr const char* kName = "Ball pivoting";
// Multiples of the mean point spacing used as ball radii when none are given.
constexpr double kRadiusFactors[] = {1.0, 2.0, 4.0};
}  // namespace

BallPivotingSurfaceReconstructionAlgorithm::BallPivotingSurfaceReconstructionAlgorithm(const PointCloud* cloud)
    : Algorithm(1), m_cloud(cloud) {}

BallPivotingSurfaceReconstructionAlgorithm::~BallPivotingSurfaceReconstructionAlgorithm() = default;

bool BallPivotingSurfaceReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    const PointCloud* cloud = SurfaceInput::singleCloud(data, true);
    if (!cloud) return false;
    if (algorithm) *algorithm = new BallPivotingSurfaceReconstructionAlgorithm(cloud);
    return true;
}

template <class Self, class Visit>
void BallPivotingSurfaceReconstructionAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("Radii", self.m_radii);
}

void BallPivotingSurfaceReconstructionAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void BallPivotingSurfaceReconstructionAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void BallPivotingSurfaceReconstructionAlgorithm::configureDefaults() { m_radii.clear(); }

std::string BallPivotingSurfaceReconstructionAlgorithm::runName() const { return kName; }

int BallPivotingSurfaceReconstructionAlgorithm::run() {
    for (double radius : m_radii) {
        if (!std::isfinite(radius) || radius <= 0.0) {
            return fail(InvalidInput, fmt::format("ball radii must be positive numbers, got {}", radius));
        }
    }
    int status = Success;
    std::string reason;
    const auto cloud = SurfaceInput::usableInput(m_cloud, true, reason, status);
    if (!cloud) return fail(status, reason);
    // Our steps around Open3D's pivoting hear a stop between them; the pivoting itself, one
    // call that runs for seconds on a large cloud, cannot be stopped.
    Interruption::check();
    SurfaceInput::removeRepeatedPoints(*cloud);
    Interruption::check();

    const double spacing = SurfaceInput::meanSpacing(*cloud);
    Interruption::check();
    std::vector<double> radii = m_radii;
    if (radii.empty()) {
        if (!(spacing > 0.0)) {
            return fail(InvalidInput, "all usable points coincide");
        }
        for (double factor : kRadiusFactors) radii.push_back(factor * spacing);
    }

    // Open3D's pivoting compares its circle centres with fixed epsilons, which take every
    // triangle of points micrometres apart (a sphere of 50 micrometres in metres) for
    // degenerate: points that far apart, or that close, are pivoted on scaled to about one
    // unit apart, and the mesh gets the points back as they were. Millimetre and metre scans
    // keep their own scale, and a scale is a power of two, which rounds no coordinate: on a
    // sampled grid many points lie exactly on one circle, and rounding them decided those
    // ties another way, leaving holes (a box sampled every 2.5 mm lost 42% of its triangles).
    const double unit = spacing > 1e-4 && spacing < 1e4 ? 1.0
                        : spacing > 0.0                  ? std::exp2(std::round(std::log2(spacing)))
                                                         : 1.0;
    const Eigen::Vector3d centre = SurfaceInput::boxCentre(*cloud);
    open3d::geometry::PointCloud scaled = *cloud;
    for (Eigen::Vector3d& p : scaled.points_) p = (p - centre) / unit;
    for (double& radius : radii) radius /= unit;
    Interruption::check();
    const auto mesh = open3d::geometry::TriangleMesh::CreateFromPointCloudBallPivoting(scaled, radii);
    Interruption::check();
    if (mesh->vertices_.size() == cloud->points_.size()) {
        mesh->vertices_ = cloud->points_;
    } else {
        for (Eigen::Vector3d& v : mesh->vertices_) v = v * unit + centre;
    }
    // On points along a line that no axis holds, Open3D pivots to triangles of three
    // collinear points: they cover nothing, and a mesh of only such triangles is no surface.
    std::vector<bool> flat(mesh->triangles_.size(), false);
    for (size_t t = 0; t < flat.size(); ++t) {
        const Eigen::Vector3i& triangle = mesh->triangles_[t];
        const Eigen::Vector3d& a = mesh->vertices_[size_t(triangle[0])];
        const Eigen::Vector3d ab = mesh->vertices_[size_t(triangle[1])] - a, ac = mesh->vertices_[size_t(triangle[2])] - a;
        flat[t] = ab.cross(ac).norm() <= 1e-9 * std::max(ab.squaredNorm(), ac.squaredNorm());
    }
    mesh->RemoveTrianglesByMask(flat);
    std::unique_ptr<Mesh> result = SurfaceInput::finishedMesh(*mesh, *m_cloud, reason);
    if (!result) return fail(Error, reason);
    m_output.add(std::move(result));
    return Success;
}

}  // namespace Tervalon
