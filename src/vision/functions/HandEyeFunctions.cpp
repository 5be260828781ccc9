#include "vision/functions/FunctionRegistration.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

// Not registered yet: the function group is being built.
void bindHandEyeCalibration(py::module_& module, const DummyInputs& dummies) {}

}  // namespace Tervalon::VisionPython
