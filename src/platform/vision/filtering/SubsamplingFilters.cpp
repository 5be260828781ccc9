// Filters that thin a cloud out: by distance, at random, by voxel (Open3D's voxel grid,
// PCL's uniform sampling), by clusters and by probabilistic plane quadrics.

#include "platform/data/Open3DConversion.h"
#include "platform/data/PclConversion.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilters.h"

#include <open3d/geometry/PointCloud.h>
#include <opencv2/core.hpp>
#include <pcl/filters/uniform_sampling.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <unordered_map>

namespace Tervalon::Filtering {

namespace {

/// Mean position, normal (normalised, when the cloud has normals) and colour of the
/// points `members` of `cloud`, appended to `contents`.
void appendMean(const PointCloud& cloud, const std::vector<int>& members, CloudContents& contents) {
    Eigen::Vector3d position = Eigen::Vector3d::Zero(), normal = Eigen::Vector3d::Zero(),
                    colour = Eigen::Vector3d::Zero();
    for (int i : members) {
        position += cloud.points()[size_t(i)];
        if (cloud.hasNormals() && cloud.normals()[size_t(i)].allFinite()) normal += cloud.normals()[size_t(i)];
        if (cloud.hasColors()) colour += cloud.colors()[size_t(i)];
    }
    const double count = double(members.size());
    contents.points.push_back(position / count);
    if (cloud.hasNormals()) {
        const double length = normal.norm();
        contents.normals.push_back(length > 0.0 ? Eigen::Vector3d(normal / length)
                                                : Eigen::Vector3d::Constant(std::nan("")));
    }
    if (cloud.hasColors()) contents.colors.push_back(colour / count);
}

/// Covariance sums of a growing set of points, taken relative to a fixed origin so that
/// large coordinates do not cancel.
struct Spread {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Matrix3d squares = Eigen::Matrix3d::Zero();
    double count = 0.0;

    void add(const Eigen::Vector3d& p) {
        const Eigen::Vector3d d = p - origin;
        sum += d;
        squares.noalias() += d * d.transpose();
        count += 1.0;
    }
    Eigen::Matrix3d covariance() const {
        const Eigen::Vector3d mean = sum / count;
        return squares / count - mean * mean.transpose();
    }
};

/// Variance along the least significant principal component over the sum of all three; 0
/// for points without spread.
double variation(const Eigen::Matrix3d& covariance, Eigen::Vector3d* majorAxis = nullptr) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    solver.computeDirect(covariance);
    const Eigen::Vector3d values = solver.eigenvalues();
    if (majorAxis) *majorAxis = solver.eigenvectors().col(2);
    const double sum = values.sum();
    return sum > 0.0 ? std::max(0.0, values[0]) / sum : 0.0;
}

}  // namespace

CloudContents distanceSubsampling(const PointCloud& cloud, const Settings& s) {
    // In cloud order, a point is kept unless a point kept before it lies closer than the
    // radius; of a close pair (or of duplicates) the first therefore stays.
    const auto& points = cloud.points();
    const double radius = s.subsampleRadius;
    std::vector<bool> keep = finitePoints(cloud);
    if (radius > 0.0) {
        std::unordered_map<Cell, std::vector<int>, CellHash> kept;
        const double radius2 = radius * radius;
        for (size_t i = 0; i < points.size(); ++i) {
            if (!keep[i]) continue;
            const Cell cell = cellOf(points[i], radius);
            bool close = false;
            for (int64_t dx = -1; dx <= 1 && !close; ++dx)
                for (int64_t dy = -1; dy <= 1 && !close; ++dy)
                    for (int64_t dz = -1; dz <= 1 && !close; ++dz) {
                        auto found = kept.find({cell[0] + dx, cell[1] + dy, cell[2] + dz});
                        if (found == kept.end()) continue;
                        for (int j : found->second)
                            if ((points[size_t(j)] - points[i]).squaredNorm() < radius2) {
                                close = true;
                                break;
                            }
                    }
            if (close)
                keep[i] = false;
            else
                kept[cell].push_back(int(i));
        }
    }
    return keepPoints(cloud, keep);
}

double uniformDraw(std::mt19937_64& random) {
    const uint64_t bits = random();
    // Both halves are exact; their sum is rounded once, as the whole would be.
    const double rounded = double(bits >> 32) * 0x1p32 + double(bits & 0xFFFFFFFFu);
    return std::min(rounded * 0x1p-64, std::nextafter(1.0, 0.0));
}

