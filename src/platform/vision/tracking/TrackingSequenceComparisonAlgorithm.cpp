/*
 * Implements the comparison declared in the header. run() first checks the settings, then
 * ordered() turns each sequence into strictly increasing, world-space samples. A binary search
 * pairs each reference sample with an input pose, and the optional Umeyama alignment moves the
 * input poses onto the reference. ATE is computed per pair and RPE over pairs iterDeltaRpe apart.
 * Results reach the members only at the very end, after every failure check, so a failed run
 * leaves the zeroed state that run() sets on entry. configure() and configuration() share one key
 * list through visitParameters().
 */
#include "platform/vision/tracking/TrackingSequenceComparisonAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/DataList.h"
#include "platform/data/TrackingSequence.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Tervalon {

namespace {

// One pose with its timestamp in seconds; the pose is already in world coordinates once ordered()
// has built it.
struct Sample {
    double time;
    Eigen::Matrix4d pose;
};

/// The sequence in timestamp order (stable), checked, its poses in world coordinates (its
/// world matrix applied); poses sharing a timestamp are refused, or reduced to the first of
/// them when duplicates are allowed.
bool ordered(const TrackingSequence& sequence, bool allowDuplicates, const char* role, std::vector<Sample>& out,
             std::string& reason) {
    // Fetched once and left-multiplied onto every pose when it is stored, so every later step
    // works in world coordinates.
    const Eigen::Matrix4d worldFromTracker = sequence.matrixToWorld();
    if (!isRigidTransform(worldFromTracker, 1e-4)) {
        reason = fmt::format("the {} sequence's world matrix is not a rigid transform", role);
        return false;
    }
    // Validation walks the poses in recording order before sorting, so the index named in an error
    // is the pose's index as recorded.
    std::vector<int> order(sequence.size());
    std::iota(order.begin(), order.end(), 0);
    for (int i : order) {
        if (!std::isfinite(sequence.timestamp(i))) {
            reason = fmt::format("the {} sequence has a non-finite timestamp at pose {}", role, i);
            return false;
        }
        if (!isRigidTransform(sequence.matrix(i), 1e-4)) {
            reason = fmt::format("the {} sequence's pose {} is not a finite rigid transform", role, i);
            return false;
        }
    }
    // Stable, so poses with equal timestamps keep their recording order and the first recorded one
    // is the one kept below. Non-finite timestamps were refused above, because a NaN would break
    // the comparator's ordering.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return sequence.timestamp(a) < sequence.timestamp(b); });
    out.clear();
    out.reserve(order.size());
    for (int i : order) {
        const double time = sequence.timestamp(i);
        // Equal to the previous kept time means a duplicate. For example, times 0.0, 0.1, 0.1, 0.2
        // with duplicates allowed keep 0.0, the first 0.1 and 0.2; without that setting the run
        // fails.
        if (!out.empty() && out.back().time == time) {
            if (!allowDuplicates) {
                reason = fmt::format(
                    "the {} sequence has several poses at the timestamp {} s (allow duplicates to "
                    "use the first of them)",
                    role, time);
                return false;
            }
            continue;
        }
        out.push_back({time, worldFromTracker * sequence.matrix(i)});
    }
    return true;
}

// s runs from 0 at a to 1 at b. For example, a at 1.0 s, b at 1.2 s and time 1.05 s give s = 0.25.
// This needs b.time > a.time, which the strictly increasing samples from ordered() provide.
Eigen::Matrix4d interpolate(const Sample& a, const Sample& b, double time) {
    const double s = (time - a.time) / (b.time - a.time);
    const Eigen::Quaterniond qa(Eigen::Matrix3d(a.pose.topLeftCorner<3, 3>()));
    const Eigen::Quaterniond qb(Eigen::Matrix3d(b.pose.topLeftCorner<3, 3>()));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = qa.slerp(s, qb).toRotationMatrix();
    pose.topRightCorner<3, 1>() = (1.0 - s) * a.pose.topRightCorner<3, 1>() + s * b.pose.topRightCorner<3, 1>();
    return pose;
}

// Uses the transpose instead of a general inverse: [R t]^-1 = [R^T, -R^T t]. This holds only for
// rigid poses, which ordered() checks, interpolate() builds and a scale-free alignment keeps.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& pose) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = pose.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -pose.topLeftCorner<3, 3>().transpose() * pose.topRightCorner<3, 1>();
    return inverse;
}

}  // namespace

