/*
 * Estimates the rigid transform from the first (left) camera to the second (right) from views of a
 * calibration target, optionally refining both cameras' intrinsics. run() takes the two image
 * sets, either separately or as the halves of a stereo set, and reads each camera's calibration
 * component. It detects the target in all images in one batch, keeps for each pair only the points
 * both cameras saw, and hands them to solveRig. computeTransform does the same from given points
 * and throws instead of failing the run. solveRig centres and scales the target, then
 * solveRigInUnits chooses a Ceres joint refinement for mixed lens models, RigRefinement for two
 * fixed pinhole cameras, and OpenCV otherwise. On success run writes m_rmse and m_transform, then
 * the components.
 */
#include "platform/vision/stereo/CameraRegistrationAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/bindings/Errors.h"
#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/Parallel.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/CalibrationGeometry.h"
#include "platform/vision/calibration_algorithms/TargetDetection.h"
#include "platform/vision/imaging/GrayImage.h"
#include "platform/vision/stereo/RigRefinement.h"
#include "platform/vision/stereo/StereoInputs.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <Eigen/Dense>
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <fmt/format.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Tervalon {

namespace {

// Category for every log line here; logCategory returns it as well.
const char* kCategory = "CameraRegistration";
using CalibrationGeometry::Camera;
using Settings = CameraCalibrationSettings;

using RigRefinement::PairView;

// rightFromLeft maps left-camera coordinates to right-camera coordinates; rms is the reprojection
// error of the solve that produced it.
struct RigSolution {
    Eigen::Isometry3d rightFromLeft = Eigen::Isometry3d::Identity();
    double rms = 0.0;
};

// --- Ceres: a pinhole camera beside a fisheye camera ----------------------------------

template <class T>
void projectWith(const Camera& camera, const T* point, T* pixel) {
    // Templated so that Ceres can evaluate it with Jets. The point must have a non-zero z. The
    // fisheye model distorts the angle: thetaD = θ(1 + k1θ² + k2θ⁴ + k3θ⁶ + k4θ⁸). The pinhole
    // model applies radial (k1, k2, k3) and tangential (p1, p2) terms. x takes the skew K(0, 1); y
    // uses no off-diagonal term.
    const T x = point[0] / point[2], y = point[1] / point[2];
    const cv::Matx33d& K = camera.K;
    T xd, yd;
    if (camera.fisheye) {
        const double* k = camera.distortion.ptr<double>();
        const T r2 = x * x + y * y;
        T scale = T(1.0);
        // On the axis r is 0, where dividing by r and the derivative of sqrt break down; the scale
        // tends to 1 there, since θ ≈ r.
        if (r2 > T(1e-18)) {
            const T r = sqrt(r2);
            const T theta = atan(r);
            const T t2 = theta * theta;
            const T thetaD = theta * (T(1.0) + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
            scale = thetaD / r;
        }
        xd = x * scale;
        yd = y * scale;
    } else {
        const double* d = camera.distortion.ptr<double>();  // k1, k2, p1, p2, k3
        const T r2 = x * x + y * y;
        // Example: with k1 = 0.1 and every other coefficient 0, x = y = 0.5 gives r2 = 0.5, radial
        // = 1.05 and xd = 0.525.
        const T radial = T(1.0) + r2 * (d[0] + r2 * (d[1] + r2 * d[4]));
        xd = x * radial + T(2.0 * d[2]) * x * y + T(d[3]) * (r2 + T(2.0) * x * x);
        yd = y * radial + T(d[2]) * (r2 + T(2.0) * y * y) + T(2.0 * d[3]) * x * y;
    }
    pixel[0] = T(K(0, 0)) * xd + T(K(0, 1)) * yd + T(K(0, 2));
    pixel[1] = T(K(1, 1)) * yd + T(K(1, 2));
}

/// Reprojection residual of one target point in the left camera (rig = null) or in the
/// right camera (through the rig).
struct RigResidual {
    // Both pose blocks are six doubles, an angle-axis rotation followed by a translation. A left
    // residual projects leftFromTarget·target and takes no derivative from the rig block. A right
    // residual projects rightFromLeft·leftFromTarget·target. camera must outlive the Ceres
    // problem.
    const Camera* camera;
    Eigen::Vector3d target;
    Eigen::Vector2d observed;
    bool throughRig;

    template <class T>
    bool operator()(const T* leftFromTarget, const T* rightFromLeft, T* residual) const {
        const T point[3] = {T(target.x()), T(target.y()), T(target.z())};
        T inLeft[3];
        ceres::AngleAxisRotatePoint(leftFromTarget, point, inLeft);
        for (int i = 0; i < 3; ++i) inLeft[i] += leftFromTarget[3 + i];
        T inCamera[3] = {inLeft[0], inLeft[1], inLeft[2]};
        if (throughRig) {
            ceres::AngleAxisRotatePoint(rightFromLeft, inLeft, inCamera);
            for (int i = 0; i < 3; ++i) inCamera[i] += rightFromLeft[3 + i];
        }
        T pixel[2];
        projectWith(*camera, inCamera, pixel);
        residual[0] = pixel[0] - T(observed.x());
        residual[1] = pixel[1] - T(observed.y());
        return true;
    }
};

// The [rvec, tvec] layout is the one RigResidual reads and fromParameters reverses.
void toParameters(const Eigen::Isometry3d& pose, double* parameters) {
    cv::Vec3d rvec, tvec;
    CalibrationGeometry::rvecTvecOf(pose, rvec, tvec);
    for (int i = 0; i < 3; ++i) {
        parameters[i] = rvec[i];
        parameters[3 + i] = tvec[i];
    }
}

Eigen::Isometry3d fromParameters(const double* parameters) {
    return CalibrationGeometry::isometryOf(cv::Vec3d(parameters[0], parameters[1], parameters[2]),
                                           cv::Vec3d(parameters[3], parameters[4], parameters[5]));
}

/// The start of a joint refinement: every view's pose in the left camera, and the rig from
/// the view with most points. The poses are independent: one task each, the right camera's
/// pose of that view beside them.
bool startingPoses(const std::vector<PairView>& views, const Camera& left, const Camera& right,
                   std::vector<Eigen::Isometry3d>& leftFromTarget, Eigen::Isometry3d& rightFromLeft,
                   std::string& reason) {
    // Strict > keeps the earliest of equally large views. There are views.size() + 1 tasks; the
    // extra last task estimates that view's pose in the right camera.
    size_t best = 0;
    for (size_t v = 0; v < views.size(); ++v)
        if (views[v].object.size() > views[best].object.size()) best = v;
    std::vector<std::optional<Eigen::Isometry3d>> starts(views.size() + 1);
    std::vector<std::string> reasons(views.size() + 1);
    Parallel::forEach(int(starts.size()), [&](int task) {
        const bool second = size_t(task) == views.size();
        const PairView& view = views[second ? best : size_t(task)];
        starts[size_t(task)] = CalibrationGeometry::estimatePose(second ? right : left, view.object,
                                                                 second ? view.second : view.first,
                                                                 &reasons[size_t(task)]);
    });
    // Failures are reported in task order, so the reason given is that of the first failed view.
    for (size_t task = 0; task < starts.size(); ++task)
        if (!starts[task]) {
            reason = reasons[task];
            return false;
        }
    leftFromTarget.resize(views.size());
    for (size_t v = 0; v < views.size(); ++v) leftFromTarget[v] = *starts[v];
    // Both poses are of one view of the target, so rightFromTarget · (leftFromTarget)⁻¹ is the
    // camera-to-camera transform.
    rightFromLeft = *starts.back() * leftFromTarget[best].inverse();
    return true;
}

std::optional<RigSolution> solveWithCeres(const std::vector<PairView>& views, const Camera& left, const Camera& right,
                                          std::string& reason) {
    std::vector<Eigen::Isometry3d> leftFromTarget;
    Eigen::Isometry3d rightFromLeft;
    if (!startingPoses(views, left, right, leftFromTarget, rightFromLeft, reason)) return std::nullopt;
    std::vector<std::array<double, 6>> poses(views.size());
    std::array<double, 6> rig{};
    for (size_t v = 0; v < views.size(); ++v) toParameters(leftFromTarget[v], poses[v].data());
    toParameters(rightFromLeft, rig.data());

    // Every view's pose and the rig are refined together; the intrinsics are not parameters, so
    // both cameras stay as given.
    ceres::Problem problem;
    size_t points = 0;
    for (size_t v = 0; v < views.size(); ++v)
        for (size_t i = 0; i < views[v].object.size(); ++i) {
            // The two observations of a target point share the view's pose block, and only the
            // right one passes through the rig.
            for (bool throughRig : {false, true}) {
                auto* residual = new ceres::AutoDiffCostFunction<RigResidual, 2, 6, 6>(
                    new RigResidual{throughRig ? &right : &left, views[v].object[i],
                                    throughRig ? views[v].second[i] : views[v].first[i], throughRig});
                problem.AddResidualBlock(residual, nullptr, poses[v].data(), rig.data());
            }
            // points counts observations, two per target point.
            points += 2;
        }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_SCHUR;
    options.max_num_iterations = 200;
    options.function_tolerance = 1e-14;
    options.parameter_tolerance = 1e-14;
    // One thread.
    options.num_threads = 1;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    // An unusable solution or a non-finite cost fails with Ceres' own message.
    if (!summary.IsSolutionUsable() || !std::isfinite(summary.final_cost)) {
        reason = "the joint refinement of the two cameras did not converge: " + summary.message;
        return std::nullopt;
    }
    RigSolution solution;
    solution.rightFromLeft = fromParameters(rig.data());
    // Ceres' cost is half the sum of squares.
    solution.rms = std::sqrt(2.0 * summary.final_cost / double(points));
    return solution;
}

// --- OpenCV: two cameras of one lens model ------------------------------------------

std::optional<RigSolution> solveWithOpenCv(const std::vector<PairView>& views, Camera& left, Camera& right,
                                           const cv::Size& size, bool optimize, const Settings& s, std::string& reason) {
    // Both solvers stop once a step changes the parameters (the views' poses and the rig,
    // hundreds of millimetres) by less than this fraction of their size, well below a
    // nanometre. DBL_EPSILON let every solve run to its iteration limit for nothing: twice
    // the time with fixed intrinsics, twenty times with refined fisheye intrinsics.
    constexpr double kRelativeStep = 1e-10;
    // The callers reach this only with the same lens model on both cameras, so the left camera's
    // model stands for both. K and D are worked on as clones; left and right take the results only
    // after every output has been checked.
    const bool fisheye = left.fisheye;
    cv::Mat K1 = cv::Mat(left.K).clone(), K2 = cv::Mat(right.K).clone();
    cv::Mat D1 = left.distortion.clone(), D2 = right.distortion.clone();
    cv::Mat R, T;
    double rms = 0.0;
    try {
        if (fisheye) {
            // The fisheye path gives OpenCV double-precision points; the pinhole path converts
            // them to single precision through toCv.
            std::vector<std::vector<cv::Point3d>> object(views.size());
            std::vector<std::vector<cv::Point2d>> first(views.size()), second(views.size());
            for (size_t v = 0; v < views.size(); ++v)
                for (size_t i = 0; i < views[v].object.size(); ++i) {
                    const auto& p = views[v].object[i];
                    object[v].emplace_back(p.x(), p.y(), p.z());
                    first[v].emplace_back(views[v].first[i].x(), views[v].first[i].y());
                    second[v].emplace_back(views[v].second[i].x(), views[v].second[i].y());
                }
            // Without optimize, the intrinsics are fixed. With it, the given cameras are the
            // starting guess. zeroRadialDistortion fixes all four coefficients at their given
            // values.
            int flags = cv::fisheye::CALIB_FIX_SKEW;
            if (optimize) {
                flags |= cv::fisheye::CALIB_USE_INTRINSIC_GUESS;
                if (s.m_fixPrincipalPoint) flags |= cv::fisheye::CALIB_FIX_PRINCIPAL_POINT;
                const bool fixAll = s.m_zeroRadialDistortion;
                if (fixAll || s.m_fixRadialDistortion[0]) flags |= cv::fisheye::CALIB_FIX_K1;
                if (fixAll || s.m_fixRadialDistortion[1]) flags |= cv::fisheye::CALIB_FIX_K2;
                if (fixAll || s.m_fixRadialDistortion[2]) flags |= cv::fisheye::CALIB_FIX_K3;
                if (fixAll) flags |= cv::fisheye::CALIB_FIX_K4;
            } else {
                flags |= cv::fisheye::CALIB_FIX_INTRINSIC;
            }
            rms = cv::fisheye::stereoCalibrate(
                object, first, second, K1, D1, K2, D2, size, R, T, flags,
                cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, kRelativeStep));
        } else {
            std::vector<std::vector<cv::Point3f>> object;
            std::vector<std::vector<cv::Point2f>> first, second;
            for (const PairView& v : views) {
                object.push_back(CalibrationGeometry::toCv(v.object));
                first.push_back(CalibrationGeometry::toCv(v.first));
                second.push_back(CalibrationGeometry::toCv(v.second));
            }
            int flags = cv::CALIB_FIX_INTRINSIC;
            if (optimize) {
                // Assigned, not or-ed, so refining drops CALIB_FIX_INTRINSIC.
                flags = cv::CALIB_USE_INTRINSIC_GUESS;
                if (s.m_fixPrincipalPoint) flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
                if (s.m_fixAspectRatio) flags |= cv::CALIB_FIX_ASPECT_RATIO;
                if (s.m_zeroTangentialDistortion) flags |= cv::CALIB_ZERO_TANGENT_DIST;
                if (s.m_stereoSameFocalLength) flags |= cv::CALIB_SAME_FOCAL_LENGTH;
                const bool fixAll = s.m_zeroRadialDistortion;
                if (fixAll || s.m_fixRadialDistortion[0]) flags |= cv::CALIB_FIX_K1;
                if (fixAll || s.m_fixRadialDistortion[1]) flags |= cv::CALIB_FIX_K2;
                if (fixAll || s.m_fixRadialDistortion[2]) flags |= cv::CALIB_FIX_K3;
            }
            cv::Mat E, F;
            rms = cv::stereoCalibrate(object, first, second, K1, D1, K2, D2, size, R, T, E, F, flags,
                                      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, kRelativeStep));
        }
    } catch (const cv::Exception& e) {
        // Only OpenCV exceptions become a failure reason; any other exception passes on to the
        // caller.
        reason = fmt::format("the cameras could not be registered: {}", libraryFailure(e));
        return std::nullopt;
    }
    // checkRange rejects any NaN or infinite entry in the rotation, translation or camera outputs.
    if (!cv::checkRange(R) || !cv::checkRange(T) || !cv::checkRange(K1) || !cv::checkRange(K2) ||
        !cv::checkRange(D1) || !cv::checkRange(D2) || !std::isfinite(rms)) {
        reason = "the registration did not converge to finite values";
        return std::nullopt;
    }
    RigSolution solution;
    Eigen::Matrix3d rotation;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) rotation(r, c) = R.at<double>(r, c);
    solution.rightFromLeft.linear() = rotation;
    solution.rightFromLeft.translation() = Eigen::Vector3d(T.at<double>(0), T.at<double>(1), T.at<double>(2));
    solution.rms = rms;
    left.K = cv::Matx33d(K1);
    right.K = cv::Matx33d(K2);
    // A fisheye camera gets a 4 × 1 column and a pinhole camera a single row, matching cameraFrom
    // and writeCamera. The clone gives the camera its own data.
    left.distortion = D1.reshape(1, fisheye ? 4 : 1).clone();
    right.distortion = D2.reshape(1, fisheye ? 4 : 1).clone();
    return solution;
}

