#include "platform/bindings/Dedent.h"
#include "vision/module/RegistrationSteps.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindMonocularDepth(py::module_& module) {
    py::module_ submodule = module.def_submodule("monocular_depth");
    submodule.attr("__doc__") = py::str(PyBridgeTools::dedent(R"doc(
	Provides tools for monocular depth estimation from single images, producing depth maps and optionally point clouds.)doc", true));
}

}  // namespace Tervalon::VisionPython
