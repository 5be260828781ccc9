/*
 * Decides whether a MarkerConfiguration is usable and, if it is not, produces one human-readable
 * reason. valid() first reports a parameter that could not be read. Otherwise it runs
 * checkConfiguration, which dispatches on the marker type and chains small checks through
 * TVL_CHECK, so the first failing check ends the run and its message is returned. The checks share
 * the require helper and the length and grid limits of MarkerConfiguration. Dictionary and family
 * sizes come from tables built once by asking OpenCV or libapriltag through MarkerOpenCV; these
 * return -1 for unknown codes, which the checks reject.
 */
#include "platform/vision/markers/MarkerConfiguration.h"
#include "platform/vision/markers/MarkerOpenCV.h"

#include <apriltag/apriltag.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace Tervalon {

namespace {

using MC = MarkerConfiguration;
using Problem = std::optional<std::string>;

// Covers ArUco codes 0 to 16. Both the name array and the size table are indexed by the code
// itself.
constexpr int kArucoDictionaryCount = 17;
// Families are indexed by int(AprilTagFamily), so kAprilTagFamilyNames must list them in the
// enum's order.
constexpr int kAprilTagFamilyCount = 9;
/// More scales or thresholds than this make a detection run practically forever.
constexpr int64_t kMaxDetectorSteps = 1000;

// The position is the dictionary code; for example, arucoDictionaryName(4) returns "DICT_5X5_50".
const char* const kArucoDictionaryNames[kArucoDictionaryCount] = {
    "DICT_4X4_50", "DICT_4X4_100", "DICT_4X4_250", "DICT_4X4_1000", "DICT_5X5_50", "DICT_5X5_100",
    "DICT_5X5_250", "DICT_5X5_1000", "DICT_6X6_50", "DICT_6X6_100", "DICT_6X6_250", "DICT_6X6_1000",
    "DICT_7X7_50", "DICT_7X7_100", "DICT_7X7_250", "DICT_7X7_1000", "DICT_ARUCO_ORIGINAL"};

const char* const kAprilTagFamilyNames[kAprilTagFamilyCount] = {
    "Tag16h5", "Tag25h9", "Tag36h10", "Tag36h11", "TagCircle21h7",
    "TagCircle49h12", "TagCustom48h12", "TagStandard41h12", "TagStandard52h13"};

/// Checks `ok`; otherwise the problem "<what> must be <rule> (is <value>)".
template <class V>
Problem require(bool ok, const std::string& what, const std::string& rule, const V& value) {
    // The message is only built on failure. V must be formattable by fmt; callers wanting {:g}
    // output pass an already formatted string.
    if (ok) return std::nullopt;
    return fmt::format("{} must be {} (is {})", what, rule, value);
}

// Returns the first problem out of the enclosing function and does nothing otherwise. The
// do/while(false) wrapper makes the macro act as a single statement, for example after an unbraced
// if.
#define TVL_CHECK(expr)                       \
    do {                                      \
        if (Problem problem_ = (expr)) return problem_; \
    } while (false)

// isfinite rejects NaN and infinities, which a bare v > 0.0 would let through as +infinity.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }
bool nonNegative(double v) { return std::isfinite(v) && v >= 0.0; }

/// A length of the target: positive, and between the bounds the calibration can use.
Problem checkLength(double length, const std::string& what) {
    // Positivity is tested first so that NaN, infinity and negative values get the "positive"
    // message with their raw value. The range message then prints both limits and the value with
    // {:g}.
    TVL_CHECK(require(positive(length), what, "positive", length));
    return require(length >= MC::kMinLength && length <= MC::kMaxLength, what,
                   fmt::format("between {:g} and {:g} mm", MC::kMinLength, MC::kMaxLength),
                   fmt::format("{:g}", length));
}

/// A gap between markers: zero or more, and no longer than the longest length.
Problem checkGap(double gap, const std::string& what) {
    // Zero is accepted, so markers may sit edge to edge. The upper limit reuses the longest
    // allowed length.
    TVL_CHECK(require(nonNegative(gap), what, "at least 0", gap));
    return require(gap <= MC::kMaxLength, what, fmt::format("at most {:g} mm", MC::kMaxLength),
                   fmt::format("{:g}", gap));
}

// minimumSide depends on the caller. It is 2 for chessboards, ChArUco boards and circle boards,
// and 1 for ArUco and AprilTag boards.
Problem checkGrid(const Eigen::Vector2i& grid, int minimumSide, const std::string& what) {
    if (grid.x() < minimumSide || grid.y() < minimumSide)
        return fmt::format("{} must have at least {} cells per side (is {} x {})", what, minimumSide, grid.x(),
                           grid.y());
    // The product is taken in 64 bits. A 50000 x 50000 grid has 2.5e9 cells, which is beyond int
    // and would otherwise wrap.
    if (int64_t(grid.x()) * int64_t(grid.y()) > MC::kMaxGridCells)
        return fmt::format("{} of {} x {} cells is larger than {} cells", what, grid.x(), grid.y(),
                           MC::kMaxGridCells);
    return std::nullopt;
}

Problem checkTransform(const Eigen::Matrix4d& m, const std::string& what) {
    // Finiteness is tested first because NaN never compares equal. After that the last row must
    // match 0 0 0 1 exactly, with no tolerance.
    if (!m.allFinite()) return fmt::format("{} holds a value that is not finite", what);
    if (m.row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0))
        return fmt::format("{} is not a homogeneous transformation (last row must be 0 0 0 1)", what);
    return std::nullopt;
}

