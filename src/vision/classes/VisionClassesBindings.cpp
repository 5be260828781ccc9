// Binds nothing itself: runs the vision class registrations in order (flow settings only if platform/ml/Engine.h has torch).
#include <pybind11/pybind11.h>

#include "platform/ml/Engine.h"
#include "vision/classes/ClassesBindings.h"
#include "vision/classes/OverlapCollisionFlowBindings.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindVisionClasses(py::module_& m, py::object poseGraphClass) {
    // The order is part of the interface: signatures and defaults may only name classes
    // registered before them, and overloads chain in registration order.
    bindCameraCalibrationDataComponent(m);
    bindPoseGraph(poseGraphClass);
    bindTrackingStatisticsClasses(m);
    bindCameraCalibrationSettings(m);
    if (ML::Engine::isRegistered("torch", true, 0)) bindOpticalFlowSettings(m);
    bindPointCloudOverlap(m);
    bindMeshGroupCollisionDetection(m);
}

}  // namespace Tervalon::VisionPython
