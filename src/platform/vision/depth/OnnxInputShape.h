#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tervalon {

/// The declared shape of an ONNX model's first graph input that is not an initializer, read
/// straight from the file's protobuf encoding (the dnn module keeps it to itself).
///
/// Each entry is a dimension's fixed value, or -1 for a free (named or unknown) dimension.
/// Empty when the file cannot be read, is not an ONNX model or declares no input shape.
std::vector<int64_t> onnxInputShape(const std::string& path);

/// The same, from the file's bytes.
std::vector<int64_t> onnxInputShape(const unsigned char* bytes, size_t size);

}  // namespace Tervalon
