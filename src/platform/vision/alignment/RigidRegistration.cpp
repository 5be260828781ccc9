#include "platform/vision/alignment/RigidRegistration.h"

#include "platform/vision/alignment/NearestPoints.h"

#include "platform/core/Interruption.h"
#include "platform/core/Parallel.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/Mesh.h"
#include "platform/data/Open3DConversion.h"
#include "platform/data/PointCloud.h"

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/FastGlobalRegistration.h>
#include <open3d/pipelines/registration/Feature.h>
#include <open3d/pipelines/registration/GeneralizedICP.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/pipelines/registration/TransformationEstimation.h>
#include <open3d/utility/Eigen.h>
#include <open3d/utility/Random.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

namespace Tervalon::Registration {

namespace {

using O3DCloud = open3d::geometry::PointCloud;
using open3d::pipelines::registration::CorrespondenceSet;

// Loops over the points of a cloud on the calling thread ask for a Ctrl-C this often: a few
// tens of milliseconds of work, so that tens of millions of points still answer soon.
constexpr size_t kPointsBetweenChecks = size_t(1) << 18;

// The seed of every randomised step: the same input gives the same pose, run after run.
constexpr unsigned kSeed = 20240611u;

/// Through the quaternion: exact for tiny angles, where acos of the trace is not.
double rotationAngle(const Eigen::Matrix3d& rotation) { return Eigen::AngleAxisd(rotation).angle(); }

Eigen::Vector3d transformed(const Eigen::Matrix4d& transform, const Eigen::Vector3d& point) {
    return transform.topLeftCorner<3, 3>() * point + transform.topRightCorner<3, 1>();
}

/// Clouds of up to this many points are summed in one running sum on the calling thread.
constexpr int kSerialPoints = 20000;
/// The blocks of points that the search of a small cloud is spread over.
constexpr int kSmallBlock = 512;

/// How a pass over a cloud's points is cut: by default blocks of 2048 on our worker pool when
/// there are enough points to pay for waking it, else one block on the calling thread. A pass
/// that sums writes one partial sum per block and adds them in block order: the same sum, to
/// the bit, on any number of threads (and on one block the plain running sum). Not OpenMP: a
/// child forked after a region of GCC's OpenMP runtime hangs in its next one, where our pool
/// starts afresh in the child.
struct Blocks {
    explicit Blocks(int count) : Blocks(count, count > kSerialPoints ? 2048 : std::max(count, 1)) {}
    Blocks(int count, int size) : count(count), size(size) {}
    int count;
    int size;
    int number() const { return (count + size - 1) / size; }
    /// Runs body(block, begin, end) for every block.
    template <class Body>
    void run(const Body& body) const {
        Parallel::forEach(
            number(), [&](int b) { body(b, b * size, std::min(count, (b + 1) * size)); }, number() > 1 ? 0 : 1);
    }
    /// run, answering Ctrl-C within a block: the calling thread asks before each block it
    /// takes but the first (a pass starts where its caller has just asked); once asked, the
    /// blocks not yet begun are skipped, and Interrupted is thrown when the pass has ended.
    /// Only the caller asks: a check on every helper's block (the pool's shared stop) made
    /// point-to-plane ICP on 8 threads 5-8 % slower.
    template <class Body>
    void runStoppable(const Body& body) const {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> started{false}, stop{false};
        run([&](int b, int begin, int end) {
            if (std::this_thread::get_id() == caller && started.exchange(true) && Interruption::requested())
                stop = true;
            if (stop) return;
            body(b, begin, end);
        });
        if (stop) throw Interrupted();
    }
};

/// Normals that were estimated have no orientation: turn them away from the centre, which
/// orients a closed or convex-ish surface the same way whatever its pose.
void orientOutwards(O3DCloud& cloud) {
    if (!cloud.HasNormals() || cloud.points_.empty()) return;
    const Eigen::Vector3d centre = cloud.GetCenter();
    for (size_t i = 0; i < cloud.points_.size(); ++i)
        if (cloud.normals_[i].dot(cloud.points_[i] - centre) < 0.0) cloud.normals_[i] = -cloud.normals_[i];
}

/// orientOutwards, except for an open, nearly flat scan: its centre lies close to the surface,
/// so turning away from it flips the normals at random, differently in two scans of one
/// surface, and their features then differ (global registration ended about 180 degrees
/// off). Such a scan's normals are turned to one side of its mean plane, the side of the
/// viewpoint (where a scanner sees its points from), which every scan of the surface shares.
/// The rule that fits the normals better decides: their mean |cosine| with the directions
/// from the centre (1 on a sphere, 0.7 on a box) against that with the plane's normal (0.5
/// on a sphere, near 1 on a gentle terrain), so closed surfaces keep their orientation.
void orientTowardsSide(O3DCloud& cloud, const Eigen::Vector3d& viewpoint) {
    if (!cloud.HasNormals() || cloud.points_.empty()) return;
    const Eigen::Vector3d centre = cloud.GetCenter();
    // Centred sums: scans in site coordinates lie millions of units from the origin.
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d& p : cloud.points_) covariance += (p - centre) * (p - centre).transpose();
    Eigen::Vector3d side = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance).eigenvectors().col(0);
    double outward = 0.0, across = 0.0;
    for (size_t i = 0; i < cloud.points_.size(); ++i) {
        const Eigen::Vector3d& n = cloud.normals_[i];
        const Eigen::Vector3d fromCentre = cloud.points_[i] - centre;
        const double distance = fromCentre.norm();
        if (distance > 0.0) outward += std::abs(n.dot(fromCentre)) / distance;
        across += std::abs(n.dot(side));
    }
    if (!(across > outward)) {
        orientOutwards(cloud);
        return;
    }
    if (side.dot(viewpoint - centre) < 0.0) side = -side;
    for (Eigen::Vector3d& n : cloud.normals_)
        if (n.dot(side) < 0.0) n = -n;
}

}  // namespace