Problem checkDictionary(int dictionary, const std::string& what) {
    // arucoDictionarySize returns -1 for an unknown code, so a size above zero marks a known
    // dictionary.
    return require(MC::arucoDictionarySize(dictionary) > 0, what, "a predefined ArUco dictionary (0 to 16)",
                   dictionary);
}

/// Ids first ... first + count - 1 must lie inside a dictionary of `size` markers.
Problem checkIdRange(int64_t first, int64_t count, int size, const std::string& what, const std::string& dictionary) {
    // For example, first 40 and count 20 in a dictionary of 50 markers need ids 40 to 59 and fail.
    // The int64 arguments keep first + count from wrapping for large grids.
    if (first < 0) return fmt::format("{}: the first id must not be negative (is {})", what, first);
    if (first + count > size)
        return fmt::format("{} needs ids {} to {}, but {} has {} markers", what, first, first + count - 1,
                           dictionary, size);
    return std::nullopt;
}

// Fields are checked in order and the first failure is returned. Names are prefixed with where, as
// in "ArUco board detector_params.marker_border_bits".
Problem checkDetectorParameters(const MC::DetectorParameters& p, const std::string& where) {
    auto name = [&](const char* field) { return fmt::format("{}.{}", where, field); };
    TVL_CHECK(require(p.adaptive_thresh_win_size_min >= 3, name("adaptive_thresh_win_size_min"), "at least 3",
                      p.adaptive_thresh_win_size_min));
    TVL_CHECK(require(p.adaptive_thresh_win_size_max >= p.adaptive_thresh_win_size_min,
                      name("adaptive_thresh_win_size_max"), "at least adaptive_thresh_win_size_min",
                      p.adaptive_thresh_win_size_max));
    TVL_CHECK(require(p.adaptive_thresh_win_size_step > 0, name("adaptive_thresh_win_size_step"), "positive",
                      p.adaptive_thresh_win_size_step));
    // This is the number of window sizes the adaptive threshold tries. With min 3, max 23 and step
    // 10 it is (23 - 3) / 10 + 1 = 3 sizes (3, 13, 23). The step was already required to be
    // positive, so the division cannot be by zero.
    const int64_t scales =
        (int64_t(p.adaptive_thresh_win_size_max) - p.adaptive_thresh_win_size_min) / p.adaptive_thresh_win_size_step + 1;
    if (scales > kMaxDetectorSteps)
        return fmt::format("{}: the adaptive threshold would use {} window sizes, more than {}", where, scales,
                           kMaxDetectorSteps);
    TVL_CHECK(require(std::isfinite(p.adaptive_thresh_constant), name("adaptive_thresh_constant"), "finite",
                      p.adaptive_thresh_constant));
    TVL_CHECK(require(positive(p.min_marker_perimeter_rate), name("min_marker_perimeter_rate"), "positive",
                      p.min_marker_perimeter_rate));
    // The maximum must be strictly above the minimum; equal rates leave an empty perimeter range.
    TVL_CHECK(require(positive(p.max_marker_perimeter_rate) && p.max_marker_perimeter_rate > p.min_marker_perimeter_rate,
                      name("max_marker_perimeter_rate"), "above min_marker_perimeter_rate",
                      p.max_marker_perimeter_rate));
    // A fraction of a candidate's perimeter: beyond the whole of it no corner is left, and
    // from about 1e30 pixels on OpenCV refuses the tolerance ("Epsilon not valid").
    TVL_CHECK(require(positive(p.polygonal_approx_accuracy_rate) && p.polygonal_approx_accuracy_rate <= 1.0,
                      name("polygonal_approx_accuracy_rate"), "positive and at most 1",
                      p.polygonal_approx_accuracy_rate));
    TVL_CHECK(require(nonNegative(p.min_corner_distance_rate), name("min_corner_distance_rate"), "at least 0",
                      p.min_corner_distance_rate));
    TVL_CHECK(require(p.min_distance_to_border >= 0, name("min_distance_to_border"), "at least 0",
                      p.min_distance_to_border));
    TVL_CHECK(require(nonNegative(p.min_marker_distance_rate), name("min_marker_distance_rate"), "at least 0",
                      p.min_marker_distance_rate));
    // Allowed values span the enum from NONE to APRIL_TAG.
    TVL_CHECK(require(p.corner_refinement_method >= MC::DetectorParameters::NONE &&
                          p.corner_refinement_method <= MC::DetectorParameters::APRIL_TAG,
                      name("corner_refinement_method"), "a CornerRefineMethod (0 to 3)", p.corner_refinement_method));
    TVL_CHECK(require(p.corner_refinement_win_size >= 1, name("corner_refinement_win_size"), "at least 1",
                      p.corner_refinement_win_size));
    TVL_CHECK(require(p.corner_refinement_max_iterations >= 1, name("corner_refinement_max_iterations"), "at least 1",
                      p.corner_refinement_max_iterations));
    TVL_CHECK(require(positive(p.corner_refinement_min_accuracy), name("corner_refinement_min_accuracy"), "positive",
                      p.corner_refinement_min_accuracy));
    // The border width is limited to 1 to 16 bits.
    TVL_CHECK(require(p.marker_border_bits >= 1 && p.marker_border_bits <= 16, name("marker_border_bits"),
                      "between 1 and 16", p.marker_border_bits));
    TVL_CHECK(require(p.perspective_remove_pixel_per_cell >= 1 && p.perspective_remove_pixel_per_cell <= 100,
                      name("perspective_remove_pixel_per_cell"), "between 1 and 100",
                      p.perspective_remove_pixel_per_cell));
    TVL_CHECK(require(nonNegative(p.perspective_remove_ignored_margin_per_cell) &&
                          p.perspective_remove_ignored_margin_per_cell < 0.5,
                      name("perspective_remove_ignored_margin_per_cell"), "at least 0 and below 0.5",
                      p.perspective_remove_ignored_margin_per_cell));
    TVL_CHECK(require(nonNegative(p.max_erroneous_bits_in_border_rate) && p.max_erroneous_bits_in_border_rate <= 1.0,
                      name("max_erroneous_bits_in_border_rate"), "between 0 and 1",
                      p.max_erroneous_bits_in_border_rate));
    TVL_CHECK(require(nonNegative(p.min_otsu_std_dev), name("min_otsu_std_dev"), "at least 0", p.min_otsu_std_dev));
    TVL_CHECK(require(nonNegative(p.error_correction_rate) && p.error_correction_rate <= 1.0,
                      name("error_correction_rate"), "between 0 and 1", p.error_correction_rate));
    return std::nullopt;
}

