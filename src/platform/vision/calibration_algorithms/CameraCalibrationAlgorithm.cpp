#include "platform/vision/calibration_algorithms/CameraCalibrationAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/CalibrationGeometry.h"
#include "platform/vision/calibration_algorithms/TargetDetection.h"
#include "platform/vision/imaging/GrayImage.h"

#include <Eigen/Dense>
#include <fmt/format.h>
#include <opencv2/calib3d.hpp>

#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>

namespace Tervalon {

namespace {

const char* kCategory = "CameraCalibration";
using Vector5d = Eigen::Matrix<double, 5, 1>;
using Settings = CameraCalibrationSettings;

/// A view the calibration can use: its image and what was detected in it.
struct View {
    int image = 0;
    TargetDetection::Result detection;
};

/// The camera model of one estimate and the poses of its views.
struct Estimate {
    bool fisheye = false;
    cv::Matx33d K = cv::Matx33d::eye();
    cv::Mat distortion;  // 1 x 5 (pinhole) or 4 x 1 (fisheye), CV_64F
    std::vector<cv::Vec3d> rvecs, tvecs;
    Eigen::Vector4d stdK = Eigen::Vector4d::Zero();
    Vector5d stdDistortion = Vector5d::Zero();

    std::vector<Eigen::Vector2d> project(const std::vector<Eigen::Vector3d>& points, size_t view) const {
        std::vector<cv::Point3d> object;
        for (const Eigen::Vector3d& p : points) object.emplace_back(p.x(), p.y(), p.z());
        std::vector<cv::Point2d> projected;
        if (fisheye)
            cv::fisheye::projectPoints(object, projected, rvecs[view], tvecs[view], K, distortion);
        else
            cv::projectPoints(object, rvecs[view], tvecs[view], K, distortion, projected);
        std::vector<Eigen::Vector2d> result;
        for (const cv::Point2d& p : projected) result.emplace_back(p.x, p.y);
        return result;
    }

