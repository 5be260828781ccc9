/*
 * Tests MarkerConfiguration::valid, which accepts or refuses a configuration and writes the reason
 * for a refusal, and the dictionary size lookups it relies on. Small builders return factories
 * that start from a default description, apply a lambda's change, store the result in a fresh
 * configuration and set the marker type last. The accepted cases cover the defaults and boundary
 * values. Each refused case is paired with its exact reason text and is also checked with a null
 * reason pointer. The last test fixes the marker counts of ArUco dictionaries, AprilTag families
 * and STag libraries.
 */
#include "platform/vision/markers/MarkerConfiguration.h"

#include "MarkerFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace Tervalon {
namespace {

using MC = MarkerConfiguration;
using namespace MarkerFixtures;

// Adds the content through fill first and sets the type afterwards.
MC single(MC::MarkerType type, const std::function<void(MC&)>& fill) {
    MC c;
    fill(c);
    c.setMarkerType(type);
    return c;
}

template <class Info, class Set>
std::function<MC()> board(MC::MarkerType type, Set set, std::function<void(Info&)> change) {
    return [=] {
        Info info;
        change(info);
        MC c;
        (c.*set)(info);
        c.setMarkerType(type);
        return c;
    };
}

auto chessboard(std::function<void(MC::ChessboardInfo&)> change) {
    return board<MC::ChessboardInfo>(MC::CHESSBOARD, &MC::setChessboardParameters, change);
}
auto charucoBoard(std::function<void(MC::CharucoBoardInfo&)> change) {
    return board<MC::CharucoBoardInfo>(MC::CHARUCO_BOARD, &MC::setCharucoBoardParameters, change);
}
auto arucoBoard(std::function<void(MC::ArucoBoardInfo&)> change) {
    return board<MC::ArucoBoardInfo>(MC::ARUCO_BOARD, &MC::setArucoBoardParameters, change);
}
auto circleBoard(std::function<void(MC::CircleBoardInfo&)> change) {
    return board<MC::CircleBoardInfo>(MC::CIRCLE_BOARD, &MC::setCircleBoardParameters, change);
}
auto aprilTagBoard(std::function<void(MC::AprilTagBoardInfo&)> change) {
    return board<MC::AprilTagBoardInfo>(MC::APRIL_TAG_BOARD, &MC::setAprilTagBoardParameters, change);
}
auto arucoMarker(std::function<void(MC::ArucoMarkerInfo&)> change) {
    return [=] {
        MC::ArucoMarkerInfo marker;
        change(marker);
        return single(MC::ARUCO_MARKERS, [&](MC& c) { c.addArucoMarker(marker); });
    };
}
auto aprilTag(std::function<void(MC::AprilTagInfo&)> change) {
    return [=] {
        MC::AprilTagInfo tag;
        // The id starts at 0 so that the reason texts read "(id 0)" unless a case changes it. The
        // STag builder does the same.
        tag.id = 0;
        change(tag);
        return single(MC::APRIL_TAGS, [&](MC& c) { c.addAprilTag(tag); });
    };
}
auto stag(std::function<void(MC::STagInfo&)> change) {
    return [=] {
        MC::STagInfo tag;
        tag.id = 0;
        change(tag);
        return single(MC::STAGS, [&](MC& c) { c.addSTag(tag); });
    };
}

TEST(MarkerValidation, DefaultDescriptionsOfEveryKindAreValid) {
    const std::vector<std::pair<const char*, std::function<MC()>>> cases = {
        {"chessboard", chessboard([](auto&) {})},
        {"charuco board", charucoBoard([](auto&) {})},
        {"aruco board", arucoBoard([](auto&) {})},
        {"circle board", circleBoard([](auto&) {})},
        {"apriltag board", aprilTagBoard([](auto&) {})},
        {"aruco marker", arucoMarker([](auto&) {})},
        {"apriltag", aprilTag([](auto&) {})},
        {"stag", stag([](auto&) {})},
        {"largest apriltag id", aprilTag([](auto& t) { t.id = 586; })},
        {"largest aruco id", arucoMarker([](auto& m) { m.dictionary = 16; m.id = 1023; })},
        {"charuco board that fills its dictionary", charucoBoard([](auto& b) { b.grid_size = {10, 10}; b.starting_marker = 0; })},
        {"smallest chessboard cells", chessboard([](auto& b) { b.cell_size = {1e-12, 1e-12}; })},
        {"largest charuco cells", charucoBoard([](auto& b) { b.cell_size = 1e12; b.marker_size = 1e-12; })},
        {"largest gaps", aprilTagBoard([](auto& b) { b.marker_size = 1e12; b.marker_separation = 1e12; })},
        {"the same id in two dictionaries", [] {
             // Both markers keep id 0 but lie in dictionaries 0 and 1. Duplicates are only refused
             // within one dictionary.
             MC::ArucoMarkerInfo a, b;
             b.dictionary = 1;
             return single(MC::ARUCO_MARKERS, [&](MC& c) { c.addArucoMarker(a); c.addArucoMarker(b); });
         }},
    };
    for (const auto& [name, make] : cases) {
        std::string reason;
        // The reason is printed with the case name, so an unexpected refusal shows why it
        // happened.
        EXPECT_TRUE(make().valid(&reason)) << name << ": " << reason;
    }
}

TEST(MarkerValidation, RefusesWhatADetectionCouldNotUse) {
    // NaN fails every "must be positive" test and is printed as nan.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::function<MC()> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {[] { return MC(); }, "unknown marker type -1"},
        {[] { return single(MC::MarkerType(8), [](MC&) {}); }, "unknown marker type 8"},
        {[] { return single(MC::ARUCO_MARKERS, [](MC&) {}); }, "the configuration holds no ArUco marker"},
        {[] { return single(MC::STAGS, [](MC&) {}); }, "the configuration holds no STag"},
        {arucoMarker([](auto& m) { m.id = 50; }), "ArUco marker 0 (id 50): the id must be between 0 and 49 for DICT_4X4_50"},
        {arucoMarker([](auto& m) { m.id = -1; }), "ArUco marker 0 (id -1): the id must be between 0 and 49 for DICT_4X4_50"},
        {arucoMarker([](auto& m) { m.dictionary = 17; }), "ArUco marker 0 (id 0): unknown dictionary 17"},
        {arucoMarker([](auto& m) { m.size = 0.0; }), "ArUco marker 0 size must be positive (is 0)"},
        {arucoMarker([=](auto& m) { m.size = nan; }), "ArUco marker 0 size must be positive (is nan)"},
        {arucoMarker([=](auto& m) { m.transform(0, 3) = nan; }), "ArUco marker 0 transform holds a value that is not finite"},
        {arucoMarker([](auto& m) { m.transform(3, 0) = 1.0; }),
         "ArUco marker 0 transform is not a homogeneous transformation (last row must be 0 0 0 1)"},
        {arucoMarker([](auto& m) { m.detectorParams.adaptive_thresh_win_size_step = 0; }),
         "ArUco marker 0 detectorParams.adaptive_thresh_win_size_step must be positive (is 0)"},
        {arucoMarker([](auto& m) { m.detectorParams.adaptive_thresh_win_size_max = std::numeric_limits<int>::max(); m.detectorParams.adaptive_thresh_win_size_step = 1; }),
         "ArUco marker 0 detectorParams: the adaptive threshold would use 2147483645 window sizes, more than 1000"},
        {arucoMarker([](auto& m) { m.detectorParams.polygonal_approx_accuracy_rate = 1e300; }),
         "ArUco marker 0 detectorParams.polygonal_approx_accuracy_rate must be positive and at most 1 (is 1e+300)"},
        {arucoMarker([](auto& m) { m.detectorParams.corner_refinement_method = 4; }),
         "ArUco marker 0 detectorParams.corner_refinement_method must be a CornerRefineMethod (0 to 3) (is 4)"},
        {arucoMarker([](auto& m) { m.detectorParams.marker_border_bits = 0; }),
         "ArUco marker 0 detectorParams.marker_border_bits must be between 1 and 16 (is 0)"},
        {[] {
             MC::ArucoMarkerInfo a, b;
             a.id = b.id = 7;
             return single(MC::ARUCO_MARKERS, [&](MC& c) { c.addArucoMarker(a); c.addArucoMarker(b); });
         },
         "ArUco marker 1 (id 7): the id occurs twice in DICT_4X4_50"},
        {aprilTag([](auto& t) { t.id = 587; }), "AprilTag 0 (id 587): the id must be between 0 and 586 for Tag36h11"},
        {aprilTag([](auto& t) { t.id = -1; }), "AprilTag 0 (id -1): the id must be between 0 and 586 for Tag36h11"},
        {aprilTag([](auto& t) { t.family = MC::AprilTagFamily(9); }), "AprilTag 0 (id 0): unknown family 9"},
        {aprilTag([](auto& t) { t.marker_size = -30.0; }), "AprilTag 0 marker_size must be positive (is -30)"},
        {stag([](auto& t) { t.library_hd = MC::STagInfo::HD(12); }), "STag 0 (id 0): unknown library 12"},
        {stag([](auto& t) { t.library_hd = MC::STagInfo::HD::HD23; t.id = 6; }),
         "STag 0 (id 6): the id must be between 0 and 5 for STag library HD23"},
        {stag([](auto& t) { t.diameter = std::numeric_limits<double>::infinity(); }), "STag 0 diameter must be positive (is inf)"},
        {chessboard([](auto& b) { b.grid_size = {1, 7}; }), "chessboard grid_size must have at least 2 cells per side (is 1 x 7)"},
        {chessboard([](auto& b) { b.grid_size = {65536, 65536}; }),
         "chessboard grid_size of 65536 x 65536 cells is larger than 1000000 cells"},
        {chessboard([](auto& b) { b.cell_size = {30.0, 0.0}; }), "chessboard cell_size must be positive (is 30 x 0)"},
        {chessboard([](auto& b) { b.cell_size = {30.0, 1e300}; }),
         "chessboard cell_size y must be between 1e-12 and 1e+12 mm (is 1e+300)"},
        {chessboard([](auto& b) { b.cell_size = {1e-300, 30.0}; }),
         "chessboard cell_size x must be between 1e-12 and 1e+12 mm (is 1e-300)"},
        {charucoBoard([](auto& b) { b.cell_size = 1e300; b.marker_size = 1e299; }),
         "ChArUco board cell_size must be between 1e-12 and 1e+12 mm (is 1e+300)"},
        {charucoBoard([](auto& b) { b.cell_size = 1e-11; b.marker_size = 1e-300; }),
         "ChArUco board marker_size must be between 1e-12 and 1e+12 mm (is 1e-300)"},
        {charucoBoard([](auto& b) { b.marker_size = 30.0 - 1e-7; }),
         "ChArUco board marker_size must be smaller than cell_size (30) by more than one part in ten million "
         "(is 29.9999999)"},
        {arucoMarker([](auto& m) { m.size = 1e13; }),
         "ArUco marker 0 size must be between 1e-12 and 1e+12 mm (is 1e+13)"},
        {stag([](auto& t) { t.diameter = 1e-13; }), "STag 0 diameter must be between 1e-12 and 1e+12 mm (is 1e-13)"},
        {arucoBoard([](auto& b) { b.cell_size = 1e-300; }),
         "ArUco board cell_size must be between 1e-12 and 1e+12 mm (is 1e-300)"},
        {arucoBoard([](auto& b) { b.marker_separation = 1e300; }),
         "ArUco board marker_separation must be at most 1e+12 mm (is 1e+300)"},
        {arucoBoard([](auto& b) { b.custom_layout = {{3, 0, 0}, {4, 1e300, 0}}; }),
         "ArUco board layout: the position of id 4 (1e+300, 0) must lie within 1e+12 mm of the origin"},
        {circleBoard([](auto& b) { b.circle_spacing = 1e300; }),
         "circle board circle_spacing must be between 1e-12 and 1e+12 mm (is 1e+300)"},
        {aprilTagBoard([](auto& b) { b.marker_size = 1e-300; }),
         "AprilTag board marker_size must be between 1e-12 and 1e+12 mm (is 1e-300)"},
        {chessboard([](auto& b) { b.corner_refinement_win_size = 0; }),
         "chessboard corner_refinement_win_size must be between 1 and 1000 (is 0)"},
        {charucoBoard([](auto& b) { b.starting_marker = 20; }),
         "ChArUco board needs ids 20 to 50, but DICT_4X4_50 has 50 markers"},
        {charucoBoard([](auto& b) { b.marker_size = 30.0; }),
         "ChArUco board marker_size must be positive and smaller than cell_size (is 30)"},
        {charucoBoard([](auto& b) { b.dictionary = -1; }),
         "ChArUco board dictionary must be a predefined ArUco dictionary (0 to 16) (is -1)"},
        {charucoBoard([](auto& b) { b.min_adjacent_markers = 3; }),
         "ChArUco board min_adjacent_markers must be between 0 and 2 (is 3)"},
        {charucoBoard([](auto& b) { b.grid_size = {-2, -3}; }),
         "ChArUco board grid_size must have at least 2 cells per side (is -2 x -3)"},
        {arucoBoard([](auto& b) { b.grid_size = {40, 30}; }),
         "ArUco board needs ids 0 to 1199, but DICT_4X4_1000 has 1000 markers"},
        {arucoBoard([](auto& b) { b.starting_marker = -5; }), "ArUco board: the first id must not be negative (is -5)"},
        {arucoBoard([](auto& b) { b.min_markers = 64; }),
         "ArUco board min_markers must be between 1 and the number of markers (63) (is 64)"},
        {arucoBoard([](auto& b) { b.custom_layout = {{3, 0, 0}, {3, 50, 0}}; }), "ArUco board layout: id 3 occurs twice"},
        {arucoBoard([](auto& b) { b.custom_layout = {{1000, 0, 0}}; }),
         "ArUco board layout: id 1000 is outside DICT_4X4_1000 (0 to 999)"},
        {arucoBoard([](auto& b) { b.grid_size = {1, 1}; b.ignored_ids = {0}; }), "ArUco board: every marker is ignored"},
        {circleBoard([](auto& b) { b.detector_params.threshold_step = 0.0f; }),
         "circle board detector_params.threshold_step must be positive (is 0)"},
        {circleBoard([](auto& b) { b.detector_params.threshold_step = -10.0f; }),
         "circle board detector_params.threshold_step must be positive (is -10)"},
        {circleBoard([](auto& b) { b.detector_params.threshold_step = 1e-6f; }),
         "circle board detector_params: the blob search would use 170000001 thresholds, more than 1000"},
        {circleBoard([](auto& b) { b.detector_params.max_threshold = 50.0f; }),
         "circle board detector_params.max_threshold must be above min_threshold (is 50)"},
        {circleBoard([](auto& b) { b.detector_params.min_repeatability = 0; }),
         "circle board detector_params.min_repeatability must be between 1 and the number of thresholds (17) (is 0)"},
        {circleBoard([](auto& b) { b.detector_params.min_area = 6000.0f; }),
         "circle board detector_params.min_area must not exceed max_area (6000 > 5000)"},
        {circleBoard([](auto& b) { b.detector_params.min_convexity = std::nanf(""); }),
         "circle board detector_params.min_convexity and max_convexity must be numbers of at least 0 (are nan and 3.4028235e+38)"},
        {circleBoard([](auto& b) { b.circle_spacing = 0.0; }), "circle board circle_spacing must be positive (is 0)"},
        {aprilTagBoard([](auto& b) { b.family = MC::AprilTagFamily(-1); }),
         "AprilTag board family must be an AprilTagFamily (0 to 8) (is -1)"},
        {aprilTagBoard([](auto& b) { b.family = MC::AprilTagFamily::Tag16h5; }),
         "AprilTag board needs ids 0 to 62, but Tag16h5 has 30 markers"},
        {aprilTagBoard([](auto& b) { b.marker_separation = -1.0; }),
         "AprilTag board marker_separation must be at least 0 (is -1)"},
    };
    for (const Case& c : cases) {
        std::string reason;
        // The same factory runs again with a null reason pointer. valid must still refuse without
        // writing a reason.
        EXPECT_FALSE(c.make().valid(&reason)) << c.reason;
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(c.make().valid(nullptr));
    }
}

