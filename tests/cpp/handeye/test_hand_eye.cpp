/*
 * Checks HandEyeSolver against a known hand-eye transform on synthetic, noise-free robot poses
 * with large rotations, and compares it with OpenCV's calibrateHandEye (Tsai) on the same data.
 * pose() builds 4×4 transforms from a rotation vector and a translation. The test derives each
 * target pose from the true transforms, so every sample is exactly consistent. It then solves
 * without refinement, requires a near-zero error, and requires the OpenCV estimate to be more than
 * a degree off.
 */
#include "platform/vision/handeye/HandEyeSolver.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <Eigen/Geometry>

#include <random>
#include <vector>

namespace Tervalon {
namespace {

// The rotation vector is the axis times the angle in radians. A zero vector skips the division by
// its norm and leaves the identity rotation.
Eigen::Matrix4d pose(const Eigen::Vector3d& rotationVector, const Eigen::Vector3d& translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    const double angle = rotationVector.norm();
    if (angle > 0) m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, rotationVector / angle).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

// Robot poses that turn by up to 170 degrees, noise-free: the closed form over all pose
// pairs is exact, where OpenCV's Tsai on consecutive poses drifts on such rotations.
TEST(HandEyeSolver, ExactOnLargeRotationsWhereOpenCVsTsaiDrifts) {
    // These two transforms are the ground truth the solver must recover; only handFromMoving is
    // checked afterwards.
    const Eigen::Matrix4d handFromMoving = pose({0.2, -0.1, 1.6}, {35, -12, 80});
    const Eigen::Matrix4d baseFromFixed = pose({3.0, 0.1, -0.5}, {600, 150, -20});
    std::mt19937 rng(5);
    // Angles lie within ±2.9 rad (about ±166°). The first two rotation components are divided by
    // 3, so most of each turn is about z.
    std::uniform_real_distribution<double> angle(-2.9, 2.9), offset(-300, 300);
    std::vector<HandEyeSolver::Sample> samples;
    std::vector<cv::Mat> gripperRotations, gripperTranslations, targetRotations, targetTranslations;
    for (int i = 0; i < 20; ++i) {
        HandEyeSolver::Sample s;
        s.baseFromHand = pose({angle(rng) / 3, angle(rng) / 3, angle(rng)}, {offset(rng), offset(rng), 500 + offset(rng)});
        // This is the closed loop baseFromHand · handFromMoving · movingFromFixed = baseFromFixed,
        // solved for movingFromFixed, so each sample fits the true transforms exactly.
        s.movingFromFixed = HandEyeSolver::inverse(handFromMoving) * HandEyeSolver::inverse(s.baseFromHand) * baseFromFixed;
        samples.push_back(s);
        cv::Mat r, t;
        // The rotation and translation blocks are copied into plain Eigen matrices and converted
        // to cv::Mat, giving OpenCV the same 20 poses.
        cv::eigen2cv(Eigen::Matrix3d(s.baseFromHand.topLeftCorner<3, 3>()), r);
        cv::eigen2cv(Eigen::Vector3d(s.baseFromHand.topRightCorner<3, 1>()), t);
        gripperRotations.push_back(r);
        gripperTranslations.push_back(t);
        cv::eigen2cv(Eigen::Matrix3d(s.movingFromFixed.topLeftCorner<3, 3>()), r);
        cv::eigen2cv(Eigen::Vector3d(s.movingFromFixed.topRightCorner<3, 1>()), t);
        targetRotations.push_back(r);
        targetTranslations.push_back(t);
    }
    HandEyeSolver::Options options;
    // With refinement off, the closed-form estimate alone is measured.
    options.refine = false;
    HandEyeSolver::Result result;
    std::string reason;
    ASSERT_TRUE(HandEyeSolver::solve(samples, options, result, reason)) << reason;
    // The rotation error is the angle of R_estimatedᵀ · R_true in degrees, which is zero when the
    // two rotations agree.
    const double ourError = HandEyeSolver::angleDegrees(result.handFromMoving.topLeftCorner<3, 3>().transpose() *
                                                        handFromMoving.topLeftCorner<3, 3>());
    EXPECT_LT(ourError, 1e-8);
    EXPECT_LT((result.handFromMoving.topRightCorner<3, 1>() - handFromMoving.topRightCorner<3, 1>()).norm(), 1e-6);
    // With noise-free samples, every pair used must count as an inlier.
    EXPECT_EQ(result.inlierPairs, result.usedPairs);

    cv::Mat rotation, translation;
    // OpenCV's calibrateHandEye receives the same poses split into rotation matrices and
    // translation vectors.
    cv::calibrateHandEye(gripperRotations, gripperTranslations, targetRotations, targetTranslations, rotation,
                         translation, cv::CALIB_HAND_EYE_TSAI);
    Eigen::Matrix3d openCV;
    cv::cv2eigen(rotation, openCV);
    const double openCVError = HandEyeSolver::angleDegrees(openCV.transpose() * handFromMoving.topLeftCorner<3, 3>());
    // Against the truth, not against our error (which is near zero, so any ratio holds): the
    // poses must really be ones where the consecutive-pose method goes wrong by degrees.
    EXPECT_GT(openCVError, 1.0) << "OpenCV's Tsai is off by " << openCVError << " degrees";
}

}  // namespace
}  // namespace Tervalon
