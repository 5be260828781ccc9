// Binds nothing itself: creates the stereo submodule and runs its registrations in order.
#include "platform/bindings/Dedent.h"
#include "vision/module/RegistrationSteps.h"
#include "vision/stereo/StereoRegistration.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindStereo(py::module_& module) {
    py::module_ stereo = module.def_submodule("stereo");
    stereo.attr("__doc__") = py::str(PyBridgeTools::dedent(R"doc(
	Provides foundational tools for processing and analyzing stereo images, including stereo rectification, camera registration, stereo reconstruction, and more.)doc", true));

    // Classes first, so that every function signature below can name them.
    bindStereoCalibration(stereo);
    bindStereoImages(stereo);
    bindStereoReconstructionResult(stereo);
    bindStereoReconstructionParameters(stereo);

    // Module-level functions, in their fixed order.
    bindStereoConversions(stereo);
    bindCameraRegistration(stereo);
    bindStereoRectification(stereo);
    bindStereoReconstruction(stereo);
}

}  // namespace Tervalon::VisionPython
