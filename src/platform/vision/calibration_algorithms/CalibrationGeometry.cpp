#include "platform/vision/calibration_algorithms/CalibrationGeometry.h"

#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/TargetDetection.h"

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace Tervalon::CalibrationGeometry {

bool supportedImages(const SharedImageSet& images) {
    if (images.empty()) return false;
    for (const auto& image : images.images()) {
        const MemImage* mem = image ? image->mem() : nullptr;
        if (!mem || mem->mat().empty() || mem->slices() != 1 || mem->mat().depth() != CV_8U) return false;
        const int channels = mem->channels();
        if (channels != 1 && channels != 3 && channels != 4) return false;
    }
    return true;
}

std::optional<Camera> cameraOf(const CameraCalibrationDataComponent& calibration, const cv::Size& imageSize,
                               std::string* reason) {
    auto fail = [&](const std::string& why) -> std::optional<Camera> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    const Eigen::Matrix3d& K = calibration.K.value();
    const auto& distortion = calibration.distortion.value();
    if (!K.allFinite() || !distortion.allFinite()) return fail("the image set's calibration holds values that are not finite");
    if (!(K(0, 0) > 0.0) || !(K(1, 1) > 0.0) || K(2, 0) != 0.0 || K(2, 1) != 0.0 || K(2, 2) != 1.0)
        return fail("the image set's calibration holds no intrinsic matrix (positive focal lengths, last row 0 0 1)");
    const Eigen::Vector2i& size = calibration.imageSize.value();
    if (size != Eigen::Vector2i::Zero() && (size.x() != imageSize.width || size.y() != imageSize.height))
        return fail(fmt::format("the image set's calibration is for {} x {} images, the images are {} x {}", size.x(),
                                size.y(), imageSize.width, imageSize.height));
    Camera camera;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) camera.K(r, c) = K(r, c);
    for (int i = 0; i < 5; ++i) camera.distortion.at<double>(0, i) = distortion(i);
    return camera;
}

Eigen::Isometry3d isometryOf(const cv::Vec3d& rvec, const cv::Vec3d& tvec) {
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) pose.linear()(r, c) = R(r, c);
        pose.translation()(r) = tvec[r];
    }
    return pose;
}

void rvecTvecOf(const Eigen::Isometry3d& pose, cv::Vec3d& rvec, cv::Vec3d& tvec) {
    cv::Matx33d R;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) R(r, c) = pose.linear()(r, c);
        tvec[r] = pose.translation()(r);
    }
    cv::Rodrigues(R, rvec);
}

std::vector<cv::Point3f> toCv(const std::vector<Eigen::Vector3d>& points) {
    std::vector<cv::Point3f> result;
    result.reserve(points.size());
    for (const Eigen::Vector3d& p : points) result.emplace_back(float(p.x()), float(p.y()), float(p.z()));
    return result;
}

std::vector<cv::Point2f> toCv(const std::vector<Eigen::Vector2d>& points) {
    std::vector<cv::Point2f> result;
    result.reserve(points.size());
    for (const Eigen::Vector2d& p : points) result.emplace_back(float(p.x()), float(p.y()));
    return result;
}

std::optional<Eigen::Isometry3d> estimatePose(const Camera& camera, const std::vector<Eigen::Vector3d>& objectPoints,
                                              const std::vector<Eigen::Vector2d>& imagePoints, std::string* reason) {
    if (objectPoints.size() != imagePoints.size() || objectPoints.size() < 4) {
        if (reason) *reason = fmt::format("{} points are too few for a pose (at least 4)", imagePoints.size());
        return std::nullopt;
    }
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (size_t i = 0; i < objectPoints.size(); ++i) {
        object.emplace_back(objectPoints[i].x(), objectPoints[i].y(), objectPoints[i].z());
        image.emplace_back(imagePoints[i].x(), imagePoints[i].y());
    }
    cv::Vec3d rvec, tvec;
    try {
        const int method = TargetDetection::liesOnTargetPlane(objectPoints) ? cv::SOLVEPNP_IPPE : cv::SOLVEPNP_SQPNP;
        if (!cv::solvePnP(object, image, camera.K, camera.distortion, rvec, tvec, false, method)) {
            if (reason) *reason = "PnP found no pose";
            return std::nullopt;
        }
        cv::solvePnPRefineLM(object, image, camera.K, camera.distortion, rvec, tvec);
    } catch (const cv::Exception& e) {
        if (reason) *reason = fmt::format("PnP failed: {}", e.what());
        return std::nullopt;
    }
    if (!std::isfinite(cv::norm(rvec)) || !std::isfinite(cv::norm(tvec))) {
        if (reason) *reason = "PnP gave no finite pose";
        return std::nullopt;
    }
    return isometryOf(rvec, tvec);
}

std::vector<Eigen::Vector2d> project(const Camera& camera, const Eigen::Isometry3d& cameraFromWorld,
                                     const std::vector<Eigen::Vector3d>& objectPoints) {
    std::vector<Eigen::Vector2d> result;
    if (objectPoints.empty()) return result;
    std::vector<cv::Point3d> object;
    for (const Eigen::Vector3d& p : objectPoints) object.emplace_back(p.x(), p.y(), p.z());
    cv::Vec3d rvec, tvec;
    rvecTvecOf(cameraFromWorld, rvec, tvec);
    std::vector<cv::Point2d> projected;
    cv::projectPoints(object, rvec, tvec, camera.K, camera.distortion, projected);
    for (const cv::Point2d& p : projected) result.emplace_back(p.x, p.y);
    return result;
}

double meanDistance(const std::vector<Eigen::Vector2d>& a, const std::vector<Eigen::Vector2d>& b) {
    const size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += (a[i] - b[i]).norm();
    return sum / double(n);
}

cv::Mat drawPoints(const cv::Mat& gray, const std::vector<Eigen::Vector2d>& detected,
                   const std::vector<Eigen::Vector2d>& reprojected) {
    cv::Mat rgb;
    cv::cvtColor(gray, rgb, cv::COLOR_GRAY2RGB);
    const int radius = std::max(3, std::min(rgb.cols, rgb.rows) / 200);
    // Sub-pixel positions through OpenCV's fixed-point drawing (4 fractional bits).
    const int shift = 4;
    auto fixed = [&](const Eigen::Vector2d& p) { return cv::Point(cvRound(p.x() * 16), cvRound(p.y() * 16)); };
    for (const Eigen::Vector2d& p : detected)
        cv::circle(rgb, fixed(p), radius * 16, cv::Scalar(0, 255, 0), 1, cv::LINE_AA, shift);
    for (const Eigen::Vector2d& p : reprojected) {
        const cv::Point c = fixed(p);
        const int d = radius * 16;
        cv::line(rgb, c - cv::Point(d, d), c + cv::Point(d, d), cv::Scalar(255, 0, 0), 1, cv::LINE_AA, shift);
        cv::line(rgb, c - cv::Point(d, -d), c + cv::Point(d, -d), cv::Scalar(255, 0, 0), 1, cv::LINE_AA, shift);
    }
    return rgb;
}

}  // namespace Tervalon::CalibrationGeometry
