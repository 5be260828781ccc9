/*
 * Estimates the pinhole camera behind a dense point cloud from its grid: each valid cell gives a
 * pair of 3-D point and pixel (column, row), estimateProjection turns the pairs into a 3x4
 * projection by normalised DLT, OpenCV splits it into intrinsics and pose, and Ceres can refine
 * both on the reprojection error. run() clears its results first, thins the points by a stride,
 * and recentres them on their centroid before any estimate. It then folds the centroid back into
 * the stored pose and projection. estimateGridProjection builds the same pairs but stops at the
 * projection.
 */
#include "platform/vision/alignment/PointCloudCalibrationAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <ceres/rotation.h>
#include <ceres/solver.h>
#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <cmath>

namespace Tervalon {

namespace {

// run() fails below this many finite points, although estimateProjection alone accepts 6.
constexpr int kMinimumPoints = 12;
// The stride is valid / 4096 by integer division, so 10000 valid points give stride 2 and 5000
// points: up to about twice this count are kept.
constexpr int kSelectedPoints = 4096;

/// Similarity that moves the centroid to the origin and the mean distance to sqrt(dim).
template <int D>
Eigen::Matrix<double, D + 1, D + 1> normalisation(const std::vector<Eigen::Matrix<double, D, 1>>& values) {
    Eigen::Matrix<double, D, 1> centre = Eigen::Matrix<double, D, 1>::Zero();
    for (const auto& v : values) centre += v;
    centre /= double(values.size());
    double meanDistance = 0.0;
    for (const auto& v : values) meanDistance += (v - centre).norm();
    meanDistance /= double(values.size());
    // Example in 2-D: points (0,0) and (2,0) give centre (1,0), mean distance 1 and scale sqrt(2),
    // mapping them to (-sqrt(2),0) and (sqrt(2),0). Points that all coincide keep scale 1.
    const double scale = meanDistance > 0.0 ? std::sqrt(double(D)) / meanDistance : 1.0;
    Eigen::Matrix<double, D + 1, D + 1> t = Eigen::Matrix<double, D + 1, D + 1>::Identity();
    t.template topLeftCorner<D, D>() *= scale;
    t.template topRightCorner<D, 1>() = -scale * centre;
    return t;
}

// Residual of a zero-skew pinhole: intrinsics are fx, fy, cx, cy, rotation is angle-axis, and the
// point goes through rotation then translation before the divide by depth.
struct Reprojection {
    Reprojection(const Eigen::Vector3d& point, const Eigen::Vector2d& pixel) : point(point), pixel(pixel) {}
    template <class T>
    bool operator()(const T* intrinsics, const T* rotation, const T* translation, T* residual) const {
        const T p[3] = {T(point.x()), T(point.y()), T(point.z())};
        T camera[3];
        ceres::AngleAxisRotatePoint(rotation, p, camera);
        for (int i = 0; i < 3; ++i) camera[i] += translation[i];
        residual[0] = intrinsics[0] * camera[0] / camera[2] + intrinsics[2] - T(pixel.x());
        residual[1] = intrinsics[1] * camera[1] / camera[2] + intrinsics[3] - T(pixel.y());
        return true;
    }
    Eigen::Vector3d point;
    Eigen::Vector2d pixel;
};

}  // namespace

bool estimateProjection(const std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector2d>& pixels,
                        Eigen::Matrix<double, 3, 4>& projection, std::string& reason) {
    const size_t n = points.size();
    // On a size mismatch the reason reports the smaller of the two counts.
    if (n != pixels.size() || n < 6) {
        reason = fmt::format("a projection needs at least 6 point-to-pixel pairs, got {}", std::min(n, pixels.size()));
        return false;
    }
    for (size_t i = 0; i < n; ++i)
        if (!points[i].allFinite() || !pixels[i].allFinite()) {
            reason = "the point-to-pixel pairs hold non-finite values";
            return false;
        }

    // Points on one plane leave the projection undetermined: test the thinnest spread first.
    const Eigen::Matrix4d pointNorm = normalisation<3>(points);
    const Eigen::Matrix3d pixelNorm = normalisation<2>(pixels);
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const auto& p : points) {
        // The scatter of the normalised points has a smallest eigenvalue that measures their
        // thickness across the best-fitting plane. Below 1e-6 of the largest, the set counts as
        // planar; the negated comparison also rejects NaN.
        const Eigen::Vector3d q = pointNorm.topLeftCorner<3, 3>() * p + pointNorm.topRightCorner<3, 1>();
        scatter += q * q.transpose();
    }
    const Eigen::Vector3d spread = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter).eigenvalues();
    if (!(spread[0] > 1e-6 * spread[2])) {
        reason = "the points lie on one plane: no single camera fits them";
        return false;
    }

    // Each pair adds two DLT rows, P0.X - x P2.X and P1.X - y P2.X, to A^T A. The eigenvector of
    // its smallest eigenvalue minimises |A p| for |p| = 1.
    Eigen::Matrix<double, 12, 12> normal = Eigen::Matrix<double, 12, 12>::Zero();
    for (size_t i = 0; i < n; ++i) {
        const Eigen::Vector4d X = pointNorm * points[i].homogeneous();
        const Eigen::Vector3d x = pixelNorm * pixels[i].homogeneous();
        Eigen::Matrix<double, 2, 12> rows = Eigen::Matrix<double, 2, 12>::Zero();
        rows.block<1, 4>(0, 0) = X.transpose();
        rows.block<1, 4>(0, 8) = -x.x() * X.transpose();
        rows.block<1, 4>(1, 4) = X.transpose();
        rows.block<1, 4>(1, 8) = -x.y() * X.transpose();
        normal.noalias() += rows.transpose() * rows;
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 12, 12>> solver(normal);
    const auto& values = solver.eigenvalues();
    // Eigenvalues come in ascending order: the second smallest must stay clearly above zero, or
    // more than one projection fits equally well.
    if (solver.info() != Eigen::Success || !(values[1] > 1e-12 * values[11])) {
        reason = "the point-to-pixel pairs do not determine one projection";
        return false;
    }
    Eigen::Matrix<double, 3, 4> normalised;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) normalised(r, c) = solver.eigenvectors()(4 * r + c, 0);
    // Undoes both normalisations: P = Tpixel^-1 * Pnormalised * Tpoint.
    projection = pixelNorm.inverse() * normalised * pointNorm;
    const double rowLength = projection.block<1, 3>(2, 0).norm();
    if (!(rowLength > 0.0) || !projection.allFinite()) {
        reason = "the projection found has no finite depth axis";
        return false;
    }
    // With the first three entries of row 2 at unit length, row 2 times a homogeneous point gives
    // its depth in the points' units.
    projection /= rowLength;
    // Points in front of the camera have positive depth.
    double depthSign = 0.0;
    // A majority vote of depth signs picks the sign of P. A tie leaves it unchanged.
    for (const auto& p : points) depthSign += (projection.row(2) * p.homogeneous()) > 0.0 ? 1.0 : -1.0;
    if (depthSign < 0.0) projection = -projection;
    return true;
}

