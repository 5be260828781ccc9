/*
 * Computes, for every ordered pair of the given point clouds, which source points have a target
 * point nearby with a compatible normal, and derives overlap factors and RMS distances from that.
 * createCompatible checks a data list and builds the algorithm. run first clears the previous map,
 * then moves each cloud's finite points into world coordinates with toWorld. It builds one KD tree
 * per target cloud and searches every other cloud's points against it, filling an n×n table of
 * PairResult. It can then export each cloud's overlapping points, and keeps the table as the map.
 * pair, overlap and rms only read that table, so they answer only after a run that built the map.
 */
#include "platform/vision/overlap/PointCloudOverlapAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"

#include <open3d/geometry/KDTreeFlann.h>

#include <fmt/format.h>

#include <cmath>

namespace Tervalon {

namespace {

// Points searched between two checks for Ctrl-C: a pair of dense clouds takes a second or
// more, a few hundred searches well under a millisecond.
constexpr Eigen::Index kPointsPerCheck = 256;

// Neighbours inspected per point: the nearest ones within the distance threshold, of
// which the first with a compatible normal is the match.
constexpr int kMaxCandidates = 16;

/// A cloud's valid points in world coordinates, with the map back to the cloud's indices.
struct WorldCloud {
    // Points are stored as columns so the matrix can go straight to KDTreeFlann::SetMatrixData;
    // candidate indices returned by the search are therefore indices among valid points, which is
    // why normals are indexed by them too.
    Eigen::MatrixXd points;                // 3 x valid
    std::vector<Eigen::Vector3d> normals;  // per valid point, unit length or zero
    std::vector<int> sourceIndex;          // cloud index of each valid point
    std::vector<int> validIndex;           // per cloud point: index among valid points, or -1
};

// Works in two passes: the first numbers the finite points, the second transforms them. Normals
// get only the 3×3 block because they are directions; renormalising them keeps their dot product a
// cosine even if that block is not a pure rotation.
WorldCloud toWorld(const PointCloud& cloud) {
    const Eigen::Matrix4d worldFromCloud = cloud.matrixToWorld();
    const Eigen::Matrix3d rotation = worldFromCloud.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = worldFromCloud.topRightCorner<3, 1>();
    const bool withNormals = cloud.hasNormals();

    WorldCloud world;
    world.validIndex.assign(cloud.size(), -1);
    for (int i = 0; i < cloud.size(); ++i) {
        // Non-finite points never enter the tree and are not counted in `valid`, so they cannot
        // match or be matched.
        if (!cloud.points()[i].allFinite()) continue;
        world.validIndex[i] = static_cast<int>(world.sourceIndex.size());
        world.sourceIndex.push_back(i);
    }
    world.points.resize(3, static_cast<Eigen::Index>(world.sourceIndex.size()));
    // When the cloud has no normals, `normals` stays empty; run reads that emptiness as "skip the
    // normal test" for any pair involving this cloud.
    if (withNormals) world.normals.resize(world.sourceIndex.size(), Eigen::Vector3d::Zero());
    for (size_t v = 0; v < world.sourceIndex.size(); ++v) {
        const int i = world.sourceIndex[v];
        world.points.col(static_cast<Eigen::Index>(v)) = rotation * cloud.points()[i] + translation;
        if (withNormals) {
            const Eigen::Vector3d normal = rotation * cloud.normals()[i];
            const double length = normal.norm();
            // A normal that cannot be judged does not veto a match.
            if (std::isfinite(length) && length > 0.0) world.normals[v] = normal / length;
        }
    }
    return world;
}

}  // namespace

PointCloudOverlapAlgorithm::PointCloudOverlapAlgorithm(std::vector<const PointCloud*> clouds)
    : Algorithm(static_cast<int>(clouds.size())), m_clouds(std::move(clouds)) {}

PointCloudOverlapAlgorithm::~PointCloudOverlapAlgorithm() = default;

// Refuses fewer than two entries, any entry that is not a point cloud, and any empty cloud. With a
// null `algorithm` the call only tests compatibility.
bool PointCloudOverlapAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() < 2) return refuse(fmt::format("at least two point clouds are needed, got {}", data.size()));
    std::vector<const PointCloud*> clouds;
    for (int i = 0; i < static_cast<int>(data.size()); ++i) {
        const auto* cloud = dynamic_cast<const PointCloud*>(data.get(i));
        if (!cloud) return refuse(fmt::format("input {} is not a point cloud", i));
        if (cloud->empty()) return refuse(fmt::format("point cloud {} is empty", i));
        clouds.push_back(cloud);
    }
    if (algorithm) *algorithm = new PointCloudOverlapAlgorithm(std::move(clouds));
    return true;
}

void PointCloudOverlapAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void PointCloudOverlapAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void PointCloudOverlapAlgorithm::configureDefaults() {
    m_computeBidirectionalOverlap = true;
    m_computeRMS = false;
    m_matchingDistanceThreshold = 5.0;
    m_matchingAngleThreshold = 45.0;
    m_computeOverlapMap = true;
    m_exportOverlapPointClouds = false;
}

int PointCloudOverlapAlgorithm::run() {
    // Whatever happens below, the previous run's answers are gone.
    m_hasMap = false;
    m_hasRMS = false;
    m_pairs.clear();

    if (m_clouds.empty()) {
        return fail(IncompleteInput, "no point clouds given");
    }
    for (size_t i = 0; i < m_clouds.size(); ++i) {
        if (!m_clouds[i]) {
            return fail(IncompleteInput, fmt::format("point cloud {} is missing", i));
        }
    }
    if (!std::isfinite(m_matchingDistanceThreshold) || m_matchingDistanceThreshold <= 0.0) {
        return fail(InvalidInput, fmt::format("the matching distance threshold must be a positive number, got {}",
                                              m_matchingDistanceThreshold));
    }
    // Unlike the distance, an infinite angle is accepted: it is at least 180, so it just turns the
    // normal test off.
    if (std::isnan(m_matchingAngleThreshold) || m_matchingAngleThreshold < 0.0) {
        return fail(InvalidInput, fmt::format("the matching angle threshold must be at least 0 degrees, got {}",
                                              m_matchingAngleThreshold));
    }
    // With neither output requested, the run succeeds right after validation, with the previous
    // map already discarded.
    if (!m_computeOverlapMap && !m_exportOverlapPointClouds) return Success;

    const int n = static_cast<int>(m_clouds.size());
    std::vector<WorldCloud> world;
    world.reserve(n);
    for (const PointCloud* cloud : m_clouds) world.push_back(toWorld(*cloud));

    // At 180 degrees or more the cosine test could never reject, so it is skipped. For example, 45
    // degrees gives minCosine ≈ 0.707, and normals further apart than that veto a candidate.
    const bool testNormals = m_matchingAngleThreshold < 180.0;
    const double minCosine = std::cos(m_matchingAngleThreshold * M_PI / 180.0);
    const double radius = m_matchingDistanceThreshold;

    // Row-major table, indexed as source * n + target, the same layout pair() reads.
    std::vector<PairResult> pairs(static_cast<size_t>(n) * n);
    try {
        for (int target = 0; target < n; ++target) {
            const WorldCloud& to = world[target];
            open3d::geometry::KDTreeFlann tree;
            // A target with no finite points gets no tree; its pairs keep zero overlap but still
            // have their flags sized and `valid` set.
            const bool searchable = to.points.cols() > 0 && tree.SetMatrixData(to.points);
            const bool compareNormals = testNormals && !to.normals.empty();

            std::vector<int> candidates;
            std::vector<double> squaredDistances;
            for (int source = 0; source < n; ++source) {
                const WorldCloud& from = world[source];
                PairResult& result = pairs[static_cast<size_t>(source) * n + target];
                result.flags.assign(m_clouds[source]->size(), false);
                result.valid = static_cast<int>(from.sourceIndex.size());
                // The same cloud passed twice counts as a self-pair: every valid point is flagged,
                // giving factor 1.
                if (source == target || m_clouds[source] == m_clouds[target]) {
                    for (int i : from.sourceIndex) result.flags[i] = true;
                    result.overlapping = result.valid;
                    continue;
                }
                if (!searchable) continue;
                const bool normalsHere = compareNormals && !from.normals.empty();
                for (Eigen::Index v = 0; v < from.points.cols(); ++v) {
                    // Ends the run with nothing kept: the previous map is already gone.
                    if (v % kPointsPerCheck == 0) Interruption::check();
                    const Eigen::Vector3d query = from.points.col(v);
                    // The search yields candidates within the radius, at most kMaxCandidates of
                    // them. A point with none is left unflagged.
                    if (tree.SearchHybrid(query, radius, kMaxCandidates, candidates, squaredDistances) <= 0)
                        continue;
                    for (size_t c = 0; c < candidates.size(); ++c) {
                        if (normalsHere) {
                            const Eigen::Vector3d& a = from.normals[v];
                            const Eigen::Vector3d& b = to.normals[candidates[c]];
                            // Both normals are unit length or zero, so the dot product is the
                            // cosine of their angle, with orientation kept. A zero normal could
                            // not be judged and does not veto.
                            if (!a.isZero() && !b.isZero() && a.dot(b) < minCosine) continue;
                        }
                        // Flags are indexed by the cloud's own point index through sourceIndex,
                        // and only the first accepted candidate counts. Its squared distance goes
                        // into the RMS sum whether or not RMS was requested.
                        result.flags[from.sourceIndex[v]] = true;
                        ++result.overlapping;
                        result.squaredDistanceSum += squaredDistances[c];
                        break;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        return fail(Error, fmt::format("the neighbour search failed: {}", libraryFailure(e)));
    }

    // A point is exported if it overlaps any distinct other cloud. The output keeps the point in
    // the input cloud's own coordinates and copies its matrixToWorld. This happens even when the
    // map itself is not kept.
    if (m_exportOverlapPointClouds) {
        for (int source = 0; source < n; ++source) {
            Interruption::check();
            const PointCloud& cloud = *m_clouds[source];
            std::vector<Eigen::Vector3d> points, normals, colors;
            for (int i = 0; i < cloud.size(); ++i) {
                bool overlapping = false;
                for (int target = 0; target < n && !overlapping; ++target) {
                    if (target == source || m_clouds[target] == m_clouds[source]) continue;
                    overlapping = pairs[static_cast<size_t>(source) * n + target].flags[i];
                }
                if (!overlapping) continue;
                points.push_back(cloud.points()[i]);
                if (cloud.hasNormals()) normals.push_back(cloud.normals()[i]);
                if (cloud.hasColors()) colors.push_back(cloud.colors()[i]);
            }
            auto output = std::make_unique<PointCloud>(std::move(points), std::move(normals), std::move(colors),
                                                       0, 0, cloud.name().empty() ? fmt::format("Overlap {}", source)
                                                                                  : cloud.name() + " overlap");
            output->setMatrixToWorld(cloud.matrixToWorld());
            m_output.add(std::move(output));
        }
    }

    // The bidirectional option is recorded as it was at this run, so later changes to the setting
    // do not alter how overlap() and rms() combine the stored pairs.
    if (m_computeOverlapMap) {
        m_pairs = std::move(pairs);
        m_hasMap = true;
        m_hasRMS = m_computeRMS;
        m_mapBidirectional = m_computeBidirectionalOverlap;
    }
    return Success;
}

// Returns null when there is no map or either index is out of range; a valid (source, target) also
// makes (target, source) valid.
const PointCloudOverlapAlgorithm::PairResult* PointCloudOverlapAlgorithm::pair(int source, int target) const {
    const int n = numberOfClouds();
    if (!m_hasMap || source < 0 || target < 0 || source >= n || target >= n) return nullptr;
    return &m_pairs[static_cast<size_t>(source) * n + target];
}

double PointCloudOverlapAlgorithm::overlap(int source, int target, std::vector<bool>* flags) const {
    const PairResult* forward = pair(source, target);
    if (!forward) {
        if (flags) flags->clear();
        return -1.0;
    }
    if (flags) *flags = forward->flags;
    // Bidirectional: 300 overlapping of 1000 valid gives 0.3. Symmetric: with the reverse pair at
    // 200 of 500, the result is (300 + 200) / (1000 + 500) ≈ 0.333.
    if (m_mapBidirectional) return forward->valid > 0 ? double(forward->overlapping) / forward->valid : 0.0;
    const PairResult* backward = pair(target, source);
    const int valid = forward->valid + backward->valid;
    return valid > 0 ? double(forward->overlapping + backward->overlapping) / valid : 0.0;
}

// Returns the square root of the mean squared match distance. For example, a summed squared
// distance of 50 over 2 matches gives (5, 2). Without bidirectional overlap, both directions' sums
// and counts are pooled first.
std::pair<double, int> PointCloudOverlapAlgorithm::rms(int source, int target) const {
    const PairResult* forward = pair(source, target);
    if (!forward || !m_hasRMS) return {-1.0, 0};
    double sum = forward->squaredDistanceSum;
    int count = forward->overlapping;
    if (!m_mapBidirectional) {
        const PairResult* backward = pair(target, source);
        sum += backward->squaredDistanceSum;
        count += backward->overlapping;
    }
    if (count == 0) return {-1.0, 0};
    return {std::sqrt(sum / count), count};
}

}  // namespace Tervalon
