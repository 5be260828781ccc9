/*
 * Turns every form of target description into a MarkerConfiguration and reads one back from a
 * file, raising PyBridgeTools::IOError with notes. Board records go through fromBoard, which hands
 * the one record to a single setter; marker lists go through fromMarkers, which adds the items one
 * by one. Both stamp the marker type only after the content is in place. loadMarkerConfiguration
 * refuses a NUL path, reads the XML into Properties, configures from it, then checks for damaged
 * names before asking valid(). hasEmbeddedNul and printablePath are shared with the save and load
 * functions bound in MarkerFiles.cpp.
 */
#include "vision/marker_configuration/MarkerConversion.h"

#include "platform/bindings/Errors.h"
#include "platform/core/Filesystem.h"
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"

#include <fmt/format.h>

#include <memory>

namespace Tervalon::VisionPython {

using MC = MarkerConfiguration;

namespace {

// set is a pointer to a member setter, such as &MC::setChessboardParameters, called on a fresh
// configuration.
template <class Info, class Set>
MC fromBoard(const Info& board, Set set, MC::MarkerType type) {
    MC configuration;
    (configuration.*set)(board);
    configuration.setMarkerType(type);
    return configuration;
}

template <class Info, class Add>
MC fromMarkers(const std::vector<Info>& markers, Add add, MC::MarkerType type) {
    MC configuration;
    // An empty list adds nothing but still sets the type, so it yields a typed configuration with
    // no markers.
    for (const Info& marker : markers) (configuration.*add)(marker);
    configuration.setMarkerType(type);
    return configuration;
}

}  // namespace

MC makeMarkerConfiguration(const MC::ChessboardInfo& board) {
    return fromBoard(board, &MC::setChessboardParameters, MC::CHESSBOARD);
}
MC makeMarkerConfiguration(const MC::CharucoBoardInfo& board) {
    return fromBoard(board, &MC::setCharucoBoardParameters, MC::CHARUCO_BOARD);
}
MC makeMarkerConfiguration(const MC::ArucoBoardInfo& board) {
    return fromBoard(board, &MC::setArucoBoardParameters, MC::ARUCO_BOARD);
}
MC makeMarkerConfiguration(const MC::CircleBoardInfo& board) {
    return fromBoard(board, &MC::setCircleBoardParameters, MC::CIRCLE_BOARD);
}
MC makeMarkerConfiguration(const MC::AprilTagBoardInfo& board) {
    return fromBoard(board, &MC::setAprilTagBoardParameters, MC::APRIL_TAG_BOARD);
}
MC makeMarkerConfiguration(const std::vector<MC::ArucoMarkerInfo>& markers) {
    return fromMarkers(markers, &MC::addArucoMarker, MC::ARUCO_MARKERS);
}
MC makeMarkerConfiguration(const std::vector<MC::AprilTagInfo>& tags) {
    return fromMarkers(tags, &MC::addAprilTag, MC::APRIL_TAGS);
}
MC makeMarkerConfiguration(const std::vector<MC::STagInfo>& tags) {
    return fromMarkers(tags, &MC::addSTag, MC::STAGS);
}

bool hasEmbeddedNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// For example, the three characters a, NUL, b become the six characters a\x00b.
std::string printablePath(const std::string& path) {
    std::string printable;
    printable.reserve(path.size());
    for (char c : path) {
        if (c == '\0')
            printable += "\\x00";
        else
            printable += c;
    }
    return printable;
}

MC loadMarkerConfiguration(const std::string& path) {
    MC configuration;
    // Each failure names its cause in a note; the messages stay as callers know them.
    std::string reason = "the path holds a NUL byte";
    const std::unique_ptr<Properties> properties =
        hasEmbeddedNul(path) ? nullptr : PropertiesIO::loadFromXML(Filesystem::Path(path), &reason);
    if (!properties)
        throw PyBridgeTools::IOError(fmt::format("Could not load configuration from: {}", printablePath(path)),
                                     {reason});
    configuration.configure(properties.get());
    // A damaged name leaves a parameter at its default or drops a marker; named first, since
    // what valid() would then say (a list without markers) only follows from it.
    if (const std::vector<std::string> damaged = MC::damagedParts(*properties); !damaged.empty())
        throw PyBridgeTools::IOError(fmt::format("Invalid marker configuration, loaded from: {}", path), damaged);
    if (!configuration.valid(&reason)) {
        // When the file lacks the marker-type key, this note replaces whatever valid() gave, since
        // the missing key is the cause.
        if (!properties->hasParam(MC::kMarkerTypeKey)) reason = fmt::format("the file gives no {}", MC::kMarkerTypeKey);
        throw PyBridgeTools::IOError(fmt::format("Invalid marker configuration, loaded from: {}", path), {reason});
    }
    return configuration;
}

std::vector<std::string> unreadableParameters(const MC& configuration) {
    std::vector<std::string> notes;
    // Each entry of readProblems() gets the same prefix, so an empty list gives no notes.
    for (const std::string& problem : configuration.readProblems()) notes.push_back("unreadable parameter " + problem);
    return notes;
}

}  // namespace Tervalon::VisionPython