/// The rig of the two cameras from target points near the origin and about one unit
/// across; with `optimize` (same lens model only) the cameras are refined in place.
std::optional<RigSolution> solveRigInUnits(const std::vector<PairView>& views, Camera& left, Camera& right,
                                           const cv::Size& size, bool optimize, const Settings& s,
                                           std::string& reason) {
    // Mixed lens models always go to Ceres, which cannot refine the intrinsics, so a request to
    // optimize is only logged.
    if (left.fisheye != right.fisheye) {
        if (optimize)
            Log::log(Log::Info, kCategory,
                     "a pinhole camera beside a fisheye camera: the intrinsics are kept, only the rig is estimated");
        return solveWithCeres(views, left, right, reason);
    }
    if (!optimize && !left.fisheye) {
        // Two pinhole cameras as they are: the reprojection error cv::stereoCalibrate
        // minimises, without its general machinery (a dense system over every view's pose,
        // re-made from small matrices at each step), which took twice as long as finding the
        // boards. The points go in as OpenCV took them, in single precision.
        std::vector<PairView> rounded = views;
        for (PairView& view : rounded) {
            for (Eigen::Vector3d& p : view.object) p = p.cast<float>().cast<double>();
            for (auto* points : {&view.first, &view.second})
                for (Eigen::Vector2d& p : *points) p = p.cast<float>().cast<double>();
        }
        std::vector<Eigen::Isometry3d> leftFromTarget;
        Eigen::Isometry3d rightFromLeft;
        // Both the starting poses and RigRefinement work from the rounded points; the rms returned
        // is RigRefinement's.
        if (!startingPoses(rounded, left, right, leftFromTarget, rightFromLeft, reason)) return std::nullopt;
        const auto refined = RigRefinement::refinePinholeRig(rounded, left, right, std::move(leftFromTarget),
                                                             rightFromLeft, reason);
        if (!refined) return std::nullopt;
        return RigSolution{refined->rightFromLeft, refined->rms};
    }
    // What remains here is two fisheye cameras, or two pinhole cameras with optimize.
    return solveWithOpenCv(views, left, right, size, optimize, s, reason);
}

