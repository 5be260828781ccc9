/*
 * Turns a point cloud into points that Open3D's surface reconstructions can take, and turns their
 * meshes back into the platform's Mesh. singleCloud checks the input when an algorithm is created.
 * usableInput checks it again at run time and filters it through usableCloud, which keeps only
 * finite positions and finite non-zero normals. removeRepeatedPoints, fitsSinglePrecision,
 * boxCentre and meanSpacing prepare or measure the filtered cloud. meanSpacing takes its distances
 * from a grid search in nearestDistances and falls back to Open3D when the grid would be too
 * large. finishedMesh checks and converts the result. The functions share no state.
 */
#include "platform/vision/reconstruction/SurfaceInput.h"

#include "platform/core/Log.h"
#include "platform/data/Algorithm.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/Open3DConversion.h"
#include "platform/data/PointCloud.h"

#include <open3d/geometry/KDTreeFlann.h>
#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

namespace Tervalon::SurfaceInput {

// A dropped point takes its normal and colour with it, so points_, normals_ and colors_ stay
// index-aligned. When the cloud has no normals, the zero normal is never pushed. For example, a
// normal (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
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
            // A NaN or infinite component makes the length non-finite. A zero normal has no
            // direction to scale to unit length.
            if (!std::isfinite(length) || length <= 0.0) continue;
            normal /= length;
        }
        result->points_.push_back(point);
        if (normals) result->normals_.push_back(normal);
        if (colors) {
            Eigen::Vector3d color = cloud.colors()[i];
            // Each channel is handled on its own: (1.2, NaN, -0.1) becomes (1, 0, 0).
            for (int c = 0; c < 3; ++c) color[c] = std::isfinite(color[c]) ? std::clamp(color[c], 0.0, 1.0) : 0.0;
            result->colors_.push_back(color);
        }
    }
    return result;
}

// Sorts indices by (x, y, z) and marks each index whose point equals the one sorted just before
// it; only exact equality counts. For example, points A, B, A sort to A0, A2, B, so index 2 is
// marked and the cloud becomes A, B in its original order.
void removeRepeatedPoints(open3d::geometry::PointCloud& cloud) {
    const auto& points = cloud.points_;
    std::vector<size_t> order(points.size());
    std::iota(order.begin(), order.end(), size_t(0));
    auto lexicographic = [&points](size_t a, size_t b) {
        const Eigen::Vector3d &p = points[a], &q = points[b];
        return std::tie(p.x(), p.y(), p.z()) < std::tie(q.x(), q.y(), q.z());
    };
    // Stable, so that of equal points the first in the cloud comes first.
    std::stable_sort(order.begin(), order.end(), lexicographic);
    std::vector<bool> repeated(points.size(), false);
    for (size_t k = 1; k < order.size(); ++k)
        repeated[order[k]] = points[order[k]] == points[order[k - 1]];
    // When nothing repeats, the arrays are left untouched.
    if (std::find(repeated.begin(), repeated.end(), true) == repeated.end()) return;
    const bool normals = cloud.HasNormals(), colors = cloud.HasColors();
    size_t kept = 0;
    // The compaction works in place: kept never exceeds i, so each copy reads an entry that has
    // not yet been overwritten.
    for (size_t i = 0; i < repeated.size(); ++i) {
        if (repeated[i]) continue;
        cloud.points_[kept] = cloud.points_[i];
        if (normals) cloud.normals_[kept] = cloud.normals_[i];
        if (colors) cloud.colors_[kept] = cloud.colors_[i];
        ++kept;
    }
    cloud.points_.resize(kept);
    if (normals) cloud.normals_.resize(kept);
    if (colors) cloud.colors_.resize(kept);
}

// The checks run in order and the first one that fails is the one recorded. The dynamic_cast is
// only tried when there is exactly one input.
const PointCloud* singleCloud(const DataList& data, bool withNormals) {
    std::string refusal;
    const auto* cloud = data.size() == 1 ? dynamic_cast<const PointCloud*>(data.get(0)) : nullptr;
    if (data.size() != 1)
        refusal = fmt::format("one point cloud is needed, got {} inputs", data.size());
    else if (!cloud)
        refusal = "the input is not a point cloud";
    else if (cloud->size() < 3)
        refusal = fmt::format("the point cloud has {} points; at least 3 are needed", cloud->size());
    else if (withNormals && !cloud->hasNormals())
        refusal = "the point cloud has no normals";
    if (refusal.empty()) return cloud;
    Algorithm::refuse(refusal);
    return nullptr;
}

