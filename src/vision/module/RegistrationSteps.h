#pragma once

#include <pybind11/pybind11.h>

// The registration steps of the module, in the order in which VisionBindings::bind
// calls them. Each is defined in the folder of its area.
namespace Tervalon::VisionPython {

void bindMarkerConfiguration(pybind11::module_& module);
void bindFeatures(pybind11::module_& module);
void bindEnumerations(pybind11::module_& module);
void bindResultClasses(pybind11::module_& module, pybind11::object poseGraphClass);
void bindVisionClasses(pybind11::module_& module, pybind11::object poseGraphClass);
void bindStereo(pybind11::module_& module);
void bindMonocularDepth(pybind11::module_& module);
void bindPointCloudFiltering(pybind11::module_& module);
void bindAlgorithmFunctions(pybind11::module_& module);

}  // namespace Tervalon::VisionPython
