/*
 * Tests how meshes added to numbered groups are checked against each other for contact within a
 * safety distance and for their least distance. Each test builds a fresh detector, adds
 * axis-aligned unit cubes whose gaps are known, and compares the mesh-to-mesh, mesh-to-group and
 * group-to-group queries with numbers worked out by hand. Mesh ids come back from addMeshToGroup
 * in the order the meshes are accepted, starting at 0. A mesh passed by value is copied, while one
 * passed as a shared pointer is followed for its world matrix but not its vertices. Bad ids,
 * groups, safety distances, matrices and meshes raise exceptions.
 */
#include "platform/data/Mesh.h"
#include "platform/vision/collision/MeshGroupCollisionDetection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

using namespace Tervalon;

namespace {

/// Closed axis-aligned box surface (12 triangles) from `low` to `high`.
Mesh box(const Eigen::Vector3d& low, const Eigen::Vector3d& high) {
    std::vector<Eigen::Vector3d> vertices;
    // The bits of i pick each coordinate: bit 0 picks x, bit 1 picks y and bit 2 picks z, so i = 6
    // (binary 110) gives (low.x, high.y, high.z).
    for (int i = 0; i < 8; ++i)
        vertices.emplace_back(i & 1 ? high.x() : low.x(), i & 2 ? high.y() : low.y(), i & 4 ? high.z() : low.z());
    const std::vector<Eigen::Vector3i> faces = {
        {0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6},  // z = low, z = high
        {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7},  // y = low, y = high
        {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5},  // x = low, x = high
    };
    return Mesh(vertices, faces, "box");
}

/// A unit cube at the origin.
Mesh unitCube(double x = 0.0) { return box(Eigen::Vector3d(x, 0, 0), Eigen::Vector3d(x + 1, 1, 1)); }

Eigen::Matrix4d shiftedAlongX(double x) {
    // The shift sits in the last column of the homogeneous matrix, so setting only m(0, 3) moves
    // along x.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = x;
    return m;
}

}  // namespace

TEST(MeshGroupCollisionDetection, TwoCubesAtKnownGaps) {
    struct Case {
        double gap;  // between the faces x = 1 of the first and x = low of the second cube
        float safety;
        bool collide;
    };
    // The second cube spans x from 1 + gap to 2 + gap, so the two collide when the gap is at most
    // the safety distance: 0.5 against 0.6 collides, 0.5 against 0.4 does not.
    const Case cases[] = {
        {0.5, 0.0f, false}, {0.5, 0.4f, false}, {0.5, 0.6f, true},
        {-0.5, 0.0f, true},  // interpenetrating
        {0.0, 0.0f, true},   // touching faces
        {0.5, -1.0f, false},  // a negative safety distance is no distance
    };
    for (const Case& c : cases) {
        MeshGroupCollisionDetection detection;
        const int first = detection.addMeshToGroup(unitCube(), 1);
        const int second = detection.addMeshToGroup(unitCube(1.0 + c.gap), 2);
        // Every case must give the same answer through all three queries.
        EXPECT_EQ(detection.doMeshesCollide(first, second, c.safety), c.collide) << "gap " << c.gap << " safety " << c.safety;
        EXPECT_EQ(detection.doMeshGroupsCollide(1, 2, c.safety), c.collide) << "gap " << c.gap << " safety " << c.safety;
        EXPECT_EQ(detection.doesMeshCollideWithGroup(first, 2, c.safety), c.collide);
    }
}

TEST(MeshGroupCollisionDetection, MinimumDistance) {
    MeshGroupCollisionDetection detection;
    const int cube = detection.addMeshToGroup(unitCube(), 0);
    detection.addMeshToGroup(unitCube(3.25), 1);   // 2.25 away
    detection.addMeshToGroup(unitCube(-1.75), 1);  // 0.75 away: the nearest of the group
    EXPECT_NEAR(detection.meshMinDistance(cube, 1), 0.75f, 1e-5f);

    detection.addMeshToGroup(unitCube(0.5), 2);  // intersects
    // Overlapping meshes report a distance of exactly 0, not a negative depth.
    EXPECT_EQ(detection.meshMinDistance(cube, 2), 0.0f);
    // The mesh itself does not count, so its own group without others is infinitely far.
    EXPECT_EQ(detection.meshMinDistance(cube, 0), std::numeric_limits<float>::infinity());
}

TEST(MeshGroupCollisionDetection, GroupsTestEveryPairButNoMeshAgainstItself) {
    MeshGroupCollisionDetection detection;
    detection.addMeshToGroup(unitCube(0.0), 1);
    detection.addMeshToGroup(unitCube(5.0), 1);
    detection.addMeshToGroup(unitCube(10.0), 2);
    detection.addMeshToGroup(unitCube(5.5), 2);  // hits the second mesh of group 1
    EXPECT_TRUE(detection.doMeshGroupsCollide(1, 2, 0.0f));
    EXPECT_TRUE(detection.doMeshGroupsCollide(2, 1, 0.0f));
    // The two cubes of group 1 span [0, 1] and [5, 6], a gap of 4, so a safety of 4.5 makes the
    // group collide with itself, while 0 does not.
    EXPECT_FALSE(detection.doMeshGroupsCollide(1, 1, 0.0f));  // its meshes are 4 apart
    EXPECT_TRUE(detection.doMeshGroupsCollide(1, 1, 4.5f));
    // Mesh 0 checked against itself reports no collision, even with a positive safety distance.
    EXPECT_FALSE(detection.doMeshesCollide(0, 0, 1.0f));
}

