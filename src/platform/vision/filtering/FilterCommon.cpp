/*
 * Shared helpers for the point-cloud filters. They copy a cloud's contents and keep a subset of
 * its points: organised clouds keep their grid with NaN holes, and unorganised ones are compacted.
 * They also split loops into ranges run through cv::parallel_for_ and answer neighbour queries on
 * a k-d tree built over a subset of points. Other helpers group points by voxel cell, fit planes
 * from the covariance eigenvectors, orient normals towards the camera at the origin, derive
 * per-index seeds, and check that a voxel size gives a bounded number of cells.
 */
#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilters.h"

#include <open3d/geometry/KDTreeFlann.h>
#include <opencv2/core.hpp>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace Tervalon::Filtering {

// Width and height are copied only for dense clouds, so the contents of an unorganised cloud carry
// width 0, which keepPoints reads as unorganised.
CloudContents copyOf(const PointCloud& cloud) {
    CloudContents contents;
    contents.points = cloud.points();
    if (cloud.hasNormals()) contents.normals = cloud.normals();
    if (cloud.hasColors()) contents.colors = cloud.colors();
    if (cloud.isDense()) {
        contents.width = cloud.width();
        contents.height = cloud.height();
    }
    return contents;
}

// `keep` has one entry per point. When width × height matches the point count, dropped points
// become NaN so the grid and all indices stay valid. Otherwise kept points are moved forward in
// order, which is safe in place because `kept` never exceeds `i`.
void keepPoints(CloudContents& contents, const std::vector<bool>& keep) {
    const bool dense = contents.width > 0 && size_t(contents.width) * size_t(contents.height) == contents.points.size();
    if (dense) {
        const Eigen::Vector3d invalid = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
        for (size_t i = 0; i < keep.size(); ++i)
            if (!keep[i]) contents.points[i] = invalid;
        return;
    }
    const bool normals = contents.hasNormals(), colors = contents.hasColors();
    size_t kept = 0;
    for (size_t i = 0; i < keep.size(); ++i) {
        if (!keep[i]) continue;
        contents.points[kept] = contents.points[i];
        if (normals) contents.normals[kept] = contents.normals[i];
        if (colors) contents.colors[kept] = contents.colors[i];
        ++kept;
    }
    contents.points.resize(kept);
    if (normals) contents.normals.resize(kept);
    if (colors) contents.colors.resize(kept);
    contents.width = contents.height = 0;
}

namespace {

// Runs in two passes over the same blocks: the first counts kept points per block, the partial sum
// turns the counts into start offsets, and the second copies. For example, counts 4, 0 and 7 give
// firsts [0, 4, 4, 11]. The second pass must split exactly like the first, which holds because
// both use the same count and block number.
template <class Keep>
CloudContents keepSparse(const PointCloud& cloud, const Keep& keep) {
    // Only the kept points are copied, block by block: each block learns where its points
    // go from the counts of the blocks before it.
    const size_t blocks = blockCountFor(keep.size());
    std::vector<size_t> firsts(blocks + 1, 0);
    parallelBlocks(keep.size(), blocks, [&](size_t block, size_t begin, size_t end) {
        size_t kept = 0;
        for (size_t i = begin; i < end; ++i) kept += keep[i];
        firsts[block + 1] = kept;
    });
    std::partial_sum(firsts.begin(), firsts.end(), firsts.begin());
    CloudContents contents;
    const bool normals = cloud.hasNormals(), colors = cloud.hasColors();
    contents.points.resize(firsts.back());
    if (normals) contents.normals.resize(firsts.back());
    if (colors) contents.colors.resize(firsts.back());
    parallelBlocks(keep.size(), blocks, [&](size_t block, size_t begin, size_t end) {
        size_t out = firsts[block];
        for (size_t i = begin; i < end; ++i) {
            if (!keep[i]) continue;
            contents.points[out] = cloud.points()[i];
            if (normals) contents.normals[out] = cloud.normals()[i];
            if (colors) contents.colors[out] = cloud.colors()[i];
            ++out;
        }
    });
    return contents;
}

}  // namespace

// Organised clouds are copied whole and then masked to keep their layout; unorganised ones copy
// only the kept points.
CloudContents keepPoints(const PointCloud& cloud, const std::vector<bool>& keep) {
    if (cloud.isDense()) {
        CloudContents contents = copyOf(cloud);
        keepPoints(contents, keep);
        return contents;
    }
    return keepSparse(cloud, keep);
}