TrackingSequenceComparisonAlgorithm::TrackingSequenceComparisonAlgorithm(const TrackingSequence* first,
                                                                         const TrackingSequence* second)
    : Algorithm(2), m_sequences{first, second} {}

TrackingSequenceComparisonAlgorithm::~TrackingSequenceComparisonAlgorithm() = default;

bool TrackingSequenceComparisonAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() != 2) return refuse(fmt::format("two tracking sequences are needed, got {} inputs", data.size()));
    const auto* first = dynamic_cast<const TrackingSequence*>(data.get(0));
    const auto* second = dynamic_cast<const TrackingSequence*>(data.get(1));
    // Names the first of the two inputs that is not a tracking sequence.
    if (!first || !second) return refuse(fmt::format("input {} is not a tracking sequence", first ? 2 : 1));
    if (first->empty() || second->empty())
        return refuse(fmt::format("tracking sequence {} is empty", first->empty() ? 1 : 2));
    if (algorithm) *algorithm = new TrackingSequenceComparisonAlgorithm(first, second);
    return true;
}

void TrackingSequenceComparisonAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void TrackingSequenceComparisonAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void TrackingSequenceComparisonAlgorithm::configureDefaults() {
    refIdx = 0;
    iterDeltaRpe = 1;
    useAutoAlignment = true;
    useInterpolation = true;
    useTimestampFilteringAte = true;
    useTimestampFilteringRpe = true;
    timestampFilteringAteMaxDistance = 20.0;
    allowDuplicates = false;
}

