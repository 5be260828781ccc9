/*
 * Builders here set each member of the marker-related structures to a non-default value. Detector
 * and blob parameters feed into the board builders, and one marker list reuses the detector
 * parameters. allKinds turns each builder into a MarkerConfiguration, setting the marker type
 * after the content, and pairs it with a name for test traces. Tests index allKinds by the
 * MarkerConfiguration type constants, so the order of its add calls must follow those values.
 */
#pragma once

// Marker descriptions whose every member differs from its default, so that a member lost
// on the way through a tree or a file shows in a comparison.

#include "platform/vision/markers/MarkerConfiguration.h"

#include <Eigen/Geometry>

#include <string>
#include <vector>

namespace Tervalon::MarkerFixtures {

using MC = MarkerConfiguration;

// All twenty detector fields are set, and the tree test expects exactly twenty parameters in this
// block; one field left out here would pass unnoticed.
inline MC::DetectorParameters changedDetectorParameters() {
    MC::DetectorParameters p;
    p.adaptive_thresh_win_size_min = 5;
    p.adaptive_thresh_win_size_max = 31;
    p.adaptive_thresh_win_size_step = 4;
    p.adaptive_thresh_constant = 6.5;
    p.min_marker_perimeter_rate = 0.021;
    p.max_marker_perimeter_rate = 3.5;
    p.polygonal_approx_accuracy_rate = 0.041;
    p.min_corner_distance_rate = 0.061;
    p.min_distance_to_border = 2;
    p.min_marker_distance_rate = 0.071;
    p.corner_refinement_method = MC::DetectorParameters::CONTOUR;
    p.corner_refinement_win_size = 7;
    p.corner_refinement_max_iterations = 40;
    p.corner_refinement_min_accuracy = 0.01;
    p.marker_border_bits = 2;
    p.perspective_remove_pixel_per_cell = 8;
    p.perspective_remove_ignored_margin_per_cell = 0.2;
    p.max_erroneous_bits_in_border_rate = 0.25;
    p.min_otsu_std_dev = 4.5;
    p.error_correction_rate = 0.5;
    return p;
}

// All nineteen blob fields are set, matching the nineteen parameters the tree test expects for the
// circle board's detector block.
inline MC::CircleBoardDetectorParameters changedBlobParameters() {
    MC::CircleBoardDetectorParameters p;
    p.threshold_step = 5.0f;
    p.min_threshold = 40.0f;
    p.max_threshold = 200.0f;
    p.min_repeatability = 3;
    p.min_dist_between_blobs = 7.5f;
    p.filter_by_color = false;
    p.blob_color = 255;
    p.filterByArea = false;
    p.min_area = 0.1f;
    p.max_area = 8000.0f;
    p.filter_by_circularity = true;
    p.min_circularity = 0.7f;
    p.max_circularity = 1.0f;
    p.filter_by_inertia = false;
    p.min_inertia_ratio = 0.2f;
    p.max_inertia_ratio = 1.0f;
    p.filter_by_convexity = false;
    p.min_convexity = 0.9f;
    p.max_convexity = 1.0f;
    return p;
}

// Rotates by angle about the normalised axis (1, 2, 3) and puts translation in the last column.
// Angle 0 gives a pure translation.
inline Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

inline MC::ChessboardInfo changedChessboard() {
    MC::ChessboardInfo b;
    b.grid_size = {11, 8};
    b.cell_size = {25.5, 24.25};
    b.corner_refinement_win_size = 9;
    return b;
}

inline MC::CharucoBoardInfo changedCharucoBoard() {
    MC::CharucoBoardInfo b;
    b.grid_size = {6, 5};
    b.cell_size = 40.0;
    b.marker_size = 31.5;
    b.dictionary = 10;
    b.starting_marker = 12;
    b.min_adjacent_markers = 1;
    b.refine_detected = false;
    b.detector_params = changedDetectorParameters();
    return b;
}

inline MC::ArucoBoardInfo changedArucoBoard() {
    MC::ArucoBoardInfo b;
    b.min_markers = 4;
    // Entries are {id, x, y}; entry 2 has id 9 and y 60.25, which a reload test checks.
    b.custom_layout = {{7, 0.0, 0.0}, {3, 50.5, 0.0}, {9, 0.0, 60.25}, {11, 50.5, 60.25}};
    b.ignored_ids = {2, 5};
    b.grid_size = {4, 3};
    b.cell_size = 42.0;
    b.marker_separation = 8.5;
    b.dictionary = 6;
    b.starting_marker = 20;
    b.refine_detected = false;
    b.detector_params = changedDetectorParameters();
    return b;
}

inline MC::CircleBoardInfo changedCircleBoard() {
    MC::CircleBoardInfo b;
    b.grid_size = {4, 11};
    b.circle_spacing = 15.5;
    b.symmetric_grid = false;
    b.detector_params = changedBlobParameters();
    return b;
}

inline MC::AprilTagBoardInfo changedAprilTagBoard() {
    MC::AprilTagBoardInfo b;
    b.grid_size = {5, 4};
    b.marker_size = 22.5;
    b.marker_separation = 6.5;
    b.family = MC::AprilTagFamily::TagStandard41h12;
    return b;
}

// The second marker keeps default detector parameters, so the list mixes changed and default
// parameter sets.
inline std::vector<MC::ArucoMarkerInfo> changedArucoMarkers() {
    std::vector<MC::ArucoMarkerInfo> markers(2);
    markers[0].id = 17;
    markers[0].dictionary = 12;
    markers[0].size = 55.5;
    markers[0].transform = pose(0.3, {10, -20, 5});
    markers[0].detectorParams = changedDetectorParameters();
    markers[1].id = 4;
    markers[1].dictionary = 12;
    markers[1].size = 12.0;
    markers[1].transform = pose(-1.1, {0.1, 0.2, 0.3});
    return markers;
}

// Gives ids 10, 9, 8, families converted from 0, 3 and 6, sizes 20, 21 and 22, and a z translation
// of 1/3, which has no short decimal form.
inline std::vector<MC::AprilTagInfo> changedAprilTags() {
    std::vector<MC::AprilTagInfo> tags(3);
    for (int i = 0; i < 3; ++i) {
        tags[i].id = 10 - i;
        tags[i].family = MC::AprilTagFamily(i * 3);
        tags[i].marker_size = 20.0 + i;
        tags[i].transformation = pose(0.2 * (i + 1), {double(i), 2.0 * i, 1.0 / 3.0});
    }
    return tags;
}

// The second tag keeps its default transformation, and id 0 tests the lowest id.
inline std::vector<MC::STagInfo> changedSTags() {
    std::vector<MC::STagInfo> tags(2);
    tags[0].id = 5;
    tags[0].library_hd = MC::STagInfo::HD::HD21;
    tags[0].diameter = 44.0;
    tags[0].transformation = pose(0.7, {3, 2, 1});
    tags[1].id = 0;
    tags[1].library_hd = MC::STagInfo::HD::HD11;
    tags[1].diameter = 0.125;
    return tags;
}

/// One configuration of each of the eight kinds, built as the bindings build them.
struct NamedConfiguration {
    // Shown by SCOPED_TRACE so a failure names the kind it happened in.
    std::string name;
    MC configuration;
};

// Each configuration is filled first and given its type last; push_back stores a copy of the local
// c.
inline std::vector<NamedConfiguration> allKinds() {
    std::vector<NamedConfiguration> kinds;
    auto add = [&](const std::string& name, auto fill, int type) {
        MC c;
        fill(c);
        c.setMarkerType(type);
        kinds.push_back({name, c});
    };
    // Add calls run in type-constant order; the damagedParts message lists the kinds in the same
    // order.
    add("aruco markers", [](MC& c) { for (const auto& m : changedArucoMarkers()) c.addArucoMarker(m); }, MC::ARUCO_MARKERS);
    add("charuco board", [](MC& c) { c.setCharucoBoardParameters(changedCharucoBoard()); }, MC::CHARUCO_BOARD);
    add("chessboard", [](MC& c) { c.setChessboardParameters(changedChessboard()); }, MC::CHESSBOARD);
    add("aruco board", [](MC& c) { c.setArucoBoardParameters(changedArucoBoard()); }, MC::ARUCO_BOARD);
    add("circle board", [](MC& c) { c.setCircleBoardParameters(changedCircleBoard()); }, MC::CIRCLE_BOARD);
    add("apriltags", [](MC& c) { for (const auto& t : changedAprilTags()) c.addAprilTag(t); }, MC::APRIL_TAGS);
    add("apriltag board", [](MC& c) { c.setAprilTagBoardParameters(changedAprilTagBoard()); }, MC::APRIL_TAG_BOARD);
    add("stags", [](MC& c) { for (const auto& t : changedSTags()) c.addSTag(t); }, MC::STAGS);
    return kinds;
}

}  // namespace Tervalon::MarkerFixtures
