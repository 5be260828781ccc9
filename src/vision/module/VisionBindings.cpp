// Binds platform/vision/posegraph/PoseGraphOptimization.h (the class object) and runs the vision registration steps in order.
#include "vision/module/VisionBindings.h"

#include "base/MethodReceivers.h"

#include "platform/bindings/Dedent.h"
#include "platform/vision/posegraph/PoseGraphOptimization.h"
#include "vision/module/ModuleDocstring.h"
#include "vision/module/RegistrationSteps.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

// The class object is created in the member initialiser, so it already exists when bind() hands
// m_poseGraphClass to the result and vision class steps.
VisionBindings::VisionBindings(py::module_& module)
    : m_module(module),
      m_poseGraphClass(py::class_<PoseGraphOptimization, std::unique_ptr<PoseGraphOptimization>>(
          module, "PoseGraphOptimization")) {}

VisionBindings::~VisionBindings() = default;

void VisionBindings::setModuleDocstring() {
    m_module.attr("__doc__") = py::str(PyBridgeTools::dedent(kVisionModuleDocstring, true));
}

void VisionBindings::bind() {
    setModuleDocstring();
    bindMarkerConfiguration(m_module);
    bindFeatures(m_module);
    bindEnumerations(m_module);
    // The result classes and the vision classes both receive the same pose graph class object, so
    // they name one Python type.
    bindResultClasses(m_module, m_poseGraphClass);
    bindVisionClasses(m_module, m_poseGraphClass);
    bindStereo(m_module);
    bindMonocularDepth(m_module);
    bindPointCloudFiltering(m_module);
    bindAlgorithmFunctions(m_module);
    // Runs after every registration step, so what it applies to the module finds all their
    // definitions already in place.
    BaseBindings::refuseNoneReceivers(m_module);
}

}  // namespace Tervalon::VisionPython