int TrackingSequenceComparisonAlgorithm::run() {
    // Reset on entry, because the results are assigned only after the last failure check. Any
    // early return therefore leaves zero statistics, identity alignment and zero counts.
    ateStatistics = Statistics<double>();
    m_rpe = Statistics<Eigen::Vector2d>();
    m_alignment.setIdentity();
    m_associated = 0;
    m_rpePairs = 0;

    // Checked before refIdx indexes m_sequences below.
    if (refIdx != 0 && refIdx != 1)
        return fail(InvalidInput, fmt::format("the reference index must be 0 or 1, got {}", refIdx));
    if (iterDeltaRpe < 1)
        return fail(InvalidInput, fmt::format("the RPE frame distance must be at least 1, got {}", iterDeltaRpe));
    // The NaN test is needed on its own, since NaN < 0.0 is false and would pass the range check.
    if (std::isnan(timestampFilteringAteMaxDistance) || timestampFilteringAteMaxDistance < 0.0)
        return fail(InvalidInput, fmt::format("the timestamp threshold must be a number of milliseconds >= 0, got {}",
                                              timestampFilteringAteMaxDistance));
    const TrackingSequence* referenceSequence = m_sequences[refIdx];
    const TrackingSequence* inputSequence = m_sequences[1 - refIdx];
    if (!referenceSequence || !inputSequence) return fail(IncompleteInput, "a tracking sequence is missing");

    std::string reason;
    std::vector<Sample> reference, input;
    if (!ordered(*referenceSequence, allowDuplicates, "reference", reference, reason) ||
        !ordered(*inputSequence, allowDuplicates, "input", input, reason))
        return fail(InvalidInput, reason);
    // The constructor checks nothing, so a sequence that is empty when run() is called is caught
    // here.
    if (reference.empty() || input.empty()) return fail(IncompleteInput, "a tracking sequence is empty");

    // Association.
    const double maxGap = timestampFilteringAteMaxDistance / 1000.0;
    std::vector<double> pairTimes;
    std::vector<Eigen::Matrix4d> referencePoses, inputPoses;
    // Walks the reference in time order, so pairTimes stays ascending, which the RPE loop relies
    // on when it takes pairs i and i + iterDeltaRpe.
    for (const Sample& r : reference) {
        // after is the first input sample at or past the reference time.
        const auto after =
            std::lower_bound(input.begin(), input.end(), r.time, [](const Sample& s, double t) { return s.time < t; });
        size_t nearest;
        if (after == input.begin())
            nearest = 0;
        else if (after == input.end())
            nearest = input.size() - 1;
        else {
            const size_t k = size_t(after - input.begin());
            // Ties go to the earlier sample. For input samples at 1.00 s and 1.04 s and a
            // reference at 1.02 s, both gaps are 0.02 s and k - 1 is chosen.
            nearest = (r.time - input[k - 1].time) <= (input[k].time - r.time) ? k - 1 : k;
        }
        // maxGap is in seconds, so 20 ms becomes 0.02 s. The filter measures the nearest sample's
        // distance even when the pose is interpolated afterwards.
        if (useTimestampFilteringAte && std::abs(input[nearest].time - r.time) > maxGap) continue;
        Eigen::Matrix4d matched = input[nearest].pose;
        // Interpolates only strictly inside the input's span. On an exact timestamp match the
        // nearest sample, at distance 0, is used as it is.
        if (useInterpolation && after != input.begin() && after != input.end() && after->time != r.time) {
            const size_t k = size_t(after - input.begin());
            matched = interpolate(input[k - 1], input[k], r.time);
        }
        pairTimes.push_back(r.time);
        referencePoses.push_back(r.pose);
        inputPoses.push_back(matched);
    }
    const int m = static_cast<int>(pairTimes.size());
    if (m < 3)
        return fail(IncompleteInput,
                    fmt::format("{} pose pairs could be associated in time, at least 3 are needed", m));

    if (useAutoAlignment) {
        // The input positions are the source and the reference positions the target, so
        // m_alignment maps input into reference coordinates. Passing false to umeyama turns
        // scaling off.
        Eigen::Matrix3Xd from(3, m), to(3, m);
        for (int i = 0; i < m; ++i) {
            from.col(i) = inputPoses[i].topRightCorner<3, 1>();
            to.col(i) = referencePoses[i].topRightCorner<3, 1>();
        }
        m_alignment = Eigen::umeyama(from, to, false);
        if (!m_alignment.allFinite()) {
            m_alignment.setIdentity();
            return fail(Error, "the alignment of the sequences gave no valid transform");
        }
        // Left-multiplied, so the alignment acts in world coordinates on the whole pose, rotation
        // included.
        for (Eigen::Matrix4d& pose : inputPoses) pose = m_alignment * pose;
    }

    std::vector<double> ate(m);
    for (int i = 0; i < m; ++i)
        ate[i] = (referencePoses[i].topRightCorner<3, 1>() - inputPoses[i].topRightCorner<3, 1>()).norm();

    // Measured on the reference, the source of the pairs' times: a dropout of the input is
    // its own largest step, against which the pairs across it would never stand out.
    double largestStep = 0.0;
    // For reference times 0, 0.1, 0.2 and 0.5 s, largestStep is 0.3 s; with iterDeltaRpe 2 the
    // longest span allowed is 0.6 s.
    for (size_t k = 1; k < reference.size(); ++k)
        largestStep = std::max(largestStep, reference[k].time - reference[k - 1].time);
    const double longestSpan = iterDeltaRpe * largestStep;
    std::vector<Eigen::Vector2d> rpe;
    for (int i = 0; i + iterDeltaRpe < m; ++i) {
        const int j = i + iterDeltaRpe;
        // Consecutive kept reference times can never exceed the longest span, so only pairs across
        // reference samples dropped by the ATE filter are skipped. The 1e-9 slack keeps spans that
        // equal the limit up to rounding.
        if (useTimestampFilteringRpe && pairTimes[j] - pairTimes[i] > longestSpan * (1.0 + 1e-9)) continue;
        const Eigen::Matrix4d referenceMotion = rigidInverse(referencePoses[i]) * referencePoses[j];
        const Eigen::Matrix4d inputMotion = rigidInverse(inputPoses[i]) * inputPoses[j];
        const Eigen::Matrix4d error = rigidInverse(referenceMotion) * inputMotion;
        // atan2 of sine and cosine keeps small angles exact, where acos of the cosine alone
        // cannot resolve less than about 1e-6 degrees.
        const Eigen::Matrix3d r = error.topLeftCorner<3, 3>();
        // Half the norm of the antisymmetric part of R is the sine of its angle, and half of trace
        // - 1 is the cosine. Since the sine is never negative, the angle lies in [0, 180] degrees.
        const double sine = 0.5 * Eigen::Vector3d(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1)).norm();
        const double cosine = 0.5 * (r.trace() - 1.0);
        rpe.emplace_back(std::atan2(sine, cosine) * 180.0 / M_PI, error.topRightCorner<3, 1>().norm());
    }
    // Alignment is reset here too, because it was already set above.
    if (rpe.empty()) {
        m_alignment.setIdentity();
        return fail(IncompleteInput,
                    fmt::format("no two associated poses are {} frames apart within the time limit", iterDeltaRpe));
    }

    ateStatistics = Statistics<double>::fromSamples(ate);
    m_rpe = Statistics<Eigen::Vector2d>::fromSamples(rpe);
    m_associated = m;
    m_rpePairs = static_cast<int>(rpe.size());
    return Success;
}

}  // namespace Tervalon
