#pragma once

#include "platform/vision/markers/MarkerConfiguration.h"

#include <string>
#include <vector>

// Every form in which a caller can describe a calibration target, turned into the
// library's MarkerConfiguration. The result holds copies of the descriptions.
namespace Tervalon::VisionPython {

MarkerConfiguration makeMarkerConfiguration(const MarkerConfiguration::ChessboardInfo& board);
MarkerConfiguration makeMarkerConfiguration(const MarkerConfiguration::CharucoBoardInfo& board);
MarkerConfiguration makeMarkerConfiguration(const MarkerConfiguration::ArucoBoardInfo& board);
MarkerConfiguration makeMarkerConfiguration(const MarkerConfiguration::CircleBoardInfo& board);
MarkerConfiguration makeMarkerConfiguration(const MarkerConfiguration::AprilTagBoardInfo& board);
MarkerConfiguration makeMarkerConfiguration(const std::vector<MarkerConfiguration::ArucoMarkerInfo>& markers);
MarkerConfiguration makeMarkerConfiguration(const std::vector<MarkerConfiguration::AprilTagInfo>& tags);
MarkerConfiguration makeMarkerConfiguration(const std::vector<MarkerConfiguration::STagInfo>& tags);

/// Reads a marker-configuration file, whatever its extension. Throws PyBridgeTools::IOError
/// "Could not load configuration from: <path>" when the file cannot be read, and
/// "Invalid marker configuration, loaded from: <path>" when it describes no usable target or
/// is damaged (MarkerConfiguration::damagedParts); a note on the error says why.
MarkerConfiguration loadMarkerConfiguration(const std::string& path);

/// One note per value of a read configuration that could not be read, naming it and its text.
std::vector<std::string> unreadableParameters(const MarkerConfiguration& configuration);

/// Whether a path text holds a NUL byte. The operating system would take such a path to end
/// at the NUL and so act on another file than the one named: it is neither read nor written.
bool hasEmbeddedNul(const std::string& path);
/// The path text for a message: a NUL byte, which would end the message early, is shown as
/// Python shows it ("\x00"); anything else is unchanged.
std::string printablePath(const std::string& path);

}  // namespace Tervalon::VisionPython
