/*
 * Wraps the hand-eye solver as a two-input algorithm. createCompatible checks for two tracking
 * sequences and builds the algorithm around them, and configure and configuration share one
 * parameter list for reading and writing. run checks every parameter, turns each sample into a
 * base_from_hand and moving_from_fixed pose, and calls HandEyeSolver::solve. On success it stores
 * the two transforms and the pair counts in members, then adds two output sequences limited to the
 * kept samples. The input sequences are held by pointer and read again on each run.
 */
#include "platform/vision/handeye/HandEyeCalibrationAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/TrackingSequence.h"
#include "platform/vision/handeye/HandEyeSolver.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

namespace {

// Used both as the log category returned by logCategory and as the category of the messages run
// logs itself.
const char* kCategory = "HandEyeCalibration";
// How far a recorded pose may be from a rigid transform (see isRigidTransform).
constexpr double kPoseTolerance = 1e-4;

}  // namespace

// Only the addresses are kept; run reads the sequences through them, so both must still exist
// whenever it runs.
HandEyeCalibrationAlgorithm::HandEyeCalibrationAlgorithm(TrackingSequence& movingToFixed, TrackingSequence& handToBase)
    : Algorithm(2), m_movingToFixed(&movingToFixed), m_handToBase(&handToBase) {}

HandEyeCalibrationAlgorithm::~HandEyeCalibrationAlgorithm() = default;

bool HandEyeCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    // The count is checked before any cast, so for example three sequences are refused even though
    // the first two would fit.
    if (data.size() != 2) return refuse(fmt::format("two tracking sequences are needed, got {} inputs", data.size()));
    auto* first = dynamic_cast<TrackingSequence*>(data.get(0));
    auto* second = dynamic_cast<TrackingSequence*>(data.get(1));
    // When both casts fail, input 1 is reported.
    if (!first || !second) return refuse(fmt::format("input {} is not a tracking sequence", first ? 2 : 1));
    // With a null out-pointer this only answers whether the inputs fit; otherwise a new algorithm
    // on the two sequences is written there.
    if (algorithm) *algorithm = new HandEyeCalibrationAlgorithm(*first, *second);
    return true;
}

namespace {

// The enumerations are kept as plain integer codes; a code outside the enumeration is ignored.
constexpr auto kHandEyeParameters = [](auto& self, auto&& visit) {
    using A = HandEyeCalibrationAlgorithm;
    // The codes accepted here are the values of the CalibrationType enumerators, so an unknown
    // code leaves the stored type unchanged.
    visit("calibrationType", asCode(self.calibrationType, [](int code) { return code == 0 || code == 1; }));
    // Both streams accept the full range 0 to 3 here; run narrows each one to its own two
    // directions, so streamInfo1 = HAND_TO_BASE is read but then refused.
    const auto isStreamInfo = [](int code) { return code >= A::CALIB_TO_CAM && code <= A::BASE_TO_HAND; };
    visit("streamInfo1", asCode(self.streamInfo1, isStreamInfo));
    visit("streamInfo2", asCode(self.streamInfo2, isStreamInfo));
    visit("calibrationMethod",
          asCode(self.calibrationMethod, [](int code) { return code == A::TSAI_LENZ || code == A::GLOBAL_MLSL; }));
    visit("resetMatrices", self.resetMatrices);
    visit("minRelativeAngleSampleSelection", self.minRelativeAngleSampleSelection);
    visit("minRelativeTranslationSampleSelection", self.minRelativeTranslationSampleSelection);
    visit("minRelativeAngle", self.minRelativeAngle);
    visit("poseInlierThreshold", self.poseInlierThreshold);
    visit("useRansac", self.useRansac);
    visit("ransacIterations", self.ransacIterations);
    visit("refineNonLinear", self.refineNonLinear);
};

}  // namespace

void HandEyeCalibrationAlgorithm::configure(const Properties* properties) {
    // Reading and writing go through the same visitor list, so a parameter's name cannot differ
    // between the two.
    readParameters(properties, *this, kHandEyeParameters);
}

void HandEyeCalibrationAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kHandEyeParameters);
}

std::string HandEyeCalibrationAlgorithm::logCategory() const { return kCategory; }

std::string HandEyeCalibrationAlgorithm::runName() const { return "Hand-eye calibration"; }

