#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/collision/MeshCollisionDetectionAlgorithm.h"
#include "support/MemoryLimit.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

using namespace Tervalon;

namespace {

/// A closed cube of edge `edge` with its lowest corner at `corner`.
Mesh cubeAt(const Eigen::Vector3d& corner, double edge = 1.0) {
    std::vector<Eigen::Vector3d> vertices;
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) vertices.push_back(corner + edge * Eigen::Vector3d(x, y, z));
    const std::vector<Eigen::Vector3i> faces = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    return Mesh(vertices, faces, "cube");
}

Mesh cubeAt(double x) { return cubeAt(Eigen::Vector3d(x, 0, 0)); }

/// World-from-mesh: a turn of `degrees` about z, then a shift.
Eigen::Matrix4d turnedAndShifted(double degrees, const Eigen::Vector3d& shift) {
    Eigen::Affine3d transform = Eigen::Translation3d(shift) * Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ());
    return transform.matrix();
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

    // Bad faces are refused even where the boxes alone would answer.
    for (const int index : {-1, 8}) {
        Mesh badFace = cubeAt(3.0);
        badFace.faces()[5][1] = index;
        MeshCollisionDetectionAlgorithm algorithm(first, badFace);
        EXPECT_FALSE(algorithm.doMeshesCollide().has_value()) << index;
        EXPECT_NE(algorithm.failureReasons().front().find("face 5 refers to vertex " + std::to_string(index)),
                  std::string::npos);
    }
    Mesh infinite = cubeAt(3.0);
    infinite.vertices().emplace_back(std::numeric_limits<double>::infinity(), 0.0, 0.0);  // used by no face
    EXPECT_FALSE(MeshCollisionDetectionAlgorithm(first, infinite).doMeshesCollide().has_value());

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

// Meshes whose boxes lie apart are answered from the boxes alone; these cases sit at the
// edge of that answer, where it must agree with the test of the faces.
TEST(MeshCollisionDetectionAlgorithm, AnswersFromTheBoxesOnlyWhenTheyAreApart) {
    constexpr double hair = 1e-9;
    struct Case {
        const char* name;
        Mesh second;
        float safety;
        bool collide;
    };
    Case cases[] = {
        {"faces touching", cubeAt(1.0), 0.0f, true},
        {"corners touching", cubeAt(Eigen::Vector3d(1, 1, 1)), 0.0f, true},
        {"apart by a hair", cubeAt(1.0 + hair), 0.0f, false},
        {"apart by a hair below", cubeAt(Eigen::Vector3d(0, 0, -1 - hair)), 0.0f, false},
        {"apart, within the safety distance", cubeAt(1.001), 0.002f, true},
        {"apart, beyond the safety distance", cubeAt(1.003), 0.002f, false},
        {"inside, not touching", cubeAt(Eigen::Vector3d::Constant(0.25), 0.5), 0.0f, false},
        {"around, not touching", cubeAt(Eigen::Vector3d::Constant(-1.0), 3.0), 0.0f, false},
        {"inside, touching a face", cubeAt(Eigen::Vector3d(0.5, 0.25, 0.25), 0.5), 0.0f, true},
        // Boxes apart where the meshes are stored, crossing where the world matrix puts them.
        {"shifted onto the first", cubeAt(5.0), 0.0f, true},
        {"turned onto the first", cubeAt(5.0), 0.0f, true},
        {"turned to a hair away", cubeAt(5.0), 0.0f, false},
        // Only a vertex no face uses comes near: the faces stay apart.
        {"unused vertex inside", cubeAt(3.0), 0.0f, false},
    };
    cases[9].second.setMatrixToWorld(turnedAndShifted(0.0, Eigen::Vector3d(-4.5, 0, 0)));
    // x' = -y + 1.5 in [0.5, 1.5], y' = x - 5 in [0, 1]
    cases[10].second.setMatrixToWorld(turnedAndShifted(90.0, Eigen::Vector3d(1.5, -5, 0)));
    cases[11].second.setMatrixToWorld(turnedAndShifted(90.0, Eigen::Vector3d(2 + hair, -5, 0)));
    cases[12].second.vertices().emplace_back(0.5, 0.5, 0.5);

    const Mesh first = cubeAt(0.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool swapped : {false, true}) {
            MeshCollisionDetectionAlgorithm algorithm(swapped ? c.second : first, swapped ? first : c.second);
            algorithm.setSafetyDistance(c.safety);
            const std::optional<bool> answer = algorithm.doMeshesCollide();
            ASSERT_TRUE(answer.has_value()) << algorithm.failureReasons().front();
            EXPECT_EQ(*answer, c.collide) << (swapped ? "second mesh first" : "");
        }
    }
}