/// The rig of the two cameras; with `optimize` (same lens model only) the cameras are
/// refined in place.
std::optional<RigSolution> solveRig(std::vector<PairView> views, Camera& left, Camera& right, const cv::Size& size,
                                    bool optimize, const Settings& s, std::string& reason) {
    // The target points move to their centroid, which only moves each view's pose, never the
    // rig: OpenCV takes them in single precision, which rounds a target surveyed in site
    // coordinates, thousands of kilometres from their origin, by up to half a metre. They are
    // measured in units of their largest coordinate, and the rig's translation scaled back:
    // OpenCV's fisheye solver refused a target given in micrometres as ill-conditioned, and
    // in nanometres came out degrees off.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    size_t count = 0;
    for (const PairView& view : views)
        for (const Eigen::Vector3d& p : view.object) centroid += p, ++count;
    // Without points the centroid stays at the origin.
    if (count > 0) centroid /= double(count);
    double unit = 0.0;
    for (const PairView& view : views)
        for (const Eigen::Vector3d& p : view.object) unit = std::max(unit, (p - centroid).cwiseAbs().maxCoeff());
    // A zero unit (all points at the centroid, or none) becomes 1, so the division below never
    // divides by zero.
    if (!(unit > 0.0)) unit = 1.0;
    for (PairView& view : views)
        for (Eigen::Vector3d& p : view.object) p = (p - centroid) / unit;
    std::optional<RigSolution> solution = solveRigInUnits(views, left, right, size, optimize, s, reason);
    // Rotations do not depend on scale, so only the translation is scaled back: with unit 0.1, a
    // translation of (1, 0, 0) becomes (0.1, 0, 0). The view poses that centring moved are not
    // returned.
    if (solution) solution->rightFromLeft.translation() *= unit;
    return solution;
}

