#pragma once

#include <vector>

#include <Eigen/Core>

// The module's own read-only records of a calibration and a marker detection; the calibration
// and detection functions fill them and hand them to Python.
namespace Tervalon::VisionPython {

struct PyCameraCalibrationResult {
    Eigen::Matrix3d intrinsic_matrix = Eigen::Matrix3d::Identity();
    /// k1, k2, p1, p2, k3.
    Eigen::Matrix<double, 5, 1> distortion_vector = Eigen::Matrix<double, 5, 1>::Zero();
    /// camera_from_world, one per image used.
    std::vector<Eigen::Matrix4d> camera_poses;
    std::vector<std::vector<Eigen::Vector2d>> image_points;
    std::vector<std::vector<Eigen::Vector2d>> reprojected_image_points;
    std::vector<Eigen::Vector3d> marker_points;
    std::vector<double> reprojection_errors;
    std::vector<int> selected_boards;
    double mre = 0.0;
    /// Standard deviations of fx, fy, cx, cy.
    Eigen::Vector4d std_intrinsic = Eigen::Vector4d::Zero();
    Eigen::Matrix<double, 5, 1> std_distortion = Eigen::Matrix<double, 5, 1>::Zero();
};

struct PyMarkerDetectionResult {
    /// camera_from_world, one per image searched.
    std::vector<Eigen::Matrix4d> poses;
    std::vector<std::vector<Eigen::Vector3d>> object_points;
    std::vector<std::vector<Eigen::Vector2d>> image_points;
    std::vector<std::vector<Eigen::Vector2d>> reprojected_image_points;
};

}  // namespace Tervalon::VisionPython
