/*
 * Converts between this program's PointCloud and PCL's point clouds of four point types. The
 * to-PCL functions first build an empty PCL cloud of the right shape and then fill each index
 * through the shared position, normal and colour helpers. The from-PCL functions build positions
 * and grid first and then add normals and colours through the checking setters.
 */
#include "platform/data/PclConversion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tervalon {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// An empty PCL cloud shaped like `cloud`: organised for dense clouds, one row otherwise.
template <class PointT>
typename pcl::PointCloud<PointT>::Ptr shapedLike(const PointCloud& cloud) {
    // Both branches give exactly as many PCL points as the cloud has, since a dense cloud's width
    // x height equals its point count; callers rely on this to index cloud.points() by the PCL
    // index. An empty cloud gets is_dense true.
    auto result = std::make_shared<pcl::PointCloud<PointT>>();
    const size_t count = cloud.points().size();
    if (cloud.isDense())
        result->resize(uint32_t(cloud.width()), uint32_t(cloud.height()));
    else
        result->resize(count);
    result->is_dense = std::all_of(cloud.points().begin(), cloud.points().end(),
                                   [](const Eigen::Vector3d& p) { return p.allFinite(); });
    return result;
}

// Narrows to float: 500000.123 becomes 500000.125, as floats near 500000 are 0.03125 apart.
template <class PointT>
void setPosition(PointT& point, const Eigen::Vector3d& position) {
    point.x = float(position.x());
    point.y = float(position.y());
    point.z = float(position.z());
}

template <class PointT>
void setNormal(PointT& point, const PointCloud& cloud, size_t index) {
    if (cloud.hasNormals()) {
        const Eigen::Vector3d& n = cloud.normals()[index];
        point.normal_x = float(n.x());
        point.normal_y = float(n.y());
        point.normal_z = float(n.z());
    } else {
        point.normal_x = point.normal_y = point.normal_z = kNaN;
    }
    // Always 0, since our clouds carry no curvature.
    point.curvature = 0.0f;
}

// Non-finite values map to 0; others are clamped to [0, 1], scaled and rounded, so 0.5 gives 128
// and 1.2 gives 255.
std::uint8_t toByte(double value) {
    if (!std::isfinite(value)) return 0;
    return std::uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

/// Our cloud of `cloud`'s size and shape, positions filled.
template <class PointT>
std::unique_ptr<PointCloud> positionsOf(const pcl::PointCloud<PointT>& cloud) {
    std::vector<Eigen::Vector3d> points;
    points.reserve(cloud.size());
    for (const PointT& p : cloud.points) points.emplace_back(double(p.x), double(p.y), double(p.z));
    // A PCL cloud counts as a grid only when its height exceeds 1 and width x height matches its
    // size: a 640 x 480 cloud of 307200 points stays 640 x 480, a single-row cloud gets grid (0,
    // 0).
    const bool organised = cloud.height > 1 && size_t(cloud.width) * cloud.height == cloud.size();
    return std::make_unique<PointCloud>(std::move(points), std::vector<Eigen::Vector3d>{},
                                        std::vector<Eigen::Vector3d>{}, organised ? int(cloud.width) : 0,
                                        organised ? int(cloud.height) : 0);
}

// NaN normals come back as they are, so a cloud sent out without normals returns with a
// full-length vector of NaN normals that hasNormals accepts.
template <class PointT>
std::vector<Eigen::Vector3d> normalsOf(const pcl::PointCloud<PointT>& cloud) {
    std::vector<Eigen::Vector3d> normals;
    normals.reserve(cloud.size());
    for (const PointT& p : cloud.points)
        normals.emplace_back(double(p.normal_x), double(p.normal_y), double(p.normal_z));
    return normals;
}

}  // namespace

pcl::PointCloud<pcl::PointXYZ>::Ptr toPclPoints(const PointCloud& cloud) {
    auto result = shapedLike<pcl::PointXYZ>(cloud);
    for (size_t i = 0; i < result->size(); ++i) setPosition((*result)[i], cloud.points()[i]);
    return result;
}

pcl::PointCloud<pcl::Normal>::Ptr toPclNormals(const PointCloud& cloud) {
    auto result = shapedLike<pcl::Normal>(cloud);
    for (size_t i = 0; i < result->size(); ++i) setNormal((*result)[i], cloud, i);
    return result;
}

pcl::PointCloud<pcl::PointNormal>::Ptr toPclPointNormals(const PointCloud& cloud) {
    auto result = shapedLike<pcl::PointNormal>(cloud);
    for (size_t i = 0; i < result->size(); ++i) {
        setPosition((*result)[i], cloud.points()[i]);
        setNormal((*result)[i], cloud, i);
    }
    return result;
}

pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr toPclPointsColorsNormals(const PointCloud& cloud) {
    auto result = shapedLike<pcl::PointXYZRGBNormal>(cloud);
    for (size_t i = 0; i < result->size(); ++i) {
        pcl::PointXYZRGBNormal& point = (*result)[i];
        setPosition(point, cloud.points()[i]);
        setNormal(point, cloud, i);
        point.r = point.g = point.b = 0;
        // Alpha is fully opaque; colours start black and are overwritten only when the cloud has
        // one colour per point.
        point.a = 255;
        if (cloud.hasColors()) {
            const Eigen::Vector3d& c = cloud.colors()[i];
            point.r = toByte(c.x());
            point.g = toByte(c.y());
            point.b = toByte(c.z());
        }
    }
    return result;
}

std::unique_ptr<PointCloud> fromPcl(const pcl::PointCloud<pcl::PointXYZ>& cloud) { return positionsOf(cloud); }

std::unique_ptr<PointCloud> fromPcl(const pcl::PointCloud<pcl::PointNormal>& cloud) {
    auto result = positionsOf(cloud);
    result->setNormals(normalsOf(cloud));
    return result;
}

std::unique_ptr<PointCloud> fromPcl(const pcl::PointCloud<pcl::PointXYZRGBNormal>& cloud) {
    auto result = positionsOf(cloud);
    result->setNormals(normalsOf(cloud));
    std::vector<Eigen::Vector3d> colors;
    colors.reserve(cloud.size());
    for (const pcl::PointXYZRGBNormal& p : cloud.points)
        colors.emplace_back(p.r / 255.0, p.g / 255.0, p.b / 255.0);
    result->setColors(std::move(colors));
    return result;
}

}  // namespace Tervalon
