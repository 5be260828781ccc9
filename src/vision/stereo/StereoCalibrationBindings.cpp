// Binds platform/vision/stereo/StereoCalibrationDataComponent.h: StereoCalibrationDataComponent.
#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "vision/module/ComponentListAccess.h"
#include "vision/module/ShapedArgument.h"
#include "vision/stereo/StereoRegistration.h"

#include <pybind11/eigen.h>

namespace py = pybind11;

namespace Tervalon::VisionPython {

using PyBridgeTools::dedent;

namespace {

// Tag type for ShapedArgument in the setter below. Its two strings name the property and describe
// the value it expects, a 4 x 4 transform.
struct LeftToRight {
    static constexpr const char* text = "left_to_right_registration";
    static constexpr const char* holds = "the 4 x 4 transform from the left to the right camera";
};

}  // namespace

void bindStereoCalibration(py::module_& stereo) {
    using Component = StereoCalibrationDataComponent;
    // The unique_ptr holder matches the factory below, which returns make_unique.
    py::class_<Component, DataComponentBase, std::unique_ptr<Component>> cls(stereo, "StereoCalibrationDataComponent");
    cls.attr("__doc__") = dedent(R"doc(
	A data component storing the calibrated transformation between a pair of stereo pinhole cameras)doc", true);

    cls.def(py::init([] { return std::make_unique<Component>(); }));
    // The getter returns the stored transform converted by rowMajor, with reference_internal so
    // the component stays alive while Python holds the result. The setter reads the value through
    // ShapedArgument and stores its matrix.
    cls.def_property(
        "left_to_right_registration",
        py::cpp_function(
            [](const Component& self) { return BaseBindings::rowMajor(self.leftToRightRegistration.value()); },
            py::return_value_policy::reference_internal),
        py::cpp_function([](Component& self, const ShapedArgument<Eigen::Matrix4d, LeftToRight>& value) {
                             self.leftToRightRegistration = value.value;
                         },
                         py::return_value_policy::reference_internal),
        dedent(R"doc(
	Transformation matrix from the left to the right camera.)doc", true)
            .c_str());

    // Exposes list access for this component type under the name "stereo_calibration".
    bindComponentListAccess<Component>("stereo_calibration");
}

}  // namespace Tervalon::VisionPython
