// Binds platform/vision/stereo/CameraRegistrationAlgorithm.h: register_camera, compute_camera_registration_transform.
#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"
#include "platform/vision/stereo/CameraRegistrationAlgorithm.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"
#include "vision/functions/TargetDescription.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/GivenDistortion.h"
#include "vision/module/PointRows.h"
#include "vision/module/ShapedArgument.h"
#include "vision/module/WholeNumbers.h"
#include "vision/stereo/StereoRegistration.h"

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {

namespace {

struct ImageSize {
    static constexpr const char* text = "image_size";
};
struct CameraMatrix {
    static constexpr const char* text = "camera_matrix";
    static constexpr const char* holds = "the intrinsic matrix [fx 0 cx; 0 fy cy; 0 0 1] of each camera";
};
struct DistortionCoefficients {
    static constexpr const char* text = "distortion_coeffs";
    static constexpr const char* holds = "the five coefficients k1, k2, p1, p2, k3 of each camera";
    static constexpr const char* fisheyeHolds = "the four coefficients k1, k2, k3, k4 of each fisheye camera";
    static constexpr const char* fisheyeHint =
        "fisheye cameras' four k1, k2, k3, k4 are taken with calibration_settings of the fisheye lens_model";
};

using MC = MarkerConfiguration;
using Vector5d = CameraRegistrationAlgorithm::Vector5d;

constexpr const char* kRegisterTwoSetsDoc = R"(
	The algorithm performs registration between two cameras based on two sets of 2D images of marker boards taken by these cameras.
	Both image sets must have a valid camera calibration and show a camera calibration target.
	On success, the registration matrix in the :class:`~tervalon.vision.CameraCalibrationDataComponent` of each image set
	is set to the transform from the first to the second camera coordinate system: camera 1 gets the identity and
	camera 2 the inverse of the registration.

	Parameters:
		img_left: images of the first camera. Only 8-bit grayscale and RGB images are supported.
		img_right: images of the second camera, taken at the same moments. Only 8-bit grayscale and RGB images are supported.
		marker_config: a marker description, or the path of a valid xml configuration file.
		calibration_config: configures the calibration settings.

	Returns:
		the root mean square error of the registration, in pixels.

	Example:
		>>> left, right = tervalon.io.load("left.tvl")[0], tervalon.io.load("right.tvl")[0]
		>>> rmse = tervalon.vision.stereo.register_camera(left, right, marker_config="board.xml")
		>>> registration = right.components.camera_calibration.registration)";

constexpr const char* kRegisterStereoDoc = R"(
	The algorithm performs registration between two cameras based on two sets of 2D images of marker boards taken by these cameras.
	On success, the registration matrix is set in the :class:`~tervalon.vision.stereo.StereoCalibrationDataComponent`
	of the stereo image set, so that both map to the system of left camera.

	Parameters:
		stereo_img_set: the stereo image set. Only 8-bit grayscale and RGB images are supported.
		marker_config: a marker description, or the path of a valid xml configuration file.
		calibration_config: configures the calibration settings.

	Returns:
		the root mean square error of the registration, in pixels.

	Example:
		>>> rmse = tervalon.vision.stereo.register_camera(stereo_set, marker_config="board.xml")
		>>> registration = stereo_set.components.stereo_calibration.left_to_right_registration)";

constexpr const char* kComputeTransformDoc = R"(
	Runs registration on given points with given calibration.
	The arrays must hold the same number of points for each image.

	Parameters:
		object_points: per image pair, the 3-D target points seen by both cameras.
		image_points1: per image pair, the same points in the first camera's image.
		image_points2: per image pair, the same points in the second camera's image.
		camera_matrix: tuple of two intrinsic matrices.
		distortion_coeffs: tuple of two distortion vectors, five coefficients each (k1, k2, p1, p2, k3), or for
			fisheye cameras their four (k1, k2, k3, k4) as cv2.fisheye gives them.
		image_size: the two image sizes (width, height).
		optimize_intrinsics: also refine the intrinsics (the result is still only the transform).
		calibration_settings: used when ``optimize_intrinsics`` is True; its ``lens_model`` also says
			how ``distortion_coeffs`` are read, with or without optimisation (pinhole coefficients
			when it is omitted: pass settings with the fisheye ``lens_model`` for fisheye coefficients).

	Returns:
		the transformation from the first camera coordinate system to the second.)";

