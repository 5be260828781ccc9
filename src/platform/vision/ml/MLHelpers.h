#pragma once

#include <string>

namespace Tervalon::Vision::MLHelpers {

/// Runtime formats of learned models.
enum class MLModelType { TORCHSCRIPT = 0, ONNX = 1, TENSORRT = 2, OPENVINO = 3, COREML = 4 };

/// The name a model type is known by in configurations ("torchscript", "onnx", ...); empty
/// for a value outside the enumeration.
inline std::string modelTypeToString(MLModelType type) {
    switch (type) {
        case MLModelType::TORCHSCRIPT: return "torchscript";
        case MLModelType::ONNX: return "onnx";
        case MLModelType::TENSORRT: return "tensorrt";
        case MLModelType::OPENVINO: return "openvino";
        case MLModelType::COREML: return "coreml";
    }
    return "";
}

}  // namespace Tervalon::Vision::MLHelpers
