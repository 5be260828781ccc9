#pragma once

// The filters behind PointCloudFilteringAlgorithm, one function per mode, and the pieces
// they share. Internal to the platform.

#include "platform/vision/filtering/PointCloudFilteringAlgorithm.h"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace open3d::geometry {
class KDTreeFlann;
}

namespace Tervalon {

class PointCloud;

namespace Filtering {

/// A cloud the filter cannot handle with the given settings; the message is the reason.
struct FilterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// What a filter makes of one cloud: the new contents and, for clouds that are one of
/// several per input, a suffix for the name.
struct CloudContents {
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector3d> normals;  // empty or one per point
    std::vector<Eigen::Vector3d> colors;   // empty or one per point
    int width = 0;
    int height = 0;
    std::string nameSuffix;

    bool hasNormals() const { return !normals.empty(); }
    bool hasColors() const { return !colors.empty(); }
};

/// The cloud's contents, unchanged.
CloudContents copyOf(const PointCloud& cloud);
/// Keeps the points with `keep` set: a dense cloud keeps its grid (the others become NaN),
/// a sparse cloud loses them.
void keepPoints(CloudContents& contents, const std::vector<bool>& keep);
CloudContents keepPoints(const PointCloud& cloud, const std::vector<bool>& keep);
/// The same with a byte per point (non-zero: kept), which a loop fills without branching.
CloudContents keepPoints(const PointCloud& cloud, const std::vector<uint8_t>& keep);
/// Whether each point is finite.
std::vector<bool> finitePoints(const PointCloud& cloud);
/// Indices of the finite points.
std::vector<int> finiteIndices(const PointCloud& cloud);

/// Runs body(begin, end) over [0, count) in parallel chunks. The body must not throw.
void parallelFor(size_t count, const std::function<void(size_t, size_t)>& body);

/// How many blocks parallelBlocks() should cut `count` items into: enough for every
/// thread, none so small that its start-up costs more than its work.
size_t blockCountFor(size_t count);
/// Cuts [0, count) into `blocks` contiguous ranges, ascending with the block number, and
/// runs body(block, begin, end) for each in parallel. The body must not throw.
void parallelBlocks(size_t count, size_t blocks, const std::function<void(size_t, size_t, size_t)>& body);

/// A k-d tree over some points of a cloud (Open3D's), answering with cloud indices.
class NeighbourIndex {
public:
    NeighbourIndex(const std::vector<Eigen::Vector3d>& points, std::vector<int> indices);
    ~NeighbourIndex();
    size_t size() const { return m_indices.size(); }
    /// The k nearest indexed points (the query itself included when indexed), nearest first.
    void nearest(const Eigen::Vector3d& query, int k, std::vector<int>& indices,
                 std::vector<double>& squaredDistances) const;
    /// Indexed points closer than `radius`, nearest first.
    void within(const Eigen::Vector3d& query, double radius, std::vector<int>& indices,
                std::vector<double>& squaredDistances) const;
    /// The indexed points closer than `radius`, at most the `count` nearest, nearest first.
    void nearestWithin(const Eigen::Vector3d& query, double radius, int count, std::vector<int>& indices,
                       std::vector<double>& squaredDistances) const;
    /// As within(), answering with positions in the index (columns of indexedPoints()),
    /// which are read faster than the cloud's points when many are visited.
    void withinIndexed(const Eigen::Vector3d& query, double radius, std::vector<int>& positions,
                       std::vector<double>& squaredDistances) const;
    const Eigen::MatrixXd& indexedPoints() const { return m_points; }
    /// The cloud index of a position in the index.
    int cloudIndex(int position) const { return m_indices[size_t(position)]; }

private:
    void translate(std::vector<int>& indices) const;
    std::vector<int> m_indices;
    Eigen::MatrixXd m_points;  // Open3D's tree reads the points from here: it keeps no copy
    std::unique_ptr<open3d::geometry::KDTreeFlann> m_tree;
};

/// Integer coordinates of the cubic cell of side `size` holding a point. Clamped, so that
/// a tiny size never overflows: far cells then share a key, which costs time, not
/// correctness.
using Cell = std::array<int64_t, 3>;
Cell cellOf(const Eigen::Vector3d& point, double size);
struct CellHash {
    size_t operator()(const Cell& c) const {
        return size_t(c[0] * 73856093) ^ size_t(c[1] * 19349663) ^ size_t(c[2] * 83492791);
    }
};

/// Points sorted into cubic cells of one size, for searches whose radius is that size.
class CellGrid {
public:
    CellGrid(const std::vector<Eigen::Vector3d>& points, const std::vector<int>& indices, double cellSize);
    /// Calls visit(index) for the indexed points in the 27 cells around `query`'s cell,
    /// its own cell first, until visit returns false.
    template <class Visit>
    void visitAround(const Eigen::Vector3d& query, Visit&& visit) const {
        const Cell centre = cellOf(query, m_cellSize);
        if (!visitCell(centre, visit)) return;
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz)
                    if ((dx || dy || dz) && !visitCell({centre[0] + dx, centre[1] + dy, centre[2] + dz}, visit)) return;
    }

private:
    template <class Visit>
    bool visitCell(const Cell& cell, Visit& visit) const {
        auto found = std::lower_bound(m_cells.begin(), m_cells.end(), cell);
        if (found == m_cells.end() || *found != cell) return true;
        const size_t slot = size_t(found - m_cells.begin());
        for (uint32_t k = m_starts[slot]; k < m_starts[slot + 1]; ++k)
            if (!visit(m_order[k])) return false;
        return true;
    }