bool estimateGridProjection(const PointCloud& cloud, int maxPoints, Eigen::Matrix<double, 3, 4>& projection,
                            std::string& reason) {
    if (!cloud.isDense()) {
        reason = "the point cloud is not dense: its points have no pixels";
        return false;
    }
    std::vector<int> valid;
    valid.reserve(cloud.points().size());
    for (int i = 0; i < cloud.size(); ++i)
        if (cloud.points()[i].allFinite()) valid.push_back(i);
    // maxPoints <= 0 keeps every valid point. For example, 10000 valid and maxPoints 3000 give
    // stride 3 and 3334 points.
    const size_t stride = maxPoints > 0 && valid.size() > size_t(maxPoints) ? valid.size() / size_t(maxPoints) : 1;
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector2d> pixels;
    for (size_t k = 0; k < valid.size(); k += stride) {
        const int i = valid[k];
        points.push_back(cloud.points()[i]);
        // Cells are stored row by row: with width 100, index 1234 is pixel (34, 12).
        pixels.emplace_back(i % cloud.width(), i / cloud.width());
    }
    return estimateProjection(points, pixels, projection, reason);
}

PointCloudCalibrationAlgorithm::PointCloudCalibrationAlgorithm(const PointCloud* cloud)
    : Algorithm(1), m_cloud(cloud) {}