/// The body of every overload: `make` builds the algorithm on the inputs of `list`.
template <class Description, class Make>
double registerCamera(const DataList& list, Make make, const Description& description,
                      const CameraCalibrationSettings* settings) {
    // The compatibility check runs first, so incompatible inputs are rejected before the marker
    // description is converted or any algorithm is built.
    requireCompatible<CameraRegistrationAlgorithm>(list);
    // Converting the description before `make` runs means a bad marker description or
    // configuration path fails without an algorithm ever being constructed.
    const MarkerConfiguration configuration = toMarkerConfiguration(description);
    std::unique_ptr<CameraRegistrationAlgorithm> algorithm = make();
    // A null `settings` (Python None) leaves the algorithm with the settings it was built with;
    // otherwise the caller's settings are copied in whole.
    if (settings) algorithm->settings = *settings;
    algorithm->p_markerConfig = configuration;
    runAlgorithm(*algorithm);
    // The error is read only after `runAlgorithm` returns, so it reflects the finished
    // registration.
    return algorithm->rmse();
}

// Each instantiation adds two `register_camera` overloads for one marker description type: one for
// a left and right image set, one for a stereo image set.
template <class Description>
void bindRegisterCamera(py::module_& stereo, bool withDocstrings) {
    // Only the `std::string` instantiation passes true, so across all overloads each docstring
    // text is attached once and the others get an empty docstring.
    const std::string twoSets = withDocstrings ? PyBridgeTools::dedent(kRegisterTwoSetsDoc, true) : std::string();
    const std::string oneSet = withDocstrings ? PyBridgeTools::dedent(kRegisterStereoDoc, true) : std::string();
    // The `make` lambda captures `left` and `right` by reference; this holds because
    // `registerCamera` calls it synchronously, before the outer lambda returns.
    stereo.def(
        "register_camera",
        [](SharedImageSet* left, SharedImageSet* right, const Description& description,
           const CameraCalibrationSettings* settings) {
            return registerCamera(
                DataList{left, right}, [&] { return std::make_unique<CameraRegistrationAlgorithm>(left, right); },
                description, settings);
        },
        py::arg("img_left"), py::arg("img_right"), py::arg("marker_config"), py::arg("calibration_config") = py::none(),
        twoSets.c_str());
    // This overload builds the algorithm from a single stereo image set, so the result goes into
    // that set's stereo calibration component rather than into two separate image sets.
    stereo.def(
        "register_camera",
        [](StereoSharedImageSet* set, const Description& description, const CameraCalibrationSettings* settings) {
            // The set goes into the list through `add`, so the same compatibility check applies as
            // for the pair overload.
            DataList list;
            list.add(set);
            return registerCamera(
                list, [&] { return std::make_unique<CameraRegistrationAlgorithm>(set); }, description, settings);
        },
        py::arg("stereo_img_set"), py::arg("marker_config"), py::arg("calibration_config") = py::none(), oneSet.c_str());
}

// Tag types give each `PointRows` argument its Python argument name through `text`, matching the
// `py::arg` names bound below.
struct ObjectPointsArgument {
    static constexpr const char* text = "object_points";
};
struct ImagePoints1Argument {
    static constexpr const char* text = "image_points1";
};
struct ImagePoints2Argument {
    static constexpr const char* text = "image_points2";
};

