#include "platform/vision/depth/DepthBackProjection.h"

#include "platform/data/PointCloud.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"

#include <Eigen/LU>
#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace Tervalon {

namespace {

/// Undistorted normalised coordinates of every pixel centre, row-major, as N x 1 CV_64FC2;
/// NaN where no ray reaches the pixel. A lens model fitted to views near the image's centre
/// may bend back before the image's corners: beyond the peak of its image radius OpenCV's
/// undistortion gives a ray that the lens takes elsewhere (or a millionfold offset, as the
/// fisheye one marks a failure), so every ray is taken through the lens again and kept only
/// where it lands on its pixel.
cv::Mat normalisedPixelCentres(int width, int height, const CameraCalibrationDataComponent& calibration) {
    cv::Mat pixels(width * height, 1, CV_64FC2);
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) pixels.at<cv::Vec2d>(v * width + u) = cv::Vec2d(u, v);

    const Eigen::Matrix3d& k = calibration.K.value();
    cv::Mat cameraMatrix(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cameraMatrix.at<double>(r, c) = k(r, c);
    const auto& distortion = calibration.distortion.value();
    cv::Mat normalised, landed;
    if (calibration.lensModel.value() == CameraCalibrationSettings::FISHEYE) {
        const cv::Vec4d coefficients(distortion[0], distortion[1], distortion[2], distortion[3]);
        cv::fisheye::undistortPoints(pixels, normalised, cameraMatrix, coefficients);
        cv::fisheye::distortPoints(normalised, landed, cameraMatrix, coefficients);
    } else {
        const cv::Vec<double, 5> coefficients(distortion[0], distortion[1], distortion[2], distortion[3],
                                              distortion[4]);
        // More iterations than the default five: strong distortion needs them near the corners.
        cv::undistortPoints(pixels, normalised, cameraMatrix, coefficients, cv::noArray(), cv::noArray(),
                            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-12));
        cv::Mat rays;
        cv::convertPointsToHomogeneous(normalised, rays);
        cv::projectPoints(rays, cv::Vec3d(), cv::Vec3d(), cameraMatrix, coefficients, landed);
    }
    // Half a pixel: a ray that lands farther from its pixel is another pixel's.
    constexpr double kLargestMiss = 0.5;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < normalised.rows; ++i)
        if (!(cv::norm(landed.at<cv::Vec2d>(i) - pixels.at<cv::Vec2d>(i)) <= kLargestMiss))
            normalised.at<cv::Vec2d>(i) = cv::Vec2d(nan, nan);
    return normalised;
}

}  // namespace

std::unique_ptr<PointCloud> backProjectDepth(const cv::Mat& depth, const cv::Mat& rgb,
                                             const CameraCalibrationDataComponent& calibration, std::string& reason) {
    const int width = depth.cols, height = depth.rows;
    const Eigen::Vector2i calibrated = calibration.imageSize.value();
    if (!calibrated.isZero() && (calibrated.x() != width || calibrated.y() != height)) {
        reason = fmt::format("the camera calibration is for {}x{} images, the images are {}x{}", calibrated.x(),
                             calibrated.y(), width, height);
        return nullptr;
    }
    const Eigen::Matrix3d& k = calibration.K.value();
    if (!k.allFinite() || !calibration.distortion.value().allFinite() || k(0, 0) == 0 || k(1, 1) == 0 ||
        !std::isfinite(1.0 / k.determinant())) {
        reason = "the camera calibration's intrinsic matrix or distortion is not usable";
        return nullptr;
    }

    const cv::Mat normalised = normalisedPixelCentres(width, height, calibration);
    cv::Mat depthValues;
    depth.convertTo(depthValues, CV_64F);
    const size_t count = size_t(width) * size_t(height);
    std::vector<Eigen::Vector3d> points(count);
    const double invalid = std::numeric_limits<double>::quiet_NaN();
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
            const size_t index = size_t(v) * size_t(width) + size_t(u);
            const double d = depthValues.at<double>(v, u);
            const cv::Vec2d xy = normalised.at<cv::Vec2d>(int(index));
            points[index] = std::isfinite(d) && d > 0 && std::isfinite(xy[0])
                                ? Eigen::Vector3d(d * xy[0], d * xy[1], d)
                                : Eigen::Vector3d(invalid, invalid, invalid);
        }

    std::vector<Eigen::Vector3d> colors;
    if (!rgb.empty()) {
        double scale = 1.0;
        if (rgb.depth() == CV_8U) scale = 1.0 / 255.0;
        if (rgb.depth() == CV_16U) scale = 1.0 / 65535.0;
        cv::Mat values;
        rgb.convertTo(values, CV_64F, scale);
        colors.resize(count);
        for (int v = 0; v < height; ++v)
            for (int u = 0; u < width; ++u) {
                const double* pixel = values.ptr<double>(v) + size_t(u) * size_t(values.channels());
                Eigen::Vector3d color(pixel[0], pixel[1], pixel[2]);
                colors[size_t(v) * size_t(width) + size_t(u)] = color.cwiseMax(0.0).cwiseMin(1.0);
            }
    }
    return std::make_unique<PointCloud>(std::move(points), std::vector<Eigen::Vector3d>{}, std::move(colors), width,
                                        height);
}

}  // namespace Tervalon