// For the dense path, any nonzero byte becomes true.
CloudContents keepPoints(const PointCloud& cloud, const std::vector<uint8_t>& keep) {
    if (cloud.isDense()) return keepPoints(cloud, std::vector<bool>(keep.begin(), keep.end()));
    return keepSparse(cloud, keep);
}

std::vector<bool> finitePoints(const PointCloud& cloud) {
    std::vector<bool> finite(cloud.points().size());
    for (size_t i = 0; i < finite.size(); ++i) finite[i] = cloud.points()[i].allFinite();
    return finite;
}

// Indices come out in ascending order; NaN holes of organised clouds are left out.
std::vector<int> finiteIndices(const PointCloud& cloud) {
    std::vector<int> indices;
    indices.reserve(cloud.points().size());
    for (size_t i = 0; i < cloud.points().size(); ++i)
        if (cloud.points()[i].allFinite()) indices.push_back(int(i));
    return indices;
}

// The work is split into chunks of 1024 indices; a single chunk runs on the calling thread. For
// example, 2500 gives [0,1024), [1024,2048) and [2048,2500). The body may run concurrently on
// disjoint ranges.
void parallelFor(size_t count, const std::function<void(size_t, size_t)>& body) {
    if (count == 0) return;
    constexpr size_t kChunk = 1024;
    const size_t chunks = (count + kChunk - 1) / kChunk;
    if (chunks == 1) {
        body(0, count);
        return;
    }
    cv::parallel_for_(cv::Range(0, int(chunks)), [&](const cv::Range& range) {
        for (int chunk = range.start; chunk < range.end; ++chunk) {
            const size_t begin = size_t(chunk) * kChunk;
            body(begin, std::min(count, begin + kChunk));
        }
    });
}

// The result depends only on `count`, so passes over the same cloud split alike. For example,
// 100000 points give 6 blocks, and fewer than 16384 give 1.
size_t blockCountFor(size_t count) {
    constexpr size_t kMinBlock = 16384, kMaxBlocks = 256;
    return std::clamp<size_t>(count / kMinBlock, 1, kMaxBlocks);
}

void parallelBlocks(size_t count, size_t blocks, const std::function<void(size_t, size_t, size_t)>& body) {
    if (blocks == 0) return;
    // Block boundaries are contiguous and cover [0, count) with sizes differing by at most one.
    // For example, count 10 in 3 blocks gives [0,3), [3,6) and [6,10).
    auto run = [&](size_t block) { body(block, count * block / blocks, count * (block + 1) / blocks); };
    if (blocks == 1) {
        run(0);
        return;
    }
    cv::parallel_for_(cv::Range(0, int(blocks)), [&](const cv::Range& range) {
        for (int block = range.start; block < range.end; ++block) run(size_t(block));
    });
}

// Only the selected points are copied, as the columns of a 3 × n matrix, so tree results are
// column positions that translate() maps back to cloud indices. With no indices the tree gets no
// data, and every query returns empty.
NeighbourIndex::NeighbourIndex(const std::vector<Eigen::Vector3d>& points, std::vector<int> indices)
    : m_indices(std::move(indices)), m_tree(std::make_unique<open3d::geometry::KDTreeFlann>()) {
    if (m_indices.empty()) return;
    m_points.resize(3, Eigen::Index(m_indices.size()));
    for (size_t i = 0; i < m_indices.size(); ++i) m_points.col(Eigen::Index(i)) = points[size_t(m_indices[i])];
    m_tree->SetMatrixData(m_points);
}

NeighbourIndex::~NeighbourIndex() = default;

void NeighbourIndex::translate(std::vector<int>& indices) const {
    for (int& index : indices) index = m_indices[size_t(index)];
}

// `k` is capped at the number of indexed points, and the results are cloud indices.
void NeighbourIndex::nearest(const Eigen::Vector3d& query, int k, std::vector<int>& indices,
                             std::vector<double>& squaredDistances) const {
    indices.clear();
    squaredDistances.clear();
    if (m_indices.empty() || k <= 0) return;
    m_tree->SearchKNN(query, std::min(k, int(m_indices.size())), indices, squaredDistances);
    translate(indices);
}

