#pragma once

// Surfaces with known geometry for the registration tests: an asymmetric compound of a box,
// a sphere and a cylinder (no rotation maps it onto itself), and a depth surface seen
// through a known pinhole camera.

#include "platform/data/PointCloud.h"

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <vector>

namespace Tervalon::TestSurfaces {

inline Eigen::Matrix4d pose(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

inline double rotationDegrees(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    const Eigen::Matrix3d r = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
    return Eigen::AngleAxisd(r).angle() * 180.0 / M_PI;
}

/// Points and outward normals (mm) of a 80 x 50 x 30 box centred at the origin, a sphere of
/// radius 15 on one corner and a cylinder of radius 8 standing on the top face.
inline void compound(int boxPoints, std::vector<Eigen::Vector3d>& points, std::vector<Eigen::Vector3d>& normals,
                     unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(0.0, 2.0 * M_PI), height(15.0, 55.0);
    std::normal_distribution<double> gauss;
    const Eigen::Vector3d half(40.0, 25.0, 15.0);
    for (int i = 0; i < boxPoints; ++i) {
        const int face = i % 6, axis = face / 2;
        const double side = face % 2 ? 1.0 : -1.0;
        Eigen::Vector3d p, n = Eigen::Vector3d::Zero();
        for (int k = 0; k < 3; ++k) p[k] = unit(random) * half[k];
        p[axis] = side * half[axis];
        n[axis] = side;
        points.push_back(p);
        normals.push_back(n);
    }
    for (int i = 0; i < boxPoints / 2; ++i) {
        Eigen::Vector3d d(gauss(random), gauss(random), gauss(random));
        d.normalize();
        points.push_back(Eigen::Vector3d(40.0, 25.0, 15.0) + 15.0 * d);
        normals.push_back(d);
    }
    for (int i = 0; i < boxPoints / 2; ++i) {
        const double a = angle(random);
        const Eigen::Vector3d d(std::cos(a), std::sin(a), 0.0);
        points.push_back(Eigen::Vector3d(-30.0, -15.0, height(random)) + 8.0 * d);
        normals.push_back(d);
    }
}

inline PointCloud compoundCloud(int boxPoints = 1500, bool withNormals = true) {
    std::vector<Eigen::Vector3d> points, normals;
    compound(boxPoints, points, normals);
    if (!withNormals) normals.clear();
    return PointCloud(points, normals, {}, 0, 0, "compound");
}

/// A pinhole camera of 64 x 48 pixels.
inline Eigen::Matrix3d camera() {
    Eigen::Matrix3d k;
    k << 70.0, 0.0, 31.5, 0.0, 72.0, 23.5, 0.0, 0.0, 1.0;
    return k;
}

/// The dense cloud of a wavy, tilted surface 400 mm in front of `camera()`: the point of
/// pixel (u, v) at its depth, moved by `pointsFromCamera`.
inline PointCloud depthSurface(const Eigen::Matrix4d& pointsFromCamera, int width = 64, int height = 48) {
    const Eigen::Matrix3d k = camera();
    std::vector<Eigen::Vector3d> points;
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
            const double depth = 400.0 + 40.0 * std::sin(u / 9.0) * std::cos(v / 7.0) + 0.8 * u;
            const Eigen::Vector3d ray((u - k(0, 2)) / k(0, 0), (v - k(1, 2)) / k(1, 1), 1.0);
            points.push_back((pointsFromCamera * (depth * ray).homogeneous()).head<3>());
        }
    return PointCloud(points, {}, {}, width, height, "depth");
}

}  // namespace Tervalon::TestSurfaces
