#include "vision/stereo/StereoRegistration.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindStereoConversions(py::module_&) {}

}  // namespace Tervalon::VisionPython
