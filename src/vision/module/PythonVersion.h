#pragma once

#include <string>

namespace Tervalon::VisionPython {

/// The interpreter version the module was compiled for, as "major.minor".
std::string compiledPythonVersion();

/// True when `runningVersion` (the text of Py_GetVersion) belongs to the release
/// `compiledFor`: it must start with exactly that text, and the next character must not
/// be a digit, so "3.14.1" and "3.14" match "3.14" while "3.140" and "3.13.5" do not.
bool isCompatiblePythonVersion(const std::string& compiledFor, const std::string& runningVersion);

/// The ImportError text for a version mismatch.
std::string pythonVersionMismatchMessage(const std::string& compiledFor, const std::string& runningVersion);

}  // namespace Tervalon::VisionPython
