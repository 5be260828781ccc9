/*
 * Geometry shared by the calibration algorithms: it checks that an image set can be used, turns a
 * stored calibration into an OpenCV camera, and moves poses between OpenCV's rotation-vector form
 * and Eigen isometries. estimatePose solves PnP from point pairs and then refines the pose in
 * pixels, through refineFisheyePose for fisheye cameras because OpenCV's refiner models only the
 * pinhole lens. project maps object points back into the image with the same lens model.
 * meanDistance and drawPoints then measure and show how far those projections fall from the
 * detections.
 */
#include "platform/vision/calibration_algorithms/CalibrationGeometry.h"
#include "platform/data/LibraryFailure.h"

#include "platform/data/Algorithm.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/TargetDetection.h"
#include "platform/vision/imaging/GrayImage.h"

#include <Eigen/Cholesky>
#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace Tervalon::CalibrationGeometry {

// Stops at the first unusable image and names its index; an image passes only with pixels, one
// slice, 8-bit depth and 1, 3 or 4 channels.
bool supportedImages(const SharedImageSet& images) {
    if (images.empty()) return Algorithm::refuse("the image set is empty");
    for (int i = 0; i < images.size(); ++i) {
        // A missing image counts as one that holds no pixels.
        const MemImage* mem = images.get(i) ? images.get(i)->mem() : nullptr;
        if (!mem || mem->mat().empty()) return Algorithm::refuse(fmt::format("image {}: the image holds no pixels", i));
        if (mem->slices() != 1) return Algorithm::refuse(fmt::format("image {}: the image is not 2-D", i));
        if (mem->mat().depth() != CV_8U)
            return Algorithm::refuse(fmt::format("image {}: {}", i, not8BitReason("the image", mem->mat().depth())));
        const int channels = mem->channels();
        if (channels != 1 && channels != 3 && channels != 4)
            return Algorithm::refuse(fmt::format("image {}: the image has {} channels, not 1, 3 or 4", i, channels));
    }
    return true;
}

std::optional<Camera> cameraOf(const CameraCalibrationDataComponent& calibration, const cv::Size& imageSize,
                               std::string* reason) {
    // Fills `reason` only when the caller asked for one.
    auto fail = [&](const std::string& why) -> std::optional<Camera> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    const Eigen::Matrix3d& K = calibration.K.value();
    const auto& distortion = calibration.distortion.value();
    if (!K.allFinite() || !distortion.allFinite()) return fail("the image set's calibration holds values that are not finite");
    // Focal lengths must be positive and the last row exactly 0 0 1; the other entries are copied
    // unchecked.
    if (!(K(0, 0) > 0.0) || !(K(1, 1) > 0.0) || K(2, 0) != 0.0 || K(2, 1) != 0.0 || K(2, 2) != 1.0)
        return fail("the image set's calibration holds no intrinsic matrix (positive focal lengths, last row 0 0 1)");
    const Eigen::Vector2i& size = calibration.imageSize.value();
    // A zero size accepts any images; otherwise the size must match exactly, so a calibration for
    // 1920 x 1080 refuses 1280 x 720 images instead of being rescaled.
    if (size != Eigen::Vector2i::Zero() && (size.x() != imageSize.width || size.y() != imageSize.height))
        return fail(fmt::format("the image set's calibration is for {} x {} images, the images are {} x {}", size.x(),
                                size.y(), imageSize.width, imageSize.height));
    Camera camera;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) camera.K(r, c) = K(r, c);
    switch (calibration.lensModel.value()) {
        case CameraCalibrationSettings::STANDARD:
            // Standard model: the five coefficients go into slots 0 to 4 unchanged.
            for (int i = 0; i < 5; ++i) camera.distortion.at<double>(0, i) = distortion(i);
            break;
        case CameraCalibrationSettings::FISHEYE:
            // cv::fisheye takes four coefficients, so a nonzero fifth slot could only be lost and
            // is refused instead.
            if (distortion(4) != 0.0)
                return fail("the image set's fisheye calibration holds a fifth distortion coefficient; the fisheye "
                            "model has four (k1, k2, k3, k4)");
            camera.fisheye = true;
            // A fresh 4 x 1 vector replaces the camera's distortion, matching the four
            // coefficients cv::fisheye takes.
            camera.distortion = cv::Mat::zeros(4, 1, CV_64F);
            for (int i = 0; i < 4; ++i) camera.distortion.at<double>(i) = distortion(i);
            break;
        // Reached when the stored lens model holds a code other than 0 or 1.
        default:
            return fail(fmt::format("the image set's calibration has an unknown lens model {}",
                                    int(calibration.lensModel.value())));
    }
    return camera;
}

// Rodrigues turns the axis-angle vector (direction the axis, length the angle in radians) into a
// rotation matrix; with tvec the pose maps p to R p + t.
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

// The inverse of isometryOf: a pose converted to vectors and back has the same rotation and
// translation up to rounding.
void rvecTvecOf(const Eigen::Isometry3d& pose, cv::Vec3d& rvec, cv::Vec3d& tvec) {
    cv::Matx33d R;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) R(r, c) = pose.linear()(r, c);
        tvec[r] = pose.translation()(r);
    }
    cv::Rodrigues(R, rvec);
}