int HandEyeCalibrationAlgorithm::run() {
    // Every refusal below is reported as InvalidInput, and nothing has been changed by the time it
    // is returned.
    const auto fail = [this](const std::string& reason) { return Algorithm::fail(InvalidInput, reason); };
    if (!m_movingToFixed || !m_handToBase) return fail("an input tracking sequence is missing");
    const TrackingSequence& first = *m_movingToFixed;
    const TrackingSequence& second = *m_handToBase;
    // Samples are paired by index, so a length mismatch would pair poses from different moments.
    if (first.size() != second.size())
        return fail(fmt::format("the sequences differ in length ({} and {} samples)", first.size(), second.size()));
    const StreamInfo direction1 = streamInfo1.value();
    const StreamInfo direction2 = streamInfo2.value();
    if (direction1 != CALIB_TO_CAM && direction1 != CAM_TO_CALIB)
        return fail(fmt::format("the first sequence relates camera and calibration object; direction {} is not one "
                                "of CALIB_TO_CAM, CAM_TO_CALIB",
                                static_cast<int>(direction1)));
    if (direction2 != HAND_TO_BASE && direction2 != BASE_TO_HAND)
        return fail(fmt::format("the second sequence holds hand poses; direction {} is not one of HAND_TO_BASE, "
                                "BASE_TO_HAND",
                                static_cast<int>(direction2)));
    const CalibrationType type = calibrationType.value();
    if (type != CalibrationType::EYE_IN_HAND && type != CalibrationType::EYE_ON_BASE)
        return fail(fmt::format("unknown calibration type {}", static_cast<int>(type)));
    const CalibrationMethod method = calibrationMethod.value();
    if (method != TSAI_LENZ && method != GLOBAL_MLSL)
        return fail(fmt::format("unknown calibration method {}", static_cast<int>(method)));

    HandEyeSolver::Options options;
    options.minSampleAngleDegrees = minRelativeAngleSampleSelection;
    options.minSampleTranslation = minRelativeTranslationSampleSelection;
    options.minPairAngleDegrees = minRelativeAngle;
    options.inlierThreshold = poseInlierThreshold;
    options.useRansac = useRansac;
    options.ransacIterations = ransacIterations;
    options.refine = refineNonLinear;
    options.global = method == GLOBAL_MLSL;
    // NaN and infinity fail isfinite, and any negative threshold fails the second test. A value of
    // 0 passes here.
    for (const auto& [name, value] : {std::pair<const char*, double>{"minimum sample angle", options.minSampleAngleDegrees},
                                      {"minimum sample translation", options.minSampleTranslation},
                                      {"minimum relative angle", options.minPairAngleDegrees},
                                      {"pose inlier threshold", options.inlierThreshold}})
        if (!std::isfinite(value) || value < 0)
            return fail(fmt::format("the {} must be finite and not negative, not {}", name, value));
    // Zero passed the loop above but is refused here for the inlier threshold, because every error
    // is compared against it.
    if (options.inlierThreshold <= 0) return fail("the pose inlier threshold must be positive");
    // Rotation angles lie between 0 and 180 degrees, so 180 or more admits no pair at all.
    if (options.minPairAngleDegrees >= 180)
        return fail(fmt::format("a minimum relative angle of {} degrees leaves no pose pair",
                                options.minPairAngleDegrees));
    // The iteration count is only checked when RANSAC is used; otherwise it is ignored.
    if (options.useRansac && options.ransacIterations < 1)
        return fail(fmt::format("RANSAC needs at least one iteration, not {}", options.ransacIterations));
    if (options.useRansac && options.ransacIterations > kMaxRansacIterations)
        return fail(fmt::format("RANSAC iterations are limited to {}: {} would run for hours without a consensus",
                                kMaxRansacIterations, options.ransacIterations));

    // Canonical form of every sample: base_from_hand and moving_from_fixed.
    const bool useWorld = !resetMatrices.value();
    // With resetMatrices the identity stands in for the world matrix, so the raw recorded poses go
    // to the solver.
    const Eigen::Matrix4d firstWorld = useWorld ? first.matrixToWorld() : Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d secondWorld = useWorld ? second.matrixToWorld() : Eigen::Matrix4d::Identity();
    std::vector<HandEyeSolver::Sample> samples;
    std::vector<int> sampleIndex;
    int notRigid = 0;
    for (int i = 0; i < first.size(); ++i) {
        const Eigen::Matrix4d pose1 = firstWorld * first.matrix(i);
        const Eigen::Matrix4d pose2 = secondWorld * second.matrix(i);
        // Recorded poses come from files and tracker exports with a few decimals: their
        // rotations are orthonormal to about 1e-5, not to the last digit.
        if (!isRigidTransform(pose1, kPoseTolerance) || !isRigidTransform(pose2, kPoseTolerance)) {
            Log::log(Log::Info, kCategory, fmt::format("sample {} is not used: its pose is not rigid or not finite", i));
            // Counted only to explain a later failure; skipped samples never reach the solver.
            ++notRigid;
            continue;
        }
        // The first sequence as camera_from_calibration.
        const Eigen::Matrix4d cameraFromCalibration = direction1 == CALIB_TO_CAM ? pose1 : HandEyeSolver::inverse(pose1);
        HandEyeSolver::Sample sample;
        sample.baseFromHand = direction2 == HAND_TO_BASE ? pose2 : HandEyeSolver::inverse(pose2);
        // Eye in hand: the camera moves, the calibration object is fixed; eye on base the
        // other way round.
        sample.movingFromFixed = type == CalibrationType::EYE_IN_HAND ? cameraFromCalibration
                                                                      : HandEyeSolver::inverse(cameraFromCalibration);
        samples.push_back(sample);
        // Maps solver sample positions back to input indices, which shift once samples are
        // dropped: if input 1 is skipped, solver sample 1 is input 2.
        sampleIndex.push_back(i);
    }

    HandEyeSolver::Result result;
    std::string reason;
    // The solver fills reason when it fails. The note about non-rigid samples is added because
    // dropped samples may be why too few pairs remained.
    if (!HandEyeSolver::solve(samples, options, result, reason)) {
        if (notRigid > 0)
            reason += fmt::format("; {} of the {} samples were left out because a pose of theirs is not a finite "
                                  "rigid transform (a rotation orthonormal within {} and a last row (0, 0, 0, 1))",
                                  notRigid, first.size(), kPoseTolerance);
        return fail(reason);
    }

    // The members change only after a successful solve, so a failed run leaves the previous
    // results readable.
    m_movingToHand = result.handFromMoving;
    m_fixedToBase = result.baseFromFixed;
    m_usedPairs = result.usedPairs;
    m_inlierPairs = result.inlierPairs;

    auto firstOut = std::make_unique<TrackingSequence>(first.name());
    auto secondOut = std::make_unique<TrackingSequence>(second.name());
    // Each output carries the same world matrix the poses were read with: its input's own, or the
    // identity under resetMatrices.
    firstOut->setMatrixToWorld(useWorld ? first.matrixToWorld() : Eigen::Matrix4d::Identity());
    secondOut->setMatrixToWorld(useWorld ? second.matrixToWorld() : Eigen::Matrix4d::Identity());
    // Multiplying by this inverse undoes the world matrix that was applied on input, so the stored
    // pose is in the second sequence's own frame.
    const Eigen::Matrix4d secondWorldInverse = HandEyeSolver::inverse(secondWorld);
    for (int k : result.keptSamples) {
        // keptSamples holds solver indices, which are translated through sampleIndex before the
        // inputs are read.
        const int i = sampleIndex[size_t(k)];
        // The first output keeps the untouched input matrix, because its world matrix is set on
        // the sequence itself.
        firstOut->add(first.matrix(i), first.timestamp(i));
        // The hand pose with the calibration applied: base_from_moving, in the second
        // sequence's own direction and frame.
        const Eigen::Matrix4d baseFromMoving = samples[size_t(k)].baseFromHand * m_movingToHand;
        // A BASE_TO_HAND input gets the inverse back, so the output keeps the input's direction.
        const Eigen::Matrix4d stored = direction2 == HAND_TO_BASE ? baseFromMoving : HandEyeSolver::inverse(baseFromMoving);
        secondOut->add(secondWorldInverse * stored, second.timestamp(i));
    }
    // The order is fixed: the first output is the reduced first sequence, the second is the
    // corrected hand poses.
    m_output.add(std::move(firstOut));
    m_output.add(std::move(secondOut));
    Log::log(Log::Info, kCategory,
             fmt::format("calibrated from {} samples and {} pose pairs ({} inliers)", result.keptSamples.size(),
                         result.usedPairs, result.inlierPairs));
    return Success;
}

}  // namespace Tervalon
