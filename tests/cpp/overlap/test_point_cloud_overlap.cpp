/*
 * Tests the overlap between point clouds. For an ordered pair of clouds, the factor is the share
 * of source points that have a target point within a distance threshold and a normal-angle
 * threshold; per-point flags and the RMS distance of the matches are checked too. A fixture builds
 * two planar grids placed so that known numbers of points overlap. Each test configures a fresh
 * algorithm, calls compute() and then queries overlap() and rms(). Queries before a run, after a
 * failed run or with indices out of range answer -1.
 */
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/overlap/PointCloudOverlapAlgorithm.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

using namespace Tervalon;

namespace {

constexpr double kStep = 2.0;  // grid spacing in mm

/// A planar patch z = `height`, sampled on a grid from x = 0 with `columns` x `rows`
/// points, normals `normal`.
PointCloud patch(int columns, int rows, double height, const Eigen::Vector3d& normal = Eigen::Vector3d::UnitZ()) {
    std::vector<Eigen::Vector3d> points, normals;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            points.emplace_back(c * kStep, r * kStep, height);
            normals.push_back(normal);
        }
    // Points are pushed row by row, so index r * columns + c holds column c of row r.
    return PointCloud(points, normals, {}, columns, rows, "");
}

Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Only the translation column is set, so the matrix moves points without turning them.
    m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
    return m;
}

/// Two patches of 25 rows: A has 50 columns at z = 0; B has 100 columns at z = 1 and is
/// placed (through its world matrix) 50 mm further along x. So the right half of A lies
/// 1 mm below the left quarter of B: 625 points of each overlap, at a distance of 1 mm.
struct TwoPatches : ::testing::Test {
    PointCloud a = patch(50, 25, 0.0);
    PointCloud b = patch(100, 25, 1.0);
    // B is placed only through its world matrix: its stored x runs from 0 to 198 while its world x
    // runs from 50 to 248, and A covers x from 0 to 98.
    void SetUp() override { b.setMatrixToWorld(translation(50.0, 0.0, 0.0)); }
};

}  // namespace

TEST_F(TwoPatches, DirectionalFactorsFlagsAndRmsMatchTheGeometry) {
    PointCloudOverlapAlgorithm overlap({&a, &b});
    overlap.setMatchingDistanceThreshold(1.5);
    overlap.setComputeRMS(true);
    overlap.compute();
    ASSERT_EQ(overlap.status(), Algorithm::Success);
    ASSERT_TRUE(overlap.hasOverlapMap());

    std::vector<bool> flags;
    // A's points with x >= 50 are 25 of its 50 columns, so 625 of 1250 points and a factor of 0.5.
    // Against A, B's 25 of 100 columns give 0.25.
    EXPECT_DOUBLE_EQ(overlap.overlap(0, 1, &flags), 0.5);
    ASSERT_EQ(flags.size(), 1250u);
    for (int i = 0; i < a.size(); ++i) EXPECT_EQ(flags[i], a.points()[i].x() >= 50.0) << "point " << i;
    EXPECT_DOUBLE_EQ(overlap.overlap(1, 0, &flags), 0.25);
    ASSERT_EQ(flags.size(), 2500u);
    for (int i = 0; i < b.size(); ++i) EXPECT_EQ(flags[i], b.points()[i].x() < 50.0) << "point " << i;

    // A cloud compared with itself gives a factor of 1.
    EXPECT_DOUBLE_EQ(overlap.overlap(0, 0), 1.0);
    const auto [rms, matches] = overlap.rms(0, 1);
    // Every match lies exactly 1 mm above or below its partner, so the RMS is 1, over the 625
    // matches.
    EXPECT_NEAR(rms, 1.0, 1e-12);
    EXPECT_EQ(matches, 625);
}

