#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"

#include <Eigen/Core>

namespace Tervalon {

class TrackingSequence;

/// Hand-eye calibration: the rigid transforms between a tracked hand (robot flange,
/// tracker) and the object it carries, and between the fixed object of the scene and the
/// hand's base, from two tracking sequences recorded at the same moments (sample i of one
/// belongs to sample i of the other).
///
/// The first sequence relates the moving object to the fixed one: with EYE_IN_HAND the
/// camera on the hand sees a fixed calibration object, with EYE_ON_BASE a fixed camera sees
/// the calibration object on the hand. Its direction (`streamInfo1`) is CALIB_TO_CAM
/// (camera_from_calibration) or CAM_TO_CALIB. The second sequence holds the hand poses in
/// the base, HAND_TO_BASE (base_from_hand) or BASE_TO_HAND. For every sample
///     base_from_fixed = base_from_hand(i) * hand_from_moving * moving_from_fixed(i),
/// where hand_from_moving is `movingToHand()` and base_from_fixed is `fixedToBase()`.
///
/// The run, all of it our own code on Eigen, Ceres and NLopt:
/// 1. Samples with a non-finite or non-rigid pose in either sequence are dropped; then
///    samples are selected in order, a sample being kept only when every already kept one
///    lies at least `minRelativeAngleSampleSelection` (degrees) and at least
///    `minRelativeTranslationSampleSelection` (the sequences' length unit) from it. Each
///    threshold acts on its own; a threshold of 0 imposes nothing.
/// 2. Pose pairs (i, j) of kept samples whose relative motions both turn by at least
///    `minRelativeAngle` degrees form the equations A X = X B. All pairs are used, not only
///    consecutive ones, so that rotations about different axes meet in one system.
/// 3. TSAI_LENZ solves them in closed form (Tsai and Lenz, 1989): rotation from the
///    modified Rodrigues vectors, then translation by linear least squares. With
///    `useRansac`, `ransacIterations` draws of 3 pairs (fixed seed) are solved and the
///    solution with the most pairs within `poseInlierThreshold` is solved again on those.
///    GLOBAL_MLSL searches the rotation over the whole rotation space with NLopt's
///    multi-level single linkage (low-discrepancy starts, BOBYQA local searches) on a
///    truncated cost, so that outlying pairs cannot pull the minimum, then solves the
///    translation on the pairs that agree.
/// 4. The fixed-to-base transform is the rotation average and mean translation over the
///    kept samples; with `refineNonLinear` both transforms are refined by Ceres on every
///    kept sample within the threshold (Huber loss), rotation errors weighed by the
///    typical camera-to-target distance so that both terms have length units.
///
/// A pair's or a sample's error is the larger of its rotation error in degrees and its
/// translation error in the sequences' length unit; `poseInlierThreshold` compares with it.
///
/// The run fails (InvalidInput, reason logged) for sequences of different lengths,
/// directions that do not fit their sequence, fewer than 3 usable pose pairs, non-finite
/// or negative thresholds, RANSAC with fewer than one or more than a million iterations, and motions that turn
/// about parallel axes only (the rotation about that axis and the translation along it
/// cannot be told apart). The input sequences are never changed: with
/// `resetMatrices` their own world matrices are ignored, otherwise poses are taken as
/// world_from_data * pose. Outputs, in this order: the first sequence reduced to the
/// kept samples, and the hand poses of the kept samples with the calibration applied
/// (base_from_hand * hand_from_moving), both with the inputs' timestamps.
///
/// Both sequences are borrowed: they must outlive the algorithm's last run.
class HandEyeCalibrationAlgorithm : public Algorithm {
public:
    enum CalibrationMethod { TSAI_LENZ = 0, GLOBAL_MLSL = 1 };
    /// Direction of the poses of an input stream.
    enum StreamInfo { CALIB_TO_CAM = 0, CAM_TO_CALIB = 1, HAND_TO_BASE = 2, BASE_TO_HAND = 3 };
    enum class CalibrationType { EYE_IN_HAND = 0, EYE_ON_BASE = 1 };

    HandEyeCalibrationAlgorithm(TrackingSequence& movingToFixed, TrackingSequence& handToBase);
    ~HandEyeCalibrationAlgorithm() override;

    /// Most RANSAC draws a run may ask for; draws stop earlier once a consensus is certain.
    static constexpr int kMaxRansacIterations = 1000000;

    /// True for exactly two tracking sequences.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    ObservableParameter<CalibrationType> calibrationType{CalibrationType::EYE_IN_HAND};
    ObservableParameter<StreamInfo> streamInfo1{CALIB_TO_CAM};
    ObservableParameter<StreamInfo> streamInfo2{HAND_TO_BASE};
    ObservableParameter<CalibrationMethod> calibrationMethod{TSAI_LENZ};
    ObservableParameter<bool> resetMatrices{false};
    /// Degrees.
    ObservableParameter<double> minRelativeAngleSampleSelection{0.0};
    /// In the sequences' length unit.
    ObservableParameter<double> minRelativeTranslationSampleSelection{0.0};
    /// Degrees.
    ObservableParameter<double> minRelativeAngle{5.0};
    /// Larger of degrees and length units.
    ObservableParameter<double> poseInlierThreshold{3.0};
    ObservableParameter<bool> useRansac{false};
    ObservableParameter<int> ransacIterations{500};
    ObservableParameter<bool> refineNonLinear{true};

    /// hand_from_moving of the last successful run (identity before).
    const Eigen::Matrix4d& movingToHand() const { return m_movingToHand; }
    /// base_from_fixed of the last successful run (identity before).
    const Eigen::Matrix4d& fixedToBase() const { return m_fixedToBase; }
    /// Pose pairs used by the last successful run, and how many of them were inliers.
    int usedPairs() const { return m_usedPairs; }
    int inlierPairs() const { return m_inlierPairs; }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;
    std::string runName() const override;

private:
    TrackingSequence* m_movingToFixed;
    TrackingSequence* m_handToBase;
    Eigen::Matrix4d m_movingToHand = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_fixedToBase = Eigen::Matrix4d::Identity();
    int m_usedPairs = 0;
    int m_inlierPairs = 0;
};

}  // namespace Tervalon
