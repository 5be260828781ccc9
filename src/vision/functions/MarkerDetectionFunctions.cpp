// Binds platform/vision/calibration_algorithms/MarkerDetectionAlgorithm.h: detect_markers.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "platform/bindings/Dedent.h"
#include "platform/data/DataList.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration_algorithms/MarkerDetectionAlgorithm.h"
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

// Registers detect_markers once per supported target description type, so a Python caller can pass
// whichever description object it holds, or a string, and pybind11 picks the matching overload.
// Each overload converts the description into a marker configuration, runs the detection algorithm
// on the image set, and copies the camera poses and the three point lists into a result record
// returned to Python.
constexpr const char* kDetectMarkersDoc = R"(
	The algorithm performs detection of calibration markers.
	Takes a single 2D image set showing a camera calibration target as input. Only 8-bit grayscale and RGB images are supported.
	To compute the camera poses, the algorithm requires camera intrinsics of the SharedImageSet, in the form of ``CameraCalibrationDataComponent``.

	Parameters:
		images: input image set.
		marker_configuration: specifies parameters for different types of single markers or marker boards. Or a path to a valid xml configuration file.

	Returns:
		marker detection result class)";

// Generic over the description type; toMarkerConfiguration must accept each type that
// bindDetectMarkers registers.
template <class Description>
PyMarkerDetectionResult detectMarkers(SharedImageSet* images, const Description& description) {
    // The image set pointer is cast to Data* so the one-entry list handed to the compatibility
    // check can be built.
    requireCompatible<MarkerDetectionAlgorithm>(DataList{static_cast<Data*>(images)});

    const MarkerConfiguration configuration = toMarkerConfiguration(description);
    MarkerDetectionAlgorithm algorithm(images);
    algorithm.setMarkerConfig(configuration);
    // Visualization output is switched off before the run; the result record below has no field
    // that would carry it.
    algorithm.outputVisualization = false;
    runAlgorithm(algorithm);

    PyMarkerDetectionResult result;
    // Each camera pose is stored as its 4x4 homogeneous matrix, which pybind11's Eigen support
    // hands to Python as an array.
    for (const Eigen::Isometry3d& cameraFromWorld : algorithm.cameraPoses(nullptr))
        result.poses.push_back(cameraFromWorld.matrix());
    result.image_points = algorithm.imagePoints();
    result.reprojected_image_points = algorithm.reprojectedImagePoints();
    result.object_points = algorithm.objectPoints();
    return result;
}

template <class Description>
void defineDetectMarkers(py::module_& module, bool withDocstring) {
    const std::string doc = withDocstring ? PyBridgeTools::dedent(kDetectMarkersDoc, true) : std::string();
    module.def("detect_markers", &detectMarkers<Description>, py::arg("images"), py::arg("marker_configuration"),
               doc.c_str());
}

}  // namespace

// pybind11 tries overloads in the order they are added, so the string form, added last, is tried
// only after every structured description fails to match; it alone carries the docstring, so the
// help text appears once.
void bindDetectMarkers(py::module_& module, const DummyInputs&) {
    defineDetectMarkers<MC::ChessboardInfo>(module, false);
    defineDetectMarkers<std::vector<MC::ArucoMarkerInfo>>(module, false);
    defineDetectMarkers<MC::CharucoBoardInfo>(module, false);
    defineDetectMarkers<MC::ArucoBoardInfo>(module, false);
    defineDetectMarkers<MC::CircleBoardInfo>(module, false);
    defineDetectMarkers<std::vector<MC::AprilTagInfo>>(module, false);
    defineDetectMarkers<MC::AprilTagBoardInfo>(module, false);
    defineDetectMarkers<std::vector<MC::STagInfo>>(module, false);
    defineDetectMarkers<std::string>(module, true);
}

}  // namespace Tervalon::VisionPython
