#pragma once

// Private to the calibration algorithms: cameras, poses and projections shared by marker
// detection and camera calibration.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace Tervalon {
class CameraCalibrationDataComponent;
class SharedImageSet;
}

namespace Tervalon::CalibrationGeometry {

/// Whether every image of a non-empty set is 2-D, 8-bit, with 1, 3 or 4 channels; records
/// the refusal (Algorithm::refuse) when not.
bool supportedImages(const SharedImageSet& images);

/// A camera of either lens model: a pinhole camera with OpenCV's five distortion
/// coefficients (k1, k2, p1, p2, k3, 1 x 5), or a fisheye camera with cv::fisheye's four
/// (k1 ... k4, 4 x 1).
struct Camera {
    cv::Matx33d K = cv::Matx33d::eye();
    cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
    bool fisheye = false;
};

/// The camera of a calibration component, for images of `imageSize`, in the component's lens
/// model; empty, with the reason, when its values are not a usable camera or it was made for
/// another image size.
std::optional<Camera> cameraOf(const CameraCalibrationDataComponent& calibration, const cv::Size& imageSize,
                               std::string* reason);

/// Pose of the target (world) in the camera from at least four point pairs: IPPE for
/// points on the target plane, SQPnP otherwise, then Levenberg-Marquardt refinement of the
/// reprojection error in pixels. A fisheye camera's points are undistorted first.
std::optional<Eigen::Isometry3d> estimatePose(const Camera& camera, const std::vector<Eigen::Vector3d>& objectPoints,
                                              const std::vector<Eigen::Vector2d>& imagePoints, std::string* reason);

std::vector<Eigen::Vector2d> project(const Camera& camera, const Eigen::Isometry3d& cameraFromWorld,
                                     const std::vector<Eigen::Vector3d>& objectPoints);

/// Mean Euclidean distance of corresponding points (0 for none).
double meanDistance(const std::vector<Eigen::Vector2d>& a, const std::vector<Eigen::Vector2d>& b);

/// Rotation vector and translation of OpenCV to a rigid transform, and back.
Eigen::Isometry3d isometryOf(const cv::Vec3d& rvec, const cv::Vec3d& tvec);
void rvecTvecOf(const Eigen::Isometry3d& pose, cv::Vec3d& rvec, cv::Vec3d& tvec);

std::vector<cv::Point3f> toCv(const std::vector<Eigen::Vector3d>& points);
std::vector<cv::Point2f> toCv(const std::vector<Eigen::Vector2d>& points);

/// An RGB copy of a grayscale image with the detected points as green circles and the
/// reprojected points as red crosses.
cv::Mat drawPoints(const cv::Mat& gray, const std::vector<Eigen::Vector2d>& detected,
                   const std::vector<Eigen::Vector2d>& reprojected);

}  // namespace Tervalon::CalibrationGeometry
