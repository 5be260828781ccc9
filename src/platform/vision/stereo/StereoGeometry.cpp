/*
 * Turns two calibrated cameras into a rectified stereo pair and resamples image sets into it. The
 * three check functions validate settings and image sets. camerasOf builds StereoCameras from each
 * set's CameraCalibrationDataComponent, with the relative pose snapped to an exact rotation.
 * rectify returns rotations R1 and R2, projections P1 and P2, the reprojection Q and the pixel
 * maps, and skips the library for pairs that are rectified already. remapSet applies one camera's
 * maps to a set and attaches the rectified calibration built by componentOf, while
 * rectifiedCameras gives the poses and intrinsics the rectified images show.
 */
#include "platform/vision/stereo/StereoGeometry.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/RigidTransform.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"

#include <Eigen/Dense>
#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace Tervalon::StereoGeometry {

namespace {

using CalibrationGeometry::Camera;

// Copies element by element, so the difference between Eigen's column-major and OpenCV's row-major
// storage does not matter.
cv::Matx33d toCv(const Eigen::Matrix3d& m) {
    cv::Matx33d result;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) result(r, c) = m(r, c);
    return result;
}

Eigen::Matrix3d toEigen(const cv::Matx33d& m) {
    Eigen::Matrix3d result;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) result(r, c) = m(r, c);
    return result;
}

// A homogeneous transform with zero translation, used to turn world_from_left by a rectifying
// rotation.
Eigen::Matrix4d rotationOnly(const cv::Matx33d& rotation) {
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    result.topLeftCorner<3, 3>() = toEigen(rotation);
    return result;
}

// For a rectified projection P = K [I | t], the left 3x3 block is the new camera matrix K.
cv::Matx33d intrinsicsOf(const cv::Matx34d& projection) {
    return cv::Matx33d(projection(0, 0), projection(0, 1), projection(0, 2), projection(1, 0), projection(1, 1),
                       projection(1, 2), projection(2, 0), projection(2, 1), projection(2, 2));
}

/// Q of cv::stereoRectify for projections P1, P2 (horizontal or vertical baseline).
cv::Matx44d reprojectionOf(const cv::Matx34d& P1, const cv::Matx34d& P2, bool horizontal) {
    // Q times (x, y, d, 1) gives (x - cx1, y - cy1, f, W), and the depth of the pixel is f / W.
    const double f = P1(0, 0), cx1 = P1(0, 2), cy1 = P1(1, 2);
    cv::Matx44d Q = cv::Matx44d::zeros();
    Q(0, 0) = Q(1, 1) = 1.0;
    Q(0, 3) = -cx1;
    Q(1, 3) = -cy1;
    Q(2, 3) = f;
    if (horizontal) {
        // P2(0,3) holds f times tx, so dividing by f leaves the baseline term in the left camera's
        // units.
        const double tx = P2(0, 3) / P2(0, 0);
        // With f = 500, tx = -0.1 and equal principal points, a disparity of 10 gives W = 100 and
        // a depth of 5.
        Q(3, 2) = -1.0 / tx;
        Q(3, 3) = (cx1 - P2(0, 2)) / tx;
    } else {
        // A vertical baseline uses the same formulas along y.
        const double ty = P2(1, 3) / P2(1, 1);
        Q(3, 2) = -1.0 / ty;
        Q(3, 3) = (cy1 - P2(1, 2)) / ty;
    }
    return Q;
}

/// Moves the right principal point along the baseline so that points at `depth` have
/// zero disparity, and keeps Q consistent with it.
void shiftForZeroDisparity(Rectification& r, double depth) {
    // A depth of 0, or NaN (which fails the test), keeps zero disparity at infinity.
    if (!(depth > 0.0)) return;
    if (r.horizontal) {
        const double tx = r.P2(0, 3) / r.P2(0, 0);
        // With cx2 = cx1 - f tx / depth, W at zero disparity is f / depth, so Z = depth. For
        // example, f = 500, tx = -0.1 and depth 2 move cx2 to cx1 + 25.
        r.P2(0, 2) = r.P1(0, 2) - r.P1(0, 0) * tx / depth;
    } else {
        const double ty = r.P2(1, 3) / r.P2(1, 1);
        r.P2(1, 2) = r.P1(1, 2) - r.P1(1, 1) * ty / depth;
    }
    // Q depends on the right principal point, so it must be rebuilt after the shift.
    r.Q = reprojectionOf(r.P1, r.P2, r.horizontal);
}

