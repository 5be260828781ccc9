/*
 * Tests the stereo pipeline in three stages on images rendered from a simulated rig: registering
 * two calibrated cameras, rectifying their images, and reconstructing disparity, depth and points.
 * pairsOf renders a printed target from a few poses through both cameras of a rig and caches the
 * images per lens combination and board kind. attachCamera gives each image set the calibration
 * component the algorithms read, and expectRig and meanRowError turn results into tolerances
 * against the known pose. Several tests hold the code to OpenCV's stereoCalibrate or StereoSGBM on
 * identical inputs, to a rounding tolerance or exactly. The reconstruction tests use a separate
 * synthetic rectified pair whose slanted disparity is known per pixel.
 */
#include "calibration_algorithms/CalibrationTestTargets.h"

#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/TargetDetection.h"
#include "platform/vision/stereo/CameraRegistrationAlgorithm.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoReconstruction.h"
#include "platform/vision/stereo/StereoReconstructionAlgorithm.h"
#include "platform/vision/stereo/StereoRectificationAlgorithm.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <limits>
#include <optional>
#include <string>

namespace Tervalon {
namespace {

using namespace TestSupport;

// Size of every image rendered through pairsOf and the image size handed to cv::stereoCalibrate;
// the principal points of leftCamera and rightCamera are chosen for this size.
const cv::Size kSize(1280, 960);

/// The rig of the tests: the right camera 100 mm to the right of the left one, turned by a
/// few degrees.
Eigen::Isometry3d rightFromLeft() {
    // The pose maps left-camera coordinates into right-camera coordinates, so it is the
    // right-from-left transform that registration must recover.
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    // The X turn (-0.02 rad, about 1.1 degrees) is applied first, then the Y turn (0.05 rad, about
    // 2.9 degrees); expectRig compares against this exact matrix.
    pose.linear() = (Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(-0.02, Eigen::Vector3d::UnitX()))
                        .toRotationMatrix();
    // The left camera's origin lands at x = -100 in the right frame, which places the right camera
    // 100 mm to its right; the small y and z parts keep the rig from being an exact horizontal
    // pair.
    pose.translation() = Eigen::Vector3d(-100.0, 1.5, 2.0);
    return pose;
}

/// The lens models of the two cameras of a rig.
enum class Rig { TwoPinholeCameras, PinholeBesideFisheye, TwoFisheyeCameras };

// Only the all-fisheye rig replaces the left camera; the other two rigs reuse testCamera(), which
// pairsOf pairs with testRenderer().
PinholeCamera leftCamera(Rig rig) {
    return rig == Rig::TwoFisheyeCameras
               ? PinholeCamera::makeFisheye(760.0, 645.0, 478.0, kSize, Eigen::Vector4d(0.03, -0.01, 0.002, 0.0))
               : testCamera();
}

// Every rig except TwoPinholeCameras puts the same fisheye lens on the right, so
// PinholeBesideFisheye and TwoFisheyeCameras share one right camera.
PinholeCamera rightCamera(Rig rig) {
    return rig == Rig::TwoPinholeCameras
               ? PinholeCamera::make(790.0, 636.0, 484.0, kSize, -0.05, 0.01)
               : PinholeCamera::makeFisheye(700.0, 636.0, 484.0, kSize, Eigen::Vector4d(0.02, -0.01, 0.003, 0.0));
}

/// Chessboard (or ChArUco) pairs seen by the two cameras of a rig.
struct Pairs {
    // left[i] and right[i] form one simultaneous view; leftPoses[i] is the target's pose for the
    // left camera, and the right camera saw rightFromLeft() * leftPoses[i].
    std::vector<cv::Mat> left, right;
    std::vector<Eigen::Isometry3d> leftPoses;
};

// Renders once per rig and board kind, then returns a reference into a function-static map; the
// reference stays valid because std::map does not move its elements when others are inserted.
const Pairs& pairsOf(Rig rig, bool charuco = false) {
    static std::map<std::pair<Rig, bool>, Pairs> cache;
    if (auto it = cache.find({rig, charuco}); it != cache.end()) return it->second;
    Pairs pairs;
    const MC config = charuco ? charucoConfig() : chessboardConfig();
    const PrintedTarget printed = printTarget(config).at(0);
    const TargetRenderer right(rightCamera(rig));
    std::optional<TargetRenderer> fisheyeLeft;
    // The fisheye left renderer is built only for the all-fisheye rig; the others use
    // testRenderer(), matching leftCamera() returning testCamera() for them.
    if (rig == Rig::TwoFisheyeCameras) fisheyeLeft.emplace(leftCamera(rig));
    const TargetRenderer& left = fisheyeLeft ? *fisheyeLeft : testRenderer();
    // Looking at a point beside the board's centre keeps it in view of both cameras.
    const Eigen::Vector3d centre = centreOf(config) + Eigen::Vector3d(-50.0, 0.0, 0.0);
    // Five left-camera poses at a distance of 520 around an aim point 50 to the left of the
    // board's centre.
    pairs.leftPoses = viewsAround(centre, 520.0, 5);
    for (const Eigen::Isometry3d& pose : pairs.leftPoses) {
        pairs.left.push_back(left.render(printed.image, printed.pixelFromTarget, pose));
        // The same pose composed with the rig transform, so both images of a pair show the board
        // at one instant.
        pairs.right.push_back(right.render(printed.image, printed.pixelFromTarget, rightFromLeft() * pose));
    }
    // Stores a copy in the cache and returns the cached element rather than the local, so the
    // reference outlives this call.
    return cache[{rig, charuco}] = pairs;
}

// Fills the calibration component that the registration, rectification and reconstruction
// algorithms read from an image set, with worldFromCamera as its registration. Registration tests
// pass identity for both sides, while rectification tests give the right camera the inverse of
// rightFromLeft, treating the left camera's frame as the world.
void attachCamera(SharedImageSet& images, const PinholeCamera& camera, const Eigen::Matrix4d& worldFromCamera) {
    auto component = std::make_unique<CameraCalibrationDataComponent>();
    component->imageSize = Eigen::Vector2i(camera.size.width, camera.size.height);
    component->K = camera.K;
    component->distortion = camera.distortion;
    // The lens model follows the camera's fisheye flag, so each set is described with the model
    // its images were rendered through.
    component->lensModel = camera.fisheye ? CameraCalibrationSettings::FISHEYE : CameraCalibrationSettings::STANDARD;
    component->registration = worldFromCamera;
    images.components().addComponent(std::move(component));
}

// The angle of the single turn taking a to b; for two turns about one axis by 0.05 and 0.06 rad
// this gives 0.01 rad, about 0.57 degrees.
double degreesBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

// Accepts a right-from-left transform within 0.05 degrees of the true turn and within 0.5% of the
// baseline in translation; the baseline is about 100.03 mm, so the allowance is about 0.5 mm.
void expectRig(const Eigen::Matrix4d& found) {
    const Eigen::Isometry3d truth = rightFromLeft();
    EXPECT_LT(degreesBetween(found.topLeftCorner<3, 3>(), truth.linear()), 0.05);
    EXPECT_LT((found.topRightCorner<3, 1>() - truth.translation()).norm(), 0.005 * truth.translation().norm());
}

// --- registration --------------------------------------------------------------------

std::string rigName(Rig rig) {
    // These strings become the gtest parameter suffixes, so each must be distinct and usable in a
    // test name.
    switch (rig) {
        case Rig::TwoPinholeCameras: return "twoPinholeCameras";
        case Rig::PinholeBesideFisheye: return "pinholeBesideFisheye";
        case Rig::TwoFisheyeCameras: return "twoFisheyeCameras";
    }
    // Reached only for a value outside the three enumerators; it keeps every path returning a
    // string.
    return "unknown";
}

class RegistrationOfEveryRig : public ::testing::TestWithParam<Rig> {};

// Both sets start with identity registrations. After success the left one must still be identity
// and the right one's registration, inverted, must match rightFromLeft, so the right camera is
// stored as world-from-camera with the left camera as world.
TEST_P(RegistrationOfEveryRig, recoversThePoseBetweenTheCamerasAndRecordsIt) {
    const Rig rig = GetParam();
    const Pairs& pairs = pairsOf(rig);
    auto left = imageSetOf(pairs.left);
    auto right = imageSetOf(pairs.right);
    attachCamera(*left, leftCamera(rig), Eigen::Matrix4d::Identity());
    attachCamera(*right, rightCamera(rig), Eigen::Matrix4d::Identity());

    CameraRegistrationAlgorithm algorithm(left.get(), right.get());
    algorithm.p_markerConfig = chessboardConfig();
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    // rmse must be strictly positive and below 0.3, so a run reporting zero counts as a failure as
    // well.
    EXPECT_GT(algorithm.rmse(), 0.0);
    EXPECT_LT(algorithm.rmse(), 0.3);
    expectRig(algorithm.transform());
    EXPECT_TRUE(left->components().findComponent<CameraCalibrationDataComponent>()->registration.value().isIdentity());
    expectRig(right->components().findComponent<CameraCalibrationDataComponent>()->registration.value().inverse());
}

INSTANTIATE_TEST_SUITE_P(EveryLensModel, RegistrationOfEveryRig,
                         ::testing::Values(Rig::TwoPinholeCameras, Rig::PinholeBesideFisheye, Rig::TwoFisheyeCameras),
                         [](const auto& info) { return rigName(info.param); });

// The stereo set holds both sets through shared_ptr, so the right set can receive its calibration
// after the stereo set is built and a second run sees it.
TEST(CameraRegistration, aStereoSetGetsItsStereoCalibrationOnlyAfterSuccess) {
    const Pairs& pairs = pairsOf(Rig::TwoPinholeCameras);
    auto left = std::shared_ptr<SharedImageSet>(imageSetOf(pairs.left));
    auto right = std::shared_ptr<SharedImageSet>(imageSetOf(pairs.right));
    attachCamera(*left, testCamera(), Eigen::Matrix4d::Identity());
    StereoSharedImageSet stereo(left, right);

    // The right camera has no calibration yet: the run fails and records nothing.
    LogCapture log;
    // With only the left camera described, the run must stop with IncompleteInput, log the reason,
    // attach no stereo calibration and leave rmse at 0.
    CameraRegistrationAlgorithm failing(&stereo);
    failing.p_markerConfig = chessboardConfig();
    failing.compute();
    EXPECT_EQ(failing.status(), Algorithm::IncompleteInput);
    EXPECT_TRUE(log.contains("no camera calibration")) << log.all();
    EXPECT_EQ(stereo.components().findComponent<StereoCalibrationDataComponent>(), nullptr);
    EXPECT_EQ(failing.rmse(), 0.0);

    // Attaching the missing calibration to the same right set lets a fresh algorithm on the same
    // stereo set succeed; its result is read from the StereoCalibrationDataComponent it attaches.
    attachCamera(*right, rightCamera(Rig::TwoPinholeCameras), Eigen::Matrix4d::Identity());
    CameraRegistrationAlgorithm algorithm(&stereo);
    algorithm.p_markerConfig = chessboardConfig();
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    const auto* calibration = stereo.components().findComponent<StereoCalibrationDataComponent>();
    ASSERT_NE(calibration, nullptr);
    expectRig(calibration->leftToRightRegistration.value());
}

TEST(CameraRegistration, aChArUcoBoardTiesTheCamerasByTheCornersBothSaw) {
    // The second argument selects the ChArUco renders, so the algorithm gets the same
    // charucoConfig the pairs were rendered with.
    const Pairs& pairs = pairsOf(Rig::TwoPinholeCameras, true);
    auto left = imageSetOf(pairs.left);
    auto right = imageSetOf(pairs.right);
    attachCamera(*left, testCamera(), Eigen::Matrix4d::Identity());
    attachCamera(*right, rightCamera(Rig::TwoPinholeCameras), Eigen::Matrix4d::Identity());
    CameraRegistrationAlgorithm algorithm(left.get(), right.get());
    algorithm.p_markerConfig = charucoConfig();
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    expectRig(algorithm.transform());
}

// Each call breaks one precondition and must throw std::invalid_argument: no views, two image
// lists of different lengths, a right view one point short of its object points, a NaN image
// coordinate, and a negative focal length in the right camera matrix.
TEST(CameraRegistration, computeTransformRefusesInconsistentInput) {
    const std::vector<Eigen::Vector3d> object = {{0, 0, 0}, {30, 0, 0}, {0, 30, 0}, {30, 30, 0}, {60, 0, 0}};
    const std::vector<Eigen::Vector2d> image(object.size(), Eigen::Vector2d(100, 100));
    std::array<Eigen::Matrix3d, 2> cameras = {testCamera().K, testCamera().K};
    std::array<CameraRegistrationAlgorithm::Vector5d, 2> distortion = {testCamera().distortion, testCamera().distortion};
    const std::array<Eigen::Vector2i, 2> sizes = {Eigen::Vector2i(1280, 960), Eigen::Vector2i(1280, 960)};
    const CameraCalibrationSettings settings;
    // The lambda captures cameras by reference, so the negative focal length written later reaches
    // the last call.
    auto call = [&](const std::vector<std::vector<Eigen::Vector3d>>& o, const std::vector<std::vector<Eigen::Vector2d>>& a,
                    const std::vector<std::vector<Eigen::Vector2d>>& b) {
        return CameraRegistrationAlgorithm::computeTransform(o, a, b, cameras, distortion, sizes, false, settings);
    };
    EXPECT_THROW(call({}, {}, {}), std::invalid_argument);
    EXPECT_THROW(call({object}, {image, image}, {image}), std::invalid_argument);
    EXPECT_THROW(call({object}, {image}, {{image.begin(), image.end() - 1}}), std::invalid_argument);
    std::vector<Eigen::Vector2d> withNan = image;
    withNan[2].x() = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(call({object}, {withNan}, {image}), std::invalid_argument);
    cameras[1](0, 0) = -1.0;
    EXPECT_THROW(call({object}, {image}, {image}), std::invalid_argument);
}

/// Two pinhole cameras with intrinsics kept are registered by our own refinement: it must
/// land where cv::stereoCalibrate does (run to a far tighter stop than its default) on the
/// same points, whatever the distortion and the number of views.
TEST(CameraRegistration, twoPinholeCamerasGetTheRigOfOpenCvsStereoCalibration) {
    // Each case sets the number of views, both cameras' five distortion coefficients, a skew
    // placed in the left matrix and the standard deviation of the pixel noise.
    struct Case {
        const char* name;
        int views;
        Eigen::Matrix<double, 5, 1> leftDistortion, rightDistortion;
        double skew, noise;
    };
    Eigen::Matrix<double, 5, 1> none = Eigen::Matrix<double, 5, 1>::Zero(), strong, tangential;
    // Coefficients are in OpenCV's order k1, k2, p1, p2, k3, since they go unchanged into cvD for
    // cv::projectPoints; strong has no tangential part, tangential has both.
    strong << -0.28, 0.11, 0.0, 0.0, -0.02;
    tangential << -0.1, 0.03, 0.0015, -0.001, 0.004;
    const Case cases[] = {{"many views, mild distortion", 8, tangential, testCamera().distortion, 0.0, 0.2},
                          {"one view", 1, testCamera().distortion, tangential, 0.0, 0.2},
                          {"strong distortion and skew", 5, strong, tangential, 1.5, 0.5},
                          {"no distortion, no noise", 3, none, none, 0.0, 0.0}};
    const std::array<Eigen::Vector2i, 2> sizes = {Eigen::Vector2i(kSize.width, kSize.height),
                                                  Eigen::Vector2i(kSize.width, kSize.height)};
    std::vector<Eigen::Vector3d> grid;
    // A 9 x 6 grid with 30 mm spacing in the plane z = 0, spanning 240 x 150 mm; its centre (120,
    // 75, 0) is the point the views aim at.
    for (int row = 0; row < 6; ++row)
        for (int column = 0; column < 9; ++column) grid.emplace_back(30.0 * column, 30.0 * row, 0.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<Eigen::Matrix3d, 2> K = {testCamera().K, rightCamera(Rig::TwoPinholeCameras).K};
        // Skew goes only into the left matrix at (0, 1), and cvK copies it to the same place, so
        // both solvers see the same camera.
        K[0](0, 1) = c.skew;
        const std::array<CameraRegistrationAlgorithm::Vector5d, 2> distortion = {c.leftDistortion, c.rightDistortion};
        cv::Mat cvK[2], cvD[2];
        for (int k = 0; k < 2; ++k) {
            cvK[k] = (cv::Mat_<double>(3, 3) << K[k](0, 0), K[k](0, 1), K[k](0, 2), 0, K[k](1, 1), K[k](1, 2), 0, 0, 1);
            cvD[k] = cv::Mat(1, 5, CV_64F);
            for (int i = 0; i < 5; ++i) cvD[k].at<double>(i) = distortion[k](i);
        }
        // Reseeded per case so each case's noise can be reproduced on its own.
        cv::RNG noise(7);
        std::vector<std::vector<Eigen::Vector3d>> object;
        std::vector<std::vector<Eigen::Vector2d>> image[2];
        std::vector<std::vector<cv::Point3f>> cvObject;
        std::vector<std::vector<cv::Point2f>> cvImage[2];
        for (const Eigen::Isometry3d& pose : viewsAround(Eigen::Vector3d(120.0, 75.0, 0.0), 520.0, c.views)) {
            object.push_back(grid);
            cvObject.emplace_back();
            for (const Eigen::Vector3d& p : grid) cvObject.back().emplace_back(float(p.x()), float(p.y()), float(p.z()));
            for (int k = 0; k < 2; ++k) {
                // The left camera sees the grid at pose and the right one at rightFromLeft() *
                // pose, so the transform both solvers should recover is rightFromLeft.
                const Eigen::Isometry3d seen = k == 0 ? pose : rightFromLeft() * pose;
                cv::Vec3d rvec, tvec;
                // cv::projectPoints takes a rotation vector, the axis scaled by the angle; for
                // example 0.05 rad about Y gives (0, 0.05, 0).
                const Eigen::AngleAxisd turn(seen.linear());
                for (int i = 0; i < 3; ++i) {
                    rvec[i] = turn.angle() * turn.axis()(i);
                    tvec[i] = seen.translation()(i);
                }
                std::vector<cv::Point2d> projected;
                std::vector<cv::Point3d> points;
                for (const Eigen::Vector3d& p : grid) points.emplace_back(p.x(), p.y(), p.z());
                cv::projectPoints(points, rvec, tvec, cvK[k], cvD[k], projected);
                image[k].emplace_back();
                cvImage[k].emplace_back();
                for (const cv::Point2d& p : projected) {
                    // Noisy points are rounded to float before both copies are stored, so the
                    // Eigen and OpenCV inputs hold identical values.
                    const cv::Point2f noisy(float(p.x + noise.gaussian(c.noise)), float(p.y + noise.gaussian(c.noise)));
                    image[k].back().emplace_back(noisy.x, noisy.y);
                    cvImage[k].back().push_back(noisy);
                }
            }
        }
        // Copies are handed over so that the last check can confirm the intrinsics came back
        // unchanged.
        std::array<Eigen::Matrix3d, 2> cameras = K;
        std::array<CameraRegistrationAlgorithm::Vector5d, 2> coefficients = distortion;
        const Eigen::Matrix4d ours = CameraRegistrationAlgorithm::computeTransform(
            object, image[0], image[1], cameras, coefficients, sizes, false, CameraCalibrationSettings());
        cv::Mat R, T, E, F;
        // CALIB_FIX_INTRINSIC makes OpenCV solve only R and T. Stopping at 200 iterations or a
        // step of 1e-14 drives it far past its default stop, so the two answers can be compared to
        // 1e-9 in rotation and to 1e-7 of the baseline length in translation.
        cv::stereoCalibrate(
            cvObject, cvImage[0], cvImage[1], cvK[0], cvD[0], cvK[1], cvD[1], kSize, R, T, E, F, cv::CALIB_FIX_INTRINSIC,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-14));
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) EXPECT_NEAR(ours(r, col), R.at<double>(r, col), 1e-9);
            EXPECT_NEAR(ours(r, 3), T.at<double>(r), 1e-7 * cv::norm(T));
        }
        // The left matrix must come back approximately equal and the right coefficients exactly
        // equal.
        EXPECT_TRUE(cameras[0].isApprox(K[0]) && coefficients[1] == distortion[1]);
    }
}

