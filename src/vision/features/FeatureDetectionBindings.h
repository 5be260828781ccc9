#pragma once

#include "platform/bindings/BindingsInterface.h"

#include <pybind11/pybind11.h>

namespace Tervalon::VisionPython {

/// Registration object of the features submodule: creates the submodule and then fills
/// it. It lives only for the registration step.
class FeatureDetectionBindings : public PyBridgeTools::BindingsInterface {
public:
    explicit FeatureDetectionBindings(pybind11::module_& parent);
    ~FeatureDetectionBindings() override;

    void bind() override;

private:
    pybind11::module_ m_module;
};

}  // namespace Tervalon::VisionPython
