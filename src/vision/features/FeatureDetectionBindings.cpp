#include "vision/features/FeatureDetectionBindings.h"

#include "vision/module/RegistrationSteps.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

// The features submodule carries no docstring of its own.
FeatureDetectionBindings::FeatureDetectionBindings(py::module_& parent)
    : m_module(parent.def_submodule("features")) {}

FeatureDetectionBindings::~FeatureDetectionBindings() = default;

void FeatureDetectionBindings::bind() {}

void bindFeatures(py::module_& module) {
    FeatureDetectionBindings bindings(module);
    bindings.bind();
}

}  // namespace Tervalon::VisionPython
