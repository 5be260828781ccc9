/*
 * Tests TrackingSequenceComparisonAlgorithm. It pairs the poses of a reference and an input
 * sequence by timestamp, can align the input rigidly onto the reference, and reports absolute
 * (ATE) and relative (RPE) error statistics with their pair counts. Most inputs come from one
 * 40-pose curve: moving it as a whole or shifting its timestamps gives errors whose size is known
 * in advance. The tests cover alignment, the frame distance of RPE, the millisecond unit of the
 * timestamp threshold, settings and sequences that are refused, and reading and writing the
 * settings through Properties.
 */
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/TrackingSequence.h"
#include "platform/vision/tracking/TrackingSequenceComparisonAlgorithm.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace Tervalon;

namespace {

// Homogeneous 4x4 transform: a rotation of zDegrees about z, then the translation; pose(0, t) is a
// pure shift.
Eigen::Matrix4d pose(double zDegrees, const Eigen::Vector3d& translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(zDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

/// 40 poses 0.1 s apart along a curve; `world` moves the whole sequence, `shift` its timestamps.
TrackingSequence curve(const Eigen::Matrix4d& world = Eigen::Matrix4d::Identity(), double shift = 0.0) {
    TrackingSequence sequence;
    // Frame i turns 3i degrees and sits at (10 cos 0.1i, 7 sin 0.1i, 0.2i); for example, i = 10
    // turns 30 degrees, rises to z = 2 and is stamped 1.0 + shift. `world` multiplies from the
    // left, moving every pose the same way.
    for (int i = 0; i < 40; ++i)
        sequence.add(world * pose(3.0 * i, Eigen::Vector3d(10.0 * std::cos(0.1 * i), 7.0 * std::sin(0.1 * i), 0.2 * i)),
                     0.1 * i + shift);
    return sequence;
}

}  // namespace

TEST(TrackingSequenceComparisonAlgorithm, RigidMotionIsAlignedAwayOrMeasured) {
    const TrackingSequence reference = curve();
    const TrackingSequence moved = curve(pose(0.0, Eigen::Vector3d(3.0, 4.0, 0.0)));

    TrackingSequenceComparisonAlgorithm algorithm(&reference, &moved);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    // All 40 timestamps match, and with the default frame distance of 1 the 40 poses give 39
    // relative pairs.
    EXPECT_EQ(algorithm.associatedPairs(), 40);
    EXPECT_EQ(algorithm.rpePairs(), 39);
    EXPECT_NEAR(algorithm.ateStatistics.max, 0.0, 1e-9);
    // The alignment undoes the move: a shift by (-3, -4, 0).
    EXPECT_TRUE(algorithm.alignment().isApprox(pose(0.0, Eigen::Vector3d(-3.0, -4.0, 0.0)), 1e-9));

    // Without alignment the shift is the error of every pose; relative motion is unchanged.
    algorithm.useAutoAlignment = false;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    // Unaligned, each pose is off by |(3, 4, 0)| = 5, so every summary is 5 and the spread is 0.
    for (double statistic : {algorithm.ateStatistics.mean, algorithm.ateStatistics.rmse, algorithm.ateStatistics.min,
                             algorithm.ateStatistics.max, algorithm.ateStatistics.median})
        EXPECT_NEAR(statistic, 5.0, 1e-9);
    EXPECT_NEAR(algorithm.ateStatistics.std, 0.0, 1e-9);
    // A rigid move of the whole sequence leaves every step's motion unchanged, so no relative
    // error remains.
    EXPECT_NEAR(algorithm.rpeStatistics().max.norm(), 0.0, 1e-6);
}

TEST(TrackingSequenceComparisonAlgorithm, RelativeErrorIsTheExtraRotationPerStep) {
    // Reference: straight line, no rotation. Input: the same positions, turning 1 degree more
    // per frame: every step's motion error is a turn of 1 degree (times the frame distance).
    TrackingSequence reference, input;
    // Poses one second apart; input frame i has turned i degrees, with positions equal to the
    // reference's.
    for (int i = 0; i < 12; ++i) {
        reference.add(pose(0.0, Eigen::Vector3d(i, 0.0, 0.0)), i);
        input.add(pose(i, Eigen::Vector3d(i, 0.0, 0.0)), i);
    }
    TrackingSequenceComparisonAlgorithm algorithm(&reference, &input);
    algorithm.useTimestampFilteringAte = false;
    for (const int delta : {1, 3}) {
        // Pairs are delta frames apart, so 12 poses give 11 pairs at delta 1 and 9 at delta 3.
        // Component 0 holds the rotation error, equal to delta degrees at every pair.
        algorithm.iterDeltaRpe = delta;
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), Algorithm::Success);
        EXPECT_EQ(algorithm.rpePairs(), 12 - delta);
        EXPECT_NEAR(algorithm.rpeStatistics().min[0], delta, 1e-9);
        EXPECT_NEAR(algorithm.rpeStatistics().max[0], delta, 1e-9);
        // Positions agree frame by frame, so the absolute error stays 0 while the rotation drifts.
        EXPECT_NEAR(algorithm.ateStatistics.max, 0.0, 1e-9);
    }
}