// The point-row vectors are taken by value so they can be moved into `pointLists`; the result is
// returned as a row-major 4x4 matrix.
BaseBindings::RowMajorOf<Eigen::Matrix4d> computeRegistrationTransform(
    std::vector<PointRows<Eigen::Vector3d, ObjectPointsArgument>> objectPointRows,
    std::vector<PointRows<Eigen::Vector2d, ImagePoints1Argument>> imagePointRows1,
    std::vector<PointRows<Eigen::Vector2d, ImagePoints2Argument>> imagePointRows2,
    const std::array<ShapedArgument<Eigen::Matrix3d, CameraMatrix>, 2>& cameraMatrixArguments,
    const std::array<GivenDistortion, 2>& distortionArguments,
    const std::array<WholeNumbers<2, ImageSize>, 2>& imageSizeArguments, bool optimizeIntrinsics,
    const CameraCalibrationSettings* calibrationSettings) {
    const auto objectPoints = pointLists(std::move(objectPointRows));
    const auto imagePoints1 = pointLists(std::move(imagePointRows1));
    const auto imagePoints2 = pointLists(std::move(imagePointRows2));
    // When no settings are given, a default-constructed `CameraCalibrationSettings` is used, so
    // its lens model decides how distortion is read.
    CameraCalibrationSettings settings;
    if (calibrationSettings) settings = *calibrationSettings;
    const std::array<Eigen::Vector2i, 2> imageSizes = {imageSizeArguments[0], imageSizeArguments[1]};
    std::array<Eigen::Matrix3d, 2> cameraMatrices = {cameraMatrixArguments[0], cameraMatrixArguments[1]};
    // Fisheye reading is chosen only by the lens model in the settings. For example, omitting
    // `calibration_settings` reads both distortion vectors as five pinhole coefficients, even when
    // `optimize_intrinsics` is False.
    const bool fisheye = settings.m_lensModel == CameraCalibrationSettings::FISHEYE;
    // Both cameras' coefficients are packed into the algorithm's `Vector5d` slots with the same
    // fisheye flag; `DistortionCoefficients` supplies the argument name and the texts describing
    // each form.
    std::array<Vector5d, 2> distortion = {distortionSlots<DistortionCoefficients>(distortionArguments[0], fisheye),
                                          distortionSlots<DistortionCoefficients>(distortionArguments[1], fisheye)};

    // The library checks the points itself and names the argument it refuses; a solve that
    // fails must not reach Python as a bare RuntimeError.
    try {
        // The camera matrices, sizes and distortion are passed as two-element arrays, index 0 for
        // the first camera and 1 for the second, matching the order of the image-point lists.
        return BaseBindings::rowMajor(CameraRegistrationAlgorithm::computeTransform(
            objectPoints, imagePoints1, imagePoints2, cameraMatrices, distortion, imageSizes, optimizeIntrinsics,
            settings));
    } catch (const std::invalid_argument& e) {
        // Input rejected by the library reaches Python as ValueError, carrying the library's
        // message that names the refused argument.
        throw py::value_error(e.what());
    } catch (const PyBridgeTools::AlgorithmExecutionError&) {
        // Caught ahead of `std::runtime_error`, so that if it is one, it is rethrown unchanged
        // instead of being wrapped again.
        throw;  // with its reason
    } catch (const std::runtime_error& e) {
        // Any other runtime failure of the solve is turned into `AlgorithmExecutionError`, keeping
        // its message.
        throw PyBridgeTools::AlgorithmExecutionError(e.what());
    }
}

}  // namespace

// pybind11 tries overloads in the order they are registered, so the structured marker description
// types are matched before the plain string path, which is registered last and is the only one
// carrying docstrings.
void bindCameraRegistration(py::module_& stereo) {
    bindRegisterCamera<MC::ChessboardInfo>(stereo, false);
    bindRegisterCamera<MC::CharucoBoardInfo>(stereo, false);
    bindRegisterCamera<MC::ArucoBoardInfo>(stereo, false);
    bindRegisterCamera<MC::CircleBoardInfo>(stereo, false);
    bindRegisterCamera<std::vector<MC::AprilTagInfo>>(stereo, false);
    bindRegisterCamera<MC::AprilTagBoardInfo>(stereo, false);
    bindRegisterCamera<std::vector<MC::STagInfo>>(stereo, false);
    bindRegisterCamera<std::string>(stereo, true);

    // `optimize_intrinsics` defaults to False and `calibration_settings` to None. With None, the
    // function uses default settings, so both the optimisation settings and the lens model come
    // from `CameraCalibrationSettings` defaults.
    stereo.def("compute_camera_registration_transform", &computeRegistrationTransform, py::arg("object_points"),
               py::arg("image_points1"), py::arg("image_points2"), py::arg("camera_matrix"),
               py::arg("distortion_coeffs"), py::arg("image_size"), py::arg("optimize_intrinsics") = false,
               py::arg("calibration_settings") = py::none(), PyBridgeTools::dedent(kComputeTransformDoc, true).c_str());
}

}  // namespace Tervalon::VisionPython
