/*
 * Test support that renders a planar target as an image from a given camera pose, with pinhole or
 * fisheye distortion, and projects target points with the same model so the ground truth matches
 * the picture. The constructor undistorts the centre of every supersampled sub-pixel once into a
 * normalized ray. Each render maps those rays through the target plane into target pixels, samples
 * them with remap and averages blocks back down to the camera size. cameraLookingAt and
 * viewsAround build the camera-from-target poses used for both calls.
 */
#include "support/RenderTarget.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace Tervalon::TestSupport {

// Equal focal lengths and no skew. Only k1 and k2 can be nonzero; the tangential terms and k3 are
// zero.
PinholeCamera PinholeCamera::make(double f, double cx, double cy, cv::Size size, double k1, double k2) {
    PinholeCamera camera;
    camera.K << f, 0, cx, 0, f, cy, 0, 0, 1;
    camera.distortion << k1, k2, 0, 0, 0;
    camera.size = size;
    return camera;
}

// Puts the four fisheye coefficients in the first four entries with the fifth zero; the flag
// switches both undistortion and projection to OpenCV's fisheye functions.
PinholeCamera PinholeCamera::makeFisheye(double f, double cx, double cy, cv::Size size, const Eigen::Vector4d& k) {
    PinholeCamera camera = make(f, cx, cy, size);
    camera.distortion << k, 0.0;
    camera.fisheye = true;
    return camera;
}

