/*
 * Tests the point-cloud filtering algorithm and its helper functions through their public calls.
 * The checks cover which input lists the algorithm accepts and whether its settings survive a save
 * to Properties and a reload. They also check that principal curvatures estimated on a sampled
 * sphere and cylinder come out near 1/r, and that an in-place run with one bad cloud changes
 * nothing. Finally they check that a new-cloud run keeps name and placement, and that the fast
 * uniform draw matches std::uniform_real_distribution bit for bit. The sphere helper uses a fixed
 * seed, so every run sees the same points.
 */
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilteringAlgorithm.h"
#include "platform/vision/filtering/PointCloudFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace Tervalon;
using Filter = PointCloudFilteringAlgorithm;

namespace {

/// `count` points on a sphere of `radius` about (0, 0, 300), with their outward normals.
PointCloud sphere(int count, double radius, bool withNormals) {
    // The fixed seed 7 makes the sphere identical on every run, so the curvature tolerances and
    // the subsampling counts below do not vary between runs.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    std::vector<Eigen::Vector3d> points, normals;
    for (int i = 0; i < count; ++i) {
        // Normalising three independent standard-normal draws gives a direction spread evenly over
        // the unit sphere. This vector points away from the centre, so it also serves as the
        // outward normal.
        const Eigen::Vector3d direction = Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
        // With the centre at z = 300, the whole sphere lies in front of the origin for any radius
        // below 300; the curvature test's check of normal orientation toward the origin depends on
        // that.
        points.push_back(Eigen::Vector3d(0, 0, 300) + radius * direction);
        normals.push_back(direction);
    }
    // An empty normals vector yields a cloud without normals; colours are left empty in both
    // cases.
    return PointCloud(points, withNormals ? normals : std::vector<Eigen::Vector3d>{}, {});
}

}  // namespace

TEST(PointCloudFiltering, CompatibleWithListsOfPointCloudsOnly) {
    PointCloud cloud, empty;
    Mesh mesh;
    // Any list made only of point clouds is accepted, even when one of them holds no points; the
    // second argument nullptr only asks whether the list fits.
    EXPECT_TRUE(Filter::createCompatible(DataList{&cloud, &empty}, nullptr));
    EXPECT_FALSE(Filter::createCompatible(DataList{}, nullptr));
    EXPECT_FALSE(Filter::createCompatible(DataList{&cloud, nullptr}, nullptr));
    EXPECT_FALSE(Filter::createCompatible(DataList{&cloud, &mesh}, nullptr));
    // When given a pointer, createCompatible stores the new algorithm there, and the test deletes
    // it afterwards.
    Algorithm* made = nullptr;
    ASSERT_TRUE(Filter::createCompatible(DataList{&cloud}, &made));
    EXPECT_EQ(made->inputCount(), 1);
    delete made;
}

TEST(PointCloudFiltering, ConfigurationRoundTrip) {
    Filter filter({});
    filter.setMode(Filter::QUADRIC_BASED_SUBSAMPLING);
    filter.setBorderCrop(Eigen::Vector4i(1, 2, 3, 4));
    // 4000000000 is above the signed 32-bit range, so the round trip fails if the count is ever
    // stored or read back as an int.
    filter.setFinalPointsNum(4000000000u);
    // Only the fifth value (5, read back as quadricMinColorDot) and the final flag are checked
    // after the reload.
    filter.setQuadricBasedSubsamplingParameter(1, 2, 3, 4, 5, false);
    Properties properties;
    filter.configuration(&properties);

    Filter other({});
    other.configure(&properties);
    EXPECT_EQ(other.mode(), Filter::QUADRIC_BASED_SUBSAMPLING);
    EXPECT_EQ(other.settings().borderCrop, Eigen::Vector4i(1, 2, 3, 4));
    EXPECT_EQ(other.settings().finalPointsNum, 4000000000u);
    EXPECT_EQ(other.settings().quadricMinColorDot, 5.0);
    EXPECT_FALSE(other.settings().quadricUseColors);
    // configureDefaults overrides what configure just loaded: mode goes back to NORMALS and the
    // consolidating radius to 30.
    other.configureDefaults();
    EXPECT_EQ(other.mode(), Filter::NORMALS);
    EXPECT_EQ(other.settings().quadricConsolidatingRadius, 30.0);
}