Camera cameraFrom(const Eigen::Matrix3d& K, const CameraRegistrationAlgorithm::Vector5d& d, bool fisheye) {
    // Only the first four of d reach a fisheye camera; a pinhole camera takes all five into its
    // own distortion matrix.
    Camera camera;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) camera.K(r, c) = K(r, c);
    camera.fisheye = fisheye;
    if (fisheye) {
        camera.distortion = cv::Mat::zeros(4, 1, CV_64F);
        for (int i = 0; i < 4; ++i) camera.distortion.at<double>(i) = d(i);
    } else {
        for (int i = 0; i < 5; ++i) camera.distortion.at<double>(0, i) = d(i);
    }
    return camera;
}

void writeCamera(const Camera& camera, Eigen::Matrix3d& K, CameraRegistrationAlgorithm::Vector5d& d) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) K(r, c) = camera.K(r, c);
    // Zeroing first makes d(4) 0 for a fisheye camera, which has only four coefficients.
    d.setZero();
    for (int i = 0; i < int(camera.distortion.total()) && i < 5; ++i) d(i) = camera.distortion.at<double>(i);
}

/// Why the points of one view fix no pose: "" when they span at least a plane (object
/// points) or the image plane (image points), else how they fall short. Relative to the
/// points' own extent, so that the unit does not matter.
template <int D>
std::string degenerateSpread(const std::vector<Eigen::Matrix<double, D, 1>>& points) {
    Eigen::Matrix<double, D, 1> mean = Eigen::Matrix<double, D, 1>::Zero();
    for (const auto& p : points) mean += p;
    mean /= double(points.size());
    Eigen::Matrix<double, D, Eigen::Dynamic> centred(D, Eigen::Index(points.size()));
    for (size_t i = 0; i < points.size(); ++i) centred.col(Eigen::Index(i)) = points[i] - mean;
    // Singular values come sorted largest first, and their count is min(D, points); the callers
    // pass at least four points. The collinearity test is relative. Example: (0, 0), (1, 1), (2,
    // 2) have a second singular value of 0, so the result is "on one line".
    const Eigen::Matrix<double, D, 1> spread = Eigen::JacobiSVD<Eigen::MatrixXd>(centred).singularValues();
    if (!(spread(0) > 0.0)) return "all at one place";
    if (spread(1) <= 1e-9 * spread(0)) return "on one line";
    return {};
}