namespace {
cv::Mat toCv(const Eigen::Matrix3d& K) {
    cv::Mat m(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.at<double>(r, c) = K(r, c);
    return m;
}
cv::Mat toCv(const Eigen::Matrix<double, 5, 1>& d) {
    cv::Mat m(1, 5, CV_64F);
    for (int i = 0; i < 5; ++i) m.at<double>(0, i) = d(i);
    return m;
}
/// The camera's coefficients in the shape its model's OpenCV functions take.
cv::Mat distortionOf(const PinholeCamera& camera) {
    // The fisheye functions take exactly four coefficients, so only the first four columns are
    // kept; clone gives that slice its own contiguous data.
    return camera.fisheye ? toCv(camera.distortion).colRange(0, 4).clone() : toCv(camera.distortion);
}
}  // namespace

TargetRenderer::TargetRenderer(const PinholeCamera& camera, int supersampling)
    : m_camera(camera), m_supersampling(supersampling) {
    const int s = supersampling;
    const int width = camera.size.width * s, height = camera.size.height * s;
    // Sub-pixel (i, j) of the fine grid is at ((i + 0.5) / s - 0.5, ...) in the image, so
    // that averaging s x s blocks gives pixel centres at integers.
    cv::Mat points(height * width, 1, CV_64FC2);
    // For s = 2, sub-pixels 0 and 1 lie at -0.25 and 0.25, and their average is 0, the centre of
    // pixel 0.
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            points.at<cv::Vec2d>(j * width + i) = cv::Vec2d((i + 0.5) / s - 0.5, (j + 0.5) / s - 0.5);
    cv::Mat undistorted;
    // Up to 50 iterations with a 1e-12 tolerance make the iterative undistortion close to exact
    // even with strong distortion.
    const cv::TermCriteria exact(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-12);
    // With no rectification or new projection matrix given, the output is normalized coordinates
    // (x, y) on the plane z = 1.
    if (camera.fisheye)
        cv::fisheye::undistortPoints(points, undistorted, toCv(camera.K), distortionOf(camera), cv::noArray(),
                                     cv::noArray(), exact);
    else
        cv::undistortPoints(points, undistorted, toCv(camera.K), distortionOf(camera), cv::noArray(), cv::noArray(),
                            exact);
    // Reshaping to `height` rows gives one ray per fine-grid pixel, in the layout remap's maps
    // need.
    undistorted.reshape(2, height).convertTo(m_rays, CV_32FC2);
}

cv::Mat TargetRenderer::render(const cv::Mat& target, const Eigen::Matrix3d& pixelFromTarget,
                               const Eigen::Isometry3d& cameraFromTarget, uint8_t background) const {
    // A ray (x, y, 1) meets the plane z = 0 where (x, y, 1) ~ [r1 r2 t] (X, Y, 1).
    Eigen::Matrix3d planeToRay;
    planeToRay.col(0) = cameraFromTarget.linear().col(0);
    planeToRay.col(1) = cameraFromTarget.linear().col(1);
    planeToRay.col(2) = cameraFromTarget.translation();
    // planeToRay is singular when the camera centre lies in the target plane, so poses must view
    // the plane from off it.
    const Eigen::Matrix3d rayToPlane = planeToRay.inverse();
    // pixelFromTarget takes target-plane coordinates to pixels of the `target` image, so
    // rayToPixel goes straight from a ray to a target pixel.
    const Eigen::Matrix3d rayToPixel = pixelFromTarget * rayToPlane;

    cv::Mat mapX(m_rays.size(), CV_32F), mapY(m_rays.size(), CV_32F);
    for (int j = 0; j < m_rays.rows; ++j) {
        const cv::Vec2f* ray = m_rays.ptr<cv::Vec2f>(j);
        float* mx = mapX.ptr<float>(j);
        float* my = mapY.ptr<float>(j);
        for (int i = 0; i < m_rays.cols; ++i) {
            const Eigen::Vector3d r(ray[i][0], ray[i][1], 1.0);
            // Behind the camera the plane point has a negative depth: no target there.
            const double depthInverse = rayToPlane.row(2).dot(r);
            const Eigen::Vector3d p = rayToPixel * r;
            if (depthInverse <= 0.0 || std::abs(p.z()) < 1e-12) {
                // A coordinate far outside the target makes remap fill the sub-pixel with
                // `background` through BORDER_CONSTANT.
                mx[i] = my[i] = -1e6f;
                continue;
            }
            mx[i] = float(p.x() / p.z());
            my[i] = float(p.y() / p.z());
        }
    }
    cv::Mat fine, image;
    cv::remap(target, fine, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(background));
    // INTER_AREA averages each s x s block of the fine image into one camera pixel, which
    // anti-aliases the target edges.
    cv::resize(fine, image, m_camera.size, 0, 0, cv::INTER_AREA);
    return image;
}

std::vector<Eigen::Vector2d> TargetRenderer::project(const std::vector<Eigen::Vector3d>& targetPoints,
                                                     const Eigen::Isometry3d& cameraFromTarget) const {
    std::vector<cv::Point3d> object;
    for (const Eigen::Vector3d& p : targetPoints) object.emplace_back(p.x(), p.y(), p.z());
    cv::Matx33d R;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R(r, c) = cameraFromTarget.linear()(r, c);
    cv::Vec3d rvec, tvec(cameraFromTarget.translation().x(), cameraFromTarget.translation().y(),
                         cameraFromTarget.translation().z());
    // OpenCV's projection functions take the rotation as a Rodrigues vector.
    cv::Rodrigues(R, rvec);
    std::vector<cv::Point2d> image;
    if (m_camera.fisheye)
        cv::fisheye::projectPoints(object, image, rvec, tvec, toCv(m_camera.K), distortionOf(m_camera));
    else
        cv::projectPoints(object, rvec, tvec, toCv(m_camera.K), distortionOf(m_camera), image);
    std::vector<Eigen::Vector2d> result;
    for (const cv::Point2d& p : image) result.emplace_back(p.x, p.y);
    return result;
}

Eigen::Isometry3d cameraLookingAt(const Eigen::Vector3d& cameraInTarget, const Eigen::Vector3d& targetPoint,
                                  double rollDegrees) {
    // The camera z axis points from the camera to `targetPoint`. Removing z's share from the
    // target X axis gives camera x, so an unrolled view keeps the image rows along target X. A
    // viewing direction along target X leaves x zero.
    const Eigen::Vector3d z = (targetPoint - cameraInTarget).normalized();
    Eigen::Vector3d x = Eigen::Vector3d::UnitX() - z * z.x();
    x.normalize();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d targetFromCamera;
    targetFromCamera << x, y, z;
    // Multiplying on the right rolls about the camera's own z axis.
    targetFromCamera = targetFromCamera * Eigen::AngleAxisd(rollDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ());
    Eigen::Isometry3d cameraFromTarget = Eigen::Isometry3d::Identity();
    cameraFromTarget.linear() = targetFromCamera.transpose();
    // Inverts the rigid transform: the rotation transposes, and the translation becomes -R^T times
    // the camera position.
    cameraFromTarget.translation() = -(targetFromCamera.transpose() * cameraInTarget);
    return cameraFromTarget;
}

std::vector<Eigen::Isometry3d> viewsAround(const Eigen::Vector3d& centre, double distance, int count) {
    std::vector<Eigen::Isometry3d> views;
    for (int i = 0; i < count; ++i) {
        // Tilts of 15 to 35 degrees towards directions spread around the circle.
        const double tilt = (15.0 + 20.0 * ((i * 7) % count) / std::max(1, count - 1)) * M_PI / 180.0;
        const double direction = 2.0 * M_PI * i / count + 0.3;
        // The negative z places each camera at depth -distance * cos(tilt), on one fixed side of
        // the plane z = 0.
        const Eigen::Vector3d offset(std::sin(tilt) * std::cos(direction), std::sin(tilt) * std::sin(direction),
                                     -std::cos(tilt));
        // The roll stays within plus or minus 8 degrees and changes from view to view.
        const double roll = 8.0 * std::sin(1.7 * i);
        // Aimed a little beside the centre, so that the target wanders over the image.
        const Eigen::Vector3d aim = centre + Eigen::Vector3d(0.12 * distance * std::cos(2.3 * i),
                                                             0.09 * distance * std::sin(1.9 * i), 0.0);
        views.push_back(cameraLookingAt(centre + distance * offset, aim, roll));
    }
    return views;
}

}  // namespace Tervalon::TestSupport