TEST(PointCloudFiltering, PrincipalCurvatureOfSphereAndCylinder) {
    // A sphere bends by 1/r in every direction.
    const PointCloud ball = sphere(20000, 40.0, false);
    std::vector<Eigen::Vector3d> directions, normals;
    std::vector<double> curvatures;
    // In both calls the second argument equals the shape's radius: 40 here, 30 for the cylinder.
    Filtering::principalCurvatures(ball, 40, directions, curvatures, normals);
    double sum = 0.0;
    for (double c : curvatures) sum += c;
    // The mean of all curvatures must lie within 10% of 1/40 = 0.025, that is between 0.0225 and
    // 0.0275.
    EXPECT_NEAR(sum / curvatures.size(), 1.0 / 40.0, 0.1 / 40.0);
    // Estimated normals face the camera at the origin.
    for (size_t i = 0; i < normals.size(); ++i) ASSERT_GE(normals[i].dot(-ball.points()[i]), 0.0) << i;

    // A cylinder along y bends by 1/r around its axis and not at all along it.
    std::vector<Eigen::Vector3d> points;
    // There are 60 rows × 180 columns = 10800 points, spaced 2° apart around a circle of radius 30
    // and 1 unit apart along y, from -30 to 29.
    for (int row = 0; row < 60; ++row)
        for (int column = 0; column < 180; ++column) {
            const double angle = column * 2.0 * M_PI / 180.0;
            points.emplace_back(30.0 * std::cos(angle), row - 30.0, 300.0 + 30.0 * std::sin(angle));
        }
    const PointCloud tube(points, {}, {});
    // The same output vectors as the sphere call are passed again and then read index by index
    // against the tube's points.
    Filtering::principalCurvatures(tube, 30, directions, curvatures, normals);
    for (size_t i = 0; i < points.size(); ++i) {
        if (std::abs(points[i].y()) > 20.0) continue;  // away from the open ends
        // The tolerance is 10% of 1/30 ≈ 0.0333, so each curvature must fall between about 0.030
        // and 0.0367.
        ASSERT_NEAR(curvatures[i], 1.0 / 30.0, 0.1 / 30.0) << i;
        // The returned direction must have almost no y component, so it lies around the axis
        // rather than along it.
        ASSERT_LT(std::abs(directions[i].y()), 0.05) << i;
    }
}

TEST(PointCloudFiltering, InPlaceFailureLeavesEveryCloudAndOutputUntouched) {
    PointCloud good = sphere(100, 10.0, true);
    PointCloud empty;
    // The points are copied before compute so that any in-place change, even a partial one, shows
    // in the comparison.
    const auto before = good.points();
    Filter filter({&good, &empty});
    filter.setMode(Filter::RANDOM_SUBSAMPLING);
    filter.setFinalPointsNum(50);
    filter.compute();
    // A single empty cloud in the list fails the whole run with InvalidInput, and the valid cloud
    // must keep all 100 points.
    EXPECT_EQ(filter.status(), Algorithm::InvalidInput);
    EXPECT_EQ(good.points(), before);
    EXPECT_TRUE(filter.takeOutput().empty());

    // The same run without the empty cloud succeeds and tells its listeners once.
    int changes = 0;
    // The counter shows how many change signals the in-place run emits for this cloud.
    good.signalDataChanged.connect([&changes] { ++changes; });
    Filter working({&good});
    working.setMode(Filter::RANDOM_SUBSAMPLING);
    working.setFinalPointsNum(50);
    working.compute();
    ASSERT_EQ(working.status(), Algorithm::Success);
    // In place, the 100 points are cut to the requested 50, and the normals survive the
    // subsampling.
    EXPECT_EQ(good.size(), 50);
    EXPECT_TRUE(good.hasNormals());
    EXPECT_EQ(changes, 1);
}

TEST(PointCloudFiltering, NewCloudsKeepNamePlacementAndComponents) {
    PointCloud cloud = sphere(50, 10.0, false);
    cloud.setName("scan");
    Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
    // A translation of 12 along x makes the placement differ from identity, so a copied-default
    // matrix would not pass.
    placement(0, 3) = 12.0;
    cloud.setMatrixToWorld(placement);
    Filter filter({&cloud});
    filter.setMode(Filter::INVERT_NORMALS);
    filter.setCreateNewPointCloud(true);
    filter.compute();
    ASSERT_EQ(filter.status(), Algorithm::Success);
    // takeOutput hands the new cloud to the caller inside an OwningDataList.
    OwningDataList outputs = filter.takeOutput();
    ASSERT_EQ(outputs.size(), 1);
    auto* result = dynamic_cast<PointCloud*>(outputs.get(0));
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, &cloud);
    EXPECT_EQ(result->name(), "scan");
    EXPECT_EQ(result->matrixToWorld(), placement);
    // The new cloud is a separate object with the same points; this cloud has no normals, so
    // INVERT_NORMALS leaves the points as they were.
    EXPECT_EQ(result->points(), cloud.points());
}

// Random subsampling draws with its own uniform draw, for speed: the draws, and so the
// points kept with the fixed seed, must stay those of the standard distribution.
TEST(PointCloudFiltering, UniformDrawEqualsTheStandardDistribution) {
    // Both generators start from the same seed, so draw i of each can be compared value against
    // value.
    std::mt19937_64 ours(Filtering::seedFor(0x5A, 0)), standard(Filtering::seedFor(0x5A, 0));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // The comparison is exact equality, not a tolerance, across a million draws; this is what
    // keeps the points chosen by seeded subsampling the same.
    for (int i = 0; i < 1000000; ++i) ASSERT_EQ(Filtering::uniformDraw(ours), uniform(standard)) << "draw " << i;
}