TEST_F(TwoPatches, SymmetricFactorWithoutBidirectionalOverlap) {
    PointCloudOverlapAlgorithm overlap({&a, &b});
    overlap.setMatchingDistanceThreshold(1.5);
    overlap.setComputeBidirectionalOverlap(false);
    overlap.compute();
    ASSERT_EQ(overlap.status(), Algorithm::Success);
    // 625 + 625 overlapping points out of 1250 + 2500.
    EXPECT_DOUBLE_EQ(overlap.overlap(0, 1), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(overlap.overlap(1, 0), 1.0 / 3.0);
    // The option counts as it was at the run, not as it is now.
    overlap.setComputeBidirectionalOverlap(true);
    EXPECT_DOUBLE_EQ(overlap.overlap(0, 1), 1.0 / 3.0);
    // Without computeRMS there is no RMS.
    EXPECT_EQ(overlap.rms(0, 1), std::make_pair(-1.0, 0));
}

TEST_F(TwoPatches, NormalAngleThreshold) {
    struct Case {
        double tiltDegrees;  // rotation of B's normals about the y axis
        double threshold;
        double expected;     // overlap of A with B
    };
    const Case cases[] = {
        {0.0, 45.0, 0.5},   {30.0, 45.0, 0.5}, {30.0, 20.0, 0.0},
        {180.0, 45.0, 0.0},  // the other side of the surface
        {180.0, 180.0, 0.5},  // 180 degrees switches the test off
    };
    for (const Case& c : cases) {
        const Eigen::Vector3d normal =
            Eigen::AngleAxisd(c.tiltDegrees * M_PI / 180.0, Eigen::Vector3d::UnitY()) * Eigen::Vector3d::UnitZ();
        // Reassigning b drops the placement set by the fixture, so it is set again.
        b = patch(100, 25, 1.0, normal);
        b.setMatrixToWorld(translation(50.0, 0.0, 0.0));
        PointCloudOverlapAlgorithm overlap({&a, &b});
        overlap.setMatchingDistanceThreshold(1.5);
        overlap.setMatchingAngleThreshold(c.threshold);
        overlap.compute();
        ASSERT_EQ(overlap.status(), Algorithm::Success);
        // A 30-degree tilt passes a 45-degree threshold but not a 20-degree one. Opposite normals
        // fail at 45 degrees and pass only at 180 degrees.
        EXPECT_DOUBLE_EQ(overlap.overlap(0, 1), c.expected) << "tilt " << c.tiltDegrees << ", threshold " << c.threshold;
    }
}

TEST_F(TwoPatches, DistanceThresholdWidensTheOverlapBand) {
    // With 5 mm, the points of A one and two columns left of B match too (sqrt(4 + 1) and
    // sqrt(16 + 1) mm away); three columns (sqrt(36 + 1)) do not.
    PointCloudOverlapAlgorithm overlap({&a, &b});
    overlap.setMatchingDistanceThreshold(5.0);
    overlap.compute();
    ASSERT_EQ(overlap.status(), Algorithm::Success);
    // Each row of A then matches 27 of its 50 columns: the 25 under B plus x = 48 and x = 46. The
    // point at x = 44 is about 6.08 mm away, beyond 5 mm.
    EXPECT_DOUBLE_EQ(overlap.overlap(0, 1), 27.0 / 50.0);
}

TEST_F(TwoPatches, NonFinitePointsNeverOverlapAndAreNotCounted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Invalidate the first row of A (25 overlapping and 25 other points).
    for (int c = 0; c < 50; ++c) a.points()[c] = Eigen::Vector3d(nan, nan, nan);
    PointCloudOverlapAlgorithm overlap({&a, &b});
    overlap.setMatchingDistanceThreshold(1.5);
    overlap.compute();
    ASSERT_EQ(overlap.status(), Algorithm::Success);
    std::vector<bool> flags;
    // The NaN row removes 50 points from A's count, leaving 1200, and 25 of its 625 matches,
    // leaving 600. B loses the 25 partners of that row, so it keeps 600 of 2500.
    EXPECT_DOUBLE_EQ(overlap.overlap(0, 1, &flags), 600.0 / 1200.0);
    for (int c = 0; c < 50; ++c) EXPECT_FALSE(flags[c]);
    EXPECT_DOUBLE_EQ(overlap.overlap(1, 0), 600.0 / 2500.0);
}

TEST_F(TwoPatches, ExportsTheOverlappingPointsOfEachCloud) {
    a.setName("left");
    PointCloudOverlapAlgorithm overlap({&a, &b});
    overlap.setMatchingDistanceThreshold(1.5);
    overlap.setComputeOverlapMap(false);
    overlap.setExportOverlapPointClouds(true);
    overlap.compute();
    ASSERT_EQ(overlap.status(), Algorithm::Success);
    EXPECT_FALSE(overlap.hasOverlapMap());

    // The exported clouds come out in input order; the first has A's name with " overlap"
    // appended.
    OwningDataList outputs = overlap.takeOutput();
    auto clouds = outputs.extractAll<PointCloud>();
    ASSERT_EQ(clouds.size(), 2u);
    EXPECT_EQ(clouds[0]->name(), "left overlap");
    ASSERT_EQ(clouds[0]->size(), 625);
    EXPECT_TRUE(clouds[0]->hasNormals());
    for (const auto& p : clouds[0]->points()) EXPECT_GE(p.x(), 50.0);
    // B's points stay in B's own frame, with B's placement.
    ASSERT_EQ(clouds[1]->size(), 625);
    for (const auto& p : clouds[1]->points()) EXPECT_LT(p.x(), 50.0);
    // B's exported points stay in B's local frame, where x is below 50, and carry B's world
    // matrix.
    EXPECT_TRUE(clouds[1]->matrixToWorld().isApprox(b.matrixToWorld()));
}

TEST_F(TwoPatches, FailedRunDiscardsThePreviousMap) {
    PointCloudOverlapAlgorithm overlap({&a, &b});
    overlap.setMatchingDistanceThreshold(1.5);
    overlap.compute();
    ASSERT_TRUE(overlap.hasOverlapMap());

    // A zero, negative or NaN distance threshold makes the run fail. The map of the earlier good
    // run is dropped, and overlap() answers -1 and clears the flags vector.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        overlap.setMatchingDistanceThreshold(bad);
        overlap.compute();
        EXPECT_EQ(overlap.status(), Algorithm::InvalidInput) << bad;
        EXPECT_FALSE(overlap.hasOverlapMap());
        std::vector<bool> flags{true};
        EXPECT_EQ(overlap.overlap(0, 1, &flags), -1.0);
        EXPECT_TRUE(flags.empty());
    }
    overlap.setMatchingDistanceThreshold(1.5);
    // A NaN angle threshold fails the run even with a valid distance threshold.
    overlap.setMatchingAngleThreshold(std::numeric_limits<double>::quiet_NaN());
    overlap.compute();
    EXPECT_EQ(overlap.status(), Algorithm::InvalidInput);
}

