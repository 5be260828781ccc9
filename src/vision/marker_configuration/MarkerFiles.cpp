// Binds platform/core/PropertiesIO.h through vision/marker_configuration/MarkerConversion.h: load_marker, save_marker.
#include "vision/marker_configuration/MarkerConfigurationBindings.h"

#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/DateTime.h"
#include "platform/core/Filesystem.h"
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"
#include "platform/core/String.h"
#include "vision/marker_configuration/MarkerConversion.h"
#include "vision/module/CompatibilityCheck.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <variant>

namespace py = pybind11;

namespace Tervalon::VisionPython {

namespace {

using MC = MarkerConfiguration;

/// What load_marker returns; the alternatives in the order of the save_marker overloads.
using MarkerDescription =
    std::variant<MC::ChessboardInfo, std::vector<MC::ArucoMarkerInfo>, MC::CharucoBoardInfo, MC::ArucoBoardInfo,
                 MC::CircleBoardInfo, std::vector<MC::AprilTagInfo>, MC::AprilTagBoardInfo, std::vector<MC::STagInfo>>;

// Attached to one overload only; pybind11 gathers the docstrings of all save_marker overloads
// under one name.
constexpr const char* kSaveMarkerDoc = R"(
	Save a marker configuration to the specified file path as a xml file.

	Parameters:
		marker_configuration: specifies parameters for different types of single markers or marker boards.
		file_path: Path to output file. File path must end with `.xml`.)";

constexpr const char* kLoadMarkerDoc = R"(
	Loads a marker configuration from the specified xml file.

	Raises:
		IOError: if the file cannot be opened
		ValueError: if the loaded configuration does not represent any supported marker type.

	Parameters:
		file_path: Path to input file. File path must end with `.xml`.)";

// The extension check comes before any conversion or writing. "board.xml" passes; "board.yaml"
// fails with its full extension quoted in the error.
template <class Description>
void saveMarkerConfiguration(const Description& description, const std::string& path) {
    if (!String::endsWith(path, "xml"))
        throw PyBridgeTools::IOError(fmt::format(
            "Saving failed due to unknown file extension {}. Only 'xml' extension is supported for now.",
            printablePath(Filesystem::Path(path).fullExtension())));
    const MC configuration = makeMarkerConfiguration(description);
    Properties properties;
    configuration.configuration(&properties);
    // %F %T renders as year-month-day hours:minutes:seconds. The result is stored as the XML
    // comment and is not read back by load_marker.
    const std::string comment = "Written by TervalonLib Python binding, " +
                                DateTime::formatTimePoint(std::chrono::system_clock::now(), "%F %T");
    // The writer goes through a temporary file beside the target, so a failed save leaves
    // an existing file as it was.
    if (hasEmbeddedNul(path) ||
        !PropertiesIO::saveToXML(properties, Filesystem::Path(path), PropertiesIO::Xml, comment))
        throw PyBridgeTools::IOError(fmt::format("Could not save properties to file {}", printablePath(path)));
}