// Returns at most `count` neighbours within `radius`; a radius that is not positive, including
// NaN, returns nothing.
void NeighbourIndex::nearestWithin(const Eigen::Vector3d& query, double radius, int count,
                                   std::vector<int>& indices, std::vector<double>& squaredDistances) const {
    indices.clear();
    squaredDistances.clear();
    if (m_indices.empty() || !(radius > 0.0) || count <= 0) return;
    m_tree->SearchHybrid(query, radius, std::min(count, int(m_indices.size())), indices, squaredDistances);
    translate(indices);
}

// Leaves the results as column positions, for callers that keep data aligned with the indexed
// subset.
void NeighbourIndex::withinIndexed(const Eigen::Vector3d& query, double radius, std::vector<int>& positions,
                                   std::vector<double>& squaredDistances) const {
    positions.clear();
    squaredDistances.clear();
    if (m_indices.empty() || !(radius > 0.0)) return;
    m_tree->SearchRadius(query, radius, positions, squaredDistances);
}

void NeighbourIndex::within(const Eigen::Vector3d& query, double radius, std::vector<int>& indices,
                            std::vector<double>& squaredDistances) const {
    indices.clear();
    squaredDistances.clear();
    if (m_indices.empty() || !(radius > 0.0)) return;
    m_tree->SearchRadius(query, radius, indices, squaredDistances);
    translate(indices);
}

// Sorting by (cell, index) makes each cell's points contiguous and deterministic in order. m_cells
// holds the distinct cells in ascending order, and cell c owns m_order[m_starts[c],
// m_starts[c+1]); the final start is a sentinel. For example, cells A, A, B give m_cells [A, B]
// and m_starts [0, 2, 3].
CellGrid::CellGrid(const std::vector<Eigen::Vector3d>& points, const std::vector<int>& indices, double cellSize)
    : m_cellSize(cellSize) {
    std::vector<std::pair<Cell, int>> keyed(indices.size());
    parallelFor(indices.size(), [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) keyed[k] = {cellOf(points[size_t(indices[k])], cellSize), indices[k]};
    });
    std::sort(keyed.begin(), keyed.end());
    m_order.reserve(keyed.size());
    for (size_t k = 0; k < keyed.size(); ++k) {
        if (k == 0 || keyed[k].first != keyed[k - 1].first) {
            m_cells.push_back(keyed[k].first);
            m_starts.push_back(uint32_t(k));
        }
        m_order.push_back(keyed[k].second);
    }
    m_starts.push_back(uint32_t(keyed.size()));
}

// Floor division maps negative coordinates correctly: with size 0.5, x = −0.2 lands in cell −1.
// The clamp keeps the value inside the int64 range before conversion.
Cell cellOf(const Eigen::Vector3d& point, double size) {
    constexpr double kLimit = 4.0e18;
    Cell cell;
    for (int axis = 0; axis < 3; ++axis)
        cell[size_t(axis)] = int64_t(std::clamp(std::floor(point[axis] / size), -kLimit, kLimit));
    return cell;
}

namespace {

// Fails for fewer than three points. The covariance is E[d dᵀ] − mean meanᵀ of the offsets from
// the first point.
template <class PointAt>
bool fitPlaneTo(const PointAt& pointAt, const std::vector<int>& indices, Eigen::Vector3d& normal,
                Eigen::Vector3d* centroid) {
    if (indices.size() < 3) return false;
    // One pass over the points, relative to the first so that large coordinates do not
    // cancel.
    const Eigen::Vector3d origin = pointAt(indices.front());
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Matrix3d squares = Eigen::Matrix3d::Zero();
    for (int i : indices) {
        const Eigen::Vector3d d = pointAt(i) - origin;
        sum += d;
        squares.noalias() += d * d.transpose();
    }
    const double count = double(indices.size());
    const Eigen::Vector3d offset = sum / count;
    const Eigen::Matrix3d covariance = squares / count - offset * offset.transpose();
    const Eigen::Vector3d mean = origin + offset;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    solver.computeDirect(covariance);
    const Eigen::Vector3d values = solver.eigenvalues();  // ascending
    // A line or a single position has no plane.
    if (!(values[1] > 1e-12 * values.sum())) return false;
    // The smallest eigenvalue's eigenvector is the direction of least spread, that is, the plane
    // normal.
    normal = solver.eigenvectors().col(0).normalized();
    if (centroid) *centroid = mean;
    return normal.allFinite();
}

}  // namespace