CloudContents randomSubsampling(const PointCloud& cloud, const Settings& s) {
    std::mt19937_64 random(seedFor(0x5A, 0));
    // One draw per finite point, in cloud order: only the draws must follow one another.
    const auto& points = cloud.points();
    std::vector<uint8_t> keep(points.size());
    parallelBlocks(points.size(), blockCountFor(points.size()), [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) keep[i] = points[i].allFinite();
    });
    for (size_t i = 0; i < points.size(); ++i)
        if (keep[i]) keep[i] = !(uniformDraw(random) < s.discardProbability);
    // Without a target the cloud (and a dense cloud's grid) keeps the survivors.
    if (s.finalPointsNum == 0) return keepPoints(cloud, keep);

    std::vector<int> kept;
    for (size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) kept.push_back(int(i));
    const size_t target = s.finalPointsNum;
    if (kept.empty())
        throw FilterError(fmt::format("no point is left to duplicate towards {} points (the cloud has {} finite "
                                      "points before discarding)",
                                      target, finiteIndices(cloud).size()));
    /// `count` distinct entries of `kept`, chosen at random, in cloud order.
    auto choose = [&random, &kept](size_t count) {
        std::vector<int> pool = kept;
        for (size_t k = 0; k < count; ++k) {
            std::uniform_int_distribution<size_t> pick(k, pool.size() - 1);
            std::swap(pool[k], pool[pick(random)]);
        }
        pool.resize(count);
        std::sort(pool.begin(), pool.end());
        return pool;
    };
    std::vector<int> chosen;
    chosen.reserve(target);
    if (kept.size() >= target) {
        chosen = choose(target);
    } else {
        // The whole cloud as often as it fits, then the rest at random.
        while (target - chosen.size() >= kept.size()) chosen.insert(chosen.end(), kept.begin(), kept.end());
        const std::vector<int> rest = choose(target - chosen.size());
        chosen.insert(chosen.end(), rest.begin(), rest.end());
    }
    CloudContents contents;
    contents.points.reserve(target);
    for (int i : chosen) {
        contents.points.push_back(cloud.points()[size_t(i)]);
        if (cloud.hasNormals()) contents.normals.push_back(cloud.normals()[size_t(i)]);
        if (cloud.hasColors()) contents.colors.push_back(cloud.colors()[size_t(i)]);
    }
    return contents;
}

namespace {

/// Lends a cloud's arrays to an Open3D cloud for as long as it lives, instead of copying
/// them: Open3D works on its own cloud type. The arrays return when the loan ends, also
/// when Open3D throws. Only for calls that read the Open3D cloud and keep nothing of it.
class Open3DLoan {
public:
    explicit Open3DLoan(const PointCloud& cloud) : m_cloud(const_cast<PointCloud&>(cloud)) { swap(); }
    ~Open3DLoan() { swap(); }
    Open3DLoan(const Open3DLoan&) = delete;
    Open3DLoan& operator=(const Open3DLoan&) = delete;
    const open3d::geometry::PointCloud& cloud() const { return m_open3d; }

private:
    void swap() {
        m_open3d.points_.swap(m_cloud.points());
        m_open3d.normals_.swap(m_cloud.normals());
        m_open3d.colors_.swap(m_cloud.colors());
    }
    PointCloud& m_cloud;
    open3d::geometry::PointCloud m_open3d;
};

/// Open3D's voxel grid without its single thread: the same voxels (cells of the leaf size
/// from half a leaf below the smallest coordinate), and per voxel the same sums taken in
/// the same order (cloud order), so the averages are equal to the last bit. Voxels are
/// spread over partitions by a hash of their key; each partition receives its points in
/// cloud order and sums them alone. Empty when the grid is too large for a 62-bit voxel
/// key or the cloud for 32-bit indices: Open3D handles those.
std::optional<CloudContents> averageVoxels(const PointCloud& cloud, double leaf, const Eigen::Vector3d& low,
                                           const Eigen::Vector3d& high) {
    const auto& points = cloud.points();
    const size_t count = points.size();
    const Eigen::Vector3d origin = low - Eigen::Vector3d::Constant(leaf) * 0.5;
    std::array<uint64_t, 3> extent;
    double cells = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double along = std::floor((high[axis] - origin[axis]) / leaf) + 1.0;
        cells *= along;
        extent[size_t(axis)] = uint64_t(std::min(along, 0x1p62));
    }
    if (!(cells < 0x1p62) || count >= std::numeric_limits<uint32_t>::max()) return std::nullopt;

