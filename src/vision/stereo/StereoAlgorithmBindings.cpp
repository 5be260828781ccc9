#include "vision/stereo/StereoRegistration.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindStereoReconstructionResult(py::module_&) {}

void bindStereoReconstructionParameters(py::module_&) {}

void bindCameraRegistration(py::module_&) {}

void bindStereoRectification(py::module_&) {}

void bindStereoReconstruction(py::module_&) {}

}  // namespace Tervalon::VisionPython