    double m_cellSize;
    std::vector<Cell> m_cells;        // the occupied cells, sorted
    std::vector<uint32_t> m_starts;   // where each cell's points begin in m_order, and the end
    std::vector<int> m_order;         // point indices, grouped by cell
};

/// Plane through points by their covariance: the unit normal (smallest eigenvector), the
/// centroid and the variation (smallest eigenvalue over the sum). False for fewer than 3
/// points or points on one line.
bool fitPlane(const std::vector<Eigen::Vector3d>& points, const std::vector<int>& indices, Eigen::Vector3d& normal,
              Eigen::Vector3d* centroid = nullptr);
/// The same over columns of a 3 x N matrix.
bool fitPlane(const Eigen::MatrixXd& points, const std::vector<int>& columns, Eigen::Vector3d& normal,
              Eigen::Vector3d* centroid = nullptr);
/// Turns `normal` towards the camera at the origin of the cloud's frame.
Eigen::Vector3d towardsCamera(const Eigen::Vector3d& point, const Eigen::Vector3d& normal);

/// A seeded generator for cloud `index` of a run, the same for the same cloud every run.
uint64_t seedFor(uint64_t salt, uint64_t index);
/// What std::uniform_real_distribution<double>(0, 1) draws from a 64-bit engine, to the
/// bit: the 64 random bits rounded to a double, scaled by 2^-64 and kept below 1. The
/// halves are converted apart, as the library's single unsigned conversion branches on
/// the top bit, which is a coin toss: a mispredicted branch at every other draw.
double uniformDraw(std::mt19937_64& random);

using Settings = PointCloudFilteringSettings;

// Neighbourhoods
CloudContents computeNormals(const PointCloud& cloud, const Settings& settings);
CloudContents denoise(const PointCloud& cloud, const Settings& settings);
CloudContents statisticalOutlierRemoval(const PointCloud& cloud, const Settings& settings);
CloudContents radiusOutlierRemoval(const PointCloud& cloud, const Settings& settings);
std::vector<CloudContents> curvature(const PointCloud& cloud, const Settings& settings);
/// Per point, the unit direction of maximum curvature and that curvature (the principal
/// curvature of largest magnitude, in 1/mm, as a magnitude) from a quadric fitted to the
/// `neighbours` nearest points; NaN where unknown. Normals are the cloud's own, or
/// estimated from the same neighbours; `normals` receives those used.
void principalCurvatures(const PointCloud& cloud, int neighbours, std::vector<Eigen::Vector3d>& directions,
                         std::vector<double>& maxCurvatures, std::vector<Eigen::Vector3d>& normals);
/// Per point, normals fitted to the `neighbours` nearest finite points, turned towards
/// the camera; NaN where no plane fits.
std::vector<Eigen::Vector3d> nearestNeighbourNormals(const PointCloud& cloud, int neighbours);

// Subsampling
CloudContents distanceSubsampling(const PointCloud& cloud, const Settings& settings);
CloudContents randomSubsampling(const PointCloud& cloud, const Settings& settings);
CloudContents voxelGridSubsampling(const PointCloud& cloud, const Settings& settings);
CloudContents uniformSubsampling(const PointCloud& cloud, const Settings& settings);
CloudContents clusteredIterativeSubsampling(const PointCloud& cloud, const Settings& settings);
CloudContents clusteredHierarchicalSubsampling(const PointCloud& cloud, const Settings& settings);
CloudContents quadricBasedSubsampling(const PointCloud& cloud, const Settings& settings);

// Grid of dense clouds
CloudContents removeBorders(const PointCloud& cloud, const Settings& settings);
CloudContents connectedComponentRemoval(const PointCloud& cloud, const Settings& settings);
CloudContents flyingPixelFilter(const PointCloud& cloud, const Settings& settings);

// Point by point
CloudContents viewingAngleFilter(const PointCloud& cloud, const Settings& settings);
CloudContents additiveNoise(const PointCloud& cloud, const Settings& settings);
CloudContents invertNormals(const PointCloud& cloud, const Settings& settings);
/// All clouds of the call at once: with same scale they share one factor.
std::vector<CloudContents> normalize(const std::vector<const PointCloud*>& clouds, const Settings& settings);

/// Throws FilterError when a grid of `leaf`-sized cells over the cloud's finite points
/// would need more cells than an int can count: in all (`countAllCells`) or along one axis.
/// `what` names the setting in the message. Returns the number of finite points, and
/// their bounding box in `low` and `high` when given.
size_t checkVoxelCount(const PointCloud& cloud, double leaf, const char* what, bool countAllCells,
                       Eigen::Vector3d* low = nullptr, Eigen::Vector3d* high = nullptr);
/// The bounding box of the finite points; returns their number.
size_t finiteBounds(const PointCloud& cloud, Eigen::Vector3d& low, Eigen::Vector3d& high);

}  // namespace Filtering
}  // namespace Tervalon
