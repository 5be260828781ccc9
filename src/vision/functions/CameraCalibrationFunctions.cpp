// Binds platform/vision/calibration_algorithms/CameraCalibrationAlgorithm.h: calibrate_camera.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"
#include "platform/vision/calibration_algorithms/CameraCalibrationAlgorithm.h"
#include "vision/classes/ResultRecords.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/functions/TargetDescription.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"

#include <string>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

using MC = MarkerConfiguration;

constexpr const char* kCalibrateCameraDoc = R"(
	Performs camera calibration and generates intrinsic matrix, distortion coefficient and other useful information.
	Supports multiple types of board. For an overview, please refer to the documentation of the :mod:`~tervalon.vision.marker_configuration` module.
	This function assigns ``camera_calibration`` data component to the input ``shared_image_set``, upon successful calibration.

	Parameters:
		images: Image set showing a camera calibration target as input. Only 8-bit grayscale and RGB images are supported.
		marker_configuration: specifies parameters for different types of single markers or marker boards. Or a path to a valid xml configuration file.
		calibration_settings: parameters used to configure the settings required for calibrating a camera.

	Returns:
		camera calibration result)";

// Runs one calibration for a marker description type that toMarkerConfiguration accepts, then
// builds the result from two sources. The intrinsics, distortion and error statistics come from
// the calibration component found on the image set. The points, poses, reprojection errors and
// chosen boards come from the algorithm's accessors. The component stays attached to `images`
// after the call returns.
template <class Description>
PyCameraCalibrationResult calibrateCamera(SharedImageSet* images, const Description& description,
                                          const CameraCalibrationSettings* settings) {
    // Without an image set there is no component list to read the calibration from.
    if (!images) raiseUnsupportedInput("no image set was given");

    CameraCalibrationAlgorithm algorithm(images);
    // Converts the typed board description, or a path for the string overload, into the
    // configuration the algorithm uses. The marker points in the result are read back from
    // algorithm.markerConfig, not from this local.
    const MarkerConfiguration configuration = toMarkerConfiguration(description);
    algorithm.setMarkerConfig(configuration);
    // A null pointer (Python None) leaves the algorithm with the settings it was constructed with.
    if (settings) algorithm.settings = *settings;
    // Everything after this line reads the state this run left on the algorithm and on the image
    // set.
    runAlgorithm(algorithm);

    PyCameraCalibrationResult result;
    // A component left on the image set by an earlier call is no calibration of this run:
    // only a run that used views of its own can have attached the one found below.
    const CameraCalibrationDataComponent* component =
        algorithm.autoSelectedBoards().empty()
            ? nullptr
            : images->components().findComponent<CameraCalibrationDataComponent>();
    // Also reached when no board was auto-selected, so an empty selection fails here instead of
    // returning values from a component an earlier call left behind.
    if (!component)
        throw PyBridgeTools::AlgorithmExecutionError(
            "Could not extract camera calibration component after successful calibration");
    // Each parameter is read with value(), so the result holds the stored matrices and numbers,
    // not the component's parameter objects.
    result.intrinsic_matrix = component->K.value();
    result.distortion_vector = component->distortion.value();
    result.mre = component->mre.value();
    result.std_intrinsic = component->stdK.value();
    result.std_distortion = component->stdDistortion.value();

    result.image_points = algorithm.imagePoints();
    result.reprojected_image_points = algorithm.reprojectedImagePoints();
    result.marker_points = algorithm.markerConfig.markerPoints();
    // One call yields both the poses and, through the pointer, the per-view reprojection errors,
    // so the two stay in step.
    result.camera_poses = algorithm.cameraPoses(&result.reprojection_errors);
    result.selected_boards = algorithm.autoSelectedBoards();
    return result;
}

// Adds one overload of calibrate_camera. pybind11 tries same-named overloads in the order they
// were defined, so the first description type that converts from the Python argument selects the
// template instance.
template <class Description>
void defineCalibrateCamera(py::module_& module, bool withDocstring) {
    // Only the overload passed true gets text. An empty string keeps the other overloads from
    // repeating the same docstring in the combined docstring pybind11 builds for the name.
    const std::string doc = withDocstring ? PyBridgeTools::dedent(kCalibrateCameraDoc, true) : std::string();
    // calibration_settings defaults to None, which arrives in calibrateCamera as a null settings
    // pointer.
    module.def("calibrate_camera", &calibrateCamera<Description>, py::arg("images"), py::arg("marker_configuration"),
               py::arg("calibration_settings") = py::none(), doc.c_str());
}

}  // namespace

void bindCalibrateCamera(py::module_& module, const DummyInputs&) {
    defineCalibrateCamera<MC::ChessboardInfo>(module, false);
    defineCalibrateCamera<MC::CharucoBoardInfo>(module, false);
    defineCalibrateCamera<MC::ArucoBoardInfo>(module, false);
    defineCalibrateCamera<MC::CircleBoardInfo>(module, false);
    defineCalibrateCamera<std::vector<MC::AprilTagInfo>>(module, false);
    defineCalibrateCamera<MC::AprilTagBoardInfo>(module, false);
    defineCalibrateCamera<std::vector<MC::STagInfo>>(module, false);
    // Registered last, so a plain string is tried only after every typed board description. It is
    // the one overload that carries the docstring.
    defineCalibrateCamera<std::string>(module, true);
}

}  // namespace Tervalon::VisionPython
