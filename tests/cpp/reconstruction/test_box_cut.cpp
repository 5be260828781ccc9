#include "platform/data/Mesh.h"
#include "platform/vision/reconstruction/BoxCut.h"
#include "platform/vision/reconstruction/PoissonReconstruction.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <map>

using namespace Tervalon;

namespace {

double cross2(const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() * b.y() - a.y() * b.x(); }

/// Total area of the triangles; each must be counter-clockwise.
double coveredArea(const std::vector<Eigen::Vector2d>& points, const std::vector<std::array<int, 3>>& triangles) {
    double area = 0.0;
    for (const auto& t : triangles) {
        const double a = 0.5 * cross2(points[t[1]] - points[t[0]], points[t[2]] - points[t[0]]);
        EXPECT_GT(a, 0.0);
        area += a;
    }
    return area;
}

}  // namespace

TEST(PolygonTriangulation, FillsConcaveOutlinesAndLeavesHolesOpen) {
    // An L (area 16) with collinear points on its long edges, and a square (area 16) with a
    // square hole (area 4).
    const std::vector<Eigen::Vector2d> shapes = {{0, 0},  {2, 0},  {4, 0},  {4, 2},  {2, 2},
                                                 {2, 4},  {2, 6},  {0, 6},  {0, 3},    // L: 0..8
                                                 {10, 0}, {14, 0}, {14, 4}, {10, 4},   // outline: 9..12
                                                 {11, 1}, {11, 3}, {13, 3}, {13, 1}};  // hole, clockwise: 13..16
    const auto l = BoxCut::triangulatePolygon(shapes, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {});
    EXPECT_NEAR(coveredArea(shapes, l), 16.0, 1e-12);
    const auto ring = BoxCut::triangulatePolygon(shapes, {9, 10, 11, 12}, {{13, 14, 15, 16}});
    EXPECT_NEAR(coveredArea(shapes, ring), 12.0, 1e-12);
    // Every corner of the hole is used: the hole is bridged, not covered.
    for (int corner = 13; corner <= 16; ++corner) {
        bool used = false;
        for (const auto& t : ring) used = used || t[0] == corner || t[1] == corner || t[2] == corner;
        EXPECT_TRUE(used) << corner;
    }
}

TEST(PolygonTriangulation, FillsLongWavyOutlines) {
    // The cut of a lobed tube: a long outline with convex and concave runs, alone and around a
    // square hole. Clipping must take every corner and cover exactly the outline's area.
    const int count = 3000;
    std::vector<Eigen::Vector2d> points;
    std::vector<int> outer;
    double area = 0.0;
    for (int i = 0; i < count; ++i) {
        const double angle = 2 * M_PI * i / count, radius = 50.0 * (1.0 + 0.3 * std::sin(7 * angle));
        points.emplace_back(radius * std::cos(angle), radius * std::sin(angle));
        outer.push_back(i);
    }
    for (int i = 0; i < count; ++i) area += 0.5 * cross2(points[size_t(i)], points[size_t((i + 1) % count)]);
    const std::vector<int> hole = {count, count + 1, count + 2, count + 3};
    for (const Eigen::Vector2d& corner : {Eigen::Vector2d(-5, -5), Eigen::Vector2d(-5, 5), Eigen::Vector2d(5, 5),
                                          Eigen::Vector2d(5, -5)})
        points.push_back(corner);
    const auto alone = BoxCut::triangulatePolygon(points, outer, {});
    EXPECT_EQ(alone.size(), size_t(count - 2));
    EXPECT_NEAR(coveredArea(points, alone), area, 1e-9 * area);
    const auto ring = BoxCut::triangulatePolygon(points, outer, {hole});
    EXPECT_EQ(ring.size(), size_t(count + 4));
    EXPECT_NEAR(coveredArea(points, ring), area - 100.0, 1e-9 * area);
}

TEST(PolygonTriangulation, DegenerateOutlinesEnd) {
    const std::vector<Eigen::Vector2d> line = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    EXPECT_TRUE(BoxCut::triangulatePolygon(line, {0, 1, 2, 3}, {}).empty());
    const std::vector<Eigen::Vector2d> clockwise = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    EXPECT_TRUE(BoxCut::triangulatePolygon(clockwise, {0, 1, 2, 3}, {}).empty());
}

