#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// The error classes cross extension-module boundaries: one extension throws, the base
// package translates. Their type information must be one instance for all of them, so
// they are exported and their key functions (the destructors) live in the platform library.
#define TERVALON_ERROR_EXPORT __attribute__((visibility("default")))

namespace Tervalon::PyBridgeTools {

/// A library algorithm could not be run or did not succeed. The notes say why (the reasons
/// the failed run gave); the base package attaches them to the Python exception as notes,
/// the message stays as it is.
class TERVALON_ERROR_EXPORT AlgorithmExecutionError : public std::runtime_error {
public:
    explicit AlgorithmExecutionError(const std::string& message, std::vector<std::string> notes = {});
    ~AlgorithmExecutionError() override;

    const std::vector<std::string>& notes() const { return m_notes; }

private:
    std::vector<std::string> m_notes;
};

/// A file could not be read or written. The notes say why, as for AlgorithmExecutionError.
class TERVALON_ERROR_EXPORT IOError : public std::runtime_error {
public:
    explicit IOError(const std::string& message, std::vector<std::string> notes = {});
    ~IOError() override;

    const std::vector<std::string>& notes() const { return m_notes; }

private:
    std::vector<std::string> m_notes;
};

/// Inputs or settings that do not fit together (a model type the method does not offer,
/// data of the wrong kind).
class TERVALON_ERROR_EXPORT IncompatibleError : public std::runtime_error {
public:
    explicit IncompatibleError(const std::string& message);
    ~IncompatibleError() override;
};

}  // namespace Tervalon::PyBridgeTools