// A fisheye camera never counts as distortion-free, so a fisheye pair always goes through the full
// rectification.
bool zeroDistortion(const Camera& camera) { return !camera.fisheye && cv::countNonZero(camera.distortion) == 0; }

/// The rectification of a pair that is rectified already, or nothing when it is not.
std::optional<Rectification> alreadyRectified(const StereoCameras& cameras, double zeroDisparityDepth) {
    // Only the right principal point along x may differ between the two cameras; it is checked
    // below against the zero-disparity shift.
    if (!zeroDistortion(cameras.left) || !zeroDistortion(cameras.right)) return std::nullopt;
    const cv::Matx33d& K1 = cameras.left.K;
    const cv::Matx33d& K2 = cameras.right.K;
    // The tolerance is relative, with a floor of 1: a focal length of 800 may differ by up to 8e-7
    // pixels.
    auto same = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a)); };
    if (!same(K1(0, 0), K2(0, 0)) || !same(K1(1, 1), K2(1, 1)) || !same(K1(1, 2), K2(1, 2)) || K1(0, 1) != 0.0 ||
        K2(0, 1) != 0.0)
        return std::nullopt;
    const Eigen::AngleAxisd turn(cameras.rightFromLeft.rotation());
    const Eigen::Vector3d t = cameras.rightFromLeft.translation();
    // The rotation must be nearly nothing and the translation must lie along x to within 1e-7 of
    // its length.
    if (std::abs(turn.angle()) > 1e-7 || std::abs(t.y()) > 1e-7 * std::abs(t.x()) ||
        std::abs(t.z()) > 1e-7 * std::abs(t.x()))
        return std::nullopt;
    Rectification r;
    r.P1 = cv::Matx34d(K1(0, 0), 0, K1(0, 2), 0, 0, K1(1, 1), K1(1, 2), 0, 0, 0, 1, 0);
    // P2(0,3) = fx tx has the same form the library's rectification produces, so reprojectionOf
    // reads both cases alike.
    r.P2 = cv::Matx34d(K2(0, 0), 0, K2(0, 2), K2(0, 0) * t.x(), 0, K2(1, 1), K2(1, 2), 0, 0, 0, 1, 0);
    // For example, fx = 500, tx = -0.1 and a depth of 2 need cx2 = cx1 + 25, the value
    // shiftForZeroDisparity would set.
    const double wantedCx2 = zeroDisparityDepth > 0.0 ? K1(0, 2) - K1(0, 0) * t.x() / zeroDisparityDepth : K1(0, 2);
    if (std::abs(K2(0, 2) - wantedCx2) > 1e-6) return std::nullopt;
    r.horizontal = true;
    r.Q = reprojectionOf(r.P1, r.P2, true);
    // The pixel maps stay empty cv::Mat here, and remapImage then copies each image unchanged.
    return r;
}

void pixelMaps(const Camera& camera, const cv::Matx33d& rotation, const cv::Matx34d& projection, const cv::Size& size,
               cv::Mat& mapX, cv::Mat& mapY) {
    // The fisheye version takes a 3x3 new camera matrix while the pinhole version takes the 3x4
    // projection. CV_32FC1 gives the separate float x and y maps that remap reads.
    if (camera.fisheye)
        cv::fisheye::initUndistortRectifyMap(camera.K, camera.distortion, rotation, intrinsicsOf(projection), size,
                                             CV_32FC1, mapX, mapY);
    else
        cv::initUndistortRectifyMap(camera.K, camera.distortion, rotation, projection, size, CV_32FC1, mapX, mapY);
}