    /// Distortion in the component's five slots: k1, k2, p1, p2, k3 for the pinhole model,
    /// k1, k2, k3, k4, 0 for the fisheye model.
    Vector5d distortionVector() const {
        Vector5d d = Vector5d::Zero();
        for (int i = 0; i < int(distortion.total()) && i < 5; ++i) d(i) = distortion.at<double>(i);
        return d;
    }
};

/// Diverse views, at most `maximum`: the view covering most of the image first, then
/// repeatedly the view farthest from every chosen one in where the target appears (centre
/// of its points), how large (their spread) and how tilted (the target's normal from a
/// rough pose). Deterministic: ties go to the earlier image. Returns positions in `views`,
/// ascending.
std::vector<size_t> selectDiverseViews(const std::vector<View>& views, const cv::Size& size, int maximum) {
    const size_t n = views.size();
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    if (maximum <= 0 || n <= size_t(maximum)) return all;

    CalibrationGeometry::Camera rough;
    const double f = std::max(size.width, size.height);
    rough.K = cv::Matx33d(f, 0, (size.width - 1) / 2.0, 0, f, (size.height - 1) / 2.0, 0, 0, 1);
    std::vector<Eigen::Matrix<double, 5, 1>> features(n);
    std::vector<double> coverage(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& points = views[i].detection.imagePoints;
        Eigen::Vector2d mean = Eigen::Vector2d::Zero();
        for (const Eigen::Vector2d& p : points) mean += p;
        mean /= double(points.size());
        double spread = 0.0;
        for (const Eigen::Vector2d& p : points) spread += (p - mean).squaredNorm();
        spread = std::sqrt(spread / double(points.size())) / std::hypot(size.width, size.height);
        Eigen::Vector3d normal(0, 0, 1);
        if (auto pose = CalibrationGeometry::estimatePose(rough, views[i].detection.objectPoints, points, nullptr))
            normal = pose->linear().col(2);
        features[i] << mean.x() / size.width, mean.y() / size.height, spread, normal.x(), normal.y();
        coverage[i] = spread * double(points.size());
    }
    std::vector<size_t> chosen;
    std::vector<double> distance(n, std::numeric_limits<double>::infinity());
    std::vector<bool> taken(n, false);
    size_t next = size_t(std::max_element(coverage.begin(), coverage.end()) - coverage.begin());
    while (chosen.size() < size_t(maximum)) {
        chosen.push_back(next);
        taken[next] = true;
        double best = -1.0;
        for (size_t i = 0; i < n; ++i) {
            if (taken[i]) continue;
            distance[i] = std::min(distance[i], (features[i] - features[next]).norm());
            if (distance[i] > best) {
                best = distance[i];
                next = i;
            }
        }
        if (best < 0.0) break;
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

/// Standard deviations of fx, fy, cx, cy, k1 ... k4 of a fisheye estimate, from the
/// Jacobian of all residuals (intrinsics and every view's pose), as OpenCV does for the
/// pinhole model. Fixed parameters get 0.
void fisheyeDeviations(Estimate& estimate, const std::vector<View>& views, const std::vector<bool>& fixedIntrinsics) {
    const int intrinsics = 8;  // fx, fy, cx, cy, k1 ... k4
    std::vector<int> freeColumn(intrinsics, -1);
    int parameters = 0;
    for (int j = 0; j < intrinsics; ++j)
        if (!fixedIntrinsics[size_t(j)]) freeColumn[size_t(j)] = parameters++;
    const int firstPose = parameters;
    parameters += 6 * int(views.size());
    size_t residuals = 0;
    for (const View& v : views) residuals += 2 * v.detection.imagePoints.size();
    if (residuals <= size_t(parameters)) return;

    Eigen::MatrixXd JtJ = Eigen::MatrixXd::Zero(parameters, parameters);
    double squaredError = 0.0;
    for (size_t v = 0; v < views.size(); ++v) {
        std::vector<cv::Point3d> object;
        for (const Eigen::Vector3d& p : views[v].detection.objectPoints) object.emplace_back(p.x(), p.y(), p.z());
        std::vector<cv::Point2d> projected;
        cv::Mat jacobian;  // 2N x 15: f (2), c (2), k (4), rotation (3), translation (3), skew
        cv::fisheye::projectPoints(object, projected, estimate.rvecs[v], estimate.tvecs[v], estimate.K,
                                   estimate.distortion, 0.0, jacobian);
        Eigen::MatrixXd J = Eigen::MatrixXd::Zero(jacobian.rows, parameters);
        for (int r = 0; r < jacobian.rows; ++r) {
            for (int j = 0; j < intrinsics; ++j)
                if (freeColumn[size_t(j)] >= 0) J(r, freeColumn[size_t(j)]) = jacobian.at<double>(r, j);
            for (int j = 0; j < 6; ++j) J(r, firstPose + 6 * int(v) + j) = jacobian.at<double>(r, 8 + j);
        }
        JtJ += J.transpose() * J;
        for (size_t i = 0; i < projected.size(); ++i) {
            const Eigen::Vector2d& p = views[v].detection.imagePoints[i];
            squaredError += std::pow(projected[i].x - p.x(), 2) + std::pow(projected[i].y - p.y(), 2);
        }
    }
    const double variance = squaredError / double(residuals - size_t(parameters));
    Eigen::FullPivLU<Eigen::MatrixXd> lu(JtJ);
    if (!lu.isInvertible()) return;
    const Eigen::VectorXd deviations = (lu.inverse().diagonal() * variance).cwiseMax(0.0).cwiseSqrt();
    for (int j = 0; j < intrinsics; ++j) {
        const double value = freeColumn[size_t(j)] >= 0 ? deviations(freeColumn[size_t(j)]) : 0.0;
        if (j < 4)
            estimate.stdK(j) = value;
        else
            estimate.stdDistortion(j - 4) = value;
    }
}

/// Pinhole refinement of the intrinsics (fx, fy, cx, cy, k1, k2, p1, p2, k3, those not in
/// `fixed`) and of every view's pose, minimising the same squared reprojection error as
/// cv::calibrateCamera from the same start. The poses couple only through the intrinsics,
/// so each damped step eliminates them view by view (Schur complement) and solves a system
/// of at most nine unknowns; OpenCV decomposes the whole system (9 + 6 per view unknowns)
/// by SVD in every step, which costs most of a calibration's time. The standard deviations
/// are those OpenCV reports: the residual variance times the diagonal of the inverse of
/// JᵀJ, its intrinsic block again by the Schur complement. False where the refinement does
/// not find a finite camera: the caller falls back to OpenCV.
bool refinePinhole(const std::vector<std::vector<cv::Point3f>>& object,
                   const std::vector<std::vector<cv::Point2f>>& image, const std::array<bool, 9>& fixed,
                   cv::Mat& K, cv::Mat& distortion, std::vector<cv::Vec3d>& rvecs, std::vector<cv::Vec3d>& tvecs,
                   Eigen::Matrix<double, 9, 1>& deviations) {
    using Mat6 = Eigen::Matrix<double, 6, 6>;
    using Vec6 = Eigen::Matrix<double, 6, 1>;
    const size_t views = object.size();
    // In double precision: cv::projectPoints projects in the precision of its input.
    std::vector<std::vector<cv::Point3d>> targets(views);
    for (size_t v = 0; v < views; ++v) targets[v].assign(object[v].begin(), object[v].end());
    std::vector<int> free;
    for (int j = 0; j < 9; ++j)
        if (!fixed[size_t(j)]) free.push_back(j);
    const int m = int(free.size());
    Eigen::Matrix<double, 9, 1> intrinsics;
    intrinsics << K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2),
        distortion.at<double>(0), distortion.at<double>(1), distortion.at<double>(2), distortion.at<double>(3),
        distortion.at<double>(4);
    auto cameraOf = [](const Eigen::Matrix<double, 9, 1>& x, cv::Matx33d& k, cv::Matx<double, 1, 5>& d) {
        k = cv::Matx33d(x(0), 0, x(2), 0, x(1), x(3), 0, 0, 1);
        d = cv::Matx<double, 1, 5>(x(4), x(5), x(6), x(7), x(8));
    };
    std::vector<Vec6> poses(views);
    for (size_t v = 0; v < views; ++v)
        for (int i = 0; i < 3; ++i) {
            poses[v](i) = rvecs[v][i];
            poses[v](3 + i) = tvecs[v][i];
        }
    size_t residuals = 0;
    for (const auto& points : image) residuals += 2 * points.size();

    // Normal equations at (intrinsics, poses): U, W_v, V_v the blocks of JᵀJ, g the gradient
    // parts Jᵀr; the sum of squared residuals is returned.
    Eigen::MatrixXd U(m, m), W(m, 6 * int(views));
    Eigen::VectorXd gi(m);
    std::vector<Mat6> V(views);
    std::vector<Vec6> ge(views);
    auto evaluate = [&](const Eigen::Matrix<double, 9, 1>& x, const std::vector<Vec6>& p, bool normal) {
        cv::Matx33d k;
        cv::Matx<double, 1, 5> d;
        cameraOf(x, k, d);
        if (normal) {
            U.setZero();
            gi.setZero();
        }
        double cost = 0.0;
        std::vector<cv::Point2d> projected;
        cv::Mat jacobian;
        for (size_t v = 0; v < views; ++v) {
            const cv::Vec3d r(p[v](0), p[v](1), p[v](2)), t(p[v](3), p[v](4), p[v](5));
            if (normal)
                cv::projectPoints(targets[v], r, t, k, d, projected, jacobian);
            else
                cv::projectPoints(targets[v], r, t, k, d, projected);
            const int n = int(projected.size());
            Eigen::VectorXd residual(2 * n);
            for (int i = 0; i < n; ++i) {
                residual(2 * i) = projected[size_t(i)].x - image[v][size_t(i)].x;
                residual(2 * i + 1) = projected[size_t(i)].y - image[v][size_t(i)].y;
            }
            cost += residual.squaredNorm();
            if (!normal) continue;
            // Columns: rotation (3), translation (3), f (2), c (2), distortion (5).
            Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> J(
                jacobian.ptr<double>(), jacobian.rows, jacobian.cols);
            Eigen::MatrixXd Ji(2 * n, m);
            for (int j = 0; j < m; ++j) Ji.col(j) = J.col(6 + free[size_t(j)]);
            const auto Je = J.leftCols(6);
            U.noalias() += Ji.transpose() * Ji;
            gi.noalias() += Ji.transpose() * residual;
            W.middleCols(6 * int(v), 6).noalias() = Ji.transpose() * Je;
            V[v].noalias() = Je.transpose() * Je;
            ge[v].noalias() = Je.transpose() * residual;
        }
        return cost;
    };

    double cost = evaluate(intrinsics, poses, true);
    double lambda = 1e-3;
    for (int iteration = 0; iteration < 100 && std::isfinite(cost); ++iteration) {
        // Marquardt's damping of the diagonal, as OpenCV's solver does.
        Eigen::MatrixXd S = U;
        Eigen::VectorXd b = -gi;
        for (int j = 0; j < m; ++j) S(j, j) *= 1.0 + lambda;
        std::vector<Mat6> Vinv(views);
        for (size_t v = 0; v < views; ++v) {
            Mat6 damped = V[v];
            for (int j = 0; j < 6; ++j) damped(j, j) *= 1.0 + lambda;
            Vinv[v] = damped.ldlt().solve(Mat6::Identity());
            const auto Wv = W.middleCols(6 * int(v), 6);
            S.noalias() -= Wv * Vinv[v] * Wv.transpose();
            b.noalias() += Wv * (Vinv[v] * ge[v]);
        }
        const Eigen::VectorXd di = m > 0 ? Eigen::VectorXd(S.ldlt().solve(b)) : Eigen::VectorXd();
        Eigen::Matrix<double, 9, 1> nextIntrinsics = intrinsics;
        for (int j = 0; j < m; ++j) nextIntrinsics(free[size_t(j)]) += di(j);
        std::vector<Vec6> nextPoses(views);
        double change = di.squaredNorm(), size = 0.0;
        for (size_t v = 0; v < views; ++v) {
            const Vec6 de = -Vinv[v] * (ge[v] + W.middleCols(6 * int(v), 6).transpose() * di);
            nextPoses[v] = poses[v] + de;
            change += de.squaredNorm();
            size += poses[v].squaredNorm();
        }
        for (int j : free) size += intrinsics(j) * intrinsics(j);
        if (!di.allFinite() || !std::isfinite(change)) return false;
        const double nextCost = evaluate(nextIntrinsics, nextPoses, false);
        if (std::isfinite(nextCost) && nextCost <= cost) {
            intrinsics = nextIntrinsics;
            poses = nextPoses;
            const double previous = cost;
            cost = evaluate(intrinsics, poses, true);
            lambda = std::max(lambda / 10.0, 1e-15);
            if (std::sqrt(change) <= DBL_EPSILON * std::sqrt(size) || previous - cost <= 1e-16 * previous) break;
        } else {
            lambda *= 10.0;
            if (lambda > 1e16) break;
        }
    }
    if (!intrinsics.allFinite() || !std::isfinite(cost)) return false;

    // Standard deviations at the solution, undamped. The residual variance divides by the
    // number of points, not of residuals, less the unknowns: OpenCV's figure, kept so that
    // the deviations do not depend on which solver ran.
    deviations.setZero();
    const double dof = double(residuals / 2) - double(m) - 6.0 * double(views);
    if (dof > 0.0 && m > 0) {
        Eigen::MatrixXd S = U;
        for (size_t v = 0; v < views; ++v) {
            const auto Wv = W.middleCols(6 * int(v), 6);
            S.noalias() -= Wv * V[v].inverse() * Wv.transpose();
        }
        const Eigen::VectorXd diagonal = S.inverse().diagonal();
        const double variance = cost / dof;
        for (int j = 0; j < m; ++j) deviations(free[size_t(j)]) = std::sqrt(std::max(diagonal(j), 0.0) * variance);
        if (!deviations.allFinite()) deviations.setZero();
    }
    K = cv::Mat(cv::Matx33d(intrinsics(0), 0, intrinsics(2), 0, intrinsics(1), intrinsics(3), 0, 0, 1)).clone();
    distortion = (cv::Mat_<double>(1, 5) << intrinsics(4), intrinsics(5), intrinsics(6), intrinsics(7), intrinsics(8));
    for (size_t v = 0; v < views; ++v) {
        rvecs[v] = cv::Vec3d(poses[v](0), poses[v](1), poses[v](2));
        tvecs[v] = cv::Vec3d(poses[v](3), poses[v](4), poses[v](5));
    }
    return true;
}

/// Estimates the camera from the views; empty, with the reason, when OpenCV cannot.
std::optional<Estimate> estimateCamera(const std::vector<View>& views, const cv::Size& size, const Settings& s,
                                       bool flat, std::string& reason) {
    Estimate estimate;
    estimate.fisheye = s.m_lensModel == Settings::FISHEYE;
    const bool fixK[3] = {s.m_fixRadialDistortion[0] || s.m_zeroRadialDistortion,
                          s.m_fixRadialDistortion[1] || s.m_zeroRadialDistortion,
                          s.m_fixRadialDistortion[2] || s.m_zeroRadialDistortion};
    cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    K.at<double>(0, 2) = (size.width - 1) / 2.0;
    K.at<double>(1, 2) = (size.height - 1) / 2.0;
    cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
    int flags = 0;
    if (!flat) {
        // A target that is not flat gives OpenCV no way to start: a camera of about 53
        // degrees field of view does.
        K.at<double>(0, 0) = K.at<double>(1, 1) = std::max(size.width, size.height);
    }
    try {
        if (estimate.fisheye) {
            // The target goes to OpenCV in units of its largest coordinate: its fisheye solver
            // stopped short on a target given in micrometres (a board of 30 mm squares as
            // 30000), and the translations are scaled back.
            double unit = 0.0;
            for (const View& v : views)
                for (const Eigen::Vector3d& p : v.detection.objectPoints) unit = std::max(unit, p.cwiseAbs().maxCoeff());
            if (!(unit > 0.0)) unit = 1.0;
            std::vector<std::vector<cv::Point3d>> object;
            std::vector<std::vector<cv::Point2d>> image;
            for (const View& v : views) {
                object.emplace_back();
                image.emplace_back();
                for (const Eigen::Vector3d& p : v.detection.objectPoints)
                    object.back().emplace_back(p.x() / unit, p.y() / unit, p.z() / unit);
                for (const Eigen::Vector2d& p : v.detection.imagePoints) image.back().emplace_back(p.x(), p.y());
            }
            cv::Mat D = cv::Mat::zeros(4, 1, CV_64F);
            flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
            if (s.m_fixPrincipalPoint) flags |= cv::fisheye::CALIB_FIX_PRINCIPAL_POINT;
            if (fixK[0]) flags |= cv::fisheye::CALIB_FIX_K1;
            if (fixK[1]) flags |= cv::fisheye::CALIB_FIX_K2;
            if (fixK[2]) flags |= cv::fisheye::CALIB_FIX_K3;
            if (s.m_zeroRadialDistortion) flags |= cv::fisheye::CALIB_FIX_K4;
            std::vector<cv::Vec3d> rvecs, tvecs;
            cv::fisheye::calibrate(object, image, size, K, D, rvecs, tvecs, flags,
                                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, DBL_EPSILON));
            estimate.K = cv::Matx33d(K);
            estimate.distortion = D;
            for (cv::Vec3d& t : tvecs) t *= unit;
            estimate.rvecs = rvecs;
            estimate.tvecs = tvecs;
            std::vector<bool> fixed = {false, false, s.m_fixPrincipalPoint, s.m_fixPrincipalPoint,
                                       fixK[0], fixK[1], fixK[2], s.m_zeroRadialDistortion};
            fisheyeDeviations(estimate, views, fixed);
        } else {
            std::vector<std::vector<cv::Point3f>> object;
            std::vector<std::vector<cv::Point2f>> image;
            for (const View& v : views) {
                object.push_back(CalibrationGeometry::toCv(v.detection.objectPoints));
                image.push_back(CalibrationGeometry::toCv(v.detection.imagePoints));
            }
            if (!flat) flags |= cv::CALIB_USE_INTRINSIC_GUESS;
            if (s.m_fixPrincipalPoint) flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
            if (s.m_fixAspectRatio) flags |= cv::CALIB_FIX_ASPECT_RATIO;
            if (s.m_zeroTangentialDistortion) {
                flags |= cv::CALIB_ZERO_TANGENT_DIST;
                distortion.at<double>(2) = distortion.at<double>(3) = 0.0;
            }
            const int kIndex[3] = {0, 1, 4};
            const int kFlag[3] = {cv::CALIB_FIX_K1, cv::CALIB_FIX_K2, cv::CALIB_FIX_K3};
            for (int i = 0; i < 3; ++i) {
                if (s.m_zeroRadialDistortion) distortion.at<double>(kIndex[i]) = 0.0;
                if (fixK[i]) flags |= kFlag[i];
            }
            // The aspect ratio, kept fixed, couples fx and fy: that case is left to OpenCV.
            bool refined = false;
            if (!s.m_fixAspectRatio) {
                // OpenCV's own start: intrinsics from the targets' homographies (for a flat
                // target), then each view's pose.
                cv::Mat startK = K.clone(), startDistortion = distortion.clone();
                if (!(flags & cv::CALIB_USE_INTRINSIC_GUESS)) {
                    startK = cv::initCameraMatrix2D(object, image, size, 0.0);
                    // With the principal point fixed OpenCV keeps it at the image centre.
                    if (s.m_fixPrincipalPoint) {
                        startK.at<double>(0, 2) = K.at<double>(0, 2);
                        startK.at<double>(1, 2) = K.at<double>(1, 2);
                    }
                }
                std::vector<cv::Vec3d> rvecs(views.size()), tvecs(views.size());
                bool posed = true;
                for (size_t v = 0; v < views.size() && posed; ++v)
                    posed = cv::solvePnP(object[v], image[v], startK, startDistortion, rvecs[v], tvecs[v], false,
                                         cv::SOLVEPNP_ITERATIVE);
                const std::array<bool, 9> fixedIntrinsics = {false, false, s.m_fixPrincipalPoint, s.m_fixPrincipalPoint,
                                                             fixK[0], fixK[1], s.m_zeroTangentialDistortion,
                                                             s.m_zeroTangentialDistortion, fixK[2]};
                Eigen::Matrix<double, 9, 1> deviations;
                if (posed && refinePinhole(object, image, fixedIntrinsics, startK, startDistortion, rvecs, tvecs,
                                           deviations)) {
                    estimate.K = cv::Matx33d(startK);
                    estimate.distortion = startDistortion;
                    estimate.rvecs = rvecs;
                    estimate.tvecs = tvecs;
                    estimate.stdK = deviations.head<4>();
                    estimate.stdDistortion = deviations.tail<5>();
                    refined = true;
                }
            }
            if (!refined) {
                std::vector<cv::Mat> rvecs, tvecs;
                cv::Mat stdIntrinsics, stdExtrinsics, perViewErrors;
                cv::calibrateCamera(object, image, size, K, distortion, rvecs, tvecs, stdIntrinsics, stdExtrinsics,
                                    perViewErrors, flags,
                                    cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON));
                estimate.K = cv::Matx33d(K);
                estimate.distortion = distortion.reshape(1, 1).clone();
                for (size_t i = 0; i < rvecs.size(); ++i) {
                    estimate.rvecs.emplace_back(rvecs[i]);
                    estimate.tvecs.emplace_back(tvecs[i]);
                }
                for (int i = 0; i < 4; ++i) estimate.stdK(i) = stdIntrinsics.at<double>(i);
                for (int i = 0; i < 5; ++i) estimate.stdDistortion(i) = stdIntrinsics.at<double>(4 + i);
            }
        }
    } catch (const cv::Exception& e) {
        reason = fmt::format("the camera could not be estimated: {}", libraryFailure(e));
        return std::nullopt;
    }
    const cv::Matx33d& k = estimate.K;
    if (!cv::checkRange(cv::Mat(estimate.K)) || !cv::checkRange(estimate.distortion) || !(k(0, 0) > 0.0) ||
        !(k(1, 1) > 0.0) || estimate.rvecs.size() != views.size()) {
        reason = "the estimate did not converge to a camera (focal lengths not positive or values not finite)";
        return std::nullopt;
    }
    return estimate;
}

/// Mean reprojection error of each view and of all points together.
std::vector<double> viewErrors(const Estimate& estimate, const std::vector<View>& views,
                               std::vector<std::vector<Eigen::Vector2d>>& reprojected, double& overall) {
    std::vector<double> errors;
    reprojected.clear();
    double sum = 0.0;
    size_t count = 0;
    for (size_t v = 0; v < views.size(); ++v) {
        reprojected.push_back(estimate.project(views[v].detection.objectPoints, v));
        const double error = CalibrationGeometry::meanDistance(views[v].detection.imagePoints, reprojected.back());
        errors.push_back(error);
        sum += error * double(views[v].detection.imagePoints.size());
        count += views[v].detection.imagePoints.size();
    }
    overall = count ? sum / double(count) : 0.0;
    return errors;
}

}  // namespace