    constexpr uint64_t kNone = ~uint64_t(0);
    constexpr size_t kPartitionBits = 8, kPartitions = size_t(1) << kPartitionBits;
    // Mixed keys: the high bits choose the partition, the low bits a slot in its table.
    auto mix = [](uint64_t key) {
        key = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
        key = (key ^ (key >> 27)) * 0x94D049BB133111EBull;
        return key ^ (key >> 31);
    };
    struct Entry {
        uint64_t key;
        uint32_t index;
    };
    const size_t blocks = blockCountFor(count);
    std::unique_ptr<uint64_t[]> keys(new uint64_t[count]);
    std::vector<size_t> starts(blocks * kPartitions, 0);  // per block and partition: first its count, then its slot
    parallelBlocks(count, blocks, [&](size_t block, size_t begin, size_t end) {
        size_t* counted = &starts[block * kPartitions];
        for (size_t i = begin; i < end; ++i) {
            const Eigen::Vector3d& p = points[i];
            if (!p.allFinite()) {
                keys[i] = kNone;
                continue;
            }
            const Eigen::Vector3d reference = (p - origin) / leaf;
            const uint64_t key =
                uint64_t(std::floor(reference.x())) +
                extent[0] * (uint64_t(std::floor(reference.y())) + extent[1] * uint64_t(std::floor(reference.z())));
            keys[i] = key;
            ++counted[mix(key) >> (64 - kPartitionBits)];
        }
    });
    std::vector<size_t> partitionStarts(kPartitions + 1, 0);
    size_t total = 0;
    for (size_t partition = 0; partition < kPartitions; ++partition) {
        partitionStarts[partition] = total;
        for (size_t block = 0; block < blocks; ++block) {
            const size_t counted = starts[block * kPartitions + partition];
            starts[block * kPartitions + partition] = total;
            total += counted;
        }
    }
    partitionStarts[kPartitions] = total;
    std::unique_ptr<Entry[]> entries(new Entry[total]);
    parallelBlocks(count, blocks, [&](size_t block, size_t begin, size_t end) {
        size_t* next = &starts[block * kPartitions];
        for (size_t i = begin; i < end; ++i)
            if (keys[i] != kNone) entries[next[mix(keys[i]) >> (64 - kPartitionBits)]++] = {keys[i], uint32_t(i)};
    });
    keys.reset();

    struct Sums {
        Eigen::Vector3d point = Eigen::Vector3d::Zero(), normal = Eigen::Vector3d::Zero(),
                        colour = Eigen::Vector3d::Zero();
        double count = 0.0;
    };
    const bool normals = cloud.hasNormals(), colors = cloud.hasColors();
    std::vector<std::vector<Sums>> voxels(kPartitions);
    cv::parallel_for_(cv::Range(0, int(kPartitions)), [&](const cv::Range& range) {
        std::vector<uint64_t> tableKeys;
        std::vector<uint32_t> tableVoxels;
        for (int partition = range.start; partition < range.end; ++partition) {
            const size_t begin = partitionStarts[size_t(partition)], end = partitionStarts[size_t(partition) + 1];
            size_t size = 16;
            while (size < 2 * (end - begin)) size *= 2;
            const size_t mask = size - 1;
            tableKeys.assign(size, kNone);
            tableVoxels.resize(size);
            std::vector<Sums>& sums = voxels[size_t(partition)];
            for (size_t k = begin; k < end; ++k) {
                const Entry entry = entries[k];
                size_t slot = mix(entry.key) & mask;
                while (tableKeys[slot] != kNone && tableKeys[slot] != entry.key) slot = (slot + 1) & mask;
                if (tableKeys[slot] == kNone) {
                    tableKeys[slot] = entry.key;
                    tableVoxels[slot] = uint32_t(sums.size());
                    sums.emplace_back();
                }
                Sums& voxel = sums[tableVoxels[slot]];
                voxel.point += points[entry.index];
                if (normals) {
                    // Open3D leaves out normals with a NaN, and only those, but still divides by
                    // the number of points: its normals are means, not unit vectors.
                    const Eigen::Vector3d& n = cloud.normals()[entry.index];
                    if (!std::isnan(n.x()) && !std::isnan(n.y()) && !std::isnan(n.z())) voxel.normal += n;
                }
                if (colors) voxel.colour += cloud.colors()[entry.index];
                voxel.count += 1.0;
            }
        }
    });
    entries.reset();

