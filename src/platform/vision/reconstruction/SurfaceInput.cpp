#include "platform/vision/reconstruction/SurfaceInput.h"

#include "platform/core/Log.h"
#include "platform/data/Mesh.h"
#include "platform/data/Open3DConversion.h"
#include "platform/data/PointCloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Tervalon::SurfaceInput {

std::shared_ptr<open3d::geometry::PointCloud> usableCloud(const PointCloud& cloud, bool withNormals) {
    auto result = std::make_shared<open3d::geometry::PointCloud>();
    const bool normals = withNormals && cloud.hasNormals();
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