/// computeTransform gives no rms: the run's, on the same detections as OpenCV's.
TEST(CameraRegistration, twoPinholeCamerasGetTheRmsOfOpenCvsStereoCalibration) {
    const Pairs& pairs = pairsOf(Rig::TwoPinholeCameras);
    auto left = imageSetOf(pairs.left);
    auto right = imageSetOf(pairs.right);
    attachCamera(*left, leftCamera(Rig::TwoPinholeCameras), Eigen::Matrix4d::Identity());
    attachCamera(*right, rightCamera(Rig::TwoPinholeCameras), Eigen::Matrix4d::Identity());
    CameraRegistrationAlgorithm algorithm(left.get(), right.get());
    algorithm.p_markerConfig = chessboardConfig();
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);

    // Lefts and rights are detected in one call, so view i's left result is found[i] and its right
    // result is found[i + number of views].
    std::vector<cv::Mat> images = pairs.left;
    images.insert(images.end(), pairs.right.begin(), pairs.right.end());
    const std::vector<TargetDetection::Result> found = TargetDetection::detectAll(chessboardConfig(), images);
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> first, second;
    for (size_t i = 0; i < pairs.left.size(); ++i) {
        // Both images of each view must show the whole board, because points are then paired by
        // index with the left detection's object points.
        ASSERT_TRUE(found[i].found && found[i + pairs.left.size()].found);
        object.emplace_back();
        first.emplace_back();
        second.emplace_back();
        for (size_t p = 0; p < found[i].objectPoints.size(); ++p) {
            const Eigen::Vector3d& o = found[i].objectPoints[p];
            object.back().emplace_back(float(o.x()), float(o.y()), float(o.z()));
            first.back().emplace_back(float(found[i].imagePoints[p].x()), float(found[i].imagePoints[p].y()));
            const Eigen::Vector2d& b = found[i + pairs.left.size()].imagePoints[p];
            second.back().emplace_back(float(b.x()), float(b.y()));
        }
    }
    cv::Mat K[2], D[2], R, T, E, F;
    for (int k = 0; k < 2; ++k) {
        const PinholeCamera camera = k == 0 ? leftCamera(Rig::TwoPinholeCameras) : rightCamera(Rig::TwoPinholeCameras);
        cv::eigen2cv(camera.K, K[k]);
        // OpenCV takes the distortion as one row of five, hence the transposed copy.
        cv::eigen2cv(Eigen::Matrix<double, 1, 5>(camera.distortion.transpose()), D[k]);
    }
    const double rms = cv::stereoCalibrate(object, first, second, K[0], D[0], K[1], D[1], kSize, R, T, E, F,
                                           cv::CALIB_FIX_INTRINSIC,
                                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-14));
    // The rms values must agree to a relative 1e-9, so rmse has to be measured as stereoCalibrate
    // measures it on the same detections.
    EXPECT_NEAR(algorithm.rmse(), rms, 1e-9 * rms);
}

