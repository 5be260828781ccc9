/*
 * Checks that SurfaceInput::meanSpacing returns exactly the mean of Open3D's nearest-neighbour
 * distances for a range of point layouts. Each case is wrapped in an Open3D cloud, and the
 * reference is summed left to right from 0.0 and divided by the count. The two values are compared
 * with exact equality, so any difference in neighbour search or summation order fails the test.
 */
#include "platform/vision/reconstruction/SurfaceInput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Tervalon;

namespace {

// Takes the vector by value and moves it in; the cloud gets points only, with no normals or
// colours.
open3d::geometry::PointCloud cloudOf(std::vector<Eigen::Vector3d> points) {
    open3d::geometry::PointCloud cloud;
    cloud.points_ = std::move(points);
    return cloud;
}

}  // namespace

// The mean spacing picks the ball radii: it must equal Open3D's to the bit, or the mesh
// differs from the one Open3D makes with its own spacing.
TEST(SurfaceInput, MeanSpacingEqualsOpen3DsToTheBit) {
    std::mt19937 random(4);
    std::uniform_real_distribution<double> uniform(-10.0, 10.0);
    std::normal_distribution<double> normal;
    std::vector<Eigen::Vector3d> volume, sphere, plane, line, clustered;
    for (int i = 0; i < 3000; ++i) {
        volume.emplace_back(uniform(random), uniform(random), uniform(random));
        const Eigen::Vector3d direction = Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
        sphere.push_back(40.0 * direction + Eigen::Vector3d(1000.0, -5.0, 3.0));
        plane.emplace_back(uniform(random), uniform(random), 2.0);
        line.emplace_back(uniform(random), 1.0, 1.0);
        // A tight cluster and a few far points: those are found beyond the nearest cells.
        clustered.push_back(i % 500 == 0 ? Eigen::Vector3d(uniform(random) * 1e3, 0.0, uniform(random) * 1e3)
                                         : Eigen::Vector3d(uniform(random), uniform(random), uniform(random)) * 0.01);
    }
    std::vector<Eigen::Vector3d> duplicated = volume;
    // Fifty repeated points each have a nearest neighbour at distance zero.
    duplicated.insert(duplicated.end(), volume.begin(), volume.begin() + 50);
    // In the coincident case every distance is zero; in the pair case each point's neighbour is
    // the other at distance 5, so the mean is 5.
    const std::vector<std::pair<std::string, std::vector<Eigen::Vector3d>>> cases = {
        {"volume", volume},
        {"sphere", sphere},
        {"plane", plane},
        {"line", line},
        {"clustered", clustered},
        {"duplicated", duplicated},
        {"coincident", std::vector<Eigen::Vector3d>(10, Eigen::Vector3d(1.0, 2.0, 3.0))},
        {"pair", {Eigen::Vector3d(0.0, 0.0, 0.0), Eigen::Vector3d(0.0, 3.0, 4.0)}},
    };
    for (const auto& [name, points] : cases) {
        const auto cloud = cloudOf(points);
        const std::vector<double> distances = cloud.ComputeNearestNeighborDistance();
        const double expected = std::accumulate(distances.begin(), distances.end(), 0.0) / double(distances.size());
        EXPECT_EQ(SurfaceInput::meanSpacing(cloud), expected) << name;
    }
    // A lone point is expected to give a spacing of exactly 0.0.
    EXPECT_EQ(SurfaceInput::meanSpacing(cloudOf({Eigen::Vector3d::Zero()})), 0.0);
}
