/*
 * Tests PointCloudCalibrationAlgorithm, which recovers a camera's pose and intrinsic matrix from
 * an organised point cloud, using synthetic surfaces from the test-surface helpers. One test
 * traces a depth surface of a known pose and camera, with one hole, and expects both settings of
 * useAllPoints to give back that pose, that camera and a near-zero reprojection error. The other
 * test checks that createCompatible and compute refuse input that cannot give one answer. Each
 * case builds its own algorithm on a cloud, calls compute, and only then reads status and results.
 */
#include "alignment/SurfaceSamples.h"

#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/alignment/PointCloudCalibrationAlgorithm.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Tervalon;
using namespace Tervalon::TestSurfaces;

TEST(PointCloudCalibrationAlgorithm, RecoversTheCameraOfADepthSurface) {
    const Eigen::Matrix4d pointsFromCamera = pose(Eigen::Vector3d(0.2, 1, 0.1), 17.0, Eigen::Vector3d(10, -20, 30));
    PointCloud cloud = depthSurface(pointsFromCamera);
    // Holes of a depth map are invalid points: they are skipped, the grid stays.
    cloud.points()[100] = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    // Both settings of useAllPoints must reach the same pose and camera to a relative 1e-8.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all);
        PointCloudCalibrationAlgorithm algorithm(&cloud);
        algorithm.useAllPoints = all;
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), Algorithm::Success);
        EXPECT_TRUE(algorithm.appliedTransformation().isApprox(pointsFromCamera, 1e-8));
        EXPECT_TRUE(algorithm.intrinsicMatrix().isApprox(camera(), 1e-8));
        EXPECT_LT(algorithm.reprojectionError(), 1e-6);
        EXPECT_EQ(algorithm.pointsUsed(), cloud.size() - 1);
    }
}

TEST(PointCloudCalibrationAlgorithm, RefusesInputWithoutOneAnswer) {
    PointCloud sparse = compoundCloud(60);
    // A list holding a null entry is refused just like the sparse cloud, while a dense depth
    // surface is accepted.
    EXPECT_FALSE(PointCloudCalibrationAlgorithm::createCompatible(DataList{&sparse}, nullptr));
    EXPECT_FALSE(PointCloudCalibrationAlgorithm::createCompatible(DataList{nullptr}, nullptr));
    PointCloud dense = depthSurface(Eigen::Matrix4d::Identity());
    EXPECT_TRUE(PointCloudCalibrationAlgorithm::createCompatible(DataList{&dense}, nullptr));

    // A wall seen head-on: every point on one plane.
    std::vector<Eigen::Vector3d> wall;
    for (int v = 0; v < 20; ++v)
        for (int u = 0; u < 30; ++u) wall.emplace_back(u - 15.0, v - 10.0, 500.0);
    // Width 30 and height 20 match the loops, so the wall is an organised grid whose points all
    // lie at z = 500.
    PointCloud planar(wall, {}, {}, 30, 20, "");
    // Too few valid points.
    PointCloud holes = depthSurface(Eigen::Matrix4d::Identity(), 4, 3);
    holes.points()[0] = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    for (PointCloud* cloud : {&planar, &holes}) {
        PointCloudCalibrationAlgorithm algorithm(cloud);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
        // A refused input leaves the applied transformation at identity.
        EXPECT_EQ(algorithm.appliedTransformation(), Eigen::Matrix4d::Identity());
    }
}
