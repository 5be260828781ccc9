#pragma once

// Private to the stereo algorithms: the two cameras of a stereo pair, read from the
// calibration components, and their rectification.

#include "platform/vision/calibration_algorithms/CalibrationGeometry.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>

namespace Tervalon {
class CameraCalibrationDataComponent;
class SharedImageSet;
}

namespace Tervalon::StereoGeometry {

/// The two calibrated cameras of a stereo pair, for images of `size`.
struct StereoCameras {
    CalibrationGeometry::Camera left, right;
    cv::Size size;
    /// Where the left camera is in the world (its calibration's registration).
    Eigen::Matrix4d worldFromLeft = Eigen::Matrix4d::Identity();
    Eigen::Isometry3d rightFromLeft = Eigen::Isometry3d::Identity();

    Eigen::Matrix4d worldFromRight() const { return worldFromLeft * rightFromLeft.inverse().matrix(); }
};

/// The cameras of a left and a right image set: intrinsics from each set's
/// CameraCalibrationDataComponent; the right camera's pose from `rightFromLeft` when given
/// (a stereo calibration), else from the two components' registrations (camera to world).
/// Empty, with the reason, when a set has no usable calibration for `size` or the pose is
/// not a rigid transform with a baseline.
std::optional<StereoCameras> camerasOf(const SharedImageSet& left, const SharedImageSet& right, const cv::Size& size,
                                       const Eigen::Matrix4d* rightFromLeft, std::string* reason);

/// The rectification of a pair: rotations R1, R2 (rectified from original camera),
/// projections P1, P2 (3 x 4) and the reprojection matrix Q of cv::stereoRectify, and the
/// pixel maps of each camera (empty when the camera needs no resampling).
struct Rectification {
    cv::Matx33d R1 = cv::Matx33d::eye(), R2 = cv::Matx33d::eye();
    cv::Matx34d P1, P2;
    cv::Matx44d Q;
    cv::Mat leftMapX, leftMapY, rightMapX, rightMapY;
    bool horizontal = true;

    bool resamples() const { return !leftMapX.empty(); }
    /// The rectified cameras: intrinsics of P1 and P2, no distortion, each camera turned by
    /// its rotation.
    StereoCameras rectifiedCameras(const StereoCameras& cameras) const;
};

/// Rectifies the pair with cv::stereoRectify (pinhole cameras) or
/// cv::fisheye::stereoRectify (both fisheye; a pinhole and a fisheye camera are rectified
/// on the fisheye path with the pinhole camera's points undistorted by its own model).
///
/// `alpha` in [0, 1] is OpenCV's free scaling (0 only valid pixels, 1 every source pixel)
/// and -1 its default scaling. The fisheye functions have no alpha: it is passed as their
/// `balance` (the same meaning between 0 and 1), and -1 as balance 0, their default.
/// `zeroDisparityDepth` 0 puts zero disparity at infinity (equal principal points);
/// a positive depth gamma moves the right principal point along the baseline by
/// |t_x f_new| / gamma so that points at that depth have zero disparity.
/// A pair that is rectified already (no distortion, equal focal lengths and rows, no
/// rotation between the cameras, a baseline along x) with the requested principal points
/// is left as it is: rectifying twice changes nothing more.
std::optional<Rectification> rectify(const StereoCameras& cameras, double alpha, double zeroDisparityDepth,
                                     std::string* reason);

/// Empty when the values are accepted, else why not.
std::string checkRectificationParameters(double alpha, double zeroDisparityDepth);

/// Resamples an 8-bit/16-bit/float image through the maps: bilinear for images, nearest
/// neighbour for label maps. An empty map gives a copy.
cv::Mat remapImage(const cv::Mat& image, const cv::Mat& mapX, const cv::Mat& mapY, bool nearest);

/// A new image set of every image of `images` resampled through the maps, with the rectified
/// camera as its calibration component; label maps (modality LABEL) are sampled nearest.
std::unique_ptr<SharedImageSet> remapSet(const SharedImageSet& images, const cv::Mat& mapX, const cv::Mat& mapY,
                                         const CalibrationGeometry::Camera& camera, const cv::Size& size,
                                         const Eigen::Matrix4d& worldFromCamera, const std::string& name);

/// The calibration component of a camera.
std::unique_ptr<CameraCalibrationDataComponent> componentOf(const CalibrationGeometry::Camera& camera,
                                                            const cv::Size& size, const Eigen::Matrix4d& worldFromCamera);

/// Empty when the set is present, not empty and every image is 2-D with pixels (and of
/// `size` when given); else what is wrong.
std::string checkImageSet(const SharedImageSet* images, const char* what, const cv::Size* size);

/// The two halves of a stereo input and the stereo calibration between them, if any.
struct PairInputs {
    const SharedImageSet* left = nullptr;
    const SharedImageSet* right = nullptr;
    std::optional<Eigen::Matrix4d> rightFromLeft;
    /// Size of every image, set by checkPair.
    cv::Size size;
};

/// Empty when both sets are usable, hold as many images and all images have one size
/// (then stored in `inputs.size`); else what is wrong.
std::string checkPair(PairInputs& inputs);

}  // namespace Tervalon::StereoGeometry
