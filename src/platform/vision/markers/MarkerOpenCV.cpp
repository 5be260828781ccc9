/*
 * Translates the marker descriptions of MarkerConfiguration into OpenCV ArUco objects and
 * libapriltag family objects for detection and generation. The two toOpenCV overloads copy
 * detector settings field by field. The dictionary helpers map a code or family to a predefined
 * OpenCV dictionary, and the board builders combine such a dictionary with the configured
 * geometry. Unknown codes, unknown families and unusable geometry give a null pointer rather than
 * an exception. createAprilTagFamily pairs each libapriltag create function with its matching
 * destroy function, so the returned pointer frees the family the right way.
 */
#include "platform/vision/markers/MarkerOpenCV.h"

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h10.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

namespace Tervalon::MarkerOpenCV {

using MC = MarkerConfiguration;
using Family = MC::AprilTagFamily;

// Starts from a freshly created OpenCV parameter set and overwrites each listed field, so no state
// is shared with earlier calls. Values are copied as they are, without range checks, which is why
// callers are expected to pass a validated description.
cv::Ptr<cv::aruco::DetectorParameters> toOpenCV(const MC::DetectorParameters& p) {
    cv::Ptr<cv::aruco::DetectorParameters> cvParams = cv::aruco::DetectorParameters::create();
    cvParams->adaptiveThreshWinSizeMin = p.adaptive_thresh_win_size_min;
    cvParams->adaptiveThreshWinSizeMax = p.adaptive_thresh_win_size_max;
    cvParams->adaptiveThreshWinSizeStep = p.adaptive_thresh_win_size_step;
    cvParams->adaptiveThreshConstant = p.adaptive_thresh_constant;
    cvParams->minMarkerPerimeterRate = p.min_marker_perimeter_rate;
    cvParams->maxMarkerPerimeterRate = p.max_marker_perimeter_rate;
    cvParams->polygonalApproxAccuracyRate = p.polygonal_approx_accuracy_rate;
    cvParams->minCornerDistanceRate = p.min_corner_distance_rate;
    cvParams->minDistanceToBorder = p.min_distance_to_border;
    cvParams->minMarkerDistanceRate = p.min_marker_distance_rate;
    cvParams->cornerRefinementMethod = p.corner_refinement_method;
    cvParams->cornerRefinementWinSize = p.corner_refinement_win_size;
    cvParams->cornerRefinementMaxIterations = p.corner_refinement_max_iterations;
    cvParams->cornerRefinementMinAccuracy = p.corner_refinement_min_accuracy;
    cvParams->markerBorderBits = p.marker_border_bits;
    cvParams->perspectiveRemovePixelPerCell = p.perspective_remove_pixel_per_cell;
    cvParams->perspectiveRemoveIgnoredMarginPerCell = p.perspective_remove_ignored_margin_per_cell;
    cvParams->maxErroneousBitsInBorderRate = p.max_erroneous_bits_in_border_rate;
    cvParams->minOtsuStdDev = p.min_otsu_std_dev;
    cvParams->errorCorrectionRate = p.error_correction_rate;
    return cvParams;
}

// Starts from default-constructed blob parameters, so any OpenCV field not assigned below keeps
// the library's default.
cv::SimpleBlobDetector::Params toOpenCV(const MC::CircleBoardDetectorParameters& p) {
    cv::SimpleBlobDetector::Params cvParams;
    cvParams.thresholdStep = p.threshold_step;
    cvParams.minThreshold = p.min_threshold;
    cvParams.maxThreshold = p.max_threshold;
    cvParams.minRepeatability = p.min_repeatability;
    cvParams.minDistBetweenBlobs = p.min_dist_between_blobs;
    cvParams.filterByColor = p.filter_by_color;
    cvParams.blobColor = p.blob_color;
    cvParams.filterByArea = p.filterByArea;
    cvParams.minArea = p.min_area;
    cvParams.maxArea = p.max_area;
    cvParams.filterByCircularity = p.filter_by_circularity;
    cvParams.minCircularity = p.min_circularity;
    cvParams.maxCircularity = p.max_circularity;
    cvParams.filterByInertia = p.filter_by_inertia;
    cvParams.minInertiaRatio = p.min_inertia_ratio;
    cvParams.maxInertiaRatio = p.max_inertia_ratio;
    cvParams.filterByConvexity = p.filter_by_convexity;
    cvParams.minConvexity = p.min_convexity;
    cvParams.maxConvexity = p.max_convexity;
    return cvParams;
}

// The code is bounded by the first and last predefined ArUco enum values before
// getPredefinedDictionary is called. For example, -1 or 17 returns null instead of reaching
// OpenCV.
cv::Ptr<cv::aruco::Dictionary> arucoDictionary(int code) {
    if (code < cv::aruco::DICT_4X4_50 || code > cv::aruco::DICT_ARUCO_ORIGINAL) return nullptr;
    return cv::aruco::getPredefinedDictionary(code);
}

// Only these four families have an OpenCV dictionary. Every other family falls to the default and
// yields null, and aprilTagFamilySize then asks libapriltag instead.
cv::Ptr<cv::aruco::Dictionary> aprilTagDictionary(Family family) {
    switch (family) {
        case Family::Tag16h5: return cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_16h5);
        case Family::Tag25h9: return cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_25h9);
        case Family::Tag36h10: return cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h10);
        case Family::Tag36h11: return cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
        default: return nullptr;
    }
}

