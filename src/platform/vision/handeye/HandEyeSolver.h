#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tervalon::HandEyeSolver {

/// One moment of the recording: base_from_fixed = baseFromHand * X * movingFromFixed.
struct Sample {
    Eigen::Matrix4d baseFromHand = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d movingFromFixed = Eigen::Matrix4d::Identity();
};

struct Options {
    double minSampleAngleDegrees = 0;
    double minSampleTranslation = 0;
    double minPairAngleDegrees = 5;
    double inlierThreshold = 3;
    bool useRansac = false;
    int ransacIterations = 500;
    bool refine = true;
    bool global = false;
};

struct Result {
    Eigen::Matrix4d handFromMoving = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d baseFromFixed = Eigen::Matrix4d::Identity();
    /// Indices into the samples given to solve(), in order.
    std::vector<int> keptSamples;
    int usedPairs = 0;
    int inlierPairs = 0;
};

/// Solves for X = hand_from_moving and Y = base_from_fixed as the calibration algorithm
/// describes. Returns false with the reason when the samples cannot determine them.
bool solve(const std::vector<Sample>& samples, const Options& options, Result& result, std::string& reason);

/// The inverse of a rigid transform.
Eigen::Matrix4d inverse(const Eigen::Matrix4d& rigid);

/// Rotation angle of a rotation matrix, in degrees.
double angleDegrees(const Eigen::Matrix3d& rotation);

}  // namespace Tervalon::HandEyeSolver