TEST(BoxCut, CutVerticesInterpolateAttributesAndUVs) {
    // One triangle across the face x = 1 of a box about the origin.
    Mesh mesh({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {{0, 1, 2}});
    mesh.setVertexColors({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    mesh.setTriangleUVs({{0, 0}, {1, 0}, {0, 1}});
    BoxCut::Box box;
    box.halfExtent = Eigen::Vector3d(1, 5, 5);
    box.tolerance = 1e-12;
    int open = -1;
    const Mesh cut = BoxCut::cutMesh(mesh, box, false, false, &open);
    EXPECT_EQ(open, 0);
    double area = 0.0;
    for (size_t f = 0; f < cut.faces().size(); ++f) {
        const Eigen::Vector3i& t = cut.faces()[f];
        area +=
            0.5 * (cut.vertices()[t[1]] - cut.vertices()[t[0]]).cross(cut.vertices()[t[2]] - cut.vertices()[t[0]]).z();
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d& p = cut.vertices()[t[k]];
            EXPECT_LE(p.x(), 1.0 + 1e-12);
            // Colours and UVs are linear in the position on this triangle.
            EXPECT_TRUE(cut.vertexColors()[t[k]].isApprox(Eigen::Vector3d(p.x() / 2, p.y() / 2, 0), 1e-12));
            EXPECT_TRUE(cut.triangleUVs()[3 * f + k].isApprox(Eigen::Vector2d(p.x() / 2, p.y() / 2), 1e-12));
        }
    }
    EXPECT_NEAR(area, 2.0 - 0.5, 1e-12);
}

TEST(BoxCut, CornerOfACubeIsCutOffClosedAndExact) {
    // The unit cube, outward-facing, cut by a box around its corner (1, 1, 1): what stays is
    // the cube [0.5, 1]^3, closed by caps on three box faces that meet in a new corner vertex.
    std::vector<Eigen::Vector3d> vertices;
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) vertices.emplace_back(x, y, z);
    Mesh cube(vertices, {{0, 2, 1},
                         {1, 2, 3},
                         {4, 5, 6},
                         {5, 7, 6},
                         {0, 1, 4},
                         {1, 5, 4},
                         {2, 6, 3},
                         {3, 6, 7},
                         {0, 4, 2},
                         {2, 4, 6},
                         {1, 3, 5},
                         {3, 7, 5}});
    BoxCut::Box box;
    box.center = Eigen::Vector3d::Constant(1.0);
    box.halfExtent = Eigen::Vector3d::Constant(0.5);
    box.tolerance = 1e-12;
    for (bool discardInside : {false, true}) {
        int open = -1;
        const Mesh cut = BoxCut::cutMesh(cube, box, discardInside, true, &open);
        EXPECT_EQ(open, 0);
        double volume = 0.0;
        std::map<std::pair<int, int>, int> directed;
        for (const Eigen::Vector3i& t : cut.faces()) {
            volume += cut.vertices()[t[0]].dot(cut.vertices()[t[1]].cross(cut.vertices()[t[2]])) / 6.0;
            for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
        }
        EXPECT_NEAR(volume, discardInside ? 0.875 : 0.125, 1e-12);
        // Closed and consistently oriented: each edge once in each direction.
        for (const auto& [edge, count] : directed) {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(directed.count({edge.second, edge.first}), 1u);
        }
    }
}

TEST(PoissonDensityTrimming, EachModeRemovesTheLowDensities) {
    const std::vector<double> densities = {5, 1, 4, 2, 3, std::nan(""), 6, 7, 8, 9, 10};
    using P = PoissonReconstruction;
    struct Case {
        P::DensityThresholdMode mode;
        double threshold;
        std::vector<bool> removed;
    };
    const Case cases[] = {
        {P::NONE, 100.0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {P::QUANTILE_DENSITY, 0.0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {P::QUANTILE_DENSITY, 0.2, {0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0}},  // the lowest 2 of 10
        {P::QUANTILE_DENSITY, 1.0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {P::MEDIAN_DENSITY, 0.5, {0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0}},  // median 6: below 3
        {P::ABSOLUTE_DENSITY, 4.5, {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(P::verticesToRemove(densities, c.mode, c.threshold), c.removed) << c.mode << " " << c.threshold;

    EXPECT_EQ(P::thresholdError(P::QUANTILE_DENSITY, 0.5), "");
    EXPECT_NE(P::thresholdError(P::QUANTILE_DENSITY, -0.1), "");
    EXPECT_NE(P::thresholdError(P::MEDIAN_DENSITY, std::nan("")), "");
    EXPECT_NE(P::thresholdError(P::ABSOLUTE_DENSITY, std::nan("")), "");
    EXPECT_EQ(P::thresholdError(P::NONE, std::nan("")), "");
    EXPECT_EQ(P::thresholdError(7, 0.0), "unknown density threshold mode 7");
}
