#include "platform/bindings/Dedent.h"
#include "vision/module/RegistrationSteps.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindStereo(py::module_& module) {
    py::module_ submodule = module.def_submodule("stereo");
    submodule.attr("__doc__") = py::str(PyBridgeTools::dedent(R"doc(
	Provides foundational tools for processing and analyzing stereo images, including stereo rectification, camera registration, stereo reconstruction, and more.)doc", true));
}

}  // namespace Tervalon::VisionPython
