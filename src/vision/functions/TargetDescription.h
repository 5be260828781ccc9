#pragma once

#include "vision/marker_configuration/MarkerConversion.h"

#include <string>

// The calibration, detection and generation functions share one body per function for
// every form of target description; this picks the conversion of the form.
namespace Tervalon::VisionPython {

template <class Description>
MarkerConfiguration toMarkerConfiguration(const Description& description) {
    return makeMarkerConfiguration(description);
}

/// A path: the file is read, whatever its extension.
inline MarkerConfiguration toMarkerConfiguration(const std::string& path) { return loadMarkerConfiguration(path); }

}  // namespace Tervalon::VisionPython