// Returns whichever variant alternative matches the file's marker type, and the STL caster turns
// it into that Python object. Checks run in order: extension, path and read, unreadable values,
// damaged names, then the type.
MarkerDescription loadMarkerDescription(const std::string& path) {
    if (!String::endsWith(path, "xml"))
        throw PyBridgeTools::IOError(fmt::format(
            "Loading failed due to unknown file extension {}. Only 'xml' extension is supported for now.",
            printablePath(Filesystem::Path(path).fullExtension())));
    // The NUL reason applies only when the load is skipped; otherwise loadFromXML receives the
    // same string.
    std::string reason = "the path holds a NUL byte";
    const std::unique_ptr<Properties> properties =
        hasEmbeddedNul(path) ? nullptr : PropertiesIO::loadFromXML(Filesystem::Path(path), &reason);
    if (!properties)
        throw PyBridgeTools::IOError(
            fmt::format("Failed to load data from xml file. Path: {}", printablePath(path)), {reason});
    MC configuration;
    configuration.configure(properties.get());
    // Both ValueError paths share this message and differ only in their notes.
    const std::string unparsed = fmt::format("Could not properly parse marker configuration from file: {}", path);
    // A value that is present but cannot be read would otherwise come back as the default
    // of its field, and the caller would go on with a target the file does not describe.
    if (!configuration.readProblems().empty()) raiseValueErrorWithNotes(unparsed, unreadableParameters(configuration));
    // Likewise a damaged name: the block or parameter it named would be missed and its
    // default taken, and a list item under another name dropped.
    const std::vector<std::string> damaged = MC::damagedParts(*properties);
    // The damaged check below depends on this type, so it is read before the switch.
    const int type = configuration.markerType();
    // Damaged names raise only for a type between ARUCO_MARKERS and STAGS; any other type falls to
    // the default case, which names the type instead.
    if (!damaged.empty() && type >= MC::ARUCO_MARKERS && type <= MC::STAGS) raiseValueErrorWithNotes(unparsed, damaged);
    // Each case returns the configuration getter's result, which becomes the matching variant
    // alternative.
    switch (type) {
        case MC::ARUCO_MARKERS: return configuration.ArucoMarkers();
        case MC::CHARUCO_BOARD: return configuration.CharucoBoardParameters();
        case MC::CHESSBOARD: return configuration.chessboardParameters();
        case MC::ARUCO_BOARD: return configuration.ArucoBoardParameters();
        case MC::CIRCLE_BOARD: return configuration.circleBoardParameters();
        case MC::APRIL_TAGS: return configuration.AprilTags();
        case MC::APRIL_TAG_BOARD: return configuration.AprilTagBoardParameters();
        case MC::STAGS: return configuration.STags();
        default:
            // The note separates a missing key ("the file gives no …") from an unknown value,
            // which quotes the number read.
            raiseValueErrorWithNotes(unparsed, {!properties->hasParam(MC::kMarkerTypeKey)
                                           ? fmt::format("the file gives no {}", MC::kMarkerTypeKey)
                                           : fmt::format("{} {} is no kind of target (0 to 7)",
                                                         MC::kMarkerTypeKey, configuration.markerType())});
    }
}

template <class Description>
void bindSaveMarker(py::module_& submodule, bool attachDocstring) {
    // With false, an empty docstring is attached, so only the overload registered with true
    // carries the text.
    const std::string docstring = attachDocstring ? PyBridgeTools::dedent(kSaveMarkerDoc, true) : std::string();
    // pybind11 tries overloads in registration order and calls the first whose first argument
    // converts.
    submodule.def("save_marker", &saveMarkerConfiguration<Description>, py::arg("marker_configuration"),
                  py::arg("file_path"), docstring.c_str());
}

}  // namespace

// The ChessboardInfo overload is tried first and the STagInfo list last, and only the last one
// carries the docstring.
void bindMarkerFiles(py::module_& submodule) {
    bindSaveMarker<MC::ChessboardInfo>(submodule, false);
    bindSaveMarker<std::vector<MC::ArucoMarkerInfo>>(submodule, false);
    bindSaveMarker<MC::CharucoBoardInfo>(submodule, false);
    bindSaveMarker<MC::ArucoBoardInfo>(submodule, false);
    bindSaveMarker<MC::CircleBoardInfo>(submodule, false);
    bindSaveMarker<std::vector<MC::AprilTagInfo>>(submodule, false);
    bindSaveMarker<MC::AprilTagBoardInfo>(submodule, false);
    bindSaveMarker<std::vector<MC::STagInfo>>(submodule, true);

    // load_marker has a single signature; the variant return type covers all eight description
    // forms.
    submodule.def("load_marker", &loadMarkerDescription, py::arg("file_path"),
                  PyBridgeTools::dedent(kLoadMarkerDoc, true).c_str());
}

}  // namespace Tervalon::VisionPython
