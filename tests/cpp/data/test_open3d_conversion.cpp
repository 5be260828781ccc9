/*
 * Checks that point clouds and triangle meshes survive conversion to Open3D geometry and back with
 * every attribute intact, and that vertex normals computed by the platform on an Open3D-made
 * sphere agree with Open3D's own. Each test builds data with the platform types, converts it with
 * toOpen3D, compares the Open3D fields directly, then converts back with fromOpen3D and compares
 * again.
 */
#include "platform/data/Open3DConversion.h"

#include <open3d/geometry/TriangleMesh.h>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

using namespace Tervalon;

TEST(Open3DConversion, PointCloudRoundTrip) {
    PointCloud cloud({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
                     {{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0.7, 0.8, 0.9}});
    auto converted = toOpen3D(cloud);
    EXPECT_EQ(converted->points_, cloud.points());
    EXPECT_EQ(converted->normals_, cloud.normals());
    EXPECT_EQ(converted->colors_, cloud.colors());
    auto back = fromOpen3D(*converted);
    EXPECT_EQ(back->points(), cloud.points());
    EXPECT_EQ(back->normals(), cloud.normals());
    EXPECT_EQ(back->colors(), cloud.colors());

    // A cloud with points but empty normal and colour lists must come back reporting neither, so
    // empty attribute lists must survive the round trip as absent.
    PointCloud bare({{1, 2, 3}}, {}, {});
    auto bareBack = fromOpen3D(*toOpen3D(bare));
    EXPECT_FALSE(bareBack->hasNormals());
    EXPECT_FALSE(bareBack->hasColors());
}

TEST(Open3DConversion, MeshRoundTripKeepsEveryAttribute) {
    Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
    mesh.computeVertexNormals();
    mesh.computeFaceNormals();
    mesh.setVertexColors({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 0.5}});
    // One UV pair per triangle corner: six pairs for the two faces, in face order.
    mesh.setTriangleUVs({{0, 0}, {1, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}});
    // A 5 x 3 texture of random bytes; the NORM_INF check below needs every pixel back exactly, so
    // any colour conversion or resampling on the way would fail it.
    cv::Mat texture(3, 5, CV_8UC3);
    cv::randu(texture, 0, 255);
    mesh.setTexture(texture);

    auto converted = toOpen3D(mesh);
    // On the Open3D side the texture is stored as an image together with per-triangle material
    // ids, and fromOpen3D must read both back.
    EXPECT_TRUE(converted->HasTextures());
    EXPECT_TRUE(converted->HasTriangleMaterialIds());
    auto back = fromOpen3D(*converted);
    EXPECT_EQ(back->vertices(), mesh.vertices());
    EXPECT_EQ(back->faces(), mesh.faces());
    EXPECT_EQ(back->vertexNormals(), mesh.vertexNormals());
    EXPECT_EQ(back->vertexColors(), mesh.vertexColors());
    EXPECT_EQ(back->faceNormals(), mesh.faceNormals());
    EXPECT_EQ(back->triangleUVs(), mesh.triangleUVs());
    ASSERT_EQ(back->texture().type(), CV_8UC3);
    EXPECT_EQ(cv::norm(back->texture(), texture, cv::NORM_INF), 0);
}

TEST(Open3DConversion, SphereNormalsAgreeWithOpen3D) {
    // A mesh made by Open3D, brought over and given normals by our code: on a sphere they
    // must point along the radius, like Open3D's own.
    auto sphere = open3d::geometry::TriangleMesh::CreateSphere(2.0, 20);
    auto mesh = fromOpen3D(*sphere);
    mesh->computeVertexNormals();
    sphere->ComputeVertexNormals();
    for (size_t i = 0; i < sphere->vertices_.size(); ++i) {
        // The first check allows 0.01 against the exact radial direction; the second allows only
        // 1e-6 against Open3D's computed normals, so the two computations must agree almost
        // exactly.
        EXPECT_NEAR(mesh->vertexNormals()[i].dot(sphere->vertices_[i].normalized()), 1.0, 1e-2) << i;
        EXPECT_NEAR(mesh->vertexNormals()[i].dot(sphere->vertex_normals_[i]), 1.0, 1e-6) << i;
    }
}