/// Empty when the fisheye camera maps a ray to the middle of every edge of the image, the
/// points OpenCV's fisheye rectification sizes its new cameras by; else which edges it
/// misses. A model fitted to views near the image's centre may bend back before the edges:
/// beyond the peak of its image radius (theta_d of OpenCV's model) no ray lands, and the
/// rectified cameras OpenCV then makes have a focal length of a thousandth of a pixel. A
/// radius that grows up to 90 degrees off the axis is a lens that sees more than half the
/// sphere, which OpenCV rectifies well enough.
std::string unreachedEdges(const Camera& camera, const cv::Size& size, const char* which) {
    // These are the four coefficients of the fisheye model, theta_d = theta (1 + k1 theta^2 + k2
    // theta^4 + k3 theta^6 + k4 theta^8).
    const double k1 = camera.distortion.at<double>(0), k2 = camera.distortion.at<double>(1),
                 k3 = camera.distortion.at<double>(2), k4 = camera.distortion.at<double>(3);
    auto radius = [&](double theta) {
        const double t2 = theta * theta;
        return theta * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
    };
    constexpr double kStep = 5e-4;
    double peak = 0.0, peakAngle = 0.0;
    bool bendsBack = false;
    // The loop samples every 5e-4 radians up to 90 degrees, about 3142 steps, and stops at the
    // first radius that is not above the largest one so far.
    for (double theta = kStep; theta < CV_PI / 2 && !bendsBack; theta += kStep) {
        const double r = radius(theta);
        // The negated test also counts a NaN radius as bending back.
        bendsBack = !(r > peak);
        if (!bendsBack) {
            peak = r;
            peakAngle = theta;
        }
    }
    // A radius that keeps growing up to 90 degrees reaches every pixel, so there is nothing to
    // report.
    if (!bendsBack) return {};
    const cv::Matx33d& K = camera.K;
    const double w = size.width, h = size.height;
    const std::pair<const char*, cv::Point2d> middles[] = {
        {"left", {0.0, h / 2}}, {"right", {w, h / 2}}, {"top", {w / 2, 0.0}}, {"bottom", {w / 2, h}}};
    std::vector<std::string> missed;
    for (const auto& [edge, pixel] : middles) {
        // The edge pixel is taken back through K, including skew, to a distorted normalized point;
        // its distance from the axis is an image radius comparable with the peak.
        const double y = (pixel.y - K(1, 2)) / K(1, 1);
        const double x = (pixel.x - K(0, 2) - K(0, 1) * y) / K(0, 0);
        // A radius at or beyond the peak has no ray mapping to it.
        if (!(std::hypot(x, y) < peak)) missed.emplace_back(edge);
    }
    if (missed.empty()) return {};
    std::string edges = missed[0];
    // Joins the names as "left", "left and top" or "left, top and bottom".
    for (size_t i = 1; i < missed.size(); ++i) edges += (i + 1 == missed.size() ? " and " : ", ") + missed[i];
    return fmt::format("the {} camera's fisheye lens model maps no ray to the middle of the image's {} edge{} (its "
                       "image radius peaks at {:.3f}, {:.1f} degrees off the axis): it was calibrated from views that "
                       "do not reach {}",
                       which, edges, missed.size() > 1 ? "s" : "", peak, peakAngle * 180.0 / CV_PI,
                       missed.size() > 1 ? "them" : "it");
}

}  // namespace

std::string checkRectificationParameters(double alpha, double zeroDisparityDepth) {
    // NaN fails both tests and is refused.
    if (!(alpha == -1.0 || (alpha >= 0.0 && alpha <= 1.0)))
        return fmt::format("alpha must lie between 0 and 1, or be -1 for the automatic choice, not {}", alpha);
    // Negative values, NaN and infinity are refused.
    if (!(zeroDisparityDepth >= 0.0) || !std::isfinite(zeroDisparityDepth))
        return fmt::format("zero_disparity_depth must be 0 (zero disparity at infinity) or a positive finite depth, "
                           "not {}",
                           zeroDisparityDepth);
    return {};
}