/// Fails a computation from given points as a failed run fails: the reason goes to the log
/// and with the error status, as its note.
[[noreturn]] void failComputation(const std::string& reason) {
    Log::log(Log::Error, kCategory, "Camera registration failed: " + reason);
    // The message carries the integer of Algorithm::Error, and the reason goes along as the
    // exception's note.
    throw PyBridgeTools::AlgorithmExecutionError(
        fmt::format("Algorithm returned with error status: {}", int(Algorithm::Error)), {reason});
}

}  // namespace

CameraRegistrationAlgorithm::CameraRegistrationAlgorithm(SharedImageSet* first, SharedImageSet* second)
    : Algorithm(2), m_first(first), m_second(second) {}

CameraRegistrationAlgorithm::CameraRegistrationAlgorithm(StereoSharedImageSet* stereo)
    : Algorithm(1), m_stereo(stereo) {}

CameraRegistrationAlgorithm::~CameraRegistrationAlgorithm() = default;

// With a null `algorithm`, only the checks are made. The first refusal names input 1 when the
// first input is not an image set, and input 2 otherwise.
bool CameraRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() == 2) {
        auto* first = dynamic_cast<SharedImageSet*>(data.get(0));
        auto* second = dynamic_cast<SharedImageSet*>(data.get(1));
        // A refusal here means one of the two inputs is not an image set.
        if (!first || !second) return refuse(fmt::format("input {} is not an image set", first ? 2 : 1));
        if (first->size() != second->size())
            return refuse(fmt::format("the image sets differ in length: {} and {} images", first->size(),
                                      second->size()));
        if (!CalibrationGeometry::supportedImages(*first) || !CalibrationGeometry::supportedImages(*second))
            return false;
        if (algorithm) *algorithm = new CameraRegistrationAlgorithm(first, second);
        return true;
    }
    if (data.size() == 1) {
        StereoSharedImageSet* stereo = StereoInputs::usableStereoSet(data.get(0));
        if (!stereo || !CalibrationGeometry::supportedImages(*stereo->leftImageSet()) ||
            !CalibrationGeometry::supportedImages(*stereo->rightImageSet()))
            return false;
        if (algorithm) *algorithm = new CameraRegistrationAlgorithm(stereo);
        return true;
    }
    return refuse(fmt::format("a stereo image set or two image sets are needed, got {} inputs", data.size()));
}