/// A lower and an upper bound of the blob filter: not NaN, and in order.
Problem checkBounds(float low, float high, const std::string& where, const char* lowName, const char* highName) {
    // NaN is tested explicitly because low > high is false for NaN, so NaN would otherwise pass
    // the ordering check. Negative lower bounds are refused too.
    if (std::isnan(low) || std::isnan(high) || low < 0.0f)
        return fmt::format("{}.{} and {} must be numbers of at least 0 (are {} and {})", where, lowName, highName,
                           low, high);
    if (low > high)
        return fmt::format("{}.{} must not exceed {} ({} > {})", where, lowName, highName, low, high);
    return std::nullopt;
}

Problem checkBlobParameters(const MC::CircleBoardDetectorParameters& p, const std::string& where) {
    auto name = [&](const char* field) { return fmt::format("{}.{}", where, field); };
    // The blob detector steps from min_threshold to max_threshold by threshold_step: a
    // step of zero or less never ends, a tiny one practically never.
    TVL_CHECK(require(std::isfinite(p.threshold_step) && p.threshold_step > 0.0f, name("threshold_step"), "positive",
                      p.threshold_step));
    TVL_CHECK(require(std::isfinite(p.min_threshold), name("min_threshold"), "finite", p.min_threshold));
    TVL_CHECK(require(std::isfinite(p.max_threshold) && p.max_threshold > p.min_threshold, name("max_threshold"),
                      "above min_threshold", p.max_threshold));
    // Computed in double. For example, min 50, max 220 and step 10 give ceil(170 / 10) = 17
    // thresholds, while a step of 0.1 gives 1700 and is rejected.
    const double thresholds = std::ceil((double(p.max_threshold) - double(p.min_threshold)) / p.threshold_step);
    if (thresholds > double(kMaxDetectorSteps))
        return fmt::format("{}: the blob search would use {} thresholds, more than {}", where, thresholds,
                           kMaxDetectorSteps);
    // A blob must recur over min_repeatability thresholds, so the value may not exceed their
    // count. With 17 thresholds, 18 is refused.
    TVL_CHECK(require(p.min_repeatability >= 1 && double(p.min_repeatability) <= thresholds,
                      name("min_repeatability"), fmt::format("between 1 and the number of thresholds ({})", thresholds),
                      p.min_repeatability));
    TVL_CHECK(require(nonNegative(p.min_dist_between_blobs), name("min_dist_between_blobs"), "at least 0",
                      p.min_dist_between_blobs));
    TVL_CHECK(checkBounds(p.min_area, p.max_area, where, "min_area", "max_area"));
    TVL_CHECK(checkBounds(p.min_circularity, p.max_circularity, where, "min_circularity", "max_circularity"));
    TVL_CHECK(checkBounds(p.min_inertia_ratio, p.max_inertia_ratio, where, "min_inertia_ratio", "max_inertia_ratio"));
    TVL_CHECK(checkBounds(p.min_convexity, p.max_convexity, where, "min_convexity", "max_convexity"));
    return std::nullopt;
}

