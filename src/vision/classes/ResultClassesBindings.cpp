// Binds platform/vision/posegraph/PoseGraphOptimization.h (Constraint) and the result records of vision/classes/ResultRecords.h.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/vision/posegraph/PoseGraphOptimization.h"
#include "vision/classes/ClassesBindings.h"
#include "vision/classes/ResultRecords.h"
#include "vision/marker_configuration/MatrixPair.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

using BaseBindings::rowMajor;
using PyBridgeTools::dedent;

// Adds Constraint as a nested class of the Python class passed in, so that class must already
// exist. The endpoints from and to are plain read-write attributes. transform and information use
// getter/setter pairs whose setter replaces the whole matrix. pybind11's Eigen caster refuses
// input of another shape, so assigning a 3x3 array to transform fails rather than resizing it.
void bindPoseGraphConstraint(py::handle poseGraphClass) {
    using Constraint = PoseGraphOptimization::Constraint;
    // Scoped in poseGraphClass rather than in a module, so Constraint becomes an attribute of that
    // class.
    py::class_<Constraint> constraint(poseGraphClass, "Constraint");
    constraint.attr("__doc__") = dedent("Measurements to constrain estimation targets.", true);
    // The matrices are read as read-only copies, so that a change in place fails as it did
    // when they were views.
    constraint.def_readwrite("from", &Constraint::from)
        .def_readwrite("to", &Constraint::to)
        .def_property(
            "transform", [](const Constraint& c) { return ReadOnlyCopy<Eigen::Matrix4d>{c.transform}; },
            [](Constraint& c, const Eigen::Matrix4d& value) { c.transform = value; })
        .def_property(
            "information",
            [](const Constraint& c) { return ReadOnlyCopy<Eigen::Matrix<double, 6, 6>>{c.information}; },
            [](Constraint& c, const Eigen::Matrix<double, 6, 6>& value) { c.information = value; });
}

// Registers the calibration and marker detection records in m. Neither class gets a constructor,
// so Python cannot create them; instances reach Python when C++ code returns a filled
// PyCameraCalibrationResult or PyMarkerDetectionResult.
void bindCalibrationResults(py::module_& m) {
    // Passed only to the calibration getters; the detection getters below leave pybind11's default
    // policy in place.
    constexpr auto policy = py::return_value_policy::reference_internal;

    using Calibration = PyCameraCalibrationResult;
    // Every member is exposed with def_property_readonly and none with a setter, so assigning any
    // attribute from Python raises AttributeError.
    py::class_<Calibration> calibration(m, "CameraCalibrationResult");
    calibration.attr("__doc__") = dedent("Holds camera calibration results. Cannot be modified.", true);
    // Every getter returns a copy: nothing handed out refers to the record.
    calibration
        .def_property_readonly(
            "intrinsic_matrix", [](const Calibration& r) { return rowMajor(r.intrinsic_matrix); }, policy,
            dedent("The camera intrinsic matrix. Can also be accessed via "
                   ":class:`~tervalon.vision.CameraCalibrationDataComponent`.",
                   true)
                .c_str())
        .def_property_readonly(
            "distortion_vector", [](const Calibration& r) { return r.distortion_vector; }, policy,
            dedent("The camera distortion parameters [k1, k2, p1, p2, k3]. Can also be accessed via "
                   ":class:`~tervalon.vision.CameraCalibrationDataComponent`.",
                   true)
                .c_str())
        .def_property_readonly(
            "camera_poses", [](const Calibration& r) { return rowMajor(r.camera_poses); }, policy,
            dedent("Camera poses (from world to camera) for each frame used in the calibration.", true).c_str())
        .def_property_readonly(
            "image_points", [](const Calibration& r) { return r.image_points; }, policy,
            dedent("Markers detected corner points on the image.", true).c_str())
        .def_property_readonly(
            "reprojected_image_points", [](const Calibration& r) { return r.reprojected_image_points; }, policy,
            dedent("Marker reprojected corners points on the image.", true).c_str())
        .def_property_readonly(
            "marker_points", [](const Calibration& r) { return r.marker_points; }, policy,
            dedent("List of the board corner points in 3D.", true).c_str())
        .def_property_readonly(
            "reprojection_errors", [](const Calibration& r) { return r.reprojection_errors; }, policy,
            dedent("Reprojection errors for all given images.", true).c_str())
        .def_property_readonly(
            "selected_boards", [](const Calibration& r) { return r.selected_boards; }, policy,
            dedent("Contains the indices of the selected images if ``use_auto_selection`` is ``True``. "
                   "Otherwise, it contains all indices.",
                   true)
                .c_str())
        .def_property_readonly(
            "mre", [](const Calibration& r) { return r.mre; }, policy,
            dedent("Mean projection errors for calibration.", true).c_str())
        .def_property_readonly(
            "std_intrinsic", [](const Calibration& r) { return r.std_intrinsic; }, policy,
            dedent("Standard deviation for camera intrinsics parameters.", true).c_str())
        .def_property_readonly(
            "std_distortion", [](const Calibration& r) { return r.std_distortion; }, policy,
            dedent("Standard deviation for camera distortion.", true).c_str());

    using Detection = PyMarkerDetectionResult;
    // Same pattern as CameraCalibrationResult: no constructor, and read-only properties that each
    // return a member by value.
    py::class_<Detection> detection(m, "MarkerDetectionResult");
    detection.attr("__doc__") = dedent("Holds results of marker detection. Cannot be modified.", true);
    // As in the calibration record, only the matrix list poses passes through rowMajor.
    // object_points, image_points and reprojected_image_points are vectors of per-image vectors,
    // so they arrive in Python as nested lists with one inner list per image.
    detection
        .def_property_readonly(
            "poses", [](const Detection& r) { return rowMajor(r.poses); },
            dedent("World to camera transformations for each camera.", true).c_str())
        .def_property_readonly(
            "object_points", [](const Detection& r) { return r.object_points; },
            dedent("object points for each image.", true).c_str())
        .def_property_readonly(
            "image_points", [](const Detection& r) { return r.image_points; },
            dedent("Detected corner points on each image.", true).c_str())
        .def_property_readonly(
            "reprojected_image_points", [](const Detection& r) { return r.reprojected_image_points; },
            dedent("Reprojected detected points.", true).c_str());
}

// Binds Constraint under poseGraphClass first, then the two result records into m.
void bindResultClasses(py::module_& m, py::object poseGraphClass) {
    bindPoseGraphConstraint(poseGraphClass);
    bindCalibrationResults(m);
}

}  // namespace Tervalon::VisionPython