std::string checkImageSet(const SharedImageSet* images, const char* what, const cv::Size* size) {
    if (!images) return fmt::format("the {} image set is missing", what);
    if (images->empty()) return fmt::format("the {} image set is empty", what);
    // Stops at the first bad image and names it by its index.
    for (int i = 0; i < images->size(); ++i) {
        const SharedImage* image = images->get(i);
        if (!image || !image->mem()) return fmt::format("image {} of the {} image set holds no pixels", i, what);
        if (image->slices() != 1) return fmt::format("image {} of the {} image set is not 2-D", i, what);
        if (size && (image->width() != size->width || image->height() != size->height))
            return fmt::format("image {} of the {} image set is {} x {}, the images to match are {} x {}", i, what,
                               image->width(), image->height(), size->width, size->height);
    }
    return {};
}

std::string checkPair(PairInputs& inputs) {
    // The first check without a size makes sure the left set has a first image before its size is
    // read; the second check then compares every left image with that first one.
    if (std::string problem = checkImageSet(inputs.left, "left", nullptr); !problem.empty()) return problem;
    const cv::Size size(inputs.left->get(0)->width(), inputs.left->get(0)->height());
    if (std::string problem = checkImageSet(inputs.left, "left", &size); !problem.empty()) return problem;
    if (std::string problem = checkImageSet(inputs.right, "right", &size); !problem.empty()) return problem;
    if (inputs.left->size() != inputs.right->size())
        return fmt::format("the left image set holds {} images, the right one {}: a stereo pair needs one right image "
                           "for every left image",
                           inputs.left->size(), inputs.right->size());
    // The size is written only when every check passes.
    inputs.size = size;
    return {};
}

std::optional<StereoCameras> camerasOf(const SharedImageSet& left, const SharedImageSet& right, const cv::Size& size,
                                       const Eigen::Matrix4d* rightFromLeft, std::string* reason) {
    auto fail = [&](const std::string& why) -> std::optional<StereoCameras> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    const auto* leftCalibration = left.components().findComponent<CameraCalibrationDataComponent>();
    const auto* rightCalibration = right.components().findComponent<CameraCalibrationDataComponent>();
    // When both calibrations are missing, only the left one is named.
    if (!leftCalibration || !rightCalibration)
        return fail(fmt::format("the {} image set has no camera calibration (CameraCalibrationDataComponent)",
                                leftCalibration ? "right" : "left"));
    StereoCameras cameras;
    cameras.size = size;
    std::string why;
    // `why` is shared between both calls; each failure overwrites it before it is reported.
    auto leftCamera = CalibrationGeometry::cameraOf(*leftCalibration, size, &why);
    if (!leftCamera) return fail("left camera: " + why);
    auto rightCamera = CalibrationGeometry::cameraOf(*rightCalibration, size, &why);
    if (!rightCamera) return fail("right camera: " + why);
    cameras.left = *leftCamera;
    cameras.right = *rightCamera;
    cameras.worldFromLeft = leftCalibration->registration.value();

    Eigen::Matrix4d relative;
    // A registration that is passed in overrides the right camera's own registration, which is
    // then not read.
    if (rightFromLeft) {
        relative = *rightFromLeft;
    } else {
        const Eigen::Matrix4d& worldFromRight = rightCalibration->registration.value();
        // The determinant test runs before the inverse so a singular matrix fails with a message
        // rather than giving infinities.
        if (!worldFromRight.allFinite() || std::abs(worldFromRight.determinant()) < 1e-12)
            return fail("the right camera's registration is not a rigid transform");
        // right_from_world times world_from_left gives right_from_left.
        relative = worldFromRight.inverse() * cameras.worldFromLeft;
    }
    if (!relative.allFinite() || !cameras.worldFromLeft.allFinite())
        return fail("the registration between the cameras holds values that are not finite");
    // Registrations typed in or read from files keep a few decimals: their rotation is
    // orthonormal to about 1e-5. The nearest rotation stands in for it, as Isometry3d's
    // inverse and OpenCV's rectification take the rotation to be exact.
    if (!isRigidTransform(relative, 1e-4))
        return fail("the registration between the cameras is not a rigid transform");
    // U V^T from the SVD is the orthogonal matrix nearest to the 3x3 block in the Frobenius norm.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(relative.topLeftCorner<3, 3>(),
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    cameras.rightFromLeft.linear() = svd.matrixU() * svd.matrixV().transpose();
    cameras.rightFromLeft.translation() = relative.topRightCorner<3, 1>();
    // A zero translation leaves no baseline, and the rectification would divide by it.
    if (!(cameras.rightFromLeft.translation().norm() > 0.0))
        return fail("the two cameras are registered at the same position: a stereo pair needs a baseline");
    return cameras;
}