// --- rectification -------------------------------------------------------------------

std::vector<cv::Point2f> cornersOf(const cv::Mat& image) {
    std::vector<cv::Point2f> corners;
    // Searches a 9 x 6 inner-corner pattern with the accuracy flag; a failed search is recorded as
    // a test failure but the possibly empty list is still returned.
    const bool found = cv::findChessboardCornersSB(image, cv::Size(9, 6), corners, cv::CALIB_CB_ACCURACY);
    EXPECT_TRUE(found);
    return corners;
}

/// Mean distance between the rows of corresponding chessboard corners in the first three
/// rectified pairs (the accurate corner search is slow on large images).
double meanRowError(const SharedImageSet& left, const SharedImageSet& right) {
    double sum = 0.0;
    int count = 0;
    // At most three pairs are compared. Corner k of one side is matched with corner k of the
    // other, and only the row difference counts, since rectification aligns rows and leaves
    // columns apart by the disparity.
    for (int i = 0; i < std::min(left.size(), 3); ++i) {
        const auto a = cornersOf(left.get(i)->mem()->mat());
        const auto b = cornersOf(right.get(i)->mem()->mat());
        EXPECT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size() && k < b.size(); ++k, ++count) sum += std::abs(a[k].y - b[k].y);
    }
    // No compared corners gives infinity, so any bound the caller checks fails instead of passing
    // on an empty mean.
    return count ? sum / count : std::numeric_limits<double>::infinity();
}

