// Binds platform/vision/stereo/StereoCalibrationDataComponent.h: StereoCalibrationDataComponent.
#include "platform/bindings/Dedent.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "vision/module/ComponentListAccess.h"
#include "vision/stereo/StereoRegistration.h"

#include <pybind11/eigen.h>

namespace py = pybind11;

namespace Tervalon::VisionPython {

using PyBridgeTools::dedent;

void bindStereoCalibration(py::module_& stereo) {
    using Component = StereoCalibrationDataComponent;
    py::class_<Component, DataComponentBase, std::unique_ptr<Component>> cls(stereo, "StereoCalibrationDataComponent");
    cls.attr("__doc__") = dedent(R"doc(
	A data component storing the calibrated transformation between a pair of stereo pinhole cameras)doc", true);

    cls.def(py::init([] { return std::make_unique<Component>(); }));
    cls.def_property(
        "left_to_right_registration",
        py::cpp_function([](const Component& self) -> Eigen::Matrix4d { return self.leftToRightRegistration.value(); },
                         py::return_value_policy::reference_internal),
        py::cpp_function([](Component& self, const Eigen::Matrix4d& value) { self.leftToRightRegistration = value; },
                         py::return_value_policy::reference_internal),
        dedent(R"doc(
	Transformation matrix from the left to the right camera.)doc", true)
            .c_str());

    bindComponentListAccess<Component>("stereo_calibration");
}

}  // namespace Tervalon::VisionPython