/// Single markers: each id inside its dictionary, a positive size, a usable pose, no id
/// twice in one dictionary (a detection could not tell the two apart).
template <class Marker, class DictionaryOf, class SizeOf, class NameOf>
Problem checkSingleMarkers(const std::vector<Marker>& markers, const char* kind, const char* dictionaryWord,
                           DictionaryOf dictionaryOf, SizeOf dictionarySize, NameOf dictionaryName) {
    // An empty list is a problem of its own. Each marker's dictionary, family or library is turned
    // into an int by dictionaryOf. The pair (dictionary, id) is the uniqueness key, so id 5 may
    // appear once in each of two dictionaries but not twice in one. The first failing marker ends
    // the loop, and its index and id appear in the message.
    if (markers.empty()) return fmt::format("the configuration holds no {}", kind);
    std::set<std::pair<int, int>> seen;
    for (size_t i = 0; i < markers.size(); ++i) {
        const Marker& m = markers[i];
        const std::string what = fmt::format("{} {} (id {})", kind, i, m.id);
        const int dictionary = dictionaryOf(m);
        const int size = dictionarySize(dictionary);
        if (size <= 0) return fmt::format("{}: unknown {} {}", what, dictionaryWord, dictionary);
        if (m.id < 0 || m.id >= size)
            return fmt::format("{}: the id must be between 0 and {} for {}", what, size - 1, dictionaryName(dictionary));
        if (!seen.insert({dictionary, m.id}).second)
            return fmt::format("{}: the id occurs twice in {}", what, dictionaryName(dictionary));
    }
    return std::nullopt;
}