TEST(TrackingSequenceComparisonAlgorithm, TimestampThresholdIsInMilliseconds) {
    const TrackingSequence reference = curve();
    // Every timestamp is 30 ms later than the reference's; the default threshold is 20.
    const TrackingSequence late = curve(Eigen::Matrix4d::Identity(), 0.030);
    TrackingSequenceComparisonAlgorithm algorithm(&reference, &late);
    algorithm.compute();  // 30 ms apart, 20 ms allowed: nothing associates
    EXPECT_EQ(algorithm.status(), Algorithm::IncompleteInput);
    // Even with no pair, the statistics stay finite numbers.
    EXPECT_TRUE(std::isfinite(algorithm.ateStatistics.mean)) << "a failed run leaves no NaN behind";
    // 40 ms covers the 30 ms offset, so all 40 pairs associate.
    algorithm.timestampFilteringAteMaxDistance = 40.0;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_EQ(algorithm.associatedPairs(), 40);
    algorithm.useTimestampFilteringAte = false;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
}

TEST(TrackingSequenceComparisonAlgorithm, RefusesSettingsAndSequencesWithoutAnswer) {
    TrackingSequence reference = curve();
    TrackingSequence twoPoses;
    twoPoses.add(Eigen::Matrix4d::Identity(), 0.0);
    twoPoses.add(Eigen::Matrix4d::Identity(), 0.1);
    TrackingSequence duplicated = curve();
    // A second pose at frame 5's timestamp (0.5 s) makes the sequence hold a duplicate time.
    duplicated.add(pose(5.0, Eigen::Vector3d::Zero()), duplicated.timestamp(5));

    struct Case {
        const TrackingSequence* input;
        void (*apply)(TrackingSequenceComparisonAlgorithm&);
        int status;
        const char* what;
    };
    const Case cases[] = {
        {&reference, [](TrackingSequenceComparisonAlgorithm& a) { a.iterDeltaRpe = 0; }, Algorithm::InvalidInput,
         "no frame distance"},
        {&reference, [](TrackingSequenceComparisonAlgorithm& a) { a.refIdx = 2; }, Algorithm::InvalidInput,
         "reference index"},
        {&reference, [](TrackingSequenceComparisonAlgorithm& a) { a.timestampFilteringAteMaxDistance = -1.0; },
         Algorithm::InvalidInput, "negative threshold"},
        {&reference, [](TrackingSequenceComparisonAlgorithm& a) { a.iterDeltaRpe = 40; }, Algorithm::IncompleteInput,
         "no RPE pair"},
        {&twoPoses, [](TrackingSequenceComparisonAlgorithm&) {}, Algorithm::IncompleteInput, "two pairs"},
        {&duplicated, [](TrackingSequenceComparisonAlgorithm&) {}, Algorithm::InvalidInput, "duplicates"},
        {&duplicated, [](TrackingSequenceComparisonAlgorithm& a) { a.allowDuplicates = true; }, Algorithm::Success,
         "duplicates allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackingSequenceComparisonAlgorithm algorithm(&reference, c.input);
        c.apply(algorithm);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), c.status);
    }

    TrackingSequence empty;
    // An empty or missing sequence is refused up front; the check ignores how many poses will
    // associate.
    EXPECT_FALSE(TrackingSequenceComparisonAlgorithm::createCompatible(DataList{&reference, &empty}, nullptr));
    EXPECT_FALSE(TrackingSequenceComparisonAlgorithm::createCompatible(DataList{&reference, nullptr}, nullptr));
    EXPECT_TRUE(TrackingSequenceComparisonAlgorithm::createCompatible(DataList{&reference, &twoPoses}, nullptr));
}

TEST(TrackingSequenceComparisonAlgorithm, ConfigurationRoundTrips) {
    TrackingSequence sequence;
    TrackingSequenceComparisonAlgorithm algorithm(&sequence, &sequence);
    Properties properties;
    algorithm.configuration(&properties);
    // The default threshold, 20 ms, is the one the late-timestamp test relies on.
    EXPECT_EQ(properties.paramOrDefault("timestampFilteringAteMaxDistance", 0), 20);
    properties.setParam("iterDeltaRpe", 4);
    properties.setParam("timestampFilteringAteMaxDistance", 2.5);
    properties.setParam("allowDuplicates", true);
    algorithm.configure(&properties);
    EXPECT_EQ(algorithm.iterDeltaRpe, 4);
    EXPECT_EQ(algorithm.timestampFilteringAteMaxDistance, 2.5);
    EXPECT_TRUE(algorithm.allowDuplicates);
}
