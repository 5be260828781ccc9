/*
 * Checks the construction rules of PointCloud, Mesh and TrackingSequence. Attribute lists must
 * match the point or face count, a mesh reports bad indices before computing normals, and a
 * tracking sequence keeps poses and timestamps aligned and bounds-checked.
 */
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/TrackingSequence.h"

#include <gtest/gtest.h>

using namespace Tervalon;
using Eigen::Vector3d;

TEST(PointCloud, DummyInputOfTheRegistration) {
    // The module builds exactly this cloud at import time: two points with normals and
    // colours, no grid, no name.
    PointCloud cloud({{1, 0, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {-1, 0, 0}}, 0, 0, "");
    EXPECT_EQ(cloud.kind(), Data::POINTSET);
    EXPECT_EQ(cloud.size(), 2);
    EXPECT_TRUE(cloud.hasNormals());
    EXPECT_TRUE(cloud.hasColors());
    // Width and height 0 mean no grid, so the cloud is not dense.
    EXPECT_FALSE(cloud.isDense());
    EXPECT_EQ(cloud.normals()[1], Vector3d(0, 1, 0));
}

TEST(PointCloud, AttributesMustFitThePoints) {
    // Two normals for one point are refused.
    EXPECT_THROW(PointCloud({{0, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {}), std::invalid_argument);
    // A 2 by 2 grid over 4 points makes the cloud dense.
    PointCloud cloud({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {}, {}, 2, 2);
    EXPECT_TRUE(cloud.isDense());
    EXPECT_THROW(cloud.setNormals({{0, 0, 1}}), std::invalid_argument);
    cloud.setColors(std::vector<Vector3d>(4, Vector3d(0.5, 0.5, 0.5)));
    // Replacing the four points with one drops the four colours and the grid, which no longer fit.
    cloud.setPoints({{0, 0, 0}});
    EXPECT_FALSE(cloud.hasColors()) << "colours of the old points do not describe the new ones";
    EXPECT_FALSE(cloud.isDense());
}

TEST(Mesh, VertexNormalsOfAClosedSurfacePointOutwards) {
    // An octahedron: every vertex normal is the vertex direction.
    Mesh mesh({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}},
              {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
    // Every face indexes vertices 0 to 5, so validation must pass before normals are computed.
    ASSERT_EQ(mesh.validationError(), "");
    mesh.computeVertexNormals();
    // Each vertex touches four faces with normals (±1,±1,±1)/√3 whose sideways parts cancel by
    // symmetry, leaving the unit vertex itself.
    for (int i = 0; i < mesh.numberOfVertices(); ++i)
        EXPECT_TRUE(mesh.vertexNormals()[size_t(i)].isApprox(mesh.vertices()[size_t(i)])) << i;
    mesh.computeFaceNormals();
    // Face {0,2,4}: (v2−v0)×(v4−v0) = (−1,1,0)×(−1,0,1) = (1,1,1), which normalises to (1,1,1)/√3
    // and points outwards.
    EXPECT_TRUE(mesh.faceNormals()[0].isApprox(Vector3d(1, 1, 1).normalized()));
}

TEST(Mesh, InconsistentMeshesAreReported) {
    // Face {0,1,3} names vertex 3, but only vertices 0 to 2 exist.
    Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}});
    EXPECT_NE(mesh.validationError().find("vertex 3"), std::string::npos);
    // Normals are not computed for a mesh that fails validation.
    EXPECT_THROW(mesh.computeVertexNormals(), std::invalid_argument);
    // faces() is writable, and repairing the index makes validation pass.
    mesh.faces()[0] = {0, 1, 2};
    EXPECT_EQ(mesh.validationError(), "");
    // One UV pair for a one-triangle mesh is refused, and so is a float three-channel texture.
    EXPECT_THROW(mesh.setTriangleUVs({{0, 0}}), std::invalid_argument);
    EXPECT_THROW(mesh.setTexture(cv::Mat(4, 4, CV_32FC3)), std::invalid_argument);
}

TEST(TrackingSequence, StoresTimedPosesAndChecksIndices) {
    TrackingSequence sequence;
    EXPECT_EQ(sequence.kind(), Data::TRACKINGSTREAM);
    EXPECT_EQ(sequence.name(), "");
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    for (int i = 0; i < 3; ++i) {
        // Pose i has x translation i and timestamp 0.1·i: 0, 0.1 and 0.2.
        pose(0, 3) = i;
        sequence.add(pose, 0.1 * i);
    }
    // Removing index 1 shifts the third entry down to index 1, with x 2 and time 0.2.
    sequence.remove(1);
    ASSERT_EQ(sequence.size(), 2);
    EXPECT_EQ(sequence.matrix(1)(0, 3), 2);
    EXPECT_DOUBLE_EQ(sequence.timestamp(1), 0.2);
    // Index 2 now equals the size, and −1 is below zero, so both throw out_of_range.
    EXPECT_THROW(sequence.matrix(2), std::out_of_range);
    EXPECT_THROW(sequence.setTimestamp(-1, 0), std::out_of_range);
    auto copy = sequence.cloneData();
    // cloneData returns a Data, which is cast back to compare the poses.
    EXPECT_EQ(static_cast<TrackingSequence&>(*copy).matrices(), sequence.matrices());
}