TEST(StereoRectification, aPinholeBesideAFisheyeCameraIsRectifiedToo) {
    const Pairs& pairs = pairsOf(Rig::PinholeBesideFisheye);
    auto left = imageSetOf(pairs.left);
    auto right = imageSetOf(pairs.right);
    attachCamera(*left, testCamera(), Eigen::Matrix4d::Identity());
    // The right camera's registration is the inverse of rightFromLeft, with the left camera's
    // frame as the world.
    attachCamera(*right, rightCamera(Rig::PinholeBesideFisheye), rightFromLeft().inverse().matrix());
    StereoRectificationAlgorithm algorithm(left.get(), right.get());
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    auto rectified = algorithm.takeOutput().extractAllImages();
    ASSERT_EQ(rectified.size(), 2u);
    // Corresponding corners must lie within 0.15 px of the same row on average, even though the
    // right lens is a fisheye.
    EXPECT_LT(meanRowError(*rectified[0], *rectified[1]), 0.15);
}

TEST(StereoRectification, correspondingCornersShareARowAndASecondRunChangesNothing) {
    const Pairs& pairs = pairsOf(Rig::TwoPinholeCameras);
    auto left = imageSetOf(pairs.left);
    auto right = imageSetOf(pairs.right);
    attachCamera(*left, testCamera(), Eigen::Matrix4d::Identity());
    attachCamera(*right, rightCamera(Rig::TwoPinholeCameras), rightFromLeft().inverse().matrix());

    StereoRectificationAlgorithm algorithm(left.get(), right.get());
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    auto rectified = outputs.extractAllImages();
    ASSERT_EQ(rectified.size(), 2u);
    // The left rectified set comes first; its name pins that order.
    EXPECT_EQ(rectified[0]->name(), "Left rectified");
    EXPECT_LT(meanRowError(*rectified[0], *rectified[1]), 0.1);

    // Feeding the rectified sets back in must change nothing: the images must match exactly
    // (infinity norm 0), the intrinsics approximately and the registrations to 1e-12.
    StereoRectificationAlgorithm again(rectified[0].get(), rectified[1].get());
    again.compute();
    ASSERT_EQ(again.status(), Algorithm::Success);
    auto twice = again.takeOutput().extractAllImages();
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(cv::norm(twice[side]->get(0)->mem()->mat(), rectified[side]->get(0)->mem()->mat(), cv::NORM_INF), 0.0);
        const auto* first = rectified[side]->components().findComponent<CameraCalibrationDataComponent>();
        const auto* second = twice[side]->components().findComponent<CameraCalibrationDataComponent>();
        EXPECT_TRUE(second->K.value().isApprox(first->K.value()));
        EXPECT_TRUE(second->registration.value().isApprox(first->registration.value(), 1e-12));
    }
}