// Each case checks only the fields of its own marker type and returns. The default reports any
// other markerType() value.
Problem checkConfiguration(const MC& c) {
    switch (c.markerType()) {
        case MC::ARUCO_MARKERS: {
            const auto markers = c.ArucoMarkers();
            // The whole list is checked for dictionaries, id ranges and duplicates first, and only
            // then per marker. A duplicate id is therefore reported before a bad size of an
            // earlier marker.
            TVL_CHECK(checkSingleMarkers(
                markers, "ArUco marker", "dictionary", [](const MC::ArucoMarkerInfo& m) { return m.dictionary; },
                [](int d) { return MC::arucoDictionarySize(d); }, [](int d) { return MC::arucoDictionaryName(d); }));
            for (size_t i = 0; i < markers.size(); ++i) {
                const std::string what = fmt::format("ArUco marker {}", i);
                TVL_CHECK(checkLength(markers[i].size, what + " size"));
                TVL_CHECK(checkTransform(markers[i].transform, what + " transform"));
                TVL_CHECK(checkDetectorParameters(markers[i].detectorParams, what + " detectorParams"));
            }
            return std::nullopt;
        }
        case MC::APRIL_TAGS: {
            const auto tags = c.AprilTags();
            // The family travels as int so the shared template applies, and is converted back for
            // the size and name lookups.
            TVL_CHECK(checkSingleMarkers(
                tags, "AprilTag", "family", [](const MC::AprilTagInfo& t) { return int(t.family); },
                [](int f) { return MC::aprilTagFamilySize(MC::AprilTagFamily(f)); },
                [](int f) { return MC::aprilTagFamilyName(MC::AprilTagFamily(f)); }));
            for (size_t i = 0; i < tags.size(); ++i) {
                const std::string what = fmt::format("AprilTag {}", i);
                TVL_CHECK(checkLength(tags[i].marker_size, what + " marker_size"));
                TVL_CHECK(checkTransform(tags[i].transformation, what + " transformation"));
            }
            return std::nullopt;
        }
        case MC::STAGS: {
            const auto tags = c.STags();
            // The library is keyed by its HD value as int; its name is built from that number.
            TVL_CHECK(checkSingleMarkers(
                tags, "STag", "library", [](const MC::STagInfo& t) { return int(t.library_hd); },
                [](int hd) { return MC::stagLibrarySize(MC::STagInfo::HD(hd)); },
                [](int hd) { return fmt::format("STag library HD{}", hd); }));
            for (size_t i = 0; i < tags.size(); ++i) {
                const std::string what = fmt::format("STag {}", i);
                TVL_CHECK(checkLength(tags[i].diameter, what + " diameter"));
                TVL_CHECK(checkTransform(tags[i].transformation, what + " transformation"));
            }
            return std::nullopt;
        }
        case MC::CHESSBOARD: {
            const MC::ChessboardInfo b = c.chessboardParameters();
            TVL_CHECK(checkGrid(b.grid_size, 2, "chessboard grid_size"));
            // Both sides are tested together first so the message shows the full cell size.
            // checkLength then applies the millimetre bounds to each side.
            TVL_CHECK(require(positive(b.cell_size.x()) && positive(b.cell_size.y()), "chessboard cell_size",
                              "positive", fmt::format("{} x {}", b.cell_size.x(), b.cell_size.y())));
            TVL_CHECK(checkLength(b.cell_size.x(), "chessboard cell_size x"));
            TVL_CHECK(checkLength(b.cell_size.y(), "chessboard cell_size y"));
            // The refinement window is limited to 1 to 1000.
            TVL_CHECK(require(b.corner_refinement_win_size >= 1 && b.corner_refinement_win_size <= 1000,
                              "chessboard corner_refinement_win_size", "between 1 and 1000",
                              b.corner_refinement_win_size));
            return std::nullopt;
        }
        case MC::CHARUCO_BOARD: {
            const MC::CharucoBoardInfo b = c.CharucoBoardParameters();
            TVL_CHECK(checkGrid(b.grid_size, 2, "ChArUco board grid_size"));
            TVL_CHECK(checkLength(b.cell_size, "ChArUco board cell_size"));
            // The marker must be positive and strictly smaller than its cell before its length
            // bounds are checked.
            TVL_CHECK(require(positive(b.marker_size) && b.marker_size < b.cell_size, "ChArUco board marker_size",
                              "positive and smaller than cell_size", b.marker_size));
            TVL_CHECK(checkLength(b.marker_size, "ChArUco board marker_size"));
            // OpenCV holds the board in float, measured in cells: the marker must stay
            // smaller than its cell there too.
            TVL_CHECK(require(
                float(b.marker_size / b.cell_size) < 1.0f, "ChArUco board marker_size",
                fmt::format("smaller than cell_size ({}) by more than one part in ten million", b.cell_size),
                b.marker_size));
            TVL_CHECK(checkDictionary(b.dictionary, "ChArUco board dictionary"));
            // The board's requested markers take ids from starting_marker on, and these must all
            // fit inside the chosen dictionary.
            TVL_CHECK(checkIdRange(b.starting_marker, b.requestedMarkers(), MC::arucoDictionarySize(b.dictionary),
                                   "ChArUco board", MC::arucoDictionaryName(b.dictionary)));
            // min_adjacent_markers is limited to 0, 1 or 2.
            TVL_CHECK(require(b.min_adjacent_markers >= 0 && b.min_adjacent_markers <= 2,
                              "ChArUco board min_adjacent_markers", "between 0 and 2", b.min_adjacent_markers));
            TVL_CHECK(checkDetectorParameters(b.detector_params, "ChArUco board detector_params"));
            return std::nullopt;
        }
        case MC::ARUCO_BOARD: {
            const MC::ArucoBoardInfo b = c.ArucoBoardParameters();
            // The dictionary is checked first because its size and name feed every later message
            // and id check.
            TVL_CHECK(checkDictionary(b.dictionary, "ArUco board dictionary"));
            const int dictionarySize = MC::arucoDictionarySize(b.dictionary);
            const std::string dictionaryName = MC::arucoDictionaryName(b.dictionary);
            TVL_CHECK(checkLength(b.cell_size, "ArUco board cell_size"));
            // An empty custom layout means a regular grid, whose size, separation and first id are
            // checked. With a custom layout those grid fields are not checked; each placement is
            // checked instead.
            if (b.custom_layout.empty()) {
                TVL_CHECK(checkGrid(b.grid_size, 1, "ArUco board grid_size"));
                TVL_CHECK(checkGap(b.marker_separation, "ArUco board marker_separation"));
                TVL_CHECK(checkIdRange(b.starting_marker, int64_t(b.grid_size.x()) * b.grid_size.y(), dictionarySize,
                                       "ArUco board", dictionaryName));
            } else {
                // Ids must be unique within the layout. Positions must be finite and within
                // kMaxLength on each axis separately, so the allowed region is a square around the
                // origin.
                std::set<int> seen;
                for (const MC::MarkerPlacement& placement : b.custom_layout) {
                    if (placement.id < 0 || placement.id >= dictionarySize)
                        return fmt::format("ArUco board layout: id {} is outside {} (0 to {})", placement.id,
                                           dictionaryName, dictionarySize - 1);
                    if (!seen.insert(placement.id).second)
                        return fmt::format("ArUco board layout: id {} occurs twice", placement.id);
                    if (!std::isfinite(placement.x) || !std::isfinite(placement.y))
                        return fmt::format("ArUco board layout: the position of id {} is not finite", placement.id);
                    if (std::abs(placement.x) > MC::kMaxLength || std::abs(placement.y) > MC::kMaxLength)
                        return fmt::format("ArUco board layout: the position of id {} ({:g}, {:g}) must lie within "
                                           "{:g} mm of the origin",
                                           placement.id, placement.x, placement.y, MC::kMaxLength);
                }
            }
            // A count of zero or less ends validation here. Otherwise min_markers must lie between
            // 1 and the count; for 12 markers that is 1 to 12.
            const int markers = b.requestedMarkers();
            if (markers <= 0) return std::string("ArUco board: every marker is ignored");
            TVL_CHECK(require(b.min_markers >= 1 && b.min_markers <= markers, "ArUco board min_markers",
                              fmt::format("between 1 and the number of markers ({})", markers), b.min_markers));
            TVL_CHECK(checkDetectorParameters(b.detector_params, "ArUco board detector_params"));
            return std::nullopt;
        }
        case MC::CIRCLE_BOARD: {
            const MC::CircleBoardInfo b = c.circleBoardParameters();
            TVL_CHECK(checkGrid(b.grid_size, 2, "circle board grid_size"));
            TVL_CHECK(checkLength(b.circle_spacing, "circle board circle_spacing"));
            TVL_CHECK(checkBlobParameters(b.detector_params, "circle board detector_params"));
            return std::nullopt;
        }
        case MC::APRIL_TAG_BOARD: {
            const MC::AprilTagBoardInfo b = c.AprilTagBoardParameters();
            // The size is -1 for an unknown family, which the first check reports before the
            // family is used again.
            const int familySize = MC::aprilTagFamilySize(b.family);
            TVL_CHECK(require(familySize > 0, "AprilTag board family", "an AprilTagFamily (0 to 8)", int(b.family)));
            TVL_CHECK(checkGrid(b.grid_size, 1, "AprilTag board grid_size"));
            TVL_CHECK(checkLength(b.marker_size, "AprilTag board marker_size"));
            TVL_CHECK(checkGap(b.marker_separation, "AprilTag board marker_separation"));
            // Board ids always start at 0, so for example a 6 x 6 grid needs ids 0 to 35 in the
            // family.
            TVL_CHECK(checkIdRange(0, int64_t(b.grid_size.x()) * b.grid_size.y(), familySize, "AprilTag board",
                                   MC::aprilTagFamilyName(b.family)));
            return std::nullopt;
        }
        default:
            return fmt::format("unknown marker type {}", c.markerType());
    }
}

