#include "platform/vision/reconstruction/SurfaceInput.h"

#include "platform/core/Log.h"
#include "platform/data/Algorithm.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/Open3DConversion.h"
#include "platform/data/PointCloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Tervalon::SurfaceInput {

std::shared_ptr<open3d::geometry::PointCloud> usableCloud(const PointCloud& cloud) {
    auto result = std::make_shared<open3d::geometry::PointCloud>();
    const bool normals = cloud.hasNormals();
    const bool colors = cloud.hasColors();
    result->points_.reserve(cloud.points().size());
    for (size_t i = 0; i < cloud.points().size(); ++i) {
        const Eigen::Vector3d& point = cloud.points()[i];
        if (!point.allFinite()) continue;
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        if (normals) {
            normal = cloud.normals()[i];
            const double length = normal.norm();
            if (!std::isfinite(length) || length <= 0.0) continue;
            normal /= length;
        }
        result->points_.push_back(point);
        if (normals) result->normals_.push_back(normal);
        if (colors) {
            Eigen::Vector3d color = cloud.colors()[i];
            for (int c = 0; c < 3; ++c) color[c] = std::isfinite(color[c]) ? std::clamp(color[c], 0.0, 1.0) : 0.0;
            result->colors_.push_back(color);
        }
    }
    return result;
}

const PointCloud* singleCloud(const DataList& data, bool withNormals) {
    if (data.size() != 1) return nullptr;
    const auto* cloud = dynamic_cast<const PointCloud*>(data.get(0));
    if (!cloud || cloud->size() < 3 || (withNormals && !cloud->hasNormals())) return nullptr;
    return cloud;
}

std::shared_ptr<open3d::geometry::PointCloud> usableInput(const PointCloud* cloud, bool withNormals,
                                                          const std::string& what, int& status) {
    status = Algorithm::InvalidInput;
    if (!cloud) {
        Log::error(fmt::format("{}: no point cloud given", what));
        status = Algorithm::IncompleteInput;
        return nullptr;
    }
    if (withNormals && !cloud->hasNormals()) {
        Log::error(fmt::format("{}: the point cloud has no normals", what));
        return nullptr;
    }
    auto usable = usableCloud(*cloud);
    if (usable->points_.size() < 3) {
        Log::error(fmt::format("{}: {} of the {} points have a finite position{}; at least 3 are needed", what,
                               usable->points_.size(), cloud->size(), usable->HasNormals() ? " and normal" : ""));
        return nullptr;
    }
    status = Algorithm::Success;
    return usable;
}

bool fitsSinglePrecision(const open3d::geometry::PointCloud& cloud, const std::string& what) {
    // Squared distances between points, and the midpoints of their extents, stay finite.
    const double limit = std::sqrt(double(std::numeric_limits<float>::max())) / 4.0;
    const bool fits = std::all_of(cloud.points_.begin(), cloud.points_.end(),
                                  [limit](const Eigen::Vector3d& point) { return point.cwiseAbs().maxCoeff() <= limit; });
    if (!fits) Log::error(fmt::format("{}: point coordinates must lie within +-{} (single precision)", what, limit));
    return fits;
}

double meanSpacing(const open3d::geometry::PointCloud& cloud) {
    if (cloud.points_.size() < 2) return 0.0;
    const std::vector<double> distances = cloud.ComputeNearestNeighborDistance();
    return std::accumulate(distances.begin(), distances.end(), 0.0) / double(distances.size());
}

std::unique_ptr<Mesh> finishedMesh(open3d::geometry::TriangleMesh& mesh, const PointCloud& input,
                                   const std::string& what) {
    if (mesh.triangles_.empty()) {
        Log::error(fmt::format("{}: the reconstruction produced no triangles", what));
        return nullptr;
    }
    mesh.RemoveUnreferencedVertices();
    std::unique_ptr<Mesh> result = fromOpen3D(mesh);
    result->setMatrixToWorld(input.matrixToWorld());
    result->setName(input.name());
    return result;
}

}  // namespace Tervalon::SurfaceInput