// Narrowed to float, so coordinates keep about seven significant digits.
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

namespace {

/// Levenberg-Marquardt on the reprojection error of a fisheye camera in pixels, over the six
/// pose parameters; OpenCV's solvePnPRefineLM knows the pinhole model only.
void refineFisheyePose(const Camera& camera, const std::vector<cv::Point3d>& object,
                       const std::vector<cv::Point2d>& image, cv::Vec3d& rvec, cv::Vec3d& tvec) {
    // Gives the sum of squared pixel residuals (projected minus detected, x then y per point), or
    // +infinity when any residual is not finite, so a bad trial never looks better. J, the 2N x 6
    // pose Jacobian, is filled only when asked for, so trial steps skip the derivative work.
    auto evaluate = [&](const cv::Vec3d& r, const cv::Vec3d& t, Eigen::MatrixXd* J, Eigen::VectorXd& residual) {
        std::vector<cv::Point2d> projected;
        cv::Mat jacobian;  // 2N x 15: f (2), c (2), k (4), rotation (3), translation (3), skew
        if (J)
            cv::fisheye::projectPoints(object, projected, r, t, camera.K, camera.distortion, 0.0, jacobian);
        else
            cv::fisheye::projectPoints(object, projected, r, t, camera.K, camera.distortion);
        residual.resize(Eigen::Index(2 * projected.size()));
        for (size_t i = 0; i < projected.size(); ++i) {
            residual(Eigen::Index(2 * i)) = projected[i].x - image[i].x;
            residual(Eigen::Index(2 * i + 1)) = projected[i].y - image[i].y;
        }
        if (J) {
            // Columns 8 to 13 of OpenCV's Jacobian hold the rotation and translation derivatives,
            // after focal lengths, principal point and the four coefficients; the intrinsics stay
            // fixed.
            J->resize(jacobian.rows, 6);
            for (int row = 0; row < jacobian.rows; ++row)
                for (int j = 0; j < 6; ++j) (*J)(row, j) = jacobian.at<double>(row, 8 + j);
        }
        return residual.allFinite() ? residual.squaredNorm() : std::numeric_limits<double>::infinity();
    };
    Eigen::MatrixXd J;
    Eigen::VectorXd residual, trialResidual;
    double cost = evaluate(rvec, tvec, &J, residual);
    // A starting pose that does not project to finite pixels is returned as it came.
    if (!std::isfinite(cost)) return;
    double lambda = 1e-3;
    for (int iteration = 0; iteration < 50; ++iteration) {
        // Gauss-Newton normal equations JᵀJ δ = -Jᵀr, damped in the loop below.
        const Eigen::Matrix<double, 6, 6> JtJ = J.transpose() * J;
        const Eigen::Matrix<double, 6, 1> gradient = J.transpose() * residual;
        bool improved = false;
        // Raises the damping tenfold until a step lowers the cost: from 1e-3, three rejected steps
        // reach 1, and the accepted step then lowers it to 0.1. At 1e10 or on a non-finite step it
        // gives up and keeps the best pose found.
        while (lambda < 1e10) {
            Eigen::Matrix<double, 6, 6> A = JtJ;
            // Each parameter is damped in proportion to its own curvature; the 1e-12 floor keeps a
            // parameter with zero curvature damped, so A stays solvable.
            A.diagonal() += lambda * JtJ.diagonal().cwiseMax(1e-12);
            const Eigen::Matrix<double, 6, 1> step = A.ldlt().solve(-gradient);
            if (!step.allFinite()) break;
            const cv::Vec3d r = rvec + cv::Vec3d(step(0), step(1), step(2));
            const cv::Vec3d t = tvec + cv::Vec3d(step(3), step(4), step(5));
            const double trialCost = evaluate(r, t, nullptr, trialResidual);
            // Only a lower cost is accepted, so the pose returned never has a larger reprojection
            // error than the one passed in.
            if (trialCost < cost) {
                const double decrease = cost - trialCost;
                rvec = r;
                tvec = t;
                // The Jacobian is recomputed at the accepted pose for the next iteration.
                cost = evaluate(rvec, tvec, &J, residual);
                lambda = std::max(lambda / 10.0, 1e-12);
                // A decrease below 1e-14 of the cost (of 1 when the cost is smaller) ends the
                // refinement as converged.
                improved = decrease > 1e-14 * std::max(1.0, cost);
                break;
            }
            lambda *= 10.0;
        }
        // At most 50 iterations; it stops early when no step lowered the cost enough.
        if (!improved) break;
    }
}

}  // namespace

