#pragma once

#include "platform/data/Algorithm.h"
#include "platform/vision/tracking/TrackingSequenceStatistics.h"

#include <Eigen/Core>

#include <vector>

namespace Tervalon {

class TrackingSequence;

/// Compares a tracking sequence with a reference sequence: absolute trajectory error (ATE)
/// and relative pose error (RPE), as in the TUM RGB-D benchmark tools.
///
/// Of the two inputs, the one at `refIdx` (0 or 1) is the reference. Both are taken in
/// timestamp order (timestamps in seconds), their poses in world coordinates: each sequence's
/// matrixToWorld is applied to its poses (a world matrix that is not rigid fails the run), so
/// a tracker registered to the world by its sequence's matrix is compared where it is. Poses
/// sharing a timestamp are refused unless `allowDuplicates` is set; then only the first of
/// them (in recording order) takes part.
///
/// Association: each reference pose is paired with the input pose nearest in time. With
/// `useTimestampFilteringAte` a reference pose whose nearest input pose is more than
/// `timestampFilteringAteMaxDistance` milliseconds away is left out. With `useInterpolation`
/// a reference pose inside the input's time span is paired with the input pose interpolated at
/// its timestamp instead (slerp of the rotation, linear translation, between the two input
/// poses around it). Fewer than 3 pairs fail the run.
///
/// With `useAutoAlignment` the input is first moved onto the reference by the rigid transform
/// (no scale) that best maps the paired input positions onto the reference positions (Umeyama).
///
/// ATE: per pair, the distance between the reference and the (aligned) input position.
/// RPE: for pairs i and i + `iterDeltaRpe` of the associated list, the error of the input's
/// relative motion against the reference's, E = (Ref_i^-1 Ref_j)^-1 (In_i^-1 In_j): its rotation
/// angle in degrees (atan2 of its sine and cosine) and its translation length. With
/// `useTimestampFilteringRpe` a pair of pairs is left out when its reference poses lie further
/// apart in time than `iterDeltaRpe` times the largest step between consecutive reference
/// timestamps (a gap in the association, such as a dropout of the input). No RPE pair fails
/// the run. The statistics are those of TrackingSequenceStatistics.
///
/// A failed run logs why and resets both statistics to zero. The sequences are borrowed: they
/// must outlive the algorithm's last run.
class TrackingSequenceComparisonAlgorithm : public Algorithm {
public:
    template <class T>
    using Statistics = TrackingSequenceStatistics<T>;

    TrackingSequenceComparisonAlgorithm(const TrackingSequence* first, const TrackingSequence* second);
    ~TrackingSequenceComparisonAlgorithm() override;

    /// True for two non-empty tracking sequences.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    int refIdx = 0;
    int iterDeltaRpe = 1;
    bool useAutoAlignment = true;
    bool useInterpolation = true;
    bool useTimestampFilteringAte = true;
    bool useTimestampFilteringRpe = true;
    /// Milliseconds.
    double timestampFilteringAteMaxDistance = 20.0;
    bool allowDuplicates = false;

    /// ATE of the last successful run (in the sequences' unit of length).
    Statistics<double> ateStatistics;
    /// RPE of the last successful run: (angle in degrees, translation).
    Statistics<Eigen::Vector2d> rpeStatistics() const { return m_rpe; }

    /// reference_from_input of the last run (identity without auto alignment).
    const Eigen::Matrix4d& alignment() const { return m_alignment; }
    /// Number of associated pose pairs and of RPE pairs in the last run.
    int associatedPairs() const { return m_associated; }
    int rpePairs() const { return m_rpePairs; }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    /// The settings as (key, parameter) pairs, in the order configuration() writes them; the
    /// Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

protected:
    int run() override;

private:
    const TrackingSequence* m_sequences[2];
    Statistics<Eigen::Vector2d> m_rpe;
    Eigen::Matrix4d m_alignment = Eigen::Matrix4d::Identity();
    int m_associated = 0;
    int m_rpePairs = 0;
};

template <class Self, class Visit>
void TrackingSequenceComparisonAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("refIdx", self.refIdx);
    visit("iterDeltaRpe", self.iterDeltaRpe);
    visit("useAutoAlignment", self.useAutoAlignment);
    visit("useInterpolation", self.useInterpolation);
    visit("useTimestampFilteringAte", self.useTimestampFilteringAte);
    visit("useTimestampFilteringRpe", self.useTimestampFilteringRpe);
    visit("timestampFilteringAteMaxDistance", self.timestampFilteringAteMaxDistance);
    visit("allowDuplicates", self.allowDuplicates);
}

}  // namespace Tervalon
