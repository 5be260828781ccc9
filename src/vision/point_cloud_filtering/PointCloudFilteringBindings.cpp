#include "platform/bindings/Dedent.h"
#include "vision/module/RegistrationSteps.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindPointCloudFiltering(py::module_& module) {
    py::module_ submodule = module.def_submodule("point_cloud_filtering");
    submodule.attr("__doc__") = py::str(PyBridgeTools::dedent(R"doc(
	Performs various operations on point clouds.)doc", true));
}

}  // namespace Tervalon::VisionPython