TEST(MeshGroupCollisionDetection, WorldPlacementAndMovingMeshes) {
    MeshGroupCollisionDetection detection;
    Mesh moved = unitCube();
    moved.setMatrixToWorld(shiftedAlongX(3.0));  // world x from 3 to 4
    const int first = detection.addMeshToGroup(unitCube(), 0);
    const int second = detection.addMeshToGroup(moved, 1);
    EXPECT_NEAR(detection.meshMinDistance(first, 1), 2.0f, 1e-5f);

    // The new matrix replaces the world matrix set before: the stored cube then spans x from 0.5
    // to 1.5 and overlaps the first.
    detection.setMeshTransform(second, shiftedAlongX(0.5));
    EXPECT_TRUE(detection.doMeshesCollide(first, second, 0.0f));
    EXPECT_TRUE(detection.meshTransform(second).isApprox(shiftedAlongX(0.5)));

    Eigen::Matrix4d scaling = Eigen::Matrix4d::Identity();
    scaling(0, 0) = 2.0;
    // A matrix that scales is refused.
    EXPECT_THROW(detection.setMeshTransform(second, scaling), std::invalid_argument);
}

TEST(MeshGroupCollisionDetection, FollowedMeshesAreQueriedWhereTheirMatrixPutsThem) {
    MeshGroupCollisionDetection detection;
    auto mesh = std::make_shared<Mesh>(unitCube(3.0));
    const int first = detection.addMeshToGroup(unitCube(), 0);
    const int second = detection.addMeshToGroup(std::shared_ptr<const Mesh>(mesh), 1);
    // The shared cube is stored at x from 3 to 4, so the first cube at [0, 1] is 2 away.
    EXPECT_NEAR(detection.meshMinDistance(first, 1), 2.0f, 1e-5f);

    mesh->setMatrixToWorld(shiftedAlongX(-2.5));
    EXPECT_TRUE(detection.doMeshesCollide(first, second, 0.0f));
    EXPECT_TRUE(detection.meshTransform(second).isApprox(shiftedAlongX(-2.5)));
    // Its shape was converted once: later vertex changes do not count, its placement does.
    mesh->setVertices(std::vector<Eigen::Vector3d>(8, Eigen::Vector3d::Zero()));
    mesh->setMatrixToWorld(shiftedAlongX(1.0));
    mesh.reset();
    // The zeroed vertices are ignored and the last matrix is kept after release: the cube at [3,
    // 4] shifted by 1 lies at [4, 5], 3 away.
    EXPECT_NEAR(detection.meshMinDistance(first, 1), 3.0f, 1e-5f);
    // Once the shared mesh is gone, its transform can no longer be set, and an empty shared
    // pointer is refused outright.
    EXPECT_THROW(detection.setMeshTransform(second, shiftedAlongX(0.0)), std::invalid_argument);
    EXPECT_THROW(detection.addMeshToGroup(std::shared_ptr<const Mesh>(), 1), std::invalid_argument);
}

TEST(MeshGroupCollisionDetection, KeepsItsOwnCopyOfTheMeshes) {
    MeshGroupCollisionDetection detection;
    auto mesh = std::make_unique<Mesh>(unitCube(2.0));
    const int first = detection.addMeshToGroup(unitCube(), 0);
    const int second = detection.addMeshToGroup(*mesh, 1);
    mesh->setVertices(std::vector<Eigen::Vector3d>(8, Eigen::Vector3d::Zero()));  // changes after adding do not count
    mesh.reset();
    // The copy still spans x from 2 to 3, a gap of 1, which a safety distance of 0.5 does not
    // reach.
    EXPECT_NEAR(detection.meshMinDistance(first, 1), 1.0f, 1e-5f);
    EXPECT_FALSE(detection.doMeshesCollide(first, second, 0.5f));
}

TEST(MeshGroupCollisionDetection, UnassignedIdsAndBadInputRaise) {
    MeshGroupCollisionDetection detection;
    const int cube = detection.addMeshToGroup(unitCube(), 7);
    EXPECT_EQ(detection.numberOfMeshes(), 1);
    EXPECT_TRUE(detection.hasGroup(7));

    // Mesh ids that were never handed out raise out_of_range, while group numbers with no mesh
    // raise invalid_argument.
    EXPECT_THROW(detection.doMeshesCollide(cube, 1, 0.0f), std::out_of_range);
    EXPECT_THROW(detection.doMeshesCollide(-1, cube, 0.0f), std::out_of_range);
    EXPECT_THROW(detection.meshMinDistance(5, 7), std::out_of_range);
    EXPECT_THROW(detection.doMeshGroupsCollide(7, 8, 0.0f), std::invalid_argument);
    EXPECT_THROW(detection.meshMinDistance(cube, 8), std::invalid_argument);
    // A NaN safety distance is refused.
    EXPECT_THROW(detection.doMeshGroupsCollide(7, 7, std::nanf("")), std::invalid_argument);

    EXPECT_THROW(detection.addMeshToGroup(Mesh(), 7), std::invalid_argument);
    // A face naming vertices 1 and 2 of a mesh that has only vertex 0 is refused.
    EXPECT_THROW(detection.addMeshToGroup(Mesh({Eigen::Vector3d::Zero()}, {Eigen::Vector3i(0, 1, 2)}), 7),
                 std::invalid_argument);
    Mesh withNaN = unitCube();
    withNaN.vertices()[3].x() = std::nan("");
    EXPECT_THROW(detection.addMeshToGroup(withNaN, 7), std::invalid_argument);
    // Refused meshes take no id.
    EXPECT_EQ(detection.addMeshToGroup(unitCube(4.0), 7), 1);
}