WorldPoints worldPoints(const Data& data, const Eigen::Matrix4d& worldFromData, std::string* reason) {
    WorldPoints result;
    const std::vector<Eigen::Vector3d>* points = nullptr;
    const std::vector<Eigen::Vector3d>* normals = nullptr;
    std::vector<bool> referenced;  // empty: every point counts
    if (const auto* cloud = dynamic_cast<const PointCloud*>(&data)) {
        points = &cloud->points();
        if (cloud->hasNormals()) normals = &cloud->normals();
        if (cloud->isDense()) {
            result.gridWidth = cloud->width();
            result.gridHeight = cloud->height();
            result.gridIndex.assign(cloud->points().size(), -1);
        }
    } else if (const auto* mesh = dynamic_cast<const Mesh*>(&data)) {
        points = &mesh->vertices();
        if (mesh->hasVertexNormals()) normals = &mesh->vertexNormals();
        // A mesh's surface is its triangles: vertices no triangle uses (left over by an
        // editor or an export) lie anywhere and would count in the matches and the errors.
        if (!mesh->faces().empty()) {
            referenced.assign(points->size(), false);
            for (const Eigen::Vector3i& face : mesh->faces())
                for (int k = 0; k < 3; ++k)
                    if (face[k] >= 0 && size_t(face[k]) < referenced.size()) referenced[size_t(face[k])] = true;
        }
    } else {
        if (reason) *reason = "only point clouds and meshes can be aligned";
        return result;
    }

    const Eigen::Matrix3d rotation = worldFromData.topLeftCorner<3, 3>();
    result.cloud = std::make_shared<O3DCloud>();
    auto& out = *result.cloud;
    out.points_.reserve(points->size());
    if (normals) out.normals_.reserve(points->size());
    for (size_t i = 0; i < points->size(); ++i) {
        if (i % kPointsBetweenChecks == kPointsBetweenChecks - 1) Interruption::check();
        const Eigen::Vector3d& p = (*points)[i];
        if (!p.allFinite() || (!referenced.empty() && !referenced[i])) continue;
        Eigen::Vector3d n = Eigen::Vector3d::Zero();
        if (normals) {
            n = rotation * (*normals)[i];
            const double length = n.norm();
            if (!std::isfinite(length)) continue;
            if (length > 0.0) n /= length;
        }
        if (!result.gridIndex.empty()) result.gridIndex[i] = static_cast<int>(out.points_.size());
        result.dataIndex.push_back(static_cast<int>(i));
        out.points_.push_back(transformed(worldFromData, p));
        if (normals) out.normals_.push_back(n);
    }
    result.normalsGiven = normals != nullptr;
    result.viewpoint = worldFromData.topRightCorner<3, 1>();
    return result;
}

void ensureNormals(WorldPoints& points) {
    if (!points.cloud || points.cloud->HasNormals() || points.cloud->points_.empty()) return;
    estimateNormals(*points.cloud, open3d::geometry::KDTreeSearchParamKNN(30));
    orientOutwards(*points.cloud);
    points.normalsGiven = false;
}

WorldPoints downsampled(const WorldPoints& points, double voxelSize) {
    if (!(voxelSize > 0.0) || !points.cloud || points.cloud->points_.empty()) return points;
    WorldPoints result;
    result.normalsGiven = points.normalsGiven;
    result.viewpoint = points.viewpoint;
    result.cloud = points.cloud->VoxelDownSample(voxelSize);
    // Averaged normals are shorter than one.
    for (auto& n : result.cloud->normals_) {
        const double length = n.norm();
        if (length > 0.0) n /= length;
    }
    return result;
}

bool voxelGridFits(const O3DCloud& cloud, double voxelSize, std::string& reason) {
    if (cloud.points_.empty()) return true;
    const Eigen::Vector3d span = cloud.GetMaxBound() - cloud.GetMinBound();
    const double voxels = span.maxCoeff() / voxelSize + 1.0;
    if (voxels <= double(std::numeric_limits<int>::max())) return true;
    reason = fmt::format("the voxel size {} is too small for points spanning {} x {} x {}: it needs {:g} voxels along "
                         "one axis, at most {} are possible",
                         voxelSize, span.x(), span.y(), span.z(), voxels, std::numeric_limits<int>::max());
    return false;
}

double extent(const O3DCloud& cloud) {
    if (cloud.points_.empty()) return 0.0;
    return (cloud.GetMaxBound() - cloud.GetMinBound()).norm();
}

double inlierRms(double squaredSum, long count) {
    return count > 0 ? std::sqrt(squaredSum / double(count)) : std::numeric_limits<double>::infinity();
}

double inlierRms(const O3DCloud& source, const O3DCloud& target, const Eigen::Matrix4d& targetFromSource,
                 double maxDistance) {
    if (source.points_.empty() || target.points_.empty()) return -1.0;
    const NearestPoints tree(target.points_);
    const int n = static_cast<int>(source.points_.size());
    const double limit = maxDistance * maxDistance;
    const Blocks blocks(n);
    std::vector<double> sums(static_cast<size_t>(blocks.number()), 0.0);
    std::vector<long> counts(sums.size(), 0);
    blocks.runStoppable([&](int block, int begin, int end) {
        double sum = 0.0;
        long count = 0;
        for (int i = begin; i < end; ++i) {
            double squared = 0.0;
            if (tree.nearest(transformed(targetFromSource, source.points_[i]), -1, squared) >= 0 && squared < limit) {
                sum += squared;
                ++count;
            }
        }
        sums[static_cast<size_t>(block)] = sum;
        counts[static_cast<size_t>(block)] = count;
    });
    return inlierRms(std::accumulate(sums.begin(), sums.end(), 0.0), std::accumulate(counts.begin(), counts.end(), 0L));
}