StereoCameras Rectification::rectifiedCameras(const StereoCameras& cameras) const {
    StereoCameras result;
    result.size = cameras.size;
    result.left.K = intrinsicsOf(P1);
    result.right.K = intrinsicsOf(P2);
    // R1 turns old left-camera coordinates into rectified ones, so world_from_rectified_left is
    // world_from_left times R1 transposed.
    result.worldFromLeft = cameras.worldFromLeft * rotationOnly(R1.t());
    const Eigen::Isometry3d leftTurn(toEigen(R1)), rightTurn(toEigen(R2));
    // The rectified relative pose is R2 times right_from_left times R1 inverse; after
    // rectification this is ideally a pure translation along the baseline.
    result.rightFromLeft = rightTurn * cameras.rightFromLeft * leftTurn.inverse();
    // Numerically a rotation by 1e-16: make it what it stands for.
    if (Eigen::AngleAxisd(result.rightFromLeft.rotation()).angle() < 1e-9)
        result.rightFromLeft.linear().setIdentity();
    return result;
}

std::optional<Rectification> rectify(const StereoCameras& cameras, double alpha, double zeroDisparityDepth,
                                     std::string* reason) {
    // The early return skips the library call, the checks below and the pixel maps.
    if (auto same = alreadyRectified(cameras, zeroDisparityDepth)) return same;

    Rectification r;
    const cv::Matx33d R = toCv(cameras.rightFromLeft.rotation());
    const Eigen::Vector3d t = cameras.rightFromLeft.translation();
    const cv::Vec3d T(t.x(), t.y(), t.z());
    cv::Mat R1, R2, P1, P2, Q;
    try {
        if (cameras.left.fisheye && cameras.right.fisheye) {
            // Each fisheye lens is checked first, so a failure names the unreached edges rather
            // than producing cameras with a focal length of a thousandth of a pixel.
            for (const auto& [camera, which] : {std::pair{&cameras.left, "left"}, std::pair{&cameras.right, "right"}})
                if (std::string missed = unreachedEdges(*camera, cameras.size, which); !missed.empty()) {
                    if (reason) *reason = missed;
                    return std::nullopt;
                }
            // cv::fisheye has no free scaling; its balance has the same meaning between 0 and
            // 1, and its default (0) stands for alpha -1.
            const double balance = alpha < 0.0 ? 0.0 : alpha;
            cv::fisheye::stereoRectify(cameras.left.K, cameras.left.distortion, cameras.right.K,
                                       cameras.right.distortion, cameras.size, R, T, R1, R2, P1, P2, Q,
                                       cv::CALIB_ZERO_DISPARITY, cameras.size, balance, 1.0);
        } else {
            // A pinhole camera beside a fisheye camera: the rectifying rotations and the new
            // cameras come from the pinhole geometry of both; the pixel maps still undo each
            // lens with its own model.
            const cv::Mat leftDistortion = cameras.left.fisheye ? cv::Mat() : cameras.left.distortion;
            const cv::Mat rightDistortion = cameras.right.fisheye ? cv::Mat() : cameras.right.distortion;
            // Fisheye coefficients belong to a different model, so they are dropped from the
            // pinhole computation and that camera is treated as undistorted.
            cv::stereoRectify(cameras.left.K, leftDistortion, cameras.right.K, rightDistortion, cameras.size, R, T, R1,
                              R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY, alpha, cameras.size);
        }
    } catch (const cv::Exception& e) {
        if (reason) *reason = fmt::format("the pair could not be rectified: {}", libraryFailure(e));
        return std::nullopt;
    }
    r.R1 = cv::Matx33d(R1);
    r.R2 = cv::Matx33d(R2);
    r.P1 = cv::Matx34d(P1);
    r.P2 = cv::Matx34d(P2);
    // The layout is horizontal when the baseline term of P2 is at least as large along x. For
    // example, P2(0,3) = -50 and P2(1,3) = 0 give horizontal.
    r.horizontal = std::abs(r.P2(0, 3)) >= std::abs(r.P2(1, 3));
    // Q is rebuilt from P1 and P2 rather than taken from the library, so it has the same form
    // shiftForZeroDisparity writes.
    r.Q = reprojectionOf(r.P1, r.P2, r.horizontal);
    shiftForZeroDisparity(r, zeroDisparityDepth);
    // A focal length that is not positive catches collapsed cameras that are still finite.
    if (!cv::checkRange(cv::Mat(r.P1)) || !cv::checkRange(cv::Mat(r.P2)) || !(r.P1(0, 0) > 0.0)) {
        if (reason) *reason = "the rectification did not give finite cameras";
        return std::nullopt;
    }
    // The maps are built after the shift, so the right maps follow the moved principal point.
    pixelMaps(cameras.left, r.R1, r.P1, cameras.size, r.leftMapX, r.leftMapY);
    pixelMaps(cameras.right, r.R2, r.P2, cameras.size, r.rightMapX, r.rightMapY);
    return r;
}

