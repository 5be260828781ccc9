#pragma once

// Conversions between our point clouds and PCL's. Include only from .cpp files of the
// platform: PCL's headers are private to it and slow to compile.
//
// PCL keeps coordinates in single precision; a round trip rounds them to float.
// Organisation: a dense cloud (width x height = point count) becomes an organised PCL cloud
// of the same width and height whose invalid points keep their NaN coordinates (is_dense
// false when any point is not finite), so PCL's organised algorithms see the grid. A
// sparse cloud becomes a PCL cloud of width N and height 1. Back from PCL, a cloud of
// height > 1 is dense with its width and height; any other is sparse.
// Colours: ours are RGB in [0, 1], PCL's 8-bit; they are rounded to the nearest step.

#include "platform/data/PointCloud.h"

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <memory>

namespace Tervalon {

/// Positions only.
pcl::PointCloud<pcl::PointXYZ>::Ptr toPclPoints(const PointCloud& cloud);
/// The normals (NaN where the cloud has none); curvature 0.
pcl::PointCloud<pcl::Normal>::Ptr toPclNormals(const PointCloud& cloud);
/// Positions and normals (NaN normals where the cloud has none).
pcl::PointCloud<pcl::PointNormal>::Ptr toPclPointNormals(const PointCloud& cloud);
/// Positions, colours (black where the cloud has none) and normals (NaN where none).
pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr toPclPointsColorsNormals(const PointCloud& cloud);

/// Positions; no normals, no colours.
std::unique_ptr<PointCloud> fromPcl(const pcl::PointCloud<pcl::PointXYZ>& cloud);
/// Positions and normals.
std::unique_ptr<PointCloud> fromPcl(const pcl::PointCloud<pcl::PointNormal>& cloud);
/// Positions, normals and colours.
std::unique_ptr<PointCloud> fromPcl(const pcl::PointCloud<pcl::PointXYZRGBNormal>& cloud);

}  // namespace Tervalon