bool rigidFit(const Eigen::Matrix3Xd& source, const Eigen::Matrix3Xd& target, Eigen::Matrix4d& targetFromSource,
              std::string& reason) {
    if (source.cols() != target.cols()) {
        reason = fmt::format("{} points cannot be paired with {}", source.cols(), target.cols());
        return false;
    }
    if (source.cols() < 3) {
        reason = fmt::format("a rigid fit needs at least 3 point pairs, got {}", source.cols());
        return false;
    }
    if (!source.allFinite() || !target.allFinite()) {
        reason = "the corresponding points hold non-finite values";
        return false;
    }
    // Points on one line leave the rotation about that line free.
    for (const Eigen::Matrix3Xd* points : {&source, &target}) {
        const Eigen::Matrix3Xd centred = points->colwise() - points->rowwise().mean();
        const Eigen::Vector3d spread = Eigen::JacobiSVD<Eigen::Matrix3Xd>(centred).singularValues();
        if (!(spread[1] > 1e-9 * std::max(spread[0], 1e-300))) {
            reason = "the corresponding points lie on one line (or on one point)";
            return false;
        }
    }
    targetFromSource = Eigen::umeyama(source, target, false);
    if (!isRigidTransform(targetFromSource)) {
        reason = "the rigid fit gave no valid transform";
        return false;
    }
    return true;
}