TEST_F(TwoPatches, QueriesOutOfRangeOrBeforeARunAnswerMinusOne) {
    PointCloudOverlapAlgorithm overlap({&a, &b});
    // No compute() has run yet, so there is no map to answer from.
    EXPECT_EQ(overlap.overlap(0, 1), -1.0);
    overlap.compute();
    // Index -1 and index 2 lie outside the two clouds, so each pair answers -1, and rms gives (-1,
    // 0).
    for (auto [s, t] : {std::pair{-1, 0}, std::pair{0, 2}, std::pair{2, 2}}) {
        EXPECT_EQ(overlap.overlap(s, t), -1.0);
        EXPECT_EQ(overlap.rms(s, t), std::make_pair(-1.0, 0));
    }
}

TEST(PointCloudOverlap, CreateCompatible) {
    PointCloud a = patch(3, 3, 0.0), b = patch(3, 3, 0.0), empty;
    Mesh mesh({Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()}, {Eigen::Vector3i(0, 1, 2)});
    struct Case {
        const char* what;
        DataList inputs;
        bool accepted;
    };
    const Case cases[] = {
        {"two clouds", {&a, &b}, true},
        {"the same cloud twice", {&a, &a}, true},
        {"three clouds", {&a, &b, &a}, true},
        {"nothing", {}, false},
        {"one cloud", {&a}, false},
        {"a null entry", {&a, nullptr}, false},
        {"a mesh", {&a, &mesh}, false},
        {"an empty cloud", {&a, &empty}, false},
    };
    // Here lists of two or three non-empty point clouds, repeats included, are accepted. Lists
    // with fewer than two entries, a null entry, a mesh or an empty cloud are refused.
    for (const Case& c : cases) EXPECT_EQ(PointCloudOverlapAlgorithm::createCompatible(c.inputs, nullptr), c.accepted) << c.what;
}

TEST(PointCloudOverlap, ConfigurationRoundTrip) {
    PointCloud a = patch(3, 3, 0.0);
    PointCloudOverlapAlgorithm first({&a, &a});
    first.setComputeBidirectionalOverlap(false);
    first.setComputeRMS(true);
    first.setMatchingDistanceThreshold(0.1);
    first.setMatchingAngleThreshold(12.5);
    Properties properties;
    first.configuration(&properties);

    PointCloudOverlapAlgorithm second({&a, &a});
    // second starts from its own defaults, so each check below shows that the value came from the
    // properties.
    second.configure(&properties);
    EXPECT_FALSE(second.computeBidirectionalOverlap());
    EXPECT_TRUE(second.computeRMS());
    EXPECT_EQ(second.matchingDistanceThreshold(), 0.1);
    EXPECT_EQ(second.matchingAngleThreshold(), 12.5);
    second.configureDefaults();
    // fresh supplies the default values that configureDefaults() must reproduce.
    PointCloudOverlapAlgorithm fresh({&a, &a});
    EXPECT_EQ(second.matchingDistanceThreshold(), fresh.matchingDistanceThreshold());
    EXPECT_EQ(second.computeBidirectionalOverlap(), fresh.computeBidirectionalOverlap());
}