#undef TVL_CHECK

}  // namespace

bool MarkerConfiguration::valid(std::string* reason) const {
    // Problems recorded while reading take precedence, and only the first of them is reported.
    // reason is written only on failure and only when it is non-null, so callers may pass nullptr.
    Problem problem;
    if (!m_readProblems.empty())
        problem = "unreadable parameter " + m_readProblems.front();
    else
        problem = checkConfiguration(*this);
    if (problem && reason) *reason = *problem;
    return !problem;
}

int MarkerConfiguration::arucoDictionarySize(int dictionary) {
    // The range check comes before the table, so the lambda below only ever asks for codes 0 to
    // 16, which arucoDictionary accepts.
    if (dictionary < 0 || dictionary >= kArucoDictionaryCount) return -1;
    // A function-local static is initialised once, on the first call, even when calls run
    // concurrently. bytesList holds one row per marker, so rows is the dictionary's marker count.
    static const std::array<int, kArucoDictionaryCount> sizes = [] {
        std::array<int, kArucoDictionaryCount> result{};
        for (int code = 0; code < kArucoDictionaryCount; ++code)
            result[code] = MarkerOpenCV::arucoDictionary(code)->bytesList.rows;
        return result;
    }();
    return sizes[dictionary];
}

std::string MarkerConfiguration::arucoDictionaryName(int dictionary) {
    // An unknown code gives an empty name.
    if (dictionary < 0 || dictionary >= kArucoDictionaryCount) return {};
    return kArucoDictionaryNames[dictionary];
}