TEST(StereoRectification, twoFisheyeCamerasAreRectifiedOnTheFisheyePath) {
    const cv::Size size(640, 480);
    // A smaller 640 x 480 rig of two fisheye cameras, rendered here rather than through pairsOf,
    // with the views at 330 instead of 520.
    const PinholeCamera leftCamera = PinholeCamera::makeFisheye(330.0, 322.0, 236.0, size, Eigen::Vector4d(0.03, -0.01, 0.0, 0.0));
    const PinholeCamera rightCam = PinholeCamera::makeFisheye(325.0, 318.0, 242.0, size, Eigen::Vector4d(0.02, 0.0, 0.0, 0.0));
    const MC config = chessboardConfig();
    const PrintedTarget printed = printTarget(config).at(0);
    const TargetRenderer leftRenderer(leftCamera), rightRenderer(rightCam);
    std::vector<cv::Mat> lefts, rights;
    for (const Eigen::Isometry3d& pose : viewsAround(centreOf(config) + Eigen::Vector3d(-50.0, 0.0, 0.0), 330.0, 3)) {
        lefts.push_back(leftRenderer.render(printed.image, printed.pixelFromTarget, pose));
        rights.push_back(rightRenderer.render(printed.image, printed.pixelFromTarget, rightFromLeft() * pose));
    }
    auto left = imageSetOf(lefts);
    auto right = imageSetOf(rights);
    attachCamera(*left, leftCamera, Eigen::Matrix4d::Identity());
    attachCamera(*right, rightCam, rightFromLeft().inverse().matrix());
    StereoRectificationAlgorithm algorithm(left.get(), right.get());
    algorithm.alpha = 0.0;  // balance 0 on the fisheye path
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    auto rectified = algorithm.takeOutput().extractAllImages();
    ASSERT_EQ(rectified.size(), 2u);
    EXPECT_LT(meanRowError(*rectified[0], *rectified[1]), 0.15);
    const auto* camera = rectified[0]->components().findComponent<CameraCalibrationDataComponent>();
    // After rectification the left camera is described as an undistorted pinhole: standard lens
    // model and all-zero distortion.
    EXPECT_EQ(camera->lensModel.value(), CameraCalibrationSettings::STANDARD);
    EXPECT_TRUE(camera->distortion.value().isZero());
}

