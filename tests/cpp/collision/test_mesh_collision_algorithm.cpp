#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/collision/MeshCollisionDetectionAlgorithm.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Tervalon;

namespace {

/// A closed cube of edge 1 with its lowest corner at (x, 0, 0).
Mesh cubeAt(double x) {
    std::vector<Eigen::Vector3d> vertices;
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int v = 0; v < 2; ++v) vertices.emplace_back(x + v, y, z);
    const std::vector<Eigen::Vector3i> faces = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    return Mesh(vertices, faces, "cube");
}

}  // namespace

TEST(MeshCollisionDetectionAlgorithm, HonoursTheSafetyDistance) {
    struct Case {
        double secondAt;  // the gap between the cubes is secondAt - 1
        float safety;
        bool collide;
    };
    const Case cases[] = {
        {0.5, 0.0f, true}, {1.5, 0.0f, false}, {1.5, 0.4f, false},
        {1.5, 0.6f, true}, {3.0, 1.9f, false}, {3.0, 2.1f, true},
    };
    const Mesh first = cubeAt(0.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.secondAt << " " << c.safety);
        const Mesh second = cubeAt(c.secondAt);
        MeshCollisionDetectionAlgorithm algorithm(first, second);
        algorithm.setSafetyDistance(c.safety);
        const std::optional<bool> answer = algorithm.doMeshesCollide();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.collide);
    }
}

TEST(MeshCollisionDetectionAlgorithm, FailsWithoutAnAnswer) {
    const Mesh first = cubeAt(0.0);
    Mesh broken = cubeAt(3.0);
    broken.vertices()[2] = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    MeshCollisionDetectionAlgorithm nonFinite(first, broken);
    EXPECT_FALSE(nonFinite.doMeshesCollide().has_value());

    const Mesh second = cubeAt(3.0);
    for (const float safety :
         {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        MeshCollisionDetectionAlgorithm algorithm(first, second);
        algorithm.setSafetyDistance(safety);
        EXPECT_FALSE(algorithm.doMeshesCollide().has_value()) << safety;
    }

    Mesh noFaces(first.vertices(), {}, "");
    PointCloud cloud;
    Mesh a = cubeAt(0.0), b = cubeAt(1.0);
    EXPECT_TRUE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a, &b}, nullptr));
    EXPECT_FALSE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a, &noFaces}, nullptr));
    EXPECT_FALSE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a, nullptr}, nullptr));
    EXPECT_FALSE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a, &cloud}, nullptr));
}