CameraCalibrationAlgorithm::CameraCalibrationAlgorithm(SharedImageSet* images) : Algorithm(1), m_images(images) {}

CameraCalibrationAlgorithm::~CameraCalibrationAlgorithm() = default;

bool CameraCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    SharedImageSet* images = oneImageSet(data);
    if (!images) return false;
    if (!CalibrationGeometry::supportedImages(*images)) return false;
    if (algorithm) *algorithm = new CameraCalibrationAlgorithm(images);
    return true;
}

std::vector<Eigen::Matrix4d> CameraCalibrationAlgorithm::cameraPoses(std::vector<double>* reprojectionErrors) const {
    if (reprojectionErrors) *reprojectionErrors = m_viewErrors;
    return m_poses;
}

void CameraCalibrationAlgorithm::clearResults() {
    m_usableImages.clear();
    m_usedImages.clear();
    m_poses.clear();
    m_viewErrors.clear();
    m_imagePoints.clear();
    m_reprojected.clear();
    m_objectPoints.clear();
    m_pointIds.clear();
    m_K = Eigen::Matrix3d::Identity();
    m_distortion.setZero();
    m_mre = 0.0;
    m_stdK.setZero();
    m_stdDistortion.setZero();
}

std::string CameraCalibrationAlgorithm::logCategory() const { return kCategory; }