namespace {

/// What one matching pass writes, kept from pass to pass so that the loop allocates nothing.
struct MatchBuffers {
    std::vector<int> match;
    std::vector<double> distance;
    /// Each source point's nearest target point (-1 for none), the next pass's first guess.
    std::vector<int> nearest;
    CorrespondenceSet matches;
    std::vector<double> squaredDistances;
    /// The inlier sums of each block of source points, added in block order.
    std::vector<double> blockSums;
    std::vector<long> blockCounts;
    /// Each source point's squared distance to its nearest target point (+infinity for none).
    std::vector<double> nearestSquared;
};

/// The pairs of inlierRms in one matching pass: each source point with its nearest target
/// point when that lies strictly within the limit, whatever the other match filters say.
struct InlierSums {
    double limitSquared = 0.0;
    double squaredSum = 0.0;
    long count = 0;
    /// Counts a pair whose squared distance is `squared`, when it lies strictly within the limit.
    void add(double squared) {
        if (!(squared < limitSquared)) return;
        squaredSum += squared;
        ++count;
    }
    double rms() const { return inlierRms(squaredSum, count); }
};

/// One pass of matching: `place(i)` moves source point i into `moved`; then the target point it
/// pairs with is found, after the distance, angle and mutual filters; in source order, into
/// `buffers.matches` and `buffers.squaredDistances`. With a tree, `buffers.nearest` receives
/// each source point's nearest target point and `inliers` the sums over the nearest pairs
/// within its limit.
template <class Place>
void findMatches(const Place& place, const O3DCloud& moved, const WorldPoints& target, const NearestPoints* targetTree,
                 const IcpOptions& options, bool testAngle, bool unoriented,
                 const Eigen::Matrix<double, 3, 4>* projection, MatchBuffers& buffers,
                 InlierSums* inliers = nullptr) {
    const O3DCloud& tgt = *target.cloud;
    const int n = static_cast<int>(moved.points_.size());
    const double maxSquared = options.maxCorrespondenceDistance * options.maxCorrespondenceDistance;
    const double minCosine = std::cos(options.maxCorrespondenceAngle * M_PI / 180.0);
    std::vector<int>& match = buffers.match;
    std::vector<double>& distance = buffers.distance;
    match.assign(n, -1);
    distance.assign(n, 0.0);
    // Each pass starts from the nearest points of the last: the points moved little.
    std::vector<int>& nearestIndex = buffers.nearest;
    if (nearestIndex.size() != size_t(n)) nearestIndex.assign(n, -1);
    const double inlierLimit = inliers ? inliers->limitSquared : 0.0;
    std::vector<double>& blockSums = buffers.blockSums;
    std::vector<long>& blockCounts = buffers.blockCounts;
    const Blocks sums(n);
    blockSums.assign(static_cast<size_t>(sums.number()), 0.0);
    blockCounts.assign(blockSums.size(), 0);
    // A cloud summed in one running sum is still searched on every thread: each point's
    // squared distance is kept and the sum made afterwards, in point order, the same to the
    // bit. The search is most of ICP's time, and Open3D spreads it over its threads.
    const bool keepSquared = sums.number() == 1 && n >= 2 * kSmallBlock && inliers && Parallel::workersFor(2) > 1;
    const Blocks blocks = keepSquared ? Blocks(n, kSmallBlock) : sums;
    std::vector<double>& nearestSquared = buffers.nearestSquared;
    if (keepSquared) nearestSquared.assign(n, std::numeric_limits<double>::infinity());

    // Blocks handed out in turn keep every thread busy on a loaded machine.
    auto pass = [&](int block, int begin, int end) {
        double inlierSum = 0.0;
        long inlierCount = 0;
        for (int i = begin; i < end; ++i) {
            place(i);  // moving the point in the same pass saves a sweep over the cloud
            const Eigen::Vector3d& p = moved.points_[i];
            int j = -1;
            double squared = 0.0;
            if (projection) {
                const Eigen::Vector3d pixel = (*projection) * p.homogeneous();
                if (!(pixel.z() > 0.0)) continue;
                const double u = std::round(pixel.x() / pixel.z()), v = std::round(pixel.y() / pixel.z());
                if (!(u >= 0.0 && v >= 0.0 && u < target.gridWidth && v < target.gridHeight)) continue;
                j = target.gridIndex[static_cast<size_t>(v) * target.gridWidth + static_cast<size_t>(u)];
                if (j < 0) continue;
                squared = (tgt.points_[j] - p).squaredNorm();
            } else {
                j = targetTree->nearest(p, nearestIndex[i], squared);
                if (j < 0) continue;
                nearestIndex[i] = j;
                if (keepSquared) {
                    nearestSquared[i] = squared;
                } else if (squared < inlierLimit) {
                    inlierSum += squared;
                    ++inlierCount;
                }
                // Matches lie strictly within the limit, as in Open3D's hybrid search.
                if (!(squared < maxSquared)) continue;
            }
            if (squared > maxSquared) continue;
            if (testAngle) {
                double cosine = moved.normals_[i].dot(tgt.normals_[j]);
                if (unoriented) cosine = std::abs(cosine);
                if (cosine < minCosine) continue;
            }
            match[i] = j;
            distance[i] = squared;
        }
        if (keepSquared) return;
        blockSums[static_cast<size_t>(block)] = inlierSum;
        blockCounts[static_cast<size_t>(block)] = inlierCount;
    };
    if (keepSquared) {
        // Short enough to need no look for a Ctrl-C within.
        blocks.run(pass);
        double inlierSum = 0.0;
        long inlierCount = 0;
        for (int i = 0; i < n; ++i) {
            if (nearestSquared[i] < inlierLimit) {
                inlierSum += nearestSquared[i];
                ++inlierCount;
            }
        }
        blockSums[0] = inlierSum;
        blockCounts[0] = inlierCount;
    } else {
        blocks.runStoppable(pass);
    }
    if (inliers) {
        inliers->squaredSum = std::accumulate(blockSums.begin(), blockSums.end(), 0.0);
        inliers->count = std::accumulate(blockCounts.begin(), blockCounts.end(), 0L);
    }

    if (options.reciprocal) {
        open3d::geometry::KDTreeFlann sourceTree(moved);
        blocks.runStoppable([&](int, int begin, int end) {
            std::vector<int> index(1);
            std::vector<double> squares(1);
            for (int i = begin; i < end; ++i) {
                if (match[i] < 0) continue;
                if (sourceTree.SearchKNN(tgt.points_[match[i]], 1, index, squares) <= 0 ||
                    (index[0] != i && squares[0] < distance[i]))
                    match[i] = -1;
            }
        });
    }

    CorrespondenceSet& matches = buffers.matches;
    std::vector<double>& squaredDistances = buffers.squaredDistances;
    matches.clear();
    squaredDistances.clear();
    matches.reserve(n);
    squaredDistances.reserve(n);
    for (int i = 0; i < n; ++i) {
        if (match[i] < 0) continue;
        matches.emplace_back(i, match[i]);
        squaredDistances.push_back(distance[i]);
    }
}

/// Sums over the matches in chunks of a fixed size, each chunk summed by one thread and the
/// chunks added in order: the same sum on any number of threads (and on one chunk, on the
/// calling thread, the plain running sum). A few chunks are summed on the calling thread, in
/// the same chunks: waking the pool for them cost a small ICP more than the sums themselves.
/// `add(m, sum)` adds the term of match m to `sum`, each coefficient once.
template <class Value, class Add>
Value chunkedSumInPlace(int count, const Value& zero, const Add& add) {
    constexpr int kChunk = 4096;
    constexpr int kChunksOnTheCaller = 4;
    const int chunks = (count + kChunk - 1) / kChunk;
    std::vector<Value> partial(static_cast<size_t>(chunks), zero);
    Parallel::forEach(
        chunks,
        [&](int c) {
            Value sum = zero;
            const int end = std::min(count, (c + 1) * kChunk);
            for (int m = c * kChunk; m < end; ++m) add(m, sum);
            partial[static_cast<size_t>(c)] = sum;
        },
        chunks > kChunksOnTheCaller ? 0 : 1);
    Value total = zero;
    for (const Value& value : partial) total += value;
    return total;
}

/// chunkedSumInPlace of the terms term(m).
template <class Value, class Term>
Value chunkedSum(int count, const Value& zero, const Term& term) {
    return chunkedSumInPlace(count, zero, [&](int m, Value& sum) { sum += term(m); });
}

/// The rigid motion that best maps the matched source points onto their target points in
/// the least-squares sense (Umeyama's closed form, without scaling, as Eigen::umeyama):
/// centroids and cross-covariance are reduced in parallel, straight from the matches.
Eigen::Matrix4d pointToPointStep(const std::vector<Eigen::Vector3d>& source, const std::vector<Eigen::Vector3d>& target,
                                 const CorrespondenceSet& matches) {
    const int count = static_cast<int>(matches.size());
    using Means = Eigen::Matrix<double, 6, 1>;
    const Means sums = chunkedSum(count, Means::Zero().eval(), [&](int m) {
        Means both;
        both << source[matches[m](0)], target[matches[m](1)];
        return both;
    });
    const Eigen::Vector3d sourceMean = sums.head<3>() / count, targetMean = sums.tail<3>() / count;
    // Centred before the product, as Eigen does, so that no precision is lost far from the origin.
    const Eigen::Matrix3d sigma =
        chunkedSum(count, Eigen::Matrix3d::Zero().eval(),
                   [&](int m) -> Eigen::Matrix3d {
                       return (target[matches[m](1)] - targetMean) * (source[matches[m](0)] - sourceMean).transpose();
                   }) /
        count;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sigma, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Vector3d signs = Eigen::Vector3d::Ones();
    if (svd.matrixU().determinant() * svd.matrixV().determinant() < 0.0) signs(2) = -1.0;
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    step.topLeftCorner<3, 3>() = svd.matrixU() * signs.asDiagonal() * svd.matrixV().transpose();
    step.topRightCorner<3, 1>() = targetMean - step.topLeftCorner<3, 3>() * sourceMean;
    return step;
}

/// The step of the normal equations J^T J x = J^T r, solved as Open3D solves them, for a
/// linearisation about `pivot`.
Eigen::Matrix4d solvedStep(const Eigen::Matrix<double, 6, 6>& jtj, const Eigen::Matrix<double, 6, 1>& jtr,
                           const Eigen::Vector3d& pivot) {
    const auto [solved, aboutPivot] = open3d::utility::SolveJacobianSystemAndObtainExtrinsicMatrix(jtj, jtr);
    if (!solved) return Eigen::Matrix4d::Identity();
    // x -> R (x - pivot) + t + pivot
    Eigen::Matrix4d step = aboutPivot;
    step.topRightCorner<3, 1>() += pivot - aboutPivot.topLeftCorner<3, 3>() * pivot;
    return step;
}

/// One Gauss-Newton step that lowers the squared distances of the matches along the target's
/// normals (point-to-plane) or their Mahalanobis distances under the sum of both points' disc
/// covariances (generalized; the covariances must be set on both clouds). The normal equations
/// are reduced in parallel, each term written out: Open3D builds them through a callback per
/// match and, for generalized ICP, takes a matrix square root per match whose square is all
/// the equations need. Open3D then solves them as it does.
/// The step turns about `pivot`, a point among the clouds, where Open3D turns about the
/// origin: linearised there, a small rotation of points kilometres away moves them by the
/// rotation's square times that distance, and the first step throws them out of reach.
Eigen::Matrix4d planeStep(const O3DCloud& source, const O3DCloud& target, const CorrespondenceSet& matches,
                          bool generalized, const Eigen::Vector3d& pivot) {
    using System = Eigen::Matrix<double, 6, 7>;  // [J^T J | J^T r]
    const int count = static_cast<int>(matches.size());
    if (!generalized) {
        // Each term of J^T J is a product J_a J_b, the same for (a, b) and (b, a): the upper
        // triangle and J^T r (27 sums where the whole system took 42) give every sum to the bit.
        // Each product goes straight into its sum, without a term vector built first (through
        // Eigen's comma initialiser, which the compiler did not inline, the sums took a small
        // ICP on one thread a quarter of its time).
        using Packed = Eigen::Matrix<double, 27, 1>;
        const Packed packed = chunkedSumInPlace(count, Packed::Zero().eval(), [&](int m, Packed& sum) {
            const int i = matches[m](0), j = matches[m](1);
            const Eigen::Vector3d vs = source.points_[i] - pivot;
            const Eigen::Vector3d vt = target.points_[j] - pivot;
            const Eigen::Vector3d& nt = target.normals_[j];
            const Eigen::Vector3d turn = vs.cross(nt);
            const double values[6] = {turn.x(), turn.y(), turn.z(), nt.x(), nt.y(), nt.z()};
            const Eigen::Map<const Eigen::Matrix<double, 6, 1>> jacobian(values);
            const double residual = (vs - vt).dot(nt);
            // Row a of the triangle, J_a (J_a ... J_5), added as a whole vector, two at a time.
            sum.segment<6>(0) += values[0] * jacobian;
            sum.segment<5>(6) += values[1] * jacobian.tail<5>();
            sum.segment<4>(11) += values[2] * jacobian.tail<4>();
            sum.segment<3>(15) += values[3] * jacobian.tail<3>();
            sum.segment<2>(18) += values[4] * jacobian.tail<2>();
            sum[20] += values[5] * values[5];
            sum.tail<6>() += jacobian * residual;
        });
        Eigen::Matrix<double, 6, 6> jtj;
        for (int a = 0, k = 0; a < 6; ++a)
            for (int b = a; b < 6; ++b) jtj(a, b) = jtj(b, a) = packed[k++];
        return solvedStep(jtj, packed.tail<6>(), pivot);
    }
    const System sums = chunkedSum(count, System::Zero().eval(), [&](int m) -> System {
        const int i = matches[m](0), j = matches[m](1);
        const Eigen::Vector3d vs = source.points_[i] - pivot;
        const Eigen::Vector3d vt = target.points_[j] - pivot;
        System term;
        // Rows of the Jacobian of R vs + t - vt: [-[vs]x | I].
        Eigen::Matrix<double, 3, 6> jacobian;
        jacobian << 0.0, vs.z(), -vs.y(), 1.0, 0.0, 0.0,  //
            -vs.z(), 0.0, vs.x(), 0.0, 1.0, 0.0,          //
            vs.y(), -vs.x(), 0.0, 0.0, 0.0, 1.0;
        const Eigen::Matrix3d information = (source.covariances_[i] + target.covariances_[j]).inverse();
        const Eigen::Matrix<double, 6, 3> weighted = jacobian.transpose() * information;
        term.leftCols<6>().noalias() = weighted * jacobian;
        term.col(6).noalias() = weighted * (vs - vt);
        return term;
    });
    return solvedStep(sums.leftCols<6>(), sums.col(6), pivot);
}

}  // namespace