std::optional<Eigen::Isometry3d> estimatePose(const Camera& camera, const std::vector<Eigen::Vector3d>& objectPoints,
                                              const std::vector<Eigen::Vector2d>& imagePoints, std::string* reason) {
    // Needs one image point for each object point and at least four pairs.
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
        // IPPE when liesOnTargetPlane holds for the object points, SQPnP otherwise.
        const int method = TargetDetection::liesOnTargetPlane(objectPoints) ? cv::SOLVEPNP_IPPE : cv::SOLVEPNP_SQPNP;
        if (camera.fisheye) {
            // The pose of the rays the points were seen along, then in pixels.
            std::vector<cv::Point2d> rays;
            // Without R and P the undistorted points come out as normalised coordinates (x/z,
            // y/z), so the solve below uses an identity matrix and no distortion.
            cv::fisheye::undistortPoints(image, rays, camera.K, camera.distortion, cv::noArray(), cv::noArray(),
                                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-12));
            const cv::Matx33d identity = cv::Matx33d::eye();
            if (!cv::solvePnP(object, rays, identity, cv::noArray(), rvec, tvec, false, method)) {
                if (reason) *reason = "PnP found no pose";
                return std::nullopt;
            }
            // The solve in ray space minimises error on the normalised plane, not in pixels; the
            // refinement measures it in the image, as the pinhole path does.
            refineFisheyePose(camera, object, image, rvec, tvec);
        } else {
            if (!cv::solvePnP(object, image, camera.K, camera.distortion, rvec, tvec, false, method)) {
                if (reason) *reason = "PnP found no pose";
                return std::nullopt;
            }
            // OpenCV's Levenberg-Marquardt refinement in pixels, with the pinhole distortion
            // included.
            cv::solvePnPRefineLM(object, image, camera.K, camera.distortion, rvec, tvec);
        }
    } catch (const cv::Exception& e) {
        if (reason) *reason = fmt::format("PnP failed: {}", libraryFailure(e));
        return std::nullopt;
    }
    // Catches a solver that reports success but returns NaN or infinite vectors.
    if (!std::isfinite(cv::norm(rvec)) || !std::isfinite(cv::norm(tvec))) {
        if (reason) *reason = "PnP gave no finite pose";
        return std::nullopt;
    }
    // The pose maps object points into the camera frame.
    return isometryOf(rvec, tvec);
}

std::vector<Eigen::Vector2d> project(const Camera& camera, const Eigen::Isometry3d& cameraFromWorld,
                                     const std::vector<Eigen::Vector3d>& objectPoints) {
    std::vector<Eigen::Vector2d> result;
    // Returns at once for no points.
    if (objectPoints.empty()) return result;
    std::vector<cv::Point3d> object;
    for (const Eigen::Vector3d& p : objectPoints) object.emplace_back(p.x(), p.y(), p.z());
    cv::Vec3d rvec, tvec;
    rvecTvecOf(cameraFromWorld, rvec, tvec);
    std::vector<cv::Point2d> projected;
    // Same lens model as estimatePose, so a projected estimate is measured the way it was fitted.
    if (camera.fisheye)
        cv::fisheye::projectPoints(object, projected, rvec, tvec, camera.K, camera.distortion);
    else
        cv::projectPoints(object, rvec, tvec, camera.K, camera.distortion, projected);
    // One image point for each object point, in the same order.
    for (const cv::Point2d& p : projected) result.emplace_back(p.x, p.y);
    return result;
}

double meanDistance(const std::vector<Eigen::Vector2d>& a, const std::vector<Eigen::Vector2d>& b) {
    // Only the first min(a, b) pairs count: with 3 and 2 points the mean is over 2; 0 when either
    // is empty.
    const size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += (a[i] - b[i]).norm();
    return sum / double(n);
}

cv::Mat drawPoints(const cv::Mat& gray, const std::vector<Eigen::Vector2d>& detected,
                   const std::vector<Eigen::Vector2d>& reprojected) {
    cv::Mat rgb;
    // `gray` must have one channel; the result has three, in RGB order.
    cv::cvtColor(gray, rgb, cv::COLOR_GRAY2RGB);
    // At least 3 pixels, or 1/200 of the shorter side: 5 for a 1920 x 1080 image.
    const int radius = std::max(3, std::min(rgb.cols, rgb.rows) / 200);
    // Sub-pixel positions through OpenCV's fixed-point drawing (4 fractional bits).
    const int shift = 4;
    // Coordinates are scaled by 16 = 2^shift, so x = 10.25 becomes 164.
    auto fixed = [&](const Eigen::Vector2d& p) { return cv::Point(cvRound(p.x() * 16), cvRound(p.y() * 16)); };
    for (const Eigen::Vector2d& p : detected)
        cv::circle(rgb, fixed(p), radius * 16, cv::Scalar(0, 255, 0), 1, cv::LINE_AA, shift);
    // Reprojections are drawn as red crosses reaching `radius` along each axis, so a good fit puts
    // each cross at the centre of its circle.
    for (const Eigen::Vector2d& p : reprojected) {
        const cv::Point c = fixed(p);
        const int d = radius * 16;
        // The two diagonals through c form the X.
        cv::line(rgb, c - cv::Point(d, d), c + cv::Point(d, d), cv::Scalar(255, 0, 0), 1, cv::LINE_AA, shift);
        cv::line(rgb, c - cv::Point(d, -d), c + cv::Point(d, -d), cv::Scalar(255, 0, 0), 1, cv::LINE_AA, shift);
    }
    return rgb;
}

}  // namespace Tervalon::CalibrationGeometry