// A null dictionary or an empty layout gives a null board. Each placement is the top-left corner
// of a square marker of side cell_size in the z = 0 plane, listed top-left, top-right,
// bottom-right, bottom-left. For example, (10, 20) with cell_size 30 gives (10,20,0), (40,20,0),
// (40,50,0), (10,50,0). corners[i] and ids[i] describe the same marker.
cv::Ptr<cv::aruco::Board> arucoBoard(const MC::ArucoBoardInfo& info) {
    cv::Ptr<cv::aruco::Dictionary> dictionary = arucoDictionary(info.dictionary);
    const std::vector<MC::MarkerPlacement> layout = info.layout();
    if (!dictionary || layout.empty()) return nullptr;
    std::vector<std::vector<cv::Point3f>> corners;
    std::vector<int> ids;
    const float side = float(info.cell_size);
    for (const MC::MarkerPlacement& placement : layout) {
        const cv::Point3f topLeft(float(placement.x), float(placement.y), 0.0f);
        corners.push_back({topLeft, topLeft + cv::Point3f(side, 0, 0), topLeft + cv::Point3f(side, side, 0),
                           topLeft + cv::Point3f(0, side, 0)});
        ids.push_back(placement.id);
    }
    return cv::aruco::Board::create(corners, dictionary, ids);
}

// Returns null for an unknown dictionary, fewer than two cells per side, or a grid above
// kMaxGridCells. The negated comparisons reject NaN sizes as well as zero or negative ones. The
// cell product is taken in 64 bits so that a large grid cannot wrap an int.
cv::Ptr<cv::aruco::CharucoBoard> charucoBoard(const MC::CharucoBoardInfo& info) {
    cv::Ptr<cv::aruco::Dictionary> dictionary = arucoDictionary(info.dictionary);
    if (!dictionary || info.grid_size.x() < 2 || info.grid_size.y() < 2 || !(info.cell_size > 0.0) ||
        !(info.marker_size > 0.0) || int64_t(info.grid_size.x()) * info.grid_size.y() > MC::kMaxGridCells)
        return nullptr;
    // Sizes are narrowed to float for OpenCV. After creation, a starting_marker of 100 turns the
    // generated ids 0, 1, 2 ... into 100, 101, 102 ...
    cv::Ptr<cv::aruco::CharucoBoard> board = cv::aruco::CharucoBoard::create(
        info.grid_size.x(), info.grid_size.y(), float(info.cell_size), float(info.marker_size), dictionary);
    // The board caches marker indices, not ids, so shifting the ids is all a later first id needs.
    for (int& id : board->ids) id += info.starting_marker;
    return board;
}

// make binds one family's create and destroy functions into a single AprilTagFamilyPtr, so the
// deleter always matches the allocator. The switch has no default: a value outside the enum falls
// through to the null return.
AprilTagFamilyPtr createAprilTagFamily(Family family) {
    auto make = [](apriltag_family* (*create)(), void (*destroy)(apriltag_family*)) {
        return AprilTagFamilyPtr(create(), AprilTagFamilyDeleter{destroy});
    };
    switch (family) {
        case Family::Tag16h5: return make(tag16h5_create, tag16h5_destroy);
        case Family::Tag25h9: return make(tag25h9_create, tag25h9_destroy);
        case Family::Tag36h10: return make(tag36h10_create, tag36h10_destroy);
        case Family::Tag36h11: return make(tag36h11_create, tag36h11_destroy);
        case Family::TagCircle21h7: return make(tagCircle21h7_create, tagCircle21h7_destroy);
        case Family::TagCircle49h12: return make(tagCircle49h12_create, tagCircle49h12_destroy);
        case Family::TagCustom48h12: return make(tagCustom48h12_create, tagCustom48h12_destroy);
        case Family::TagStandard41h12: return make(tagStandard41h12_create, tagStandard41h12_destroy);
        case Family::TagStandard52h13: return make(tagStandard52h13_create, tagStandard52h13_destroy);
    }
    return nullptr;
}

}  // namespace Tervalon::MarkerOpenCV