bool icp(const WorldPoints& source, const WorldPoints& target, const IcpOptions& options,
         const Eigen::Matrix4d& initial, IcpResult& result, std::string& reason,
         const Eigen::Matrix<double, 3, 4>* targetProjection) {
    namespace reg = open3d::pipelines::registration;
    result = IcpResult();
    if (!source.cloud || !target.cloud || source.cloud->points_.empty() || target.cloud->points_.empty()) {
        reason = "a point set to align has no valid points";
        return false;
    }
    const O3DCloud& src = *source.cloud;
    const O3DCloud& tgt = *target.cloud;
    const bool projective = options.method == Method::ProjectivePointToPlane;
    const bool generalized = options.method == Method::Generalized;
    const bool toPlane = options.method != Method::PointToPoint;
    if (projective && (!targetProjection || target.gridIndex.empty())) {
        reason = "projective ICP needs a dense target point cloud";
        return false;
    }
    if (toPlane && !tgt.HasNormals()) {
        reason = "point-to-plane and generalized ICP need normals on the target";
        return false;
    }
    if (generalized && !src.HasNormals()) {
        reason = "generalized ICP needs normals on the source";
        return false;
    }
    if (options.maxIterations > kMaxIcpIterations) {
        reason = fmt::format("at most {} ICP iterations can be asked for, got {}", kMaxIcpIterations,
                             options.maxIterations);
        return false;
    }

    // Built once: the target does not move.
    std::unique_ptr<NearestPoints> targetTree;
    if (!projective) targetTree = std::make_unique<NearestPoints>(tgt.points_);
    const bool testAngle = options.maxCorrespondenceAngle < 180.0 && src.HasNormals() && tgt.HasNormals();
    const bool unoriented = !source.normalsGiven || !target.normalsGiven;
    const double scale = std::max(extent(tgt), 1e-12);
    const Eigen::Vector3d pivot = 0.5 * (tgt.GetMinBound() + tgt.GetMaxBound());

    // Generalized ICP models each point as a flat disc across its normal, as Open3D does:
    // covariance epsilon along the normal and 1 across it, I - (1 - epsilon) n n^T.
    const double epsilon = reg::TransformationEstimationForGeneralizedICP().epsilon_;
    auto discCovariance = [epsilon](const Eigen::Vector3d& normal) -> Eigen::Matrix3d {
        return Eigen::Matrix3d::Identity() - (1.0 - epsilon) * normal * normal.transpose();
    };
    O3DCloud targetWithCovariances;
    if (generalized) {
        targetWithCovariances.points_ = tgt.points_;
        targetWithCovariances.covariances_.resize(tgt.points_.size());
        for (size_t i = 0; i < tgt.points_.size(); ++i)
            targetWithCovariances.covariances_[i] = discCovariance(tgt.normals_[i]);
    }
    const O3DCloud& estimationTarget = generalized ? targetWithCovariances : tgt;

    // Moved normals serve only the angle test and the discs of generalized ICP.
    O3DCloud moved;
    moved.points_.resize(src.points_.size());
    if (testAngle || generalized) moved.normals_.resize(src.normals_.size());
    if (generalized) moved.covariances_.resize(src.points_.size());
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    auto setPose = [&](const Eigen::Matrix4d& pose) {
        rotation = pose.topLeftCorner<3, 3>();
        translation = pose.topRightCorner<3, 1>();
    };
    auto place = [&](int i) {
        moved.points_[i] = rotation * src.points_[i] + translation;
        if (!moved.normals_.empty()) moved.normals_[i] = rotation * src.normals_[i];
        if (generalized) moved.covariances_[i] = discCovariance(moved.normals_[i]);
    };

    Eigen::Matrix4d current = initial;
    MatchBuffers buffers;
    CorrespondenceSet& matches = buffers.matches;
    std::vector<double>& squaredDistances = buffers.squaredDistances;
    const std::vector<int>& nearest = buffers.nearest;
    IcpOptions limits = options;
    // The overlap ratio may lower the match limit after the first pass; the error reported
    // keeps the limit given, the same at the first pose and at the last.
    InlierSums measured;
    measured.limitSquared = options.maxCorrespondenceDistance * options.maxCorrespondenceDistance;
    double previousRms = 0.0, previousFitness = 0.0;
    for (int iteration = 0; iteration < options.maxIterations; ++iteration) {
        Interruption::check();
        setPose(current);
        // Every pass measures the inlier RMS, so that the pass that finds the loop converged
        // also serves as the final one.
        InlierSums inliers = measured;
        findMatches(place, moved, target, targetTree.get(), limits, testAngle, unoriented,
                    projective ? targetProjection : nullptr, buffers, projective ? nullptr : &inliers);
        const double inlierRmsHere = projective ? -1.0 : inliers.rms();
        if (iteration == 0) result.initialInlierRms = inlierRmsHere;
        if (iteration == 0 && options.overlapRatio > 0.0 && options.overlapRatio < 1.0 && !matches.empty()) {
            // The distance of the r-th of the sorted first matches becomes the match limit.
            std::vector<double> sorted = squaredDistances;
            const size_t k = static_cast<size_t>(std::floor(options.overlapRatio * double(sorted.size() - 1)));
            std::nth_element(sorted.begin(), sorted.begin() + k, sorted.end());
            const double limit = sorted[k];
            limits.maxCorrespondenceDistance = std::min(limits.maxCorrespondenceDistance, std::sqrt(limit));
            CorrespondenceSet kept;
            std::vector<double> keptDistances;
            for (size_t m = 0; m < matches.size(); ++m) {
                if (squaredDistances[m] > limit) continue;
                kept.push_back(matches[m]);
                keptDistances.push_back(squaredDistances[m]);
            }
            matches.swap(kept);
            squaredDistances.swap(keptDistances);
        }
        if (matches.size() < 6) {
            reason = fmt::format("ICP found {} matches within the correspondence distance {} (at least 6 needed)",
                                 matches.size(), options.maxCorrespondenceDistance);
            return false;
        }
        // Where the geometry leaves a motion free (a sphere turning about its centre) the steps
        // never shrink, but the RMS and the share of matched points stop changing: the pose
        // reached is as good as any the loop would find, and the pairs of this pass stand there.
        const double rms = std::sqrt(std::accumulate(squaredDistances.begin(), squaredDistances.end(), 0.0) /
                                     double(squaredDistances.size()));
        const double fitness = double(matches.size()) / double(moved.points_.size());
        if (iteration > 0 && std::abs(rms - previousRms) < options.parameterTolerance * scale &&
            std::abs(fitness - previousFitness) < options.parameterTolerance) {
            result.converged = true;
            result.finalInlierRms = inlierRmsHere;
            result.matches = std::move(matches);
            break;
        }
        previousRms = rms;
        previousFitness = fitness;
        const Eigen::Matrix4d step = toPlane ? planeStep(moved, estimationTarget, matches, generalized, pivot)
                                             : pointToPointStep(moved.points_, tgt.points_, matches);
        if (!isRigidTransform(step, 1e-4)) {
            reason = "an ICP step gave no valid transform (degenerate geometry)";
            return false;
        }
        current = step * current;
        result.iterations = iteration + 1;
        if (rotationAngle(step.topLeftCorner<3, 3>()) < options.parameterTolerance &&
            step.topRightCorner<3, 1>().norm() < options.parameterTolerance * scale) {
            // The last step moved less than the tolerance: the pairs of this pass stand at the
            // final pose too; only their distances are measured again, after the step.
            result.converged = true;
            const Eigen::Matrix3d stepRotation = step.topLeftCorner<3, 3>();
            const Eigen::Vector3d stepTranslation = step.topRightCorner<3, 1>();
            auto squaredAfterStep = [&](int i, int j) {
                return (stepRotation * moved.points_[i] + stepTranslation - tgt.points_[j]).squaredNorm();
            };
            for (size_t m = 0; m < matches.size(); ++m)
                squaredDistances[m] = squaredAfterStep(matches[m](0), matches[m](1));
            if (!projective) {
                InlierSums after = measured;
                for (size_t i = 0; i < nearest.size(); ++i)
                    if (nearest[i] >= 0) after.add(squaredAfterStep(static_cast<int>(i), nearest[i]));
                result.finalInlierRms = after.rms();
            }
            result.matches = std::move(matches);
            break;
        }
    }

    if (!result.converged) {
        setPose(current);
        InlierSums inliers = measured;
        findMatches(place, moved, target, targetTree.get(), limits, testAngle, unoriented,
                    projective ? targetProjection : nullptr, buffers, projective ? nullptr : &inliers);
        result.matches = std::move(matches);
        if (!projective) result.finalInlierRms = inliers.rms();
    }
    if (result.matches.empty()) {
        reason = "no matches remain at the final pose";
        return false;
    }
    result.targetFromSource = current;
    result.rms = std::sqrt(std::accumulate(squaredDistances.begin(), squaredDistances.end(), 0.0) /
                           double(squaredDistances.size()));
    return true;
}