    std::vector<size_t> firsts(kPartitions + 1, 0);
    for (size_t partition = 0; partition < kPartitions; ++partition)
        firsts[partition + 1] = firsts[partition] + voxels[partition].size();
    CloudContents contents;
    contents.points.resize(firsts.back());
    if (normals) contents.normals.resize(firsts.back());
    if (colors) contents.colors.resize(firsts.back());
    cv::parallel_for_(cv::Range(0, int(kPartitions)), [&](const cv::Range& range) {
        for (int partition = range.start; partition < range.end; ++partition) {
            size_t out = firsts[size_t(partition)];
            for (const Sums& voxel : voxels[size_t(partition)]) {
                contents.points[out] = voxel.point / voxel.count;
                if (normals) contents.normals[out] = voxel.normal / voxel.count;
                if (colors) contents.colors[out] = voxel.colour / voxel.count;
                ++out;
            }
        }
    });
    return contents;
}

}  // namespace

CloudContents voxelGridSubsampling(const PointCloud& cloud, const Settings& s) {
    Eigen::Vector3d low, high;
    const size_t finiteCount = checkVoxelCount(cloud, s.leafSizeVoxelGrid, "voxel grid leaf size", false, &low, &high);
    if (finiteCount == 0) return {};
    if (std::optional<CloudContents> averaged = averageVoxels(cloud, s.leafSizeVoxelGrid, low, high))
        return std::move(*averaged);

    CloudContents contents;
    std::shared_ptr<open3d::geometry::PointCloud> reduced;
    if (finiteCount == cloud.points().size()) {
        const Open3DLoan loan(cloud);
        reduced = loan.cloud().VoxelDownSample(s.leafSizeVoxelGrid);
    } else {
        // Open3D must not see non-finite points.
        reduced = toOpen3D(cloud)->RemoveNonFinitePoints(true, true).VoxelDownSample(s.leafSizeVoxelGrid);
    }
    // Open3D tells whether attributes fit by the point count: ask before taking the points.
    if (reduced->HasNormals()) contents.normals = std::move(reduced->normals_);
    if (reduced->HasColors()) contents.colors = std::move(reduced->colors_);
    contents.points = std::move(reduced->points_);
    return contents;
}

CloudContents uniformSubsampling(const PointCloud& cloud, const Settings& s) {
    // The grid's cells are counted in an int, as PCL numbers them.
    checkVoxelCount(cloud, s.leafSizeUniform, "uniform subsampling leaf size", true);
    // PCL works in single precision, which keeps a position to a small part of a cell only
    // within some thousand cells of its origin: the points go to PCL block by block, each
    // block of cells moved to the origin by whole cells, so that the grid stays where it was.
    // They go in cells, too: PCL's squared distance to a cell centre carries the point's
    // homogeneous 1, which swallows the distances of cells far below one unit wide.
    constexpr int64_t kBlockCells = 1024;
    const double leaf = s.leafSizeUniform;
    const auto& points = cloud.points();
    std::unordered_map<Cell, std::vector<int>, CellHash> blocks;
    for (int i : finiteIndices(cloud)) {
        Cell block = cellOf(points[size_t(i)], leaf);
        for (int64_t& c : block) c = c / kBlockCells - (c % kBlockCells < 0 ? 1 : 0);
        blocks[block].push_back(i);
    }
    std::vector<bool> keep(points.size(), false);
    for (const auto& [block, members] : blocks) {
        const Eigen::Vector3d origin =
            Eigen::Vector3d(double(block[0]), double(block[1]), double(block[2])) * (double(kBlockCells) * leaf);
        std::vector<Eigen::Vector3d> positions;
        positions.reserve(members.size());
        for (int i : members) positions.push_back((points[size_t(i)] - origin) / leaf);
        pcl::UniformSampling<pcl::PointXYZ> sampling(true);
        sampling.setInputCloud(toPclPoints(PointCloud(std::move(positions), {}, {})));
        sampling.setRadiusSearch(1.0);
        pcl::PointCloud<pcl::PointXYZ> sampled;
        sampling.filter(sampled);
        for (int i : members) keep[size_t(i)] = true;
        for (int removed : *sampling.getRemovedIndices()) keep[size_t(members[size_t(removed)])] = false;
    }
    return keepPoints(cloud, keep);
}

