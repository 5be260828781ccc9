/*
 * Builds the "major.minor" text of the interpreter the module was compiled against, decides
 * whether a running interpreter's version string belongs to that release, and words the import
 * error when it does not.
 */
#include "vision/module/PythonVersion.h"

#include <Python.h>
#include <fmt/format.h>

#include <cctype>

namespace Tervalon::VisionPython {

std::string compiledPythonVersion() {
    return fmt::format("{}.{}", PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

bool isCompatiblePythonVersion(const std::string& compiledFor, const std::string& runningVersion) {
    if (runningVersion.compare(0, compiledFor.size(), compiledFor) != 0) return false;
    if (runningVersion.size() == compiledFor.size()) return true;
    // The index compiledFor.size() is in range here, because the prefix matched and the running
    // text is longer than it.
    return !std::isdigit(static_cast<unsigned char>(runningVersion[compiledFor.size()]));
}

std::string pythonVersionMismatchMessage(const std::string& compiledFor, const std::string& runningVersion) {
    return fmt::format(
        "Python version mismatch: module was compiled for Python {}, but the interpreter version is "
        "incompatible: {}.",
        compiledFor, runningVersion);
}

}  // namespace Tervalon::VisionPython
