// Binds platform/vision/handeye/HandEyeCalibrationAlgorithm.h: hand_eye_calibration.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/data/TrackingSequence.h"
#include "platform/vision/handeye/HandEyeCalibrationAlgorithm.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

using HandEye = HandEyeCalibrationAlgorithm;

constexpr const char* kHandEyeDoc = R"(
	The hand-eye calibration is used to find the relation between the coordinate system of the moving object
	(for example camera, or eye) and a coordinate system of a hand (for example a robot arm) which are moving rigidly together.
	The two input tracking streams must have the same number of samples. It's expected that the corresponding samples are matching.

	Parameters:
		tracking_sequence1: First input tracking sequence.
		tracking_sequence2: Second input tracking sequence.
		calibrationType: Calibration type.
		sequence_direction_1: Direction of the transformations of the input sequence 1.
		sequence_direction_2: Direction of the transformations of the input sequence 2.
		method: Calibration method.
		reset_matrices_before_computing: Reset the matrices of the input streams before starting the computation.
		min_relative_angle_sample_selection: Minimum angle between current sample and a previously selected sample for the current sample to be selected.
		min_relative_translation_sample_selection: Minimum translation between current sample and a previously selected sample for the current sample to be selected.
		min_relative_angle: Minimum angle in degrees between pose pairs selected for optimization.
		pose_inlier_threshold: Inlier threshold for pose pair errors.
		use_ransac: Use RANSAC scheme: select 3 random pairs of poses and compute the calibration, repeat number of iterations and select the best result.
		ransac_iterations: Number of RANSAC iterations.
		refine_non_linear: Refine Lenz-Tsai output using the non-linear optimizer.

	Returns:
		- MovingToFixed, First tracking sequence as it was passed to alignment with non-corresponding samples removed.
		- HandToBase, Second tracking sequence as it was passed to alignment with non-corresponding samples removed with applied calibration.
		- Moving to hand matrix: the transformation between the moving and the hand coordinate systems. The moving object is the one rigidly attached to the hand: the camera for eye-in-hand calibration, the calibration object for eye-on-base calibration.
		- Fixed to base matrix: the transformation between the fixed coordinate system and the base coordinate system. The fixed object is the one in a fixed place in the scene: the calibration object for eye-in-hand calibration, the camera for eye-on-base calibration.)";

using HandEyeResult = std::tuple<std::shared_ptr<TrackingSequence>, std::shared_ptr<TrackingSequence>,
                                 BaseBindings::RowMajorOf<Eigen::Matrix4d>, BaseBindings::RowMajorOf<Eigen::Matrix4d>>;

// Copies every Python argument onto the matching algorithm parameter and runs the calibration.
// Returns the two tracking sequences it produces, in the order the docstring lists them, followed
// by the moving-to-hand and fixed-to-base matrices. The fourteen parameters must stay in the order
// of the py::arg list in bindHandEyeCalibration, since pybind11 maps the keywords to parameters by
// position.
HandEyeResult handEyeCalibration(TrackingSequence* sequence1, TrackingSequence* sequence2,
                                 HandEye::CalibrationType calibrationType, HandEye::StreamInfo direction1,
                                 HandEye::StreamInfo direction2, HandEye::CalibrationMethod method, bool resetMatrices,
                                 double minAngleSampleSelection, double minTranslationSampleSelection,
                                 double minRelativeAngle, double poseInlierThreshold, bool useRansac,
                                 int ransacIterations, bool refineNonLinear) {
    // Both sequences go into one DataList, so the compatibility check sees them as a pair and not
    // one at a time.
    DataList inputs;
    inputs.add(sequence1);
    inputs.add(sequence2);
    requireCompatible<HandEye>(inputs);

    // The algorithm works on the two sequences themselves, passed by reference, not through the
    // DataList.
    HandEye algorithm(*sequence1, *sequence2);
    algorithm.calibrationType = calibrationType;
    algorithm.streamInfo1 = direction1;
    algorithm.streamInfo2 = direction2;
    algorithm.calibrationMethod = method;
    algorithm.resetMatrices = resetMatrices;
    algorithm.minRelativeAngleSampleSelection = minAngleSampleSelection;
    algorithm.minRelativeTranslationSampleSelection = minTranslationSampleSelection;
    algorithm.minRelativeAngle = minRelativeAngle;
    algorithm.poseInlierThreshold = poseInlierThreshold;
    algorithm.useRansac = useRansac;
    algorithm.ransacIterations = ransacIterations;
    algorithm.refineNonLinear = refineNonLinear;

    // Collects every TrackingSequence output of the run into this vector, which owns them.
    std::vector<std::unique_ptr<TrackingSequence>> sequences;
    runAlgorithmExtractAll<TrackingSequence>(algorithm, sequences);
    // Any count other than two, including zero, is raised as a failure. The indexing of elements 0
    // and 1 below is therefore only reached with both present.
    if (sequences.size() != 2) throw PyBridgeTools::AlgorithmExecutionError("hand eye calibration algorithm failed");
    // Read only after the run, which is what produces these matrices. They are copied into locals
    // before the return converts them to row-major form.
    const Eigen::Matrix4d movingToHand = algorithm.movingToHand();
    const Eigen::Matrix4d fixedToBase = algorithm.fixedToBase();
    // The unique pointers are moved into the tuple's shared pointers, so Python owns the returned
    // sequences.
    return {std::move(sequences[0]), std::move(sequences[1]), movingToHand, fixedToBase};
}

}  // namespace

// The defaults come from an algorithm built with the empty dummy tracking sequence as both inputs.
// Each keyword's default is the value() of the matching parameter on that algorithm.
// calibration_type is the exception: it is fixed to EYE_IN_HAND and not read from the algorithm.
void bindHandEyeCalibration(py::module_& module, const DummyInputs& dummies) {
    const HandEye defaults(*dummies.trackingSequence, *dummies.trackingSequence);
    const std::string doc = PyBridgeTools::dedent(kHandEyeDoc, true);
    // py::kw_only makes every argument after the two tracking sequences keyword-only. Callers must
    // therefore name calibration_type, method and the thresholds, and can leave any of them out to
    // get the defaults read above.
    module.def("hand_eye_calibration", &handEyeCalibration, py::arg("tracking_sequence1"),
               py::arg("tracking_sequence2"), py::kw_only(),
               py::arg("calibration_type") = HandEye::CalibrationType::EYE_IN_HAND,
               py::arg("sequence_direction_1") = defaults.streamInfo1.value(),
               py::arg("sequence_direction_2") = defaults.streamInfo2.value(),
               py::arg("method") = defaults.calibrationMethod.value(),
               py::arg("reset_matrices_before_computing") = defaults.resetMatrices.value(),
               py::arg("min_relative_angle_sample_selection") = defaults.minRelativeAngleSampleSelection.value(),
               py::arg("min_relative_translation_sample_selection") =
                   defaults.minRelativeTranslationSampleSelection.value(),
               py::arg("min_relative_angle") = defaults.minRelativeAngle.value(),
               py::arg("pose_inlier_threshold") = defaults.poseInlierThreshold.value(),
               py::arg("use_ransac") = defaults.useRansac.value(),
               py::arg("ransac_iterations") = defaults.ransacIterations.value(),
               py::arg("refine_non_linear") = defaults.refineNonLinear.value(), doc.c_str());
}

}  // namespace Tervalon::VisionPython