PointCloudCalibrationAlgorithm::~PointCloudCalibrationAlgorithm() = default;

// Every refusal returns early. A new instance is written only when a pointer to receive it is
// given.
bool PointCloudCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() != 1) return refuse(fmt::format("one point cloud is needed, got {} inputs", data.size()));
    const auto* cloud = dynamic_cast<const PointCloud*>(data.get(0));
    if (!cloud) return refuse("the input is not a point cloud");
    if (cloud->empty()) return refuse("the point cloud is empty");
    if (!cloud->isDense()) return refuse("the point cloud is not dense: its points have no pixels");
    if (algorithm) *algorithm = new PointCloudCalibrationAlgorithm(cloud);
    return true;
}

void PointCloudCalibrationAlgorithm::configure(const Properties* properties) {
    // The reader and writer walk the same key list, so configure() and configuration() use
    // identical names.
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void PointCloudCalibrationAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

void PointCloudCalibrationAlgorithm::configureDefaults() {
    useAllPoints = false;
    refineByReprojection = true;
}

int PointCloudCalibrationAlgorithm::run() {
    // Results are reset before any check, so every failed run leaves identity and zeros behind.
    m_pointsFromCamera = Eigen::Matrix4d::Identity();
    m_intrinsics = Eigen::Matrix3d::Identity();
    m_projection.setZero();
    m_reprojectionError = 0.0;
    m_pointsUsed = 0;
    if (!m_cloud) return fail(IncompleteInput, "no point cloud given");
    if (!m_cloud->isDense()) return fail(InvalidInput, "the point cloud is not dense: its points have no pixels");

    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector2d> pixels;
    {
        std::vector<int> valid;
        for (int i = 0; i < m_cloud->size(); ++i)
            if (m_cloud->points()[i].allFinite()) valid.push_back(i);
        if (valid.size() < size_t(kMinimumPoints))
            return fail(InvalidInput, fmt::format("{} valid points, at least {} needed", valid.size(), kMinimumPoints));
        // Without useAllPoints, clouds above kSelectedPoints valid points are thinned by a regular
        // stride over the valid indices.
        const size_t stride =
            !useAllPoints && valid.size() > size_t(kSelectedPoints) ? valid.size() / kSelectedPoints : 1;
        for (size_t k = 0; k < valid.size(); k += stride) {
            const int i = valid[k];
            points.push_back(m_cloud->points()[i]);
            pixels.emplace_back(i % m_cloud->width(), i / m_cloud->width());
        }
    }

    // The camera is found about the points' centroid: a scan in site coordinates, far from
    // the origin, makes the camera's translation huge against its steps, and the decomposition
    // and the refinement (which stops once a step is small against the parameters) lost the
    // pose to a thousandth of a degree.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : points) centroid += p / double(points.size());
    // Only the points move; the pixels stay, so the projection found maps centred points to
    // pixels.
    for (Eigen::Vector3d& p : points) p -= centroid;

    std::string reason;
    Eigen::Matrix<double, 3, 4> projection;
    if (!estimateProjection(points, pixels, projection, reason)) return fail(InvalidInput, reason);

    // decomposeProjectionMatrix gives an upper-triangular K, a rotation R and the camera centre as
    // a homogeneous 4-vector.
    cv::Mat P, K, R, centre;
    cv::eigen2cv(projection, P);
    try {
        cv::decomposeProjectionMatrix(P, K, R, centre);
    } catch (const cv::Exception& e) {
        return fail(Error, std::string("the projection could not be decomposed: ") + libraryFailure(e));
    }
    Eigen::Matrix3d intrinsics, rotation;
    Eigen::Vector4d homogeneousCentre;
    cv::cv2eigen(K, intrinsics);
    cv::cv2eigen(R, rotation);
    cv::cv2eigen(centre, homogeneousCentre);
    // The RQ split fixes the signs only up to pairs: make the focal lengths positive.
    for (int i = 0; i < 3; ++i) {
        if (intrinsics(i, i) < 0.0) {
            intrinsics.col(i) *= -1.0;
            rotation.row(i) *= -1.0;
        }
    }
    // A zero last centre coordinate means a camera at infinity; a negative determinant means a
    // mirrored one.
    if (!(std::abs(homogeneousCentre[3]) > 0.0) || !(rotation.determinant() > 0.0) || !(intrinsics(2, 2) > 0.0))
        return fail(InvalidInput, "the points fit no camera in front of them (a mirrored or infinitely far camera)");
    // The projection's scale is arbitrary, so K is scaled to K(2,2) = 1.
    intrinsics /= intrinsics(2, 2);
    Eigen::Vector3d cameraCentre = homogeneousCentre.head<3>() / homogeneousCentre[3];
    // Translation in the centred frame: t = -R C.
    Eigen::Vector3d translation = -rotation * cameraCentre;

    if (refineByReprojection) {
        // Only fx, fy, cx, cy are refined; any skew from the decomposition is dropped here.
        double k[4] = {intrinsics(0, 0), intrinsics(1, 1), intrinsics(0, 2), intrinsics(1, 2)};
        double angleAxis[3], t[3] = {translation.x(), translation.y(), translation.z()};
        // Ceres reads the rotation as nine column-major values, which is Eigen's default storage.
        const Eigen::Matrix3d columnMajor = rotation;
        ceres::RotationMatrixToAngleAxis(columnMajor.data(), angleAxis);
        ceres::Problem problem;
        for (size_t i = 0; i < points.size(); ++i)
            problem.AddResidualBlock(
                new ceres::AutoDiffCostFunction<Reprojection, 2, 4, 3, 3>(new Reprojection(points[i], pixels[i])),
                new ceres::HuberLoss(1.0), k, angleAxis, t);
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::DENSE_QR;
        options.max_num_iterations = 50;
        options.num_threads = 2;
        options.function_tolerance = 1e-12;
        options.parameter_tolerance = 1e-12;
        options.logging_type = ceres::SILENT;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        // The solver may stop at its iteration limit and still give a usable solution; only an
        // unusable one fails the run.
        if (!summary.IsSolutionUsable()) return fail(Error, "the reprojection refinement failed: " + summary.message);
        intrinsics << k[0], 0.0, k[2], 0.0, k[1], k[3], 0.0, 0.0, 1.0;
        Eigen::Matrix3d refined;
        ceres::AngleAxisToRotationMatrix(angleAxis, refined.data());
        rotation = refined;
        translation = Eigen::Vector3d(t[0], t[1], t[2]);
        if (!intrinsics.allFinite() || !(k[0] > 0.0) || !(k[1] > 0.0) || !translation.allFinite())
            return fail(Error, "the reprojection refinement gave no valid camera");
    }

    Eigen::Matrix<double, 3, 4> cameraFromPoints;
    // Brings the pose back to the uncentred points: R (p - c) + t = R p + (t - R c).
    cameraFromPoints << rotation, translation - rotation * centroid;
    double squared = 0.0;
    // The error uses the centred points with the pose in that frame, which equals the uncentred
    // error.
    for (size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d camera = rotation * points[i] + translation;
        squared += ((intrinsics * camera).hnormalized() - pixels[i]).squaredNorm();
    }

    m_intrinsics = intrinsics;
    m_projection = intrinsics * cameraFromPoints;
    // With K's last row (0,0,1), row 2 is R's third row, already of unit length; the division only
    // removes rounding.
    m_projection /= m_projection.block<1, 3>(2, 0).norm();
    m_pointsFromCamera.setIdentity();
    m_pointsFromCamera.topLeftCorner<3, 3>() = rotation.transpose();
    // Inverse of x = R p + t - R c: p = R^T x + c - R^T t, the camera-to-points transform.
    m_pointsFromCamera.topRightCorner<3, 1>() = centroid - rotation.transpose() * translation;
    // RMS over the points used, in pixels. For example, 4 points with a squared sum of 16 give 2.
    m_reprojectionError = std::sqrt(squared / double(points.size()));
    m_pointsUsed = static_cast<int>(points.size());
    return Success;
}

}  // namespace Tervalon
