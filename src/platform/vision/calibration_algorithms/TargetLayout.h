#pragma once

// Private to the calibration algorithms: where the square markers of a target sit and what
// they look like. Detection and generation both read it, so what is printed and what is
// searched for cannot drift apart. Target coordinates follow MarkerConfiguration (x to the
// right, y downwards, z = 0 on a board).

#include "platform/vision/markers/MarkerConfiguration.h"

#include <Eigen/Core>
#include <opencv2/aruco/charuco.hpp>

#include <array>
#include <string>
#include <vector>

namespace Tervalon::TargetLayout {

/// An axis-aligned square marker on a board: its id and its top-left corner.
struct BoardMarker {
    int id = 0;
    double x = 0.0;
    double y = 0.0;
};

/// The four corners of a square, clockwise from the top-left one, as square detectors
/// report them.
std::array<Eigen::Vector3d, 4> squareCorners(double x, double y, double side);

/// Markers of a ChArUco board: one in every white square (the top-left square is black),
/// centred in it, ids counted from `starting_marker` row by row.
std::vector<BoardMarker> charucoMarkers(const MarkerConfiguration::CharucoBoardInfo& info);
/// OpenCV's description of that board, for interpolateCornersCharuco, measured in cells
/// (cell_size 1): marker corners, ids, chessboard corners (id c + r * (x - 1) at
/// (c + 1, r + 1)) and the markers nearest to each corner. Null when OpenCV cannot hold it.
cv::Ptr<cv::aruco::CharucoBoard> charucoBoard(const MarkerConfiguration::CharucoBoardInfo& info);

/// Markers of an AprilTag board: ids row by row from 0.
std::vector<BoardMarker> aprilTagBoardMarkers(const MarkerConfiguration::AprilTagBoardInfo& info);

/// The cells of a square marker as a square 8-bit image, one pixel per cell (0 black,
/// 255 white), and how many of its cells span the detected square (the rest lies outside).
struct MarkerCells {
    cv::Mat cells;
    int cellsAcrossSquare = 0;
};
/// ArUco marker `id` of a predefined dictionary with `borderBits` black border cells.
MarkerCells arucoCells(int dictionary, int id, int borderBits, std::string* reason);
/// AprilTag `id` of a family: OpenCV's dictionary for the four classic families (border of
/// one cell), libapriltag's rendering for the others.
MarkerCells aprilTagCells(MarkerConfiguration::AprilTagFamily family, int id, std::string* reason);

/// Whether OpenCV's ArUco module detects this family (else libapriltag does).
bool detectedByOpenCV(MarkerConfiguration::AprilTagFamily family);

}  // namespace Tervalon::TargetLayout
