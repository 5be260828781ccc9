/*
 * Tests MarkerOpenCV, which turns marker descriptions into OpenCV and libapriltag objects. Two
 * helpers compare each ArUco detector field and each SimpleBlobDetector field with the matching
 * struct: one test checks that the defaults equal OpenCV's except for corner refinement, and
 * another that changed fixture values reach OpenCV. Further tests create every AprilTag family and
 * draw ArUco and ChArUco boards into images. They detect the markers back with cv::aruco and
 * compare ids and corner positions with the board descriptions. Unusable descriptions must give
 * null objects.
 */
#include "platform/vision/markers/MarkerOpenCV.h"

#include "MarkerFixtures.h"

#include <apriltag/apriltag.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace Tervalon {
namespace {

using MC = MarkerConfiguration;
using namespace MarkerFixtures;

// Compares field by field with exact equality, floating-point fields included, so a conversion
// must copy values unchanged.
void expectSameDetectorParameters(const cv::aruco::DetectorParameters& cv, const MC::DetectorParameters& ours) {
    EXPECT_EQ(cv.adaptiveThreshWinSizeMin, ours.adaptive_thresh_win_size_min);
    EXPECT_EQ(cv.adaptiveThreshWinSizeMax, ours.adaptive_thresh_win_size_max);
    EXPECT_EQ(cv.adaptiveThreshWinSizeStep, ours.adaptive_thresh_win_size_step);
    EXPECT_EQ(cv.adaptiveThreshConstant, ours.adaptive_thresh_constant);
    EXPECT_EQ(cv.minMarkerPerimeterRate, ours.min_marker_perimeter_rate);
    EXPECT_EQ(cv.maxMarkerPerimeterRate, ours.max_marker_perimeter_rate);
    EXPECT_EQ(cv.polygonalApproxAccuracyRate, ours.polygonal_approx_accuracy_rate);
    EXPECT_EQ(cv.minCornerDistanceRate, ours.min_corner_distance_rate);
    EXPECT_EQ(cv.minDistanceToBorder, ours.min_distance_to_border);
    EXPECT_EQ(cv.minMarkerDistanceRate, ours.min_marker_distance_rate);
    EXPECT_EQ(cv.cornerRefinementMethod, ours.corner_refinement_method);
    EXPECT_EQ(cv.cornerRefinementWinSize, ours.corner_refinement_win_size);
    EXPECT_EQ(cv.cornerRefinementMaxIterations, ours.corner_refinement_max_iterations);
    EXPECT_EQ(cv.cornerRefinementMinAccuracy, ours.corner_refinement_min_accuracy);
    EXPECT_EQ(cv.markerBorderBits, ours.marker_border_bits);
    EXPECT_EQ(cv.perspectiveRemovePixelPerCell, ours.perspective_remove_pixel_per_cell);
    EXPECT_EQ(cv.perspectiveRemoveIgnoredMarginPerCell, ours.perspective_remove_ignored_margin_per_cell);
    EXPECT_EQ(cv.maxErroneousBitsInBorderRate, ours.max_erroneous_bits_in_border_rate);
    EXPECT_EQ(cv.minOtsuStdDev, ours.min_otsu_std_dev);
    EXPECT_EQ(cv.errorCorrectionRate, ours.error_correction_rate);
}

// Same exact comparison for the circle-board blob detector parameters.
void expectSameBlobParameters(const cv::SimpleBlobDetector::Params& cv, const MC::CircleBoardDetectorParameters& ours) {
    EXPECT_EQ(cv.thresholdStep, ours.threshold_step);
    EXPECT_EQ(cv.minThreshold, ours.min_threshold);
    EXPECT_EQ(cv.maxThreshold, ours.max_threshold);
    EXPECT_EQ(cv.minRepeatability, ours.min_repeatability);
    EXPECT_EQ(cv.minDistBetweenBlobs, ours.min_dist_between_blobs);
    EXPECT_EQ(cv.filterByColor, ours.filter_by_color);
    EXPECT_EQ(cv.blobColor, ours.blob_color);
    EXPECT_EQ(cv.filterByArea, ours.filterByArea);
    EXPECT_EQ(cv.minArea, ours.min_area);
    EXPECT_EQ(cv.maxArea, ours.max_area);
    EXPECT_EQ(cv.filterByCircularity, ours.filter_by_circularity);
    EXPECT_EQ(cv.minCircularity, ours.min_circularity);
    EXPECT_EQ(cv.maxCircularity, ours.max_circularity);
    EXPECT_EQ(cv.filterByInertia, ours.filter_by_inertia);
    EXPECT_EQ(cv.minInertiaRatio, ours.min_inertia_ratio);
    EXPECT_EQ(cv.maxInertiaRatio, ours.max_inertia_ratio);
    EXPECT_EQ(cv.filterByConvexity, ours.filter_by_convexity);
    EXPECT_EQ(cv.minConvexity, ours.min_convexity);
    EXPECT_EQ(cv.maxConvexity, ours.max_convexity);
}

TEST(MarkerOpenCV, DetectorParameterDefaultsAreOpenCVsOwnButForSubpixelRefinement) {
    cv::Ptr<cv::aruco::DetectorParameters> openCVDefaults = cv::aruco::DetectorParameters::create();
    // OpenCV's own default is no corner refinement. Setting SUBPIX on OpenCV's copy and then
    // expecting every field to match shows this is the only default that differs.
    EXPECT_EQ(openCVDefaults->cornerRefinementMethod, cv::aruco::CORNER_REFINE_NONE);
    openCVDefaults->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
    expectSameDetectorParameters(*openCVDefaults, MC::DetectorParameters());
    // Blob detector defaults must match OpenCV's default Params with no exception.
    expectSameBlobParameters(cv::SimpleBlobDetector::Params(), MC::CircleBoardDetectorParameters());
}

TEST(MarkerOpenCV, EveryDetectorParameterReachesItsOpenCVField) {
    const MC::DetectorParameters aruco = changedDetectorParameters();
    expectSameDetectorParameters(*MarkerOpenCV::toOpenCV(aruco), aruco);
    const MC::CircleBoardDetectorParameters blobs = changedBlobParameters();
    expectSameBlobParameters(MarkerOpenCV::toOpenCV(blobs), blobs);
}

// Each family must come back with the name string libapriltag stores in it, and its ncodes must
// equal aprilTagFamilySize. This ties the size table to the library.
TEST(MarkerOpenCV, EveryAprilTagFamilyIsCreatedAndReleasedByItsOwnFunctions) {
    const std::vector<std::pair<MC::AprilTagFamily, std::string>> families = {
        {MC::AprilTagFamily::Tag16h5, "tag16h5"},
        {MC::AprilTagFamily::Tag25h9, "tag25h9"},
        {MC::AprilTagFamily::Tag36h10, "tag36h10"},
        {MC::AprilTagFamily::Tag36h11, "tag36h11"},
        {MC::AprilTagFamily::TagCircle21h7, "tagCircle21h7"},
        {MC::AprilTagFamily::TagCircle49h12, "tagCircle49h12"},
        {MC::AprilTagFamily::TagCustom48h12, "tagCustom48h12"},
        {MC::AprilTagFamily::TagStandard41h12, "tagStandard41h12"},
        {MC::AprilTagFamily::TagStandard52h13, "tagStandard52h13"}};
    for (const auto& [family, name] : families) {
        const MarkerOpenCV::AprilTagFamilyPtr created = MarkerOpenCV::createAprilTagFamily(family);
        // ASSERT ends the test on a null family, because the next line dereferences it.
        ASSERT_TRUE(created) << name;
        EXPECT_EQ(std::string(created->name), name);
        EXPECT_EQ(int(created->ncodes), MC::aprilTagFamilySize(family)) << name;
    }
    // 9 is one past the last family (the validation messages give 0 to 8), so no family is
    // created.
    EXPECT_FALSE(MarkerOpenCV::createAprilTagFamily(MC::AprilTagFamily(9)));
    // aprilTagDictionary is expected to be null for TagStandard41h12, although
    // createAprilTagFamily gives a family for it.
    EXPECT_FALSE(MarkerOpenCV::aprilTagDictionary(MC::AprilTagFamily::TagStandard41h12));
}

// Runs cv::aruco::detectMarkers with the dictionary for the given code and the converted
// parameters. ids[i] and corners[i] belong to the same marker; corners is filled only when a
// pointer is given.
std::vector<int> detectedIds(const cv::Mat& image, int dictionary, const MC::DetectorParameters& params,
                             std::vector<std::vector<cv::Point2f>>* corners = nullptr) {
    std::vector<std::vector<cv::Point2f>> found;
    std::vector<int> ids;
    cv::aruco::detectMarkers(image, MarkerOpenCV::arucoDictionary(dictionary), found, ids,
                             MarkerOpenCV::toOpenCV(params));
    if (corners) *corners = found;
    return ids;
}

// The board is drawn marker by marker from its layout (1 unit = 2 pixels, y downwards), so
// the test checks the layout against what OpenCV reads, not OpenCV against itself.
TEST(MarkerOpenCV, AnArucoBoardDrawnFromItsLayoutIsDetectedWithItsIds) {
    // Four by three places, each 40 + 10 = 50 units apart, give a pitch of 100 pixels. That is why
    // the image is 4 * 100 + 80 = 480 wide and 3 * 100 + 80 = 380 high.
    MC::ArucoBoardInfo info;
    info.grid_size = {4, 3};
    info.cell_size = 40.0;
    info.marker_separation = 10.0;
    info.dictionary = 1;  // DICT_4X4_100
    info.starting_marker = 40;
    info.ignored_ids = {45};
    const int margin = 40;
    cv::Mat image(3 * 100 + 2 * margin, 4 * 100 + 2 * margin, CV_8UC1, cv::Scalar(255));
    cv::Ptr<cv::aruco::Dictionary> dictionary = MarkerOpenCV::arucoDictionary(info.dictionary);
    for (const MC::MarkerPlacement& placement : info.layout()) {
        cv::Mat marker;
        // Each marker is drawn 80 pixels wide, the 40-unit cell size at 2 pixels per unit, with a
        // one-bit border.
        cv::aruco::drawMarker(dictionary, placement.id, 80, marker, 1);
        // The marker at layout x = 50 lands at pixel 40 + 100 = 140. The int casts truncate
        // positions to whole pixels.
        marker.copyTo(image(cv::Rect(margin + int(2 * placement.x), margin + int(2 * placement.y), 80, 80)));
    }
    std::vector<std::vector<cv::Point2f>> corners;
    const std::vector<int> detected = detectedIds(image, info.dictionary, info.detector_params, &corners);
    // 12 grid places less the ignored id 45 leave 11 markers, so layout() must leave 45 out.
    ASSERT_EQ(detected.size(), 11u);

    cv::Ptr<cv::aruco::Board> board = MarkerOpenCV::arucoBoard(info);
    ASSERT_TRUE(board);
    std::vector<int> ids = detected;
    std::vector<int> boardIds = board->ids;
    std::sort(ids.begin(), ids.end());
    std::sort(boardIds.begin(), boardIds.end());
    // Sorted, the detected ids must equal the board's ids, whatever order the detector reports
    // them in.
    EXPECT_EQ(ids, boardIds);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 45), 0);

    // Detected corners match the board's object points (scaled by 2, shifted by the margin).
    for (size_t i = 0; i < detected.size(); ++i) {
        // Finds where the detected id sits in board->ids, so that its object points can be looked
        // up.
        const size_t at = size_t(std::find(board->ids.begin(), board->ids.end(), detected[i]) - board->ids.begin());
        for (size_t k = 0; k < 4; ++k) {
            const cv::Point3f object = board->objPoints[at][k];
            // Corner k of a detection is compared with object point k, within 1.5 pixels, so the
            // corner order must also agree.
            EXPECT_NEAR(corners[i][k].x, margin + 2 * object.x, 1.5);
            EXPECT_NEAR(corners[i][k].y, margin + 2 * object.y, 1.5);
        }
    }
}

