#pragma once

#include "platform/data/Algorithm.h"

#include <utility>
#include <vector>

namespace Tervalon {

class DataList;
class PointCloud;

/// Pairwise overlap of a set of point clouds.
///
/// A point p of a source cloud overlaps with a target cloud when the target has a point
/// within `matchingDistanceThreshold` of p (in the clouds' unit, mm) whose normal makes
/// an angle of at most `matchingAngleThreshold` degrees with the normal of p. The normal
/// test is skipped when either cloud has no normals and when the threshold is 180 or more;
/// normals are compared with their orientation, so the two sides of a thin wall do not
/// match. Clouds are compared in world coordinates (each cloud's matrixToWorld).
/// Non-finite points never overlap and are not counted in the overlap factor.
///
/// The overlap factor of a pair (source, target) is the fraction of the source's valid
/// points that overlap with the target. With `computeBidirectionalOverlap` off the factor
/// is symmetric: the overlapping points of both clouds over the valid points of both.
/// The per-point flags always belong to the source cloud.
///
/// The clouds are borrowed: they must outlive the algorithm (or at least its last run).
class PointCloudOverlapAlgorithm : public Algorithm {
public:
    explicit PointCloudOverlapAlgorithm(std::vector<const PointCloud*> clouds);
    ~PointCloudOverlapAlgorithm() override;

    /// True for at least two entries that are all non-empty point clouds.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    // The getters return the settings themselves, by which the binding finds their keys.
    const bool& computeBidirectionalOverlap() const { return m_computeBidirectionalOverlap; }
    void setComputeBidirectionalOverlap(bool value) { m_computeBidirectionalOverlap = value; }
    const bool& computeRMS() const { return m_computeRMS; }
    void setComputeRMS(bool value) { m_computeRMS = value; }
    const double& matchingDistanceThreshold() const { return m_matchingDistanceThreshold; }
    void setMatchingDistanceThreshold(double value) { m_matchingDistanceThreshold = value; }
    const double& matchingAngleThreshold() const { return m_matchingAngleThreshold; }
    void setMatchingAngleThreshold(double value) { m_matchingAngleThreshold = value; }

    /// Whether a run builds the overlap map (factors, flags and, with computeRMS, RMS).
    bool computeOverlapMap() const { return m_computeOverlapMap; }
    void setComputeOverlapMap(bool value) { m_computeOverlapMap = value; }
    /// Whether a run outputs, per input cloud in input order, a cloud of its points that
    /// overlap with any other cloud (in the input cloud's own frame, with its normals,
    /// colours and matrixToWorld).
    bool exportOverlapPointClouds() const { return m_exportOverlapPointClouds; }
    void setExportOverlapPointClouds(bool value) { m_exportOverlapPointClouds = value; }

    int numberOfClouds() const { return static_cast<int>(m_clouds.size()); }
    /// Whether the last run succeeded and built the overlap map; a failed or new run
    /// discards the previous map.
    bool hasOverlapMap() const { return m_hasMap; }

    /// Overlap factor of the pair in [0, 1] (by the bidirectional option as it was at the
    /// run) and, when `flags` is given, one flag per point of the source cloud. A pair of a cloud with itself has the factor 1.
    /// -1 (flags emptied) when there is no overlap map or an index is out of range.
    double overlap(int source, int target, std::vector<bool>* flags = nullptr) const;
    /// Root mean square distance between the overlapping points of the pair and their
    /// matches, with the number of point matches it was computed from. (-1, 0) when the
    /// last run did not compute RMS, there were no matches, or an index is out of range.
    std::pair<double, int> rms(int source, int target) const;

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    /// The parameters as (key, member) pairs, in the order configuration() writes them; the
    /// Python binding names its keywords and properties by the same keys.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

protected:
    int run() override;

private:
    struct PairResult {
        std::vector<bool> flags;  // per source point
        int overlapping = 0;
        int valid = 0;
        double squaredDistanceSum = 0.0;
    };
    const PairResult* pair(int source, int target) const;

    std::vector<const PointCloud*> m_clouds;
    bool m_computeBidirectionalOverlap = true;
    bool m_computeRMS = false;
    double m_matchingDistanceThreshold = 5.0;
    double m_matchingAngleThreshold = 45.0;
    bool m_computeOverlapMap = true;
    bool m_exportOverlapPointClouds = false;

    bool m_hasMap = false;
    bool m_hasRMS = false;
    bool m_mapBidirectional = true;  // the option as it was when the map was built
    std::vector<PairResult> m_pairs;  // row-major: source * n + target
};

template <class Self, class Visit>
void PointCloudOverlapAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("computeBidirectionalOverlap", self.m_computeBidirectionalOverlap);
    visit("computeRMS", self.m_computeRMS);
    visit("matchingDistanceThreshold", self.m_matchingDistanceThreshold);
    visit("matchingAngleThreshold", self.m_matchingAngleThreshold);
    visit("computeOverlapMap", self.m_computeOverlapMap);
    visit("exportOverlapPointClouds", self.m_exportOverlapPointClouds);
}

}  // namespace Tervalon