// --- reconstruction --------------------------------------------------------------------

/// A rectified pair of a textured surface whose disparity falls from 30 px on the left to
/// 20 px on the right, the right image made by sampling the left one.
struct SlantedPair {
    cv::Mat left, right;
};

// Built by the lambda on first call and shared by every reconstruction test as a function-local
// static.
const SlantedPair& slantedPair() {
    static const SlantedPair pair = [] {
        SlantedPair p;
        cv::RNG rng(11);
        cv::Mat noise(240, 400, CV_8U);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
        // A resize by 1.0 in both axes copies the noise into p.left, so the blur then works on the
        // left image's own buffer.
        cv::resize(noise, p.left, cv::Size(), 1.0, 1.0);
        cv::GaussianBlur(p.left, p.left, cv::Size(3, 3), 0.8);
        cv::Mat mapX(p.left.size(), CV_32F), mapY(p.left.size(), CV_32F);
        for (int y = 0; y < mapX.rows; ++y)
            for (int x = 0; x < mapX.cols; ++x) {
                // Right pixel x samples the left image at x + 30 - 10x/400, so the disparity
                // depends on the right column: 30 at x = 0 and 30 - 9.975 = 20.025 at x = 399.
                mapX.at<float>(y, x) = float(x + 30.0 - 10.0 * x / mapX.cols);
                mapY.at<float>(y, x) = float(y);
            }
        // BORDER_REFLECT fills samples past the left image's right edge by reflection, so the
        // rightmost right pixels have no true partner.
        cv::remap(p.left, p.right, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        return p;
    }();
    return pair;
}

// A one-image set with a pinhole camera of focal length 300 and principal point (199.5, 119.5),
// the centre of a 400 x 240 image, moved cameraX along x; the tests place the right camera at 60,
// a horizontal baseline of 60.
std::unique_ptr<SharedImageSet> rectifiedSet(const cv::Mat& image, double cameraX) {
    auto set = imageSetOf({image});
    Eigen::Matrix4d worldFromCamera = Eigen::Matrix4d::Identity();
    worldFromCamera(0, 3) = cameraX;
    attachCamera(*set, PinholeCamera::make(300.0, 199.5, 119.5, image.size()), worldFromCamera);
    return set;
}

// The method's float disparity must equal OpenCV's 16-bit fixed-point value divided by 16 exactly,
// and be NaN where OpenCV's value is negative.
TEST(StereoReconstruction, semiGlobalMatchingGivesOpenCvsDisparityForEveryDocumentedMode) {
    const SlantedPair& pair = slantedPair();
    // Documented code -> OpenCV's mode; OpenCV's own value for the 4-path mode is 3.
    for (auto [code, cvMode] : {std::pair{0, int(cv::StereoSGBM::MODE_SGBM)}, std::pair{1, int(cv::StereoSGBM::MODE_HH)},
                                std::pair{2, int(cv::StereoSGBM::MODE_SGBM_3WAY)},
                                std::pair{4, int(cv::StereoSGBM::MODE_HH4)}}) {
        StereoSemiGlobalBlockMatchingReconstruction method;
        method.mode = code;
        // An empty string from checkInputs means the settings and image type are accepted.
        ASSERT_EQ(method.checkInputs(pair.left.size(), pair.left.type()), "");
        const cv::Mat ours = method.disparity(pair.left, pair.right);

        cv::Mat fixedPoint;
        // OpenCV's arguments: minimum disparity 0, 64 disparities, block 5, P1 200, P2 800,
        // disp12MaxDiff 1, preFilterCap 63, uniquenessRatio 10, speckle window 100, speckle range
        // 2; the default-constructed method must match all of them.
        cv::StereoSGBM::create(0, 64, 5, 200, 800, 1, 63, 10, 100, 2, cvMode)->compute(pair.left, pair.right, fixedPoint);
        for (int y = 0; y < ours.rows; ++y)
            for (int x = 0; x < ours.cols; ++x) {
                const short raw = fixedPoint.at<short>(y, x);
                // A negative raw value is OpenCV's invalid marker here, below minimum disparity 0;
                // a valid raw 480 must read back as exactly 30.0.
                if (raw < 0)
                    ASSERT_TRUE(std::isnan(ours.at<float>(y, x))) << "mode " << code;
                else
                    ASSERT_EQ(ours.at<float>(y, x), raw / 16.0f) << "mode " << code;
            }
    }
}

// Each case changes one setting, and checkInputs must name the reason in its message; mode 3 is
// refused because the documented code for the 4-path mode is 4.
TEST(StereoReconstruction, settingsOpenCvWouldRejectOrAlterAreRefusedWithAReason) {
    const cv::Size size(400, 240);
    struct Case {
        std::function<void(StereoSemiGlobalBlockMatchingReconstruction&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {[](auto& m) { m.mode = 3; }, "mode must be 0"},
        {[](auto& m) { m.blockSize = 6; }, "block_size must be odd"},
        {[](auto& m) { m.numDisparities = 40; }, "multiple of 16"},
        {[](auto& m) { m.numDisparities = 0; }, "multiple of 16"},
        {[](auto& m) { m.p1 = -1; }, "must not be negative"},
    };
    for (const Case& c : cases) {
        StereoSemiGlobalBlockMatchingReconstruction method;
        c.change(method);
        EXPECT_NE(method.checkInputs(size, CV_8UC1).find(c.reason), std::string::npos) << c.reason;
    }
    // The full dynamic-programming modes keep width x height x disparities x 2 bytes.
    StereoSemiGlobalBlockMatchingReconstruction full;
    full.mode = 1;
    full.numDisparities = 256;
    EXPECT_EQ(full.checkInputs(cv::Size(1280, 960), CV_8UC3), "");
    // 1280 x 960 x 256 x 2 bytes is about 629 MB and passes; 4096 x 3072 x 256 x 2 is about 6.4 GB
    // and is refused over its cost volume; mode 0 is not one of the full modes and passes at that
    // size.
    EXPECT_NE(full.checkInputs(cv::Size(4096, 3072), CV_8UC3).find("cost volume"), std::string::npos);
    full.mode = 0;
    EXPECT_EQ(full.checkInputs(cv::Size(4096, 3072), CV_8UC3), "");

    // Block matching accepts 8-bit colour at this size but refuses 16-bit input, and a
    // preFilterCap of 64, one past OpenCV's limit of 63, is refused by name.
    StereoBlockMatchingReconstruction bm;
    EXPECT_EQ(bm.checkInputs(size, CV_8UC3), "");
    EXPECT_NE(bm.checkInputs(size, CV_16UC1).find("8-bit"), std::string::npos);
    bm.preFilterCap = 64;
    EXPECT_NE(bm.checkInputs(size, CV_8UC1).find("pre_filter_cap"), std::string::npos);
}

// A method object's settings reach the algorithm only through Properties: the algorithm writes its
// configuration, the chosen method writes its own into the method block, and configure builds the
// method from them. The method() it then holds must carry block size 7, mode 4 and P2 999.
TEST(StereoReconstruction, methodSettingsTravelThroughTheConfiguration) {
    StereoSemiGlobalBlockMatchingReconstruction chosen;
    chosen.blockSize = 7;
    chosen.mode = 4;
    chosen.p2 = 999;
    auto left = rectifiedSet(slantedPair().left, 0.0);
    auto right = rectifiedSet(slantedPair().right, 60.0);
    StereoReconstructionAlgorithm algorithm(left.get(), right.get());
    algorithm.reconstructionMethod = chosen.name();
    Properties configuration;
    algorithm.configuration(&configuration);
    // The method's settings must be in kMethodBlock before configure runs, since configure reads
    // them from there.
    chosen.configuration(configuration.subProperties(StereoReconstructionAlgorithm::kMethodBlock, true));
    algorithm.configure(&configuration);
    const auto* method = dynamic_cast<const StereoSemiGlobalBlockMatchingReconstruction*>(algorithm.method());
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->blockSize.value(), 7);
    EXPECT_EQ(method->mode.value(), 4);
    EXPECT_EQ(method->p2.value(), 999);

    // A name that no method matches gets through configure, but compute must fail with
    // InvalidInput and a log line naming it.
    Properties unknown;
    unknown.setParam("reconstructionMethod", std::string("Stereo Magic"));
    algorithm.configure(&unknown);
    LogCapture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(log.contains("unknown stereo reconstruction method \"Stereo Magic\"")) << log.all();
}

TEST(StereoReconstruction, depthAndPointsOfARectifiedPair) {
    auto left = rectifiedSet(slantedPair().left, 0.0);
    auto right = rectifiedSet(slantedPair().right, 60.0);
    StereoReconstructionAlgorithm algorithm(left.get(), right.get());
    algorithm.reconstructionMethod = "Stereo Semi Global Block Matching";
    // Exporting the rectified images adds them between depth and the point cloud in the output
    // order checked below.
    algorithm.exportRectifiedImages = true;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    std::vector<std::string> names;
    for (const auto& output : outputs.entries()) names.push_back(output->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Disparity", "Depth", "Left rectified", "Right rectified", "Point cloud"}));

    // Outputs are read by position in the order just checked: disparity at 0, depth at 1, point
    // cloud at 4.
    const cv::Mat disparity = static_cast<SharedImageSet*>(outputs.get(0))->get(0)->mem()->mat();
    const cv::Mat depth = static_cast<SharedImageSet*>(outputs.get(1))->get(0)->mem()->mat();
    const auto* cloud = static_cast<PointCloud*>(outputs.get(4));
    int valid = 0, close = 0;
    for (int y = 0; y < disparity.rows; ++y)
        for (int x = 0; x < disparity.cols; ++x) {
            const float d = disparity.at<float>(y, x);
            if (std::isnan(d)) {
                EXPECT_TRUE(std::isnan(depth.at<float>(y, x)));
                continue;
            }
            ++valid;
            // The right image's shift depends on the right pixel's column x - d, so that column
            // gives the truth; for d = 25 at x = 200 it is 30 - 10 * 175 / 400 = 25.625.
            const double truth = 30.0 - 10.0 * (x - d) / disparity.cols;  // the right pixel's shift
            close += std::abs(d - truth) < 1.0;
            // Depth is focal length times baseline over disparity, 300 * 60 / d; for example 18000
            // / 25 = 720, checked to a relative 1e-3.
            EXPECT_NEAR(depth.at<float>(y, x), 300.0 * 60.0 / d, 1e-3 * depth.at<float>(y, x));
        }
    // At least 70% of pixels must get a disparity and 95% of those must be within 1 px of the
    // truth; the cloud must hold one finite point per valid pixel.
    EXPECT_GT(valid, int(0.7 * disparity.total()));
    EXPECT_GT(close, int(0.95 * valid));
    EXPECT_EQ(cloud->size(), valid);
    for (const Eigen::Vector3d& p : cloud->points()) ASSERT_TRUE(p.allFinite());
}

TEST(StereoReconstruction, learnedMethodsFailWithTheirReasonAndNothingElseRuns) {
    auto left = rectifiedSet(slantedPair().left, 0.0);
    auto right = rectifiedSet(slantedPair().right, 60.0);
    // Both learned methods must stop as Unsupported, log a line mentioning model weights and leave
    // no output at all.
    for (const char* name : {"Stereo CGI", "Stereo RAFT"}) {
        StereoReconstructionAlgorithm algorithm(left.get(), right.get());
        algorithm.reconstructionMethod = name;
        LogCapture log;
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), Algorithm::Unsupported) << name;
        EXPECT_TRUE(log.contains("model weights")) << log.all();
        EXPECT_TRUE(algorithm.takeOutput().empty());
    }
}

// The second camera sits 60 along y, so the baseline is vertical; reconstruction must refuse the
// pair as InvalidInput and log that it needs a horizontal baseline.
TEST(StereoReconstruction, aVerticalBaselineIsRefused) {
    auto left = rectifiedSet(slantedPair().left, 0.0);
    auto below = imageSetOf({slantedPair().right});
    Eigen::Matrix4d worldFromCamera = Eigen::Matrix4d::Identity();
    worldFromCamera(1, 3) = 60.0;
    attachCamera(*below, PinholeCamera::make(300.0, 199.5, 119.5, slantedPair().right.size()), worldFromCamera);
    StereoReconstructionAlgorithm algorithm(left.get(), below.get());
    LogCapture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(log.contains("horizontal baseline")) << log.all();
}

}  // namespace
}  // namespace Tervalon