// Every early return except the missing cloud reports InvalidInput, because status starts there; a
// missing cloud is IncompleteInput. Normals are filtered whenever the cloud has them, even without
// withNormals. For example, 10 points of which 2 are usable give "2 of the 10 points have a finite
// position and normal; at least 3 are needed".
std::shared_ptr<open3d::geometry::PointCloud> usableInput(const PointCloud* cloud, bool withNormals,
                                                          std::string& reason, int& status) {
    status = Algorithm::InvalidInput;
    if (!cloud) {
        reason = "no point cloud given";
        status = Algorithm::IncompleteInput;
        return nullptr;
    }
    if (withNormals && !cloud->hasNormals()) {
        reason = "the point cloud has no normals";
        return nullptr;
    }
    auto usable = usableCloud(*cloud);
    if (usable->points_.size() < 3) {
        reason = fmt::format("{} of the {} points have a finite position{}; at least 3 are needed",
                             usable->points_.size(), cloud->size(),
                             cloud->hasNormals() ? " and normal" : "");
        return nullptr;
    }
    status = Algorithm::Success;
    return usable;
}

bool fitsSinglePrecision(const open3d::geometry::PointCloud& cloud, std::string& reason) {
    // Squared distances between points, and the midpoints of their extents, stay finite.
    const double limit = std::sqrt(double(std::numeric_limits<float>::max())) / 4.0;
    const bool fits = std::all_of(cloud.points_.begin(), cloud.points_.end(),
                                  [limit](const Eigen::Vector3d& point) { return point.cwiseAbs().maxCoeff() <= limit; });
    if (!fits) reason = fmt::format("point coordinates must lie within +-{} (single precision)", limit);
    return fits;
}

namespace {

/// Squared distance as Open3D's k-d tree sums it: x, then y, then z.
double squaredDistance(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    // Summing in the tree's order makes the grid and the k-d tree fallback give bit-identical
    // distances for the same pair of points.
    const Eigen::Vector3d d = a - b;
    double sum = d.x() * d.x();
    sum += d.y() * d.y();
    sum += d.z() * d.z();
    return sum;
}

/// Distance from each point to its nearest other point (0 for duplicates), equal to the
/// bit to Open3D's ComputeNearestNeighborDistance. The points are binned into cubic cells
/// about as many as the points; each point searches the rings of cells around its own
/// until nothing unvisited can be nearer. Points without a neighbour within kRings rings
/// ask Open3D's k-d tree, built only when some point needs it. Empty when the grid does
/// not fit a 62-bit cell number.
std::vector<double> nearestDistances(const open3d::geometry::PointCloud& cloud) {
    constexpr int kRings = 2;
    const auto& points = cloud.points_;
    const size_t count = points.size();
    const Eigen::Vector3d low = cloud.GetMinBound(), extent = cloud.GetMaxBound() - low;
    std::array<double, 3> sorted = {extent.x(), extent.y(), extent.z()};
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // Big enough that about one cell per point is needed whether the cloud fills a
    // volume, a surface or a line.
    const double n = double(count);
    // Example: 100 points on a flat 10 by 10 square give cbrt(0) = 0, sqrt(100/100) = 1 and 10/100
    // = 0.1, so the cell is 1 and the grid has 11 × 11 × 1 = 121 cells.
    const double cell = std::max({std::cbrt(sorted[0] * sorted[1] * sorted[2] / n),
                                  std::sqrt(sorted[0] * sorted[1] / n), sorted[0] / n});
    // A zero cell means every extent is zero, so every nearest distance is 0.
    if (!(cell > 0.0) || !std::isfinite(cell)) return std::vector<double>(count, 0.0);  // all points coincide
    std::array<int64_t, 3> cells;
    double product = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        // The +1 gives a point exactly on the maximum bound a cell of its own; cellOf clamps to
        // the same range.
        cells[size_t(axis)] = int64_t(std::floor(extent[axis] / cell)) + 1;
        product *= double(cells[size_t(axis)]);
    }
    // An empty result tells meanSpacing to use Open3D instead. This happens when the cell count
    // reaches 2^62, exceeds 16 cells per point plus 64, or when the point indices would not fit
    // the uint32 arrays.
    if (!(product < 0x1p62) || product > 16.0 * n + 64.0 || count >= std::numeric_limits<uint32_t>::max()) return {};
    auto cellOf = [&](const Eigen::Vector3d& p) {
        std::array<int64_t, 3> c;
        for (int axis = 0; axis < 3; ++axis)
            c[size_t(axis)] = std::clamp<int64_t>(int64_t(std::floor((p[axis] - low[axis]) / cell)), 0,
                                                  cells[size_t(axis)] - 1);
        return c;
    };
    auto numberOf = [&](const std::array<int64_t, 3>& c) {
        // x varies fastest, then y, then z: in an 11 × 11 × 1 grid, cell (2, 3, 0) is number 2 +
        // 11·3 = 35.
        return size_t(c[0] + cells[0] * (c[1] + cells[1] * c[2]));
    };
    // Points sorted by cell (counting sort): cell k holds order[starts[k], starts[k + 1]).
    std::vector<uint32_t> starts(size_t(product) + 1, 0), order(count);
    std::vector<size_t> numbers(count);
    // Counts go to number + 1, so after the prefix sum starts[k] is the number of points in all
    // cells before k.
    for (size_t i = 0; i < count; ++i) ++starts[(numbers[i] = numberOf(cellOf(points[i]))) + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    {
        std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
        // next is a write cursor per cell; points enter each cell in index order.
        for (size_t i = 0; i < count; ++i) order[next[numbers[i]]++] = uint32_t(i);
    }

    std::vector<double> distances(count);
    std::vector<uint8_t> unresolved(count, 0);
    // Each query writes only its own entries of distances and unresolved, so the workers never
    // write to the same element.
    cv::parallel_for_(cv::Range(0, int(count)), [&](const cv::Range& range) {
        for (int query = range.start; query < range.end; ++query) {
            const Eigen::Vector3d& q = points[size_t(query)];
            const std::array<int64_t, 3> centre = cellOf(q);
            double best = std::numeric_limits<double>::infinity();
            bool resolved = false;
            for (int64_t ring = 0; ring <= kRings && !resolved; ++ring) {
                for (int64_t dz = -ring; dz <= ring; ++dz)
                    for (int64_t dy = -ring; dy <= ring; ++dy)
                        for (int64_t dx = -ring; dx <= ring; ++dx) {
                            // Cells inside the ring were already searched, so only the cells at
                            // Chebyshev distance exactly `ring` are visited.
                            if (std::max({std::abs(dx), std::abs(dy), std::abs(dz)}) != ring) continue;
                            const std::array<int64_t, 3> c = {centre[0] + dx, centre[1] + dy, centre[2] + dz};
                            if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= cells[0] || c[1] >= cells[1] ||
                                c[2] >= cells[2])
                                continue;
                            const size_t number = numberOf(c);
                            for (uint32_t k = starts[number]; k < starts[number + 1]; ++k)
                                if (order[k] != uint32_t(query))
                                    best = std::min(best, squaredDistance(q, points[order[k]]));
                        }
                // Every point outside the rings visited lies at least `ring` cells away;
                // the margin covers rounding in the binning.
                const double reach = double(ring) * cell * (1.0 - 1e-9);
                // Ring 0 resolves only for a duplicate (best 0), because its reach is 0. Example
                // with cell 1: a best of 0.8 after ring 1 lies within reach ≈ 1, so it is
                // resolved; a best of 1.3 needs ring 2, whose reach ≈ 2 settles it.
                resolved = best <= reach * reach;
            }
            if (resolved)
                distances[size_t(query)] = std::sqrt(best);
            else
                unresolved[size_t(query)] = 1;
        }
    });
    if (std::find(unresolved.begin(), unresolved.end(), uint8_t(1)) != unresolved.end()) {
        const open3d::geometry::KDTreeFlann tree(cloud);
        std::vector<int> indices;
        std::vector<double> squared;
        for (size_t i = 0; i < count; ++i) {
            if (!unresolved[i]) continue;
            // Two neighbours are asked for because the first hit is the query itself, or a copy at
            // distance 0. With fewer than two hits the distance is 0.
            distances[i] = tree.SearchKNN(points[i], 2, indices, squared) > 1 ? std::sqrt(squared[1]) : 0.0;
        }
    }
    return distances;
}

}  // namespace