namespace {

/// The marker configuration and the settings, each in a block of its own, and the
/// registration's own parameter.
constexpr auto kRegistrationParameters = [](auto& self, auto&& visit) {
    // configure and configuration both walk this one list, so reading and writing use the same
    // keys.
    visit("MarkerConfiguration", asBlock(self.p_markerConfig));
    visit("CameraCalibrationSettings", asBlock(self.settings));
    visit("optimizeIntrinsics", self.optimizeIntrinsics);
};

}  // namespace

void CameraRegistrationAlgorithm::configure(const Properties* properties) {
    readParameters(properties, *this, kRegistrationParameters);
}

void CameraRegistrationAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kRegistrationParameters);
}

Eigen::Matrix4d CameraRegistrationAlgorithm::computeTransform(
    const std::vector<std::vector<Eigen::Vector3d>>& objectPoints,
    const std::vector<std::vector<Eigen::Vector2d>>& imagePoints1,
    const std::vector<std::vector<Eigen::Vector2d>>& imagePoints2, std::array<Eigen::Matrix3d, 2>& cameraMatrices,
    std::array<Vector5d, 2>& distortion, const std::array<Eigen::Vector2i, 2>& imageSizes, bool optimize,
    const CameraCalibrationSettings& s) {
    // Refusals name the argument as the caller wrote it, with its indices.
    if (objectPoints.empty()) throw std::invalid_argument("object_points must hold at least one image pair");
    // The checks run in this order: pair counts, then four or more points per view with matching
    // counts, then finite points, then camera matrices and image sizes, then target spread. Bad
    // arguments throw std::invalid_argument; a degenerate target or a failed solve goes through
    // failComputation.
    for (const auto& [count, name] : {std::pair{imagePoints1.size(), "image_points1"},
                                      std::pair{imagePoints2.size(), "image_points2"}})
        if (count != objectPoints.size())
            throw std::invalid_argument(fmt::format("{} holds {} image pairs, object_points {}: they must be equal",
                                                    name, count, objectPoints.size()));
    auto checkFinite = [](const auto& points, const char* name) {
        for (size_t v = 0; v < points.size(); ++v)
            for (size_t i = 0; i < points[v].size(); ++i)
                if (!points[v][i].allFinite())
                    throw std::invalid_argument(fmt::format("{}[{}][{}] is not finite", name, v, i));
    };
    std::vector<PairView> views(objectPoints.size());
    for (size_t v = 0; v < views.size(); ++v) {
        const size_t n = objectPoints[v].size();
        if (n < 4) throw std::invalid_argument(fmt::format("object_points[{}] holds {} points; at least 4 are needed", v, n));
        for (const auto& [count, name] : {std::pair{imagePoints1[v].size(), "image_points1"},
                                          std::pair{imagePoints2[v].size(), "image_points2"}})
            if (count != n)
                throw std::invalid_argument(fmt::format("{}[{}] holds {} points, object_points[{}] {}: they must be equal",
                                                        name, v, count, v, n));
        // The views hold copies, so solveRig's centring never changes the caller's points.
        views[v] = {objectPoints[v], imagePoints1[v], imagePoints2[v]};
    }
    checkFinite(objectPoints, "object_points");
    checkFinite(imagePoints1, "image_points1");
    checkFinite(imagePoints2, "image_points2");
    for (size_t c = 0; c < 2; ++c) {
        const Eigen::Matrix3d& K = cameraMatrices[c];
        if (!K.allFinite()) throw std::invalid_argument(fmt::format("camera_matrix[{}] is not finite", c));
        if (!(K(0, 0) > 0.0) || !(K(1, 1) > 0.0))
            throw std::invalid_argument(fmt::format("camera_matrix[{}] needs positive focal lengths, not {} and {}", c,
                                                    K(0, 0), K(1, 1)));
        if (!distortion[c].allFinite())
            throw std::invalid_argument(fmt::format("distortion_coeffs[{}] is not finite", c));
        if (imageSizes[c].minCoeff() <= 0)
            throw std::invalid_argument(fmt::format("image_size[{}] must be positive, not {} x {}", c,
                                                    imageSizes[c].x(), imageSizes[c].y()));
    }
    // A target reduced to a point or a line, or seen as one, leaves the poses and so the
    // rig undetermined: a solver would still return some transform.
    for (size_t v = 0; v < views.size(); ++v) {
        if (const std::string spread = degenerateSpread(views[v].object); !spread.empty())
            failComputation(fmt::format("object_points[{}] lie {}: they must span a plane", v, spread));
        for (const auto& [spread, name] : {std::pair{degenerateSpread(views[v].first), "image_points1"},
                                           std::pair{degenerateSpread(views[v].second), "image_points2"}})
            if (!spread.empty())
                failComputation(fmt::format("{}[{}] lie {}: the view does not determine the camera's pose", name, v,
                                            spread));
    }
    // Both cameras take the lens model from the settings, so the mixed-model Ceres path is never
    // taken here.
    const bool fisheye = s.m_lensModel == Settings::FISHEYE;
    Camera left = cameraFrom(cameraMatrices[0], distortion[0], fisheye);
    Camera right = cameraFrom(cameraMatrices[1], distortion[1], fisheye);
    std::string reason;
    // The solver is given the first camera's image size.
    const auto solution = solveRig(std::move(views), left, right, cv::Size(imageSizes[0].x(), imageSizes[0].y()),
                                   optimize, s, reason);
    if (!solution) failComputation(reason);
    // The solution also has to be a rigid transform and have a finite rms before it is returned.
    if (!std::isfinite(solution->rms) || !isRigidTransform(solution->rightFromLeft.matrix()))
        failComputation("the solve gave no rigid transform");
    // The camera arrays are written back only with optimize; without it they keep what the caller
    // passed.
    if (optimize) {
        writeCamera(left, cameraMatrices[0], distortion[0]);
        writeCamera(right, cameraMatrices[1], distortion[1]);
    }
    return solution->rightFromLeft.matrix();
}

