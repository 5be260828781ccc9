/*
 * Checks conversion between the platform point cloud and PCL clouds: organised grids keep their
 * width, height and NaN points, colours become 8-bit channels, and a cloud without a grid becomes
 * a single PCL row. organisedCloud builds a known 3 x 2 grid; the tests convert it with the toPcl
 * functions, read PCL's fields, and then fromPcl must restore the grid layout and the values.
 */
#include "platform/data/PclConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tervalon;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A 3 x 2 grid whose middle point of the first row is invalid.
PointCloud organisedCloud() {
    std::vector<Eigen::Vector3d> points, normals, colors;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            // Each point's x, y and z encode its column and row, so a swapped or misplaced point
            // changes the values compared below.
            points.emplace_back(c + 0.25, r - 0.5, 100.0 + c);
            normals.emplace_back(0.0, 0.0, -1.0);
            colors.emplace_back(c / 2.0, r, 0.2);
        }
    // Index 1 is row 0, column 1; making it NaN is what must clear PCL's is_dense flag.
    points[1] = Eigen::Vector3d::Constant(kNaN);
    return PointCloud(points, normals, colors, 3, 2);
}

}  // namespace

TEST(PclConversion, OrganisedCloudsKeepTheirGridAndInvalidPoints) {
    const PointCloud cloud = organisedCloud();
    const auto pcl = toPclPointsColorsNormals(cloud);
    EXPECT_EQ(pcl->width, 3u);
    EXPECT_EQ(pcl->height, 2u);
    EXPECT_TRUE(pcl->isOrganized());
    EXPECT_FALSE(pcl->is_dense);
    EXPECT_TRUE(std::isnan((*pcl)[1].x));
    EXPECT_FLOAT_EQ(pcl->at(2, 1).z, 102.0f);
    // Colour channels scale by 255 and round: column 2 has red 2 / 2 = 1.0, giving 255, and column
    // 1 has 0.5, giving 127.5, which rounds to 128.
    EXPECT_EQ(pcl->at(2, 1).r, 255);
    EXPECT_EQ(pcl->at(1, 1).r, 128);
    EXPECT_FLOAT_EQ(pcl->at(0, 0).normal_z, -1.0f);

    const auto back = fromPcl(*pcl);
    ASSERT_TRUE(back->isDense());
    EXPECT_EQ(back->width(), 3);
    EXPECT_EQ(back->height(), 2);
    EXPECT_FALSE(back->points()[1].allFinite());
    for (int i : {0, 2, 3, 4, 5}) {
        EXPECT_TRUE(back->points()[i].isApprox(cloud.points()[i], 1e-6)) << i;
        EXPECT_TRUE(back->normals()[i].isApprox(cloud.normals()[i])) << i;
        // Colours passed through 8 bits, so each channel may be off by up to half a step, 0.5 /
        // 255.
        EXPECT_NEAR((back->colors()[i] - cloud.colors()[i]).cwiseAbs().maxCoeff(), 0.0, 0.5 / 255.0 + 1e-12) << i;
    }
}

TEST(PclConversion, SparseCloudsBecomeOneRowAndComeBackSparse) {
    PointCloud cloud({{1, 2, 3}, {4, 5, 6}}, {}, {});
    const auto points = toPclPoints(cloud);
    EXPECT_EQ(points->width, 2u);
    EXPECT_EQ(points->height, 1u);
    EXPECT_TRUE(points->is_dense);
    const auto normals = toPclNormals(cloud);
    EXPECT_TRUE(std::isnan((*normals)[0].normal_x));

    // The cloud had no grid, so fromPcl must give width 0 and isDense false although PCL stored it
    // as one row; without colour fields in the PCL type, none come back either.
    const auto back = fromPcl(*toPclPointNormals(cloud));
    EXPECT_FALSE(back->isDense());
    EXPECT_EQ(back->width(), 0);
    ASSERT_EQ(back->size(), 2);
    EXPECT_EQ(back->points()[1], Eigen::Vector3d(4, 5, 6));
    EXPECT_FALSE(back->hasColors());
}
