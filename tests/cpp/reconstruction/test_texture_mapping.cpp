/*
 * Tests turning per-vertex mesh colours into a texture atlas. A random triangle soup is textured,
 * and the output mesh must keep the geometry, transform and name while the input stays untextured.
 * Random points on random faces are read back from the texture bilinearly and compared with the
 * barycentric blend of the vertex colours. The unused half of the last atlas cell must be filled.
 * Meshes without colours or faces, and a null entry, must be refused.
 */
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/vision/reconstruction/MeshColorToTextureAlgorithm.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <random>

using namespace Tervalon;

namespace {

/// A bilinear lookup at texture coordinates (u right, v down, pixel centres at +0.5).
Eigen::Vector3d sampleBilinear(const cv::Mat& texture, const Eigen::Vector2d& uv) {
    // Worked number: with 64 columns, u = 0.5 gives x = 31.5, so columns 31 and 32 each get weight
    // 0.5.
    const double x = uv.x() * texture.cols - 0.5, y = uv.y() * texture.rows - 0.5;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    Eigen::Vector3d result = Eigen::Vector3d::Zero();
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            // Clamping repeats the border texels, so lookups within half a pixel of the texture
            // edge stay in bounds.
            const cv::Vec3b& p = texture.at<cv::Vec3b>(std::clamp(y0 + dy, 0, texture.rows - 1),
                                                       std::clamp(x0 + dx, 0, texture.cols - 1));
            // The four weights are products of fx or 1-fx with fy or 1-fy, so they always sum to
            // 1.
            const double weight = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy);
            result += weight * Eigen::Vector3d(p[0], p[1], p[2]);
        }
    return result;
}

/// A random triangle soup with random vertex colours in [0.2, 0.8]; an odd number of faces
/// leaves half a cell of the atlas unused. (Within a pixel of a chart the texture continues
/// the chart's colours linearly; 8-bit texels clip that continuation near saturated colours.)
Mesh randomMesh(int faces, std::mt19937& random) {
    std::uniform_real_distribution<double> position(-5.0, 5.0), shade(0.2, 0.8);
    std::vector<Eigen::Vector3d> vertices, colors;
    std::vector<Eigen::Vector3i> triangles;
    for (int f = 0; f < faces; ++f) {
        for (int k = 0; k < 3; ++k) {
            vertices.emplace_back(position(random), position(random), position(random));
            colors.emplace_back(shade(random), shade(random), shade(random));
        }
        // Each face gets its own three vertices, so no vertex or colour is shared between faces;
        // 301 faces make 903 vertices.
        triangles.emplace_back(3 * f, 3 * f + 1, 3 * f + 2);
    }
    Mesh mesh(vertices, triangles, "soup");
    mesh.setVertexColors(colors);
    return mesh;
}

}  // namespace

TEST(MeshColorToTexture, TextureReadsTheInterpolatedVertexColours) {
    std::mt19937 random(11);
    Mesh mesh = randomMesh(301, random);
    Eigen::Matrix4d world = Eigen::Matrix4d::Identity();
    // A translation on the world matrix, to check that it is carried over to the output mesh.
    world(0, 3) = 7.0;
    mesh.setMatrixToWorld(world);

    ASSERT_TRUE(MeshColorToTextureAlgorithm::createCompatible(DataList{&mesh}, nullptr));
    MeshColorToTextureAlgorithm algorithm(&mesh);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    std::unique_ptr<Mesh> textured = outputs.extractFirst<Mesh>();
    ASSERT_TRUE(textured);
    ASSERT_TRUE(textured->hasTriangleUVs());
    ASSERT_TRUE(textured->hasTexture());
    const cv::Mat& texture = textured->texture();
    EXPECT_EQ(texture.type(), CV_8UC3);
    EXPECT_EQ(textured->vertices(), mesh.vertices());
    EXPECT_EQ(textured->faces(), mesh.faces());
    EXPECT_EQ(textured->matrixToWorld(), world);
    EXPECT_EQ(textured->name(), "soup");
    // The input mesh must stay untextured; only the new mesh receives the texture.
    EXPECT_FALSE(mesh.hasTexture());

    // Random points of random faces, sampled bilinearly, read the interpolated colour.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> anyFace(0, mesh.numberOfFaces() - 1);
    double worst = 0.0;
    for (int sample = 0; sample < 5000; ++sample) {
        const int f = anyFace(random);
        double a = unit(random), b = unit(random);
        // Reflecting (a, b) when a + b > 1 folds the unit square onto the triangle, which gives
        // uniformly distributed barycentric points.
        if (a + b > 1.0) a = 1.0 - a, b = 1.0 - b;
        const double weights[3] = {1.0 - a - b, a, b};
        Eigen::Vector2d uv = Eigen::Vector2d::Zero();
        Eigen::Vector3d expected = Eigen::Vector3d::Zero();
        for (int k = 0; k < 3; ++k) {
            // UVs are stored per face corner at index 3f + k, not per vertex.
            uv += weights[k] * textured->triangleUVs()[3 * f + k];
            // Vertex colours are in [0, 1] and texels in 0 to 255, hence the scaling, compared
            // channel for channel.
            expected += weights[k] * 255.0 * mesh.vertexColors()[mesh.faces()[f][k]];
        }
        worst = std::max(worst, (sampleBilinear(texture, uv) - expected).cwiseAbs().maxCoeff());
    }
    // Any channel may be at most two 8-bit levels from the expected blend.
    EXPECT_LE(worst, 2.0);

    // The unused half of the last cell is filled from its neighbours, not left black.
    const int cells = (mesh.numberOfFaces() + 1) / 2, cell = MeshColorToTextureAlgorithm::kCellSize;
    const int columns = texture.cols / cell, last = cells - 1;
    // Cells are laid out row by row, columns per row; this reads the texel three pixels in from
    // the bottom-right corner of the last cell.
    const cv::Vec3b unused = texture.at<cv::Vec3b>(last / columns * cell + cell - 3, last % columns * cell + cell - 3);
    // Every vertex colour is at least 0.2, or 51 per channel, so a texel filled from its
    // neighbours sums well above 76.5, while black sums to 0.
    EXPECT_GT(unused[0] + unused[1] + unused[2], 3 * 0.1 * 255);
}

TEST(MeshColorToTexture, RefusesMeshesWithoutFacesOrColours) {
    Mesh uncoloured({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    Mesh empty;
    EXPECT_FALSE(MeshColorToTextureAlgorithm::createCompatible(DataList{&uncoloured}, nullptr));
    EXPECT_FALSE(MeshColorToTextureAlgorithm::createCompatible(DataList{&empty}, nullptr));
    // A null entry in the list must also be refused rather than dereferenced.
    EXPECT_FALSE(MeshColorToTextureAlgorithm::createCompatible(DataList{nullptr}, nullptr));

    MeshColorToTextureAlgorithm algorithm(&uncoloured);
    algorithm.compute();
    // compute on the uncoloured mesh still runs, reports InvalidInput and leaves no outputs.
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(algorithm.takeOutput().empty());
}
