#pragma once

#include <stdexcept>
#include <string>

// The error classes cross extension-module boundaries: one extension throws, the base
// package translates. Their type information must be one instance for all of them, so
// they are exported and their key functions (the destructors) live in the platform library.
#define TERVALON_ERROR_EXPORT __attribute__((visibility("default")))

namespace Tervalon::PyBridgeTools {

/// A library algorithm could not be run or did not succeed.
class TERVALON_ERROR_EXPORT AlgorithmExecutionError : public std::runtime_error {
public:
    explicit AlgorithmExecutionError(const std::string& message);
    ~AlgorithmExecutionError() override;
};

/// A file could not be read or written.
class TERVALON_ERROR_EXPORT IOError : public std::runtime_error {
public:
    explicit IOError(const std::string& message);
    ~IOError() override;
};

/// Inputs or settings that do not fit together (a model type the method does not offer,
/// data of the wrong kind).
class TERVALON_ERROR_EXPORT IncompatibleError : public std::runtime_error {
public:
    explicit IncompatibleError(const std::string& message);
    ~IncompatibleError() override;
};

}  // namespace Tervalon::PyBridgeTools