// Ids start at 30 rather than 0, to check that the board and detection both honour
// starting_marker.
TEST(MarkerOpenCV, ACharucoBoardWithALaterFirstIdIsDetectedAndInterpolated) {
    MC::CharucoBoardInfo info;
    info.grid_size = {5, 4};
    info.cell_size = 40.0;
    info.marker_size = 28.0;
    info.dictionary = 1;  // DICT_4X4_100
    info.starting_marker = 30;
    cv::Ptr<cv::aruco::CharucoBoard> board = MarkerOpenCV::charucoBoard(info);
    ASSERT_TRUE(board);
    cv::Mat image;
    // The 500 x 400 image has the 5:4 shape of the grid and a 20-pixel margin.
    board->draw(cv::Size(500, 400), image, 20, 1);

    std::vector<std::vector<cv::Point2f>> corners;
    std::vector<int> ids = detectedIds(image, info.dictionary, info.detector_params, &corners);
    std::vector<int> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // Every requested id, from starting_marker upwards without gaps, must be detected.
    std::vector<int> expected(size_t(info.requestedMarkers()));
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = info.starting_marker + int(i);
    EXPECT_EQ(sorted, expected);

    std::vector<cv::Point2f> charucoCorners;
    std::vector<int> charucoIds;
    cv::aruco::interpolateCornersCharuco(corners, ids, image, board, charucoCorners, charucoIds);
    // A 5 x 4 board has (5 - 1) * (4 - 1) = 12 inner corners, and all of them must be
    // interpolated.
    EXPECT_EQ(charucoIds.size(), size_t((info.grid_size.x() - 1) * (info.grid_size.y() - 1)));
}

TEST(MarkerOpenCV, BoardsOfUnusableDescriptionsAreNull) {
    MC::ArucoBoardInfo aruco;
    // 40 is outside the dictionary codes 0 to 16, so no board is built.
    aruco.dictionary = 40;
    EXPECT_FALSE(MarkerOpenCV::arucoBoard(aruco));
    MC::CharucoBoardInfo charuco;
    // One cell along a side is below the two cells per side a ChArUco board needs.
    charuco.grid_size = {1, 5};
    EXPECT_FALSE(MarkerOpenCV::charucoBoard(charuco));
    EXPECT_FALSE(MarkerOpenCV::arucoDictionary(17));
}

}  // namespace
}  // namespace Tervalon