int MarkerConfiguration::aprilTagFamilySize(AprilTagFamily family) {
    const int index = int(family);
    if (index < 0 || index >= kAprilTagFamilyCount) return -1;
    // Built once, on the first call. OpenCV's dictionary is preferred, and libapriltag's ncodes is
    // used only for the families OpenCV lacks. The temporary family is released by its deleter
    // when the branch ends. A family known to neither gets -1.
    static const std::array<int, kAprilTagFamilyCount> sizes = [] {
        std::array<int, kAprilTagFamilyCount> result{};
        for (int i = 0; i < kAprilTagFamilyCount; ++i) {
            // OpenCV carries the four classic families; libapriltag all of them.
            if (auto dictionary = MarkerOpenCV::aprilTagDictionary(AprilTagFamily(i)))
                result[i] = dictionary->bytesList.rows;
            else if (auto tagFamily = MarkerOpenCV::createAprilTagFamily(AprilTagFamily(i)))
                result[i] = int(tagFamily->ncodes);
            else
                result[i] = -1;
        }
        return result;
    }();
    return sizes[index];
}

std::string MarkerConfiguration::aprilTagFamilyName(AprilTagFamily family) {
    const int index = int(family);
    // An unknown family gives an empty name.
    if (index < 0 || index >= kAprilTagFamilyCount) return {};
    return kAprilTagFamilyNames[index];
}

// Each HD value maps to a fixed marker count, and any value outside these seven cases returns -1.
int MarkerConfiguration::stagLibrarySize(STagInfo::HD hd) {
    // Sizes of the published STag libraries (Benligiray et al., 2019).
    switch (hd) {
        case STagInfo::HD::HD11: return 22309;
        case STagInfo::HD::HD13: return 2884;
        case STagInfo::HD::HD15: return 766;
        case STagInfo::HD::HD17: return 157;
        case STagInfo::HD::HD19: return 38;
        case STagInfo::HD::HD21: return 12;
        case STagInfo::HD::HD23: return 6;
    }
    return -1;
}

}  // namespace Tervalon