std::string CameraRegistrationAlgorithm::logCategory() const { return kCategory; }

int CameraRegistrationAlgorithm::run() {
    // A failed run leaves an rms of 0 and an identity transform.
    m_rmse = 0.0;
    m_transform.setIdentity();
    const MarkerConfiguration& config = p_markerConfig.value();
    std::string reason = TargetDetection::unsupportedReason(config);
    // A STAGS configuration is Unsupported; other unsupported configurations are InvalidInput.
    if (!reason.empty()) return fail(config.markerType() == MarkerConfiguration::STAGS ? Unsupported : InvalidInput, reason);
    if (settings.m_minDetections < 0)
        return fail(InvalidInput, fmt::format("min_detections must not be negative, not {}", settings.m_minDetections));

    // A stereo set, when given, supplies both image sets.
    SharedImageSet* sets[2] = {m_first, m_second};
    if (m_stereo) {
        sets[0] = m_stereo->leftImageSet().get();
        sets[1] = m_stereo->rightImageSet().get();
    }
    if (!sets[0] || !sets[1]) return fail(IncompleteInput, "two image sets are needed");
    if (sets[0]->size() != sets[1]->size())
        return fail(InvalidInput, fmt::format("the image sets hold {} and {} images; registration needs pairs",
                                              sets[0]->size(), sets[1]->size()));
    std::vector<cv::Mat> grays[2];
    Camera cameras[2];
    CameraCalibrationDataComponent* components[2] = {nullptr, nullptr};
    cv::Size sizes[2];
    const char* names[2] = {"first", "second"};
    for (int c = 0; c < 2; ++c) {
        if (!grayImages(sets[c], grays[c], &reason))
            return fail(InvalidInput, fmt::format("{} camera: {}", names[c], reason));
        sizes[c] = grays[c].front().size();
        for (size_t i = 1; i < grays[c].size(); ++i)
            if (grays[c][i].size() != sizes[c])
                return fail(InvalidInput, fmt::format("{} camera: image {} differs in size from image 0", names[c], i));
        components[c] = sets[c]->components().findComponent<CameraCalibrationDataComponent>();
        if (!components[c])
            return fail(IncompleteInput, fmt::format("the {} image set has no camera calibration "
                                                     "(CameraCalibrationDataComponent); calibrate each camera first",
                                                     names[c]));
        // The camera is built for this image size, so the calibration must fit the images.
        auto camera = CalibrationGeometry::cameraOf(*components[c], sizes[c], &reason);
        if (!camera) return fail(IncompleteInput, fmt::format("{} camera: {}", names[c], reason));
        cameras[c] = *camera;
    }

    // Both cameras' images in one search, so that all of them share the workers: two
    // searches in a row would leave workers idle at the end of each.
    const size_t pairs = grays[0].size();
    std::vector<cv::Mat> both = std::move(grays[0]);
    both.insert(both.end(), std::make_move_iterator(grays[1].begin()), std::make_move_iterator(grays[1].end()));
    // The results are split by position: the first `pairs` belong to the first camera and the rest
    // to the second. For example, 10 pairs give 20 results, [0, 10) and [10, 20).
    std::vector<TargetDetection::Result> all = TargetDetection::detectAll(config, both);
    both.clear();
    const std::vector<TargetDetection::Result> found[2] = {
        std::vector<TargetDetection::Result>(std::make_move_iterator(all.begin()),
                                             std::make_move_iterator(all.begin() + std::ptrdiff_t(pairs))),
        std::vector<TargetDetection::Result>(std::make_move_iterator(all.begin() + std::ptrdiff_t(pairs)),
                                             std::make_move_iterator(all.end()))};
    const bool flat = TargetDetection::liesOnTargetPlane(config.markerPoints());
    // Example: with m_minDetections 0, a flat target needs 4 common points and any other target 6;
    // with 10, both need 10.
    const size_t needed = size_t(std::max(settings.m_minDetections, flat ? 4 : 6));
    std::vector<PairView> views;
    for (size_t i = 0; i < found[0].size(); ++i) {
        if (!found[0][i].found || !found[1][i].found) {
            Log::log(Log::Info, kCategory, fmt::format("pair {} is not used: the target was not found in the {} image", i,
                                                       found[0][i].found ? "second" : "first"));
            continue;
        }
        // Only the points both cameras saw tie the cameras together.
        PairView view;
        const auto& a = found[0][i];
        const auto& b = found[1][i];
        // Points are matched by id; the order of the first camera's points is kept.
        for (size_t p = 0; p < a.pointIds.size(); ++p) {
            const auto match = std::find(b.pointIds.begin(), b.pointIds.end(), a.pointIds[p]);
            if (match == b.pointIds.end()) continue;
            const size_t q = size_t(match - b.pointIds.begin());
            view.object.push_back(a.objectPoints[p]);
            view.first.push_back(a.imagePoints[p]);
            view.second.push_back(b.imagePoints[q]);
        }
        if (view.object.size() < needed) {
            Log::log(Log::Info, kCategory, fmt::format("pair {} is not used: {} points seen by both cameras, {} needed", i,
                                                       view.object.size(), needed));
            continue;
        }
        views.push_back(std::move(view));
    }
    if (views.empty())
        return fail(IncompleteInput, fmt::format("in none of the {} pairs did both cameras see at least {} common "
                                                 "target points",
                                                 found[0].size(), needed));
    // Refining the intrinsics is refused with fewer than three usable pairs.
    if (optimizeIntrinsics && views.size() < 3)
        return fail(IncompleteInput,
                    fmt::format("refining the intrinsics needs at least 3 usable pairs, {} were found", views.size()));

    // The solve works on copies, so cameras keeps the intrinsics as read.
    Camera refined[2] = {cameras[0], cameras[1]};
    const auto solution =
        solveRig(std::move(views), refined[0], refined[1], sizes[0], optimizeIntrinsics, settings, reason);
    if (!solution) return fail(Error, reason);

    // Everything succeeded: the results, then the components, last.
    // A Ctrl-C that came while this ran is heard before the inputs change, not after: heard
    // once the call has returned, it raised with the inputs already changed.
    Interruption::check();
    m_rmse = solution->rms;
    m_transform = solution->rightFromLeft.matrix();
    for (int c = 0; c < 2; ++c) {
        auto updated = std::make_unique<CameraCalibrationDataComponent>(*components[c]);
        // Intrinsics are written only when the lens models match, because the Ceres path for mixed
        // models does not refine them.
        if (optimizeIntrinsics && refined[0].fisheye == refined[1].fisheye) {
            Eigen::Matrix3d K;
            Vector5d d;
            writeCamera(refined[c], K, d);
            updated->K = K;
            updated->distortion = d;
        }
        // The first camera is the reference and gets the identity. The second gets the inverse of
        // rightFromLeft, which maps its coordinates back into the first camera's frame.
        updated->registration = c == 0 ? Eigen::Matrix4d::Identity() : Eigen::Matrix4d(m_transform.inverse());
        *components[c] = *updated;
    }
    // A stereo input also gets the transform on the set itself.
    if (m_stereo) StereoInputs::setRegistration(*m_stereo, m_transform);
    return Success;
}

}  // namespace Tervalon