CloudContents clusteredIterativeSubsampling(const PointCloud& cloud, const Settings& s) {
    // In cloud order, each point not yet in a cluster starts one; its nearby free points,
    // nearest first, join while the cluster has room and stays flat enough. Members lie
    // within half the cluster radius of the first, so no two are farther apart than it.
    const auto& points = cloud.points();
    const std::vector<int> valid = finiteIndices(cloud);
    const NeighbourIndex index(points, valid);
    std::vector<bool> taken(points.size(), false);
    CloudContents contents;
    std::vector<int> candidates, members;
    std::vector<double> distances;
    for (int seed : valid) {
        if (taken[size_t(seed)]) continue;
        taken[size_t(seed)] = true;
        members.assign(1, seed);
        Spread spread;
        spread.origin = points[size_t(seed)];
        spread.add(points[size_t(seed)]);
        // The nearest few times the cluster size are enough candidates: a search for all
        // points in range would visit the whole cloud for every cluster when the radius
        // is large.
        const long long wanted = std::min<long long>(4LL * s.maxPointsPerClusterIterative + 16, 1LL << 20);
        index.nearestWithin(points[size_t(seed)], s.clusterRadiusIterative / 2.0, int(wanted), candidates, distances);
        for (int j : candidates) {
            if (int(members.size()) >= s.maxPointsPerClusterIterative) break;
            if (taken[size_t(j)]) continue;
            Spread trial = spread;
            trial.add(points[size_t(j)]);
            if (variation(trial.covariance()) > s.maxVariationIterative) continue;
            spread = trial;
            taken[size_t(j)] = true;
            members.push_back(j);
        }
        appendMean(cloud, members, contents);
    }
    return contents;
}

CloudContents clusteredHierarchicalSubsampling(const PointCloud& cloud, const Settings& s) {
    // Splits at the mean along the most significant principal component while a cluster
    // is too large or too curved. A cluster whose split leaves one side empty (duplicate
    // points) cannot be split and is kept as it is.
    const auto& points = cloud.points();
    CloudContents contents;
    std::vector<std::vector<int>> pending;
    std::vector<int> all = finiteIndices(cloud);
    if (all.empty()) return contents;
    pending.push_back(std::move(all));
    while (!pending.empty()) {
        std::vector<int> cluster = std::move(pending.back());
        pending.pop_back();
        Spread spread;
        spread.origin = points[size_t(cluster.front())];
        for (int i : cluster) spread.add(points[size_t(i)]);
        Eigen::Vector3d axis;
        const double flatness = variation(spread.covariance(), &axis);
        const bool tooLarge = (long long)cluster.size() > (long long)s.maxPointsPerClusterHierarchical;
        if (cluster.size() > 1 && (tooLarge || flatness > s.maxVariationHierarchical)) {
            const Eigen::Vector3d mean = spread.origin + spread.sum / spread.count;
            std::vector<int> low, high;
            for (int i : cluster) ((points[size_t(i)] - mean).dot(axis) < 0.0 ? low : high).push_back(i);
            if (!low.empty() && !high.empty()) {
                pending.push_back(std::move(high));
                pending.push_back(std::move(low));
                continue;
            }
        }
        appendMean(cloud, cluster, contents);
    }
    return contents;
}

