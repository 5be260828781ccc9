#include "platform/bindings/Errors.h"

#include <utility>

namespace Tervalon::PyBridgeTools {

// The destructors are the key functions: the type information is emitted here only.
AlgorithmExecutionError::AlgorithmExecutionError(const std::string& message, std::vector<std::string> notes)
    : std::runtime_error(message), m_notes(std::move(notes)) {}
AlgorithmExecutionError::~AlgorithmExecutionError() = default;

IOError::IOError(const std::string& message, std::vector<std::string> notes)
    : std::runtime_error(message), m_notes(std::move(notes)) {}
IOError::~IOError() = default;

IncompatibleError::IncompatibleError(const std::string& message) : std::runtime_error(message) {}
IncompatibleError::~IncompatibleError() = default;

}  // namespace Tervalon::PyBridgeTools