bool fitPlane(const std::vector<Eigen::Vector3d>& points, const std::vector<int>& indices, Eigen::Vector3d& normal,
              Eigen::Vector3d* centroid) {
    return fitPlaneTo([&points](int i) -> const Eigen::Vector3d& { return points[size_t(i)]; }, indices, normal,
                      centroid);
}

// Each matrix column is copied into a vector before use.
bool fitPlane(const Eigen::MatrixXd& points, const std::vector<int>& columns, Eigen::Vector3d& normal,
              Eigen::Vector3d* centroid) {
    return fitPlaneTo([&points](int i) { return Eigen::Vector3d(points.col(i)); }, columns, normal, centroid);
}

// The camera sits at the origin, so −point is the view direction back to it. For example, point
// (0, 0, 5) with normal (0, 0, 1) gives a dot product of −5, so (0, 0, −1) is returned.
// Perpendicular normals are kept as they are.
Eigen::Vector3d towardsCamera(const Eigen::Vector3d& point, const Eigen::Vector3d& normal) {
    return normal.dot(-point) < 0.0 ? Eigen::Vector3d(-normal) : normal;
}

// Depends only on its inputs, so a seed is the same whatever thread handles the index.
uint64_t seedFor(uint64_t salt, uint64_t index) {
    // splitmix64 of the pair: independent streams for neighbouring indices.
    uint64_t z = salt * 0x9E3779B97F4A7C15ull + index + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Non-finite points are skipped. With none, low stays +∞, high −∞ and the count is 0.
size_t finiteBounds(const PointCloud& cloud, Eigen::Vector3d& low, Eigen::Vector3d& high) {
    const auto& points = cloud.points();
    struct Partial {
        Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
        Eigen::Vector3d high = Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity());
        size_t count = 0;
    };
    // Minimum, maximum and count are exact in any order: splitting cannot change them.
    std::vector<Partial> partials(blockCountFor(points.size()));
    parallelBlocks(points.size(), partials.size(), [&](size_t block, size_t begin, size_t end) {
        Partial& partial = partials[block];
        for (size_t i = begin; i < end; ++i) {
            const Eigen::Vector3d& p = points[i];
            if (!p.allFinite()) continue;
            partial.low = partial.low.cwiseMin(p);
            partial.high = partial.high.cwiseMax(p);
            ++partial.count;
        }
    });
    Partial total;
    for (const Partial& partial : partials) {
        total.low = total.low.cwiseMin(partial.low);
        total.high = total.high.cwiseMax(partial.high);
        total.count += partial.count;
    }
    low = total.low;
    high = total.high;
    return total.count;
}

// Per axis, the cell count is floor(high/leaf) − floor(low/leaf) + 1. For example, x from 0.1 to
// 2.3 with a leaf of 1 gives 3. countAllCells multiplies the axes, or else the largest axis is
// taken. Bounds are written even when no point is finite, and the check is then skipped.
size_t checkVoxelCount(const PointCloud& cloud, double leaf, const char* what, bool countAllCells,
                       Eigen::Vector3d* lowest, Eigen::Vector3d* highest) {
    Eigen::Vector3d low, high;
    const size_t finite = finiteBounds(cloud, low, high);
    if (lowest) *lowest = low;
    if (highest) *highest = high;
    if (finite == 0) return finite;
    double cells = countAllCells ? 1.0 : 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double along = std::floor(high[axis] / leaf) - std::floor(low[axis] / leaf) + 1.0;
        cells = countAllCells ? cells * along : std::max(cells, along);
    }
    // Written negated so that a NaN count throws too.
    if (!(cells <= double(std::numeric_limits<int>::max())))
        throw FilterError(fmt::format("the {} {} is too small for a cloud spanning {} x {} x {}: it needs {:g} "
                                      "cells{}, at most {} are possible",
                                      what, leaf, high.x() - low.x(), high.y() - low.y(), high.z() - low.z(), cells,
                                      countAllCells ? "" : " along one axis", std::numeric_limits<int>::max()));
    return finite;
}

}  // namespace Tervalon::Filtering