std::vector<double> coarseToFine(double coarse, double fine) {
    std::vector<double> distances;
    for (double d = coarse; d > fine && std::isfinite(d); d *= 0.5) distances.push_back(d);
    distances.push_back(fine);
    return distances;
}

namespace {

/// Our RANSAC over feature matches: three matches per hypothesis, a quick edge-length test,
/// inliers counted over all matches; the best hypothesis is refitted on its inliers.
bool ransac(const O3DCloud& source, const O3DCloud& target, const CorrespondenceSet& matches, double inlierDistance,
            Eigen::Matrix4d& targetFromSource, std::string& reason) {
    const int count = static_cast<int>(matches.size());
    if (count < 3) {
        reason = fmt::format("global registration found {} feature matches (at least 3 needed)", count);
        return false;
    }
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> pick(0, count - 1);
    const double inlierSquared = inlierDistance * inlierDistance;
    constexpr int kMaxIterations = 100000;
    constexpr double kConfidence = 0.999;
    constexpr double kEdgeSimilarity = 0.9;

    int bestInliers = 0;
    Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
    long needed = kMaxIterations;
    Eigen::Matrix3d from, to;
    for (long iteration = 0; iteration < needed; ++iteration) {
        if (iteration % 64 == 0) Interruption::check();
        int sample[3];
        sample[0] = pick(random);
        do sample[1] = pick(random);
        while (sample[1] == sample[0]);
        do sample[2] = pick(random);
        while (sample[2] == sample[0] || sample[2] == sample[1]);
        for (int k = 0; k < 3; ++k) {
            from.col(k) = source.points_[matches[sample[k]](0)];
            to.col(k) = target.points_[matches[sample[k]](1)];
        }
        bool similar = true;
        for (int a = 0; a < 3 && similar; ++a) {
            const int b = (a + 1) % 3;
            const double lengthFrom = (from.col(a) - from.col(b)).norm(), lengthTo = (to.col(a) - to.col(b)).norm();
            similar = lengthFrom >= kEdgeSimilarity * lengthTo && lengthTo >= kEdgeSimilarity * lengthFrom &&
                      lengthFrom > inlierDistance;
        }
        if (!similar) continue;
        const Eigen::Matrix4d hypothesis = Eigen::umeyama(from, to, false);
        if (!hypothesis.allFinite()) continue;
        int inliers = 0;
        for (const Eigen::Vector2i& m : matches)
            if ((transformed(hypothesis, source.points_[m(0)]) - target.points_[m(1)]).squaredNorm() < inlierSquared)
                ++inliers;
        if (inliers > bestInliers) {
            bestInliers = inliers;
            best = hypothesis;
            const double ratio = double(inliers) / count;
            const double miss = 1.0 - ratio * ratio * ratio;
            if (miss <= 0.0) break;
            needed = std::min<long>(kMaxIterations, long(std::ceil(std::log(1.0 - kConfidence) / std::log(miss))));
        }
    }
    if (bestInliers < 3) {
        reason = "global registration found no consistent set of feature matches";
        return false;
    }
    Eigen::Matrix3Xd from3(3, bestInliers), to3(3, bestInliers);
    int k = 0;
    for (const Eigen::Vector2i& m : matches) {
        if ((transformed(best, source.points_[m(0)]) - target.points_[m(1)]).squaredNorm() >= inlierSquared) continue;
        from3.col(k) = source.points_[m(0)];
        to3.col(k) = target.points_[m(1)];
        ++k;
    }
    std::string fitReason;
    if (rigidFit(from3, to3, targetFromSource, fitReason)) return true;
    targetFromSource = best;
    return true;
}

}  // namespace