CloudContents quadricBasedSubsampling(const PointCloud& cloud, const Settings& s) {
    // Each point with a normal n at p gives the plane quadric of an uncertain plane,
    // A = n n^T + std^2 I and b = (n.p) n + std^2 p, whose minimiser A^-1 b is the point
    // that best fits the planes it sums. The quadrics are summed per voxel, then over the
    // voxels within the consolidating radius whose normals deviate by at most the maximum
    // angle (and, with colour weighting, whose colours agree); each voxel's sum gives one
    // point, with the averaged normal and the voxel's mean colour.
    checkVoxelCount(cloud, s.quadricVoxelGridSize, "quadric voxel grid size", false);
    const auto& points = cloud.points();
    const std::vector<Eigen::Vector3d> normals =
        cloud.hasNormals() ? cloud.normals() : nearestNeighbourNormals(cloud, 10);
    const bool colours = cloud.hasColors();
    const double variance = s.quadricStd * s.quadricStd;

    struct Voxel {
        Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
        Eigen::Vector3d b = Eigen::Vector3d::Zero();
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        Eigen::Vector3d colour = Eigen::Vector3d::Zero();
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        double count = 0.0;
    };
    std::vector<Voxel> voxels;
    std::unordered_map<Cell, size_t, CellHash> cells;
    for (size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d& p = points[i];
        if (!p.allFinite() || !normals[i].allFinite() || normals[i].isZero()) continue;
        const Eigen::Vector3d n = normals[i].normalized();
        auto [slot, added] = cells.try_emplace(cellOf(p, s.quadricVoxelGridSize), voxels.size());
        if (added) voxels.emplace_back();
        Voxel& voxel = voxels[slot->second];
        voxel.a.noalias() += n * n.transpose();
        voxel.a.diagonal().array() += variance;
        voxel.b += n.dot(p) * n + variance * p;
        voxel.normal += n;
        if (colours) voxel.colour += cloud.colors()[i];
        voxel.position += p;
        voxel.count += 1.0;
    }
    // Without one quadric the whole cloud would be gone, from a run that succeeded.
    if (voxels.empty()) {
        const size_t finite = size_t(std::count_if(points.begin(), points.end(),
                                                   [](const Eigen::Vector3d& p) { return p.allFinite(); }));
        if (finite > 0)
            throw FilterError(fmt::format("none of the {} finite points has a usable normal{}", finite,
                                          cloud.hasNormals() ? " (finite and not zero)"
                                                             : ": the cloud has none, and its points span no "
                                                               "plane to estimate them from"));
    }

    std::vector<Eigen::Vector3d> centres(voxels.size()), voxelNormals(voxels.size()), voxelColours(voxels.size());
    for (size_t v = 0; v < voxels.size(); ++v) {
        centres[v] = voxels[v].position / voxels[v].count;
        voxelNormals[v] = voxels[v].normal.normalized();
        voxelColours[v] = voxels[v].colour / voxels[v].count;
    }
    std::vector<int> all(voxels.size());
    std::iota(all.begin(), all.end(), 0);
    const NeighbourIndex index(centres, all);
    const double minCosine = std::cos(std::clamp(s.quadricMaxAngle, 0.0, 180.0) * M_PI / 180.0);
    const bool weighColours = s.quadricUseColors && colours;
    const double reach = s.quadricConsolidatingRadius + 2.0 * s.quadricVoxelGridSize;
    auto colourDot = [&](size_t u, size_t v) {
        const double lu = voxelColours[u].norm(), lv = voxelColours[v].norm();
        if (lu == 0.0 || lv == 0.0) return lu == lv ? 1.0 : 0.0;
        return voxelColours[u].dot(voxelColours[v]) / (lu * lv);
    };

    CloudContents contents;
    contents.points.resize(voxels.size());
    contents.normals.resize(voxels.size());
    if (colours) contents.colors = voxelColours;
    parallelFor(voxels.size(), [&](size_t begin, size_t end) {
        std::vector<int> neighbours;
        std::vector<double> distances;
        for (size_t v = begin; v < end; ++v) {
            Eigen::Matrix3d a = voxels[v].a;
            Eigen::Vector3d b = voxels[v].b, normal = voxels[v].normal;
            index.within(centres[v], s.quadricConsolidatingRadius, neighbours, distances);
            for (int u : neighbours) {
                if (size_t(u) == v) continue;
                if (voxelNormals[size_t(u)].dot(voxelNormals[v]) < minCosine) continue;
                if (weighColours && !(colourDot(size_t(u), v) > s.quadricMinColorDot)) continue;
                a += voxels[size_t(u)].a;
                b += voxels[size_t(u)].b;
                normal += voxels[size_t(u)].normal;
            }
            // Without uncertainty a flat neighbourhood leaves the point free along the
            // plane: a solution that runs off is replaced by the voxel's centroid.
            const Eigen::Vector3d solved = a.ldlt().solve(b);
            const bool near = solved.allFinite() && (solved - centres[v]).norm() <= reach;
            contents.points[v] = near ? solved : centres[v];
            contents.normals[v] = normal.normalized();
        }
    });
    return contents;
}

}  // namespace Tervalon::Filtering