// Codes past the last known dictionary, family or library, and negative codes, give -1.
TEST(MarkerValidation, DictionarySizesComeFromOpenCVAndLibapriltag) {
    const std::vector<std::pair<int, int>> aruco = {{0, 50}, {1, 100}, {2, 250}, {3, 1000}, {7, 1000},
                                                    {8, 50}, {15, 1000}, {16, 1024}, {17, -1}, {-1, -1}};
    // Codes 0, 1, 2 and 3 grow through 50, 100, 250 and 1000, code 8 starts again at 50, and code
    // 16 has 1024 markers.
    for (const auto& [code, size] : aruco) EXPECT_EQ(MC::arucoDictionarySize(code), size) << code;

    using F = MC::AprilTagFamily;
    const std::vector<std::pair<F, int>> families = {
        {F::Tag16h5, 30},         {F::Tag25h9, 35},          {F::Tag36h10, 2320},
        {F::Tag36h11, 587},       {F::TagCircle21h7, 38},    {F::TagCircle49h12, 65535},
        {F::TagCustom48h12, 42211}, {F::TagStandard41h12, 2115}, {F::TagStandard52h13, 48714},
        {F(9), -1},               {F(-1), -1}};
    for (const auto& [family, size] : families) EXPECT_EQ(MC::aprilTagFamilySize(family), size) << int(family);

    using HD = MC::STagInfo::HD;
    EXPECT_EQ(MC::stagLibrarySize(HD::HD11), 22309);
    EXPECT_EQ(MC::stagLibrarySize(HD::HD23), 6);
    // Library codes 13 and 14 have no named HD value here. 13 still has a size and 14 gives -1.
    EXPECT_EQ(MC::stagLibrarySize(HD(13)), 2884);
    EXPECT_EQ(MC::stagLibrarySize(HD(14)), -1);
}

}  // namespace
}  // namespace Tervalon