bool globalRegistration(const WorldPoints& source, const WorldPoints& target, GlobalMethod method, double voxelSize,
                        Eigen::Matrix4d& targetFromSource, double& usedVoxelSize, std::string& reason) {
    namespace reg = open3d::pipelines::registration;
    if (!source.cloud || !target.cloud || source.cloud->points_.empty() || target.cloud->points_.empty()) {
        reason = "a point set to align has no valid points";
        return false;
    }
    const double voxel = voxelSize > 0.0 ? voxelSize : extent(*target.cloud) / 40.0;
    if (!(voxel > 0.0) || !std::isfinite(voxel)) {
        reason = "the target's points all lie in one place: no feature can be computed";
        return false;
    }
    usedVoxelSize = voxel;

    auto prepare = [voxel](const WorldPoints& points) {
        WorldPoints reduced = downsampled(points, voxel);
        if (!reduced.normalsGiven || !reduced.cloud->HasNormals()) {
            reduced.cloud->normals_.clear();
            estimateNormals(*reduced.cloud, open3d::geometry::KDTreeSearchParamHybrid(2.0 * voxel, 30));
            orientTowardsSide(*reduced.cloud, reduced.viewpoint);
        }
        return reduced;
    };
    const WorldPoints from = prepare(source), to = prepare(target);
    if (from.cloud->points_.size() < 3 || to.cloud->points_.size() < 3) {
        reason = fmt::format("too few points remain after reduction to voxels of {}", voxel);
        return false;
    }
    Interruption::check();
    // Open3D's steps cannot be stopped: a Ctrl-C is seen between them.
    const auto fromFeatures =
        reg::ComputeFPFHFeature(*from.cloud, open3d::geometry::KDTreeSearchParamHybrid(5.0 * voxel, 100));
    Interruption::check();
    const auto toFeatures =
        reg::ComputeFPFHFeature(*to.cloud, open3d::geometry::KDTreeSearchParamHybrid(5.0 * voxel, 100));

    Interruption::check();
    if (method == GlobalMethod::FastGlobal) {
        open3d::utility::random::Seed(static_cast<int>(kSeed));
        reg::FastGlobalRegistrationOption option;
        option.use_absolute_scale_ = true;
        option.maximum_correspondence_distance_ = 1.5 * voxel;
        reg::RegistrationResult found;
        try {
            found = reg::FastGlobalRegistrationBasedOnFeatureMatching(*from.cloud, *to.cloud, *fromFeatures,
                                                                       *toFeatures, option);
        } catch (const std::runtime_error&) {
            // Open3D stops with an error about its random generator's range when fewer than two
            // feature matches survive its mutual test: that says nothing to the caller.
            reason = fmt::format(
                "fast global registration found too few feature matches between the {} and {} points left "
                "after reduction to voxels of {}; give more points or a smaller voxel_size",
                from.cloud->points_.size(), to.cloud->points_.size(), voxel);
            return false;
        }
        if (!isRigidTransform(found.transformation_, 1e-4)) {
            reason = "fast global registration gave no valid transform";
            return false;
        }
        targetFromSource = found.transformation_;
        return true;
    }

    // Matches in feature space: mutual nearest neighbours when there are enough of them.
    const int n = static_cast<int>(from.cloud->points_.size());
    open3d::geometry::KDTreeFlann toTree(*toFeatures), fromTree(*fromFeatures);
    std::vector<int> forward(n, -1);
    std::vector<uint8_t> mutual(n, 0);  // one byte per point: the threads write their own
    // A search in 33 dimensions takes about as long as a hundred in three: small blocks, on
    // every thread, so that a Ctrl-C is seen soon.
    Blocks(n, 256).runStoppable([&](int, int begin, int end) {
        std::vector<int> index(1), back(1);
        std::vector<double> squared(1);
        for (int i = begin; i < end; ++i) {
            if (toTree.SearchKNN(Eigen::VectorXd(fromFeatures->data_.col(i)), 1, index, squared) <= 0) continue;
            forward[i] = index[0];
            if (fromTree.SearchKNN(Eigen::VectorXd(toFeatures->data_.col(index[0])), 1, back, squared) > 0)
                mutual[i] = back[0] == i ? 1 : 0;
        }
    });
    CorrespondenceSet all, mutualOnly;
    for (int i = 0; i < n; ++i) {
        if (forward[i] < 0) continue;
        all.emplace_back(i, forward[i]);
        if (mutual[i]) mutualOnly.emplace_back(i, forward[i]);
    }
    const CorrespondenceSet& matches = mutualOnly.size() >= 30 ? mutualOnly : all;
    return ransac(*from.cloud, *to.cloud, matches, 1.5 * voxel, targetFromSource, reason);
}

}  // namespace Tervalon::Registration
