#pragma once

#include <opencv2/core/mat.hpp>

#include <memory>
#include <string>

namespace Tervalon {

class CameraCalibrationDataComponent;
class PointCloud;

/// The dense point cloud seen in a depth map through a calibrated camera, in the camera's
/// frame (x right, y down, z forward; the units of the depth).
///
/// Pixel (u, v) with depth d becomes d * (x, y, 1), where (x, y) are the undistorted
/// normalised coordinates of the pixel centre under the calibration (its lens model
/// decides between OpenCV's pinhole and fisheye undistortion). The cloud keeps the
/// depth map's grid (width x height, row-major); a depth that is not finite or not
/// positive gives an invalid point (NaN position), and so does a pixel that no ray reaches
/// (beyond the peak of the image radius of a lens model that bends back before the
/// corners). `rgb` (the image, any depth of 3 or 4 channels, same size) gives the colours,
/// scaled to [0, 1]; empty for none.
///
/// Null with `reason` set when the calibration does not fit: an image size recorded in it
/// that differs from the depth map's, or a singular intrinsic matrix.
std::unique_ptr<PointCloud> backProjectDepth(const cv::Mat& depth, const cv::Mat& rgb,
                                             const CameraCalibrationDataComponent& calibration, std::string& reason);

}  // namespace Tervalon