Eigen::Vector3d boxCentre(const open3d::geometry::PointCloud& cloud) {
    // An empty cloud returns the origin without asking for bounds.
    if (cloud.points_.empty()) return Eigen::Vector3d::Zero();
    return 0.5 * (cloud.GetMinBound() + cloud.GetMaxBound());
}

double meanSpacing(const open3d::geometry::PointCloud& cloud) {
    if (cloud.points_.size() < 2) return 0.0;
    std::vector<double> distances = nearestDistances(cloud);
    // Example: distances 1, 1 and 2 give a mean of 4/3. Returning early for fewer than two points
    // also keeps the division away from zero.
    if (distances.empty()) distances = cloud.ComputeNearestNeighborDistance();
    return std::accumulate(distances.begin(), distances.end(), 0.0) / double(distances.size());
}

std::unique_ptr<Mesh> finishedMesh(open3d::geometry::TriangleMesh& mesh, const PointCloud& input,
                                   std::string& reason) {
    // The mesh is checked before it is changed in place. Unreferenced vertices are removed after
    // the check, and the result keeps the input's matrixToWorld because the points were
    // reconstructed in the cloud's own frame.
    if (mesh.triangles_.empty()) {
        reason = "the reconstruction produced no triangles";
        return nullptr;
    }
    mesh.RemoveUnreferencedVertices();
    std::unique_ptr<Mesh> result = fromOpen3D(mesh);
    result->setMatrixToWorld(input.matrixToWorld());
    result->setName(input.name());
    return result;
}

}  // namespace Tervalon::SurfaceInput
