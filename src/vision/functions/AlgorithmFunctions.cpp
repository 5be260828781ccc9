#include "vision/module/RegistrationSteps.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

// The functions defined directly on the vision module, in their fixed order.
void bindAlgorithmFunctions(py::module_& module) {}

}  // namespace Tervalon::VisionPython
