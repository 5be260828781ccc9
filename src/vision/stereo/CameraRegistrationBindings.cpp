#include "vision/stereo/StereoRegistration.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindCameraRegistration(py::module_&) {}

}  // namespace Tervalon::VisionPython
