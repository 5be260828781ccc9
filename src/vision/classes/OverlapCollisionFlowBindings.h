#pragma once

#include <pybind11/pybind11.h>

namespace Tervalon::VisionPython {

// Registration of the overlap, collision and optical-flow settings classes; called by
// bindVisionClasses at their fixed places.

/// `PointCloudsOverlap`; reads its keyword defaults from a temporary algorithm built
/// over a two-point dummy cloud of its own.
void bindPointCloudOverlap(pybind11::module_& m);
/// `MeshGroupCollisionDetection`.
void bindMeshGroupCollisionDetection(pybind11::module_& m);
/// `OpticalFlowRAFTSettings` and `OpticalFlowSEARAFTSettings`; the caller registers them
/// only when the ML engine reports "torch".
void bindOpticalFlowSettings(pybind11::module_& m);

}  // namespace Tervalon::VisionPython