// Far from the origin a turned and shifted vertex is rounded by more than a margin scaled
// to the meshes' size alone would cover.
TEST(MeshCollisionDetectionAlgorithm, AnswersFromTheBoxesFarFromTheOrigin) {
    const double far = 1e6;
    const Mesh first = cubeAt(far);
    for (const double gap : {-0.5, 1e-6}) {
        SCOPED_TRACE(gap);
        Mesh second = cubeAt(5.0);
        // x' = -y + (far + 2 + gap) in [far + 1 + gap, far + 2 + gap], y' = x - 5 in [0, 1]
        second.setMatrixToWorld(turnedAndShifted(90.0, Eigen::Vector3d(far + 2 + gap, -5, 0)));
        MeshCollisionDetectionAlgorithm algorithm(first, second);
        const std::optional<bool> answer = algorithm.doMeshesCollide();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, gap < 0.0);
    }
}

// Two grids of n x n vertices over the unit square that cross along its diagonal: every face
// lies near the other mesh, so the check builds a model of each.
std::pair<Mesh, Mesh> crossingGrids(int n) {
    std::vector<Eigen::Vector3d> flat, tilted;
    std::vector<Eigen::Vector3i> faces;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const double u = double(x) / (n - 1), v = double(y) / (n - 1);
            flat.emplace_back(u, v, 0.0);
            tilted.emplace_back(u, v, 0.5 * (u - v));
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const int corner = y * n + x;
            faces.emplace_back(corner, corner + 1, corner + n);
            faces.emplace_back(corner + 1, corner + n + 1, corner + n);
        }
    return {Mesh(flat, faces, "flat"), Mesh(tilted, faces, "tilted")};
}

// Runs the check under growing memory margins, from one too small to start to one that holds
// it all, printing each failure's reason; ends the process with 0 when every failure named the
// shortage in words, the smallest margin failed and the largest succeeded.
[[noreturn]] void checkWithGrowingMemory(const Mesh& first, const Mesh& second) {
    bool worded = true, smallestFailed = false, largestSucceeded = false;
    for (size_t megabytes = 1; megabytes <= 64; megabytes *= 2) {
        MeshCollisionDetectionAlgorithm algorithm(first, second);
        std::optional<bool> answer;
        TervalonTest::withMemoryMargin(megabytes << 20, [&] { answer = algorithm.doMeshesCollide(); });
        if (megabytes == 1) smallestFailed = !answer.has_value();
        if (megabytes == 64) largestSucceeded = answer == true;
        for (const std::string& reason : algorithm.failureReasons()) {
            std::fprintf(stderr, "%zu MiB: %s\n", megabytes, reason.c_str());
            worded = worded && reason == "the collision check failed: not enough memory";
        }
    }
    std::exit(worded && smallestFailed && largestSucceeded ? 0 : 1);
}

// Memory running out while the meshes are modelled is a failed run whose reason says so in
// words, not the standard library's "std::bad_alloc" or a failed conversion.
TEST(MeshCollisionDetectionAlgorithm, RunningOutOfMemoryIsReportedInWords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto [first, second] = crossingGrids(150);
    EXPECT_EXIT(checkWithGrowingMemory(first, second), testing::ExitedWithCode(0),
                "1 MiB: the collision check failed: not enough memory");
}