int CameraCalibrationAlgorithm::run() {
    clearResults();
    const Settings s = settings;
    const bool fisheye = s.m_lensModel == Settings::FISHEYE;
    if (s.m_lensModel != Settings::STANDARD && !fisheye)
        return fail(InvalidInput, fmt::format("unknown lens model {}", int(s.m_lensModel)));
    if (s.m_minDetections < 0)
        return fail(InvalidInput, fmt::format("min_detections must not be negative, not {}", s.m_minDetections));
    if (s.m_useAutoSelection && s.m_maxSelection < kMinimumViews)
        return fail(InvalidInput, fmt::format("max_selection must be at least {} views, not {}", kMinimumViews,
                                              s.m_maxSelection));
    if (s.m_recalibrateWithInliers && !(std::isfinite(s.m_reprojectionErrorThreshold) && s.m_reprojectionErrorThreshold > 0.0))
        return fail(InvalidInput, fmt::format("reprojection_error_threshold must be a positive number, not {}",
                                              s.m_reprojectionErrorThreshold));
    if (fisheye && s.m_fixAspectRatio)
        return fail(InvalidInput, "the fisheye lens model cannot keep the aspect ratio fixed");

    std::string reason = TargetDetection::unsupportedReason(markerConfig);
    if (!reason.empty())
        return fail(markerConfig.markerType() == MarkerConfiguration::STAGS ? Unsupported : InvalidInput, reason);
    const bool flat = TargetDetection::liesOnTargetPlane(markerConfig.markerPoints());
    if (fisheye && !flat) return fail(InvalidInput, "the fisheye lens model needs a flat target");

    std::vector<cv::Mat> grays;
    if (!grayImages(m_images, grays, &reason)) return fail(InvalidInput, reason);
    const cv::Size size = grays.front().size();
    for (size_t i = 1; i < grays.size(); ++i)
        if (grays[i].size() != size)
            return fail(InvalidInput,
                fmt::format("image {} is {} x {}, image 0 is {} x {}: one camera needs one image size",
                                                  i, grays[i].cols, grays[i].rows, size.width, size.height));

    // A calibration the set already carries is no start: it may be another camera's (a
    // foreign fx pulled a fit to a local minimum several times off), and starting from the
    // last result would make every repeated call answer differently.
    const auto* previous = m_images->components().findComponent<CameraCalibrationDataComponent>();

    // Detection, then the views with enough points.
    const std::vector<TargetDetection::Result> results = TargetDetection::detectAll(markerConfig, grays);
    const size_t needed = size_t(std::max(s.m_minDetections, flat ? 4 : 6));
    std::vector<View> views;
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].found)
            Log::log(Log::Info, kCategory, fmt::format("image {} is not used: {}", i, results[i].reason));
        else if (results[i].imagePoints.size() < needed)
            Log::log(Log::Info, kCategory, fmt::format("image {} is not used: {} points found, {} needed", i,
                                                       results[i].imagePoints.size(), needed));
        else
            views.push_back({int(i), results[i]});
    }
    std::vector<int> usable;
    for (const View& v : views) usable.push_back(v.image);
    if (views.size() < size_t(kMinimumViews))
        return fail(IncompleteInput, fmt::format("the target was found with at least {} points in {} of the {} images; "
                                                 "a calibration needs at least {}",
                                                 needed, views.size(), grays.size(), kMinimumViews));

    if (s.m_useAutoSelection) {
        std::vector<View> selected;
        for (size_t i : selectDiverseViews(views, size, s.m_maxSelection)) selected.push_back(views[i]);
        views.swap(selected);
    }

    std::optional<Estimate> estimate = estimateCamera(views, size, s, flat, reason);
    if (!estimate) return fail(Error, reason);
    std::vector<std::vector<Eigen::Vector2d>> reprojected;
    double mre = 0.0;
    std::vector<double> errors = viewErrors(*estimate, views, reprojected, mre);

    if (s.m_recalibrateWithInliers) {
        std::vector<View> inliers;
        for (size_t v = 0; v < views.size(); ++v)
            if (errors[v] <= s.m_reprojectionErrorThreshold) inliers.push_back(views[v]);
        if (inliers.size() < size_t(kMinimumViews))
            return fail(IncompleteInput, fmt::format("{} of the {} views have a reprojection error of at most {} px; "
                                                     "recalibrating needs at least {}",
                                                     inliers.size(), views.size(), s.m_reprojectionErrorThreshold,
                                                     kMinimumViews));
        if (inliers.size() < views.size()) {
            views.swap(inliers);
            estimate = estimateCamera(views, size, s, flat, reason);
            if (!estimate) return fail(Error, reason);
            errors = viewErrors(*estimate, views, reprojected, mre);
        }
    }

    // Everything succeeded: results, then the component, last.
    // A Ctrl-C that came while this ran is heard before the inputs change, not after: heard
    // once the call has returned, it raised with the inputs already changed.
    Interruption::check();
    m_usableImages = usable;
    for (size_t v = 0; v < views.size(); ++v) {
        m_usedImages.push_back(views[v].image);
        m_poses.push_back(CalibrationGeometry::isometryOf(estimate->rvecs[v], estimate->tvecs[v]).matrix());
        m_imagePoints.push_back(views[v].detection.imagePoints);
        m_objectPoints.push_back(views[v].detection.objectPoints);
        m_pointIds.push_back(views[v].detection.pointIds);
    }
    m_viewErrors = errors;
    m_reprojected = reprojected;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m_K(r, c) = estimate->K(r, c);
    m_distortion = estimate->distortionVector();
    m_mre = mre;
    m_stdK = estimate->stdK;
    m_stdDistortion = estimate->stdDistortion;

    auto component = std::make_unique<CameraCalibrationDataComponent>();
    component->imageSize = Eigen::Vector2i(size.width, size.height);
    component->K = m_K;
    component->distortion = m_distortion;
    // Where the camera is in the world is not what an intrinsic calibration estimates.
    component->registration = previous ? previous->registration.value() : Eigen::Matrix4d::Identity();
    component->mre = m_mre;
    component->stdK = m_stdK;
    component->stdDistortion = m_stdDistortion;
    component->lensModel = s.m_lensModel;
    m_images->components().addComponent(std::move(component));
    Log::log(Log::Info, kCategory,
             fmt::format("calibrated from {} views: fx {:.3f}, fy {:.3f}, cx {:.3f}, cy {:.3f}, mean error {:.4f} px",
                         views.size(), m_K(0, 0), m_K(1, 1), m_K(0, 2), m_K(1, 2), m_mre));
    return Success;
}

namespace {

/// The target and the settings, each in a block of its own.
constexpr auto kCalibrationParameters = [](auto& self, auto&& visit) {
    visit("MarkerConfiguration", asBlock(self.markerConfig));
    visit("CameraCalibrationSettings", asBlock(self.settings));
};

}  // namespace

void CameraCalibrationAlgorithm::configure(const Properties* properties) {
    readParameters(properties, *this, kCalibrationParameters);
}

void CameraCalibrationAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kCalibrationParameters);
}

}  // namespace Tervalon
