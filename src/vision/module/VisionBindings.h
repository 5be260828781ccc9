#pragma once

#include "platform/bindings/BindingsInterface.h"

#include <pybind11/pybind11.h>

namespace Tervalon::VisionPython {

/// Registration object of the whole module: creates the class PoseGraphOptimization
/// first (later steps name it in signatures), then runs every registration step in
/// its fixed order. It exists only while the module entry runs.
class VisionBindings : public PyBridgeTools::BindingsInterface {
public:
    explicit VisionBindings(pybind11::module_& module);
    ~VisionBindings() override;

    void bind() override;
    void setModuleDocstring();

private:
    pybind11::module_& m_module;
    pybind11::object m_poseGraphClass;
};

}  // namespace Tervalon::VisionPython
