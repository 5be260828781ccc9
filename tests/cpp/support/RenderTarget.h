#pragma once

// Test support: photographs of a printed calibration target through a known camera.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <vector>

namespace Tervalon::TestSupport {

/// A pinhole camera with OpenCV's distortion k1, k2, p1, p2, k3, or, when `fisheye`, a
/// camera of cv::fisheye's model with distortion k1, k2, k3, k4, 0.
struct PinholeCamera {
    Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
    Eigen::Matrix<double, 5, 1> distortion = Eigen::Matrix<double, 5, 1>::Zero();
    cv::Size size;
    bool fisheye = false;

    /// fx = fy = f, principal point (cx, cy).
    static PinholeCamera make(double f, double cx, double cy, cv::Size size, double k1 = 0.0, double k2 = 0.0);
    /// A fisheye camera: fx = fy = f, principal point (cx, cy), coefficients k1 ... k4.
    static PinholeCamera makeFisheye(double f, double cx, double cy, cv::Size size, const Eigen::Vector4d& k);
};

/// Renders a flat target (an 8-bit grayscale image whose pixels sit at target coordinates
/// given by an affine map) as the camera sees it: every pixel is supersampled on a grid of
/// `supersampling` x `supersampling` rays, each undistorted exactly, intersected with the
/// target plane z = 0 and sampled bilinearly, then the samples are averaged.
class TargetRenderer {
public:
    explicit TargetRenderer(const PinholeCamera& camera, int supersampling = 2);

    /// The image of `target` seen from `cameraFromTarget`; whatever is not target shows
    /// `background`. `pixelFromTarget` maps target coordinates (z = 0) to pixel
    /// coordinates of `target` (pixel centres at integers).
    cv::Mat render(const cv::Mat& target, const Eigen::Matrix3d& pixelFromTarget,
                   const Eigen::Isometry3d& cameraFromTarget, uint8_t background = 150) const;

    /// Where target points appear in the image (with distortion).
    std::vector<Eigen::Vector2d> project(const std::vector<Eigen::Vector3d>& targetPoints,
                                         const Eigen::Isometry3d& cameraFromTarget) const;

    const PinholeCamera& camera() const { return m_camera; }

private:
    PinholeCamera m_camera;
    int m_supersampling;
    cv::Mat m_rays;  // CV_32FC2: undistorted normalised coordinates of every sub-pixel
};

/// The pose of a camera at `cameraInTarget` looking at `targetPoint`, its x axis as close
/// to the target's x axis as the view allows, then turned by `rollDegrees` about its axis.
/// A camera in front of the printed side sits at negative z (the target's z points into
/// the board).
Eigen::Isometry3d cameraLookingAt(const Eigen::Vector3d& cameraInTarget, const Eigen::Vector3d& targetPoint,
                                  double rollDegrees = 0.0);

/// Views from around the target: `count` camera positions at `distance` from `centre`,
/// tilted 15 to 35 degrees in changing directions, aimed a little beside the centre, with
/// small rolls.
std::vector<Eigen::Isometry3d> viewsAround(const Eigen::Vector3d& centre, double distance, int count);

}  // namespace Tervalon::TestSupport