cv::Mat remapImage(const cv::Mat& image, const cv::Mat& mapX, const cv::Mat& mapY, bool nearest) {
    // An empty map stands for the identity, as left by alreadyRectified, and the image is returned
    // as a copy.
    if (mapX.empty()) return image.clone();
    cv::Mat result;
    // Nearest-neighbour sampling keeps label values from being blended. Pixels whose source lies
    // outside the input become 0.
    cv::remap(image, result, mapX, mapY, nearest ? cv::INTER_NEAREST : cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    return result;
}

std::unique_ptr<CameraCalibrationDataComponent> componentOf(const Camera& camera, const cv::Size& size,
                                                            const Eigen::Matrix4d& worldFromCamera) {
    auto component = std::make_unique<CameraCalibrationDataComponent>();
    component->imageSize = Eigen::Vector2i(size.width, size.height);
    component->K = toEigen(camera.K);
    // At most five coefficients are copied and the rest stay zero, so a fisheye camera's k1 to k4
    // fill the first four.
    Eigen::Matrix<double, 5, 1> distortion = Eigen::Matrix<double, 5, 1>::Zero();
    for (int i = 0; i < int(camera.distortion.total()) && i < 5; ++i) distortion(i) = camera.distortion.at<double>(i);
    component->distortion = distortion;
    component->lensModel = camera.fisheye ? CameraCalibrationSettings::FISHEYE : CameraCalibrationSettings::STANDARD;
    component->registration = worldFromCamera;
    return component;
}

std::unique_ptr<SharedImageSet> remapSet(const SharedImageSet& images, const cv::Mat& mapX, const cv::Mat& mapY,
                                         const Camera& camera, const cv::Size& size,
                                         const Eigen::Matrix4d& worldFromCamera, const std::string& name) {
    auto result = std::make_unique<SharedImageSet>();
    // Label images are sampled by nearest neighbour, all other modalities linearly.
    const bool labels = images.modality() == Data::LABEL;
    std::vector<cv::Mat> remapped(size_t(images.size()));
    // Each index is written by exactly one worker into its own preallocated slot, so no locking is
    // needed. The images are added in order afterwards.
    cv::parallel_for_(cv::Range(0, images.size()), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
            remapped[size_t(i)] = remapImage(images.get(i)->mem()->mat(), mapX, mapY, labels);
    });
    for (int i = 0; i < images.size(); ++i) {
        auto image = MemImage::fromMat(remapped[size_t(i)]);
        // Each output image keeps its source's spacing and metric flag.
        image->setSpacing(images.get(i)->mem()->spacing());
        image->setMetric(images.get(i)->mem()->isMetric());
        result->add(std::move(image));
    }
    result->setModality(images.modality());
    result->setName(name);
    // Each output set carries the calibration of the rectified camera, so later stereo steps can
    // read it from the set itself.
    result->components().addComponent(componentOf(camera, size, worldFromCamera));
    return result;
}

}  // namespace Tervalon::StereoGeometry
