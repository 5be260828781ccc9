/*
 * Gives each marker record one table mapping its parameter keys to its members, and walks those
 * tables to write, read, check and compare records. Each fieldsOf overload returns a tuple of
 * Field entries and is chosen by the type of a null record pointer. forEachField hands every
 * entry, in table order, to a visitor. writeRecord, readRecord, noteAbsentFields and equalRecords
 * are all such visitors, and each recurses into the embedded detector-parameter records as
 * sub-blocks. The only state they share is the caller's problems or notes vector, which they
 * append to.
 */
#pragma once

// Private to the markers area: the parameter names of every marker record, in one table
// per record, so that writing, reading and comparing cannot drift apart.

#include "platform/core/Properties.h"
#include "platform/vision/markers/MarkerConfiguration.h"

#include <fmt/format.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tervalon::MarkerFields {

using MC = MarkerConfiguration;

// One table entry: the key names the parameter in a Properties block, and member points at the S
// member of type M that holds it.
template <class S, class M>
struct Field {
    const char* key;
    M S::*member;
    // When true, writeRecord also tags the parameter's type as Properties::Enum.
    bool isEnum;
};

// S and M are deduced from the member pointer, so table entries need no explicit template
// arguments.
template <class S, class M>
constexpr Field<S, M> field(const char* key, M S::*member) {
    return {key, member, false};
}
template <class S, class M>
constexpr Field<S, M> enumField(const char* key, M S::*member) {
    return {key, member, true};
}

// The tuple order is the order in which parameters are written, read and noted, and the order in
// which problems are reported.
inline auto fieldsOf(const MC::DetectorParameters*) {
    using P = MC::DetectorParameters;
    return std::make_tuple(
        field("adaptiveThreshWinSizeMin", &P::adaptive_thresh_win_size_min),
        field("adaptiveThreshWinSizeMax", &P::adaptive_thresh_win_size_max),
        field("adaptiveThreshWinSizeStep", &P::adaptive_thresh_win_size_step),
        field("adaptiveThreshConstant", &P::adaptive_thresh_constant),
        field("minMarkerPerimeterRate", &P::min_marker_perimeter_rate),
        field("maxMarkerPerimeterRate", &P::max_marker_perimeter_rate),
        field("polygonalApproxAccuracyRate", &P::polygonal_approx_accuracy_rate),
        field("minCornerDistanceRate", &P::min_corner_distance_rate),
        field("minDistanceToBorder", &P::min_distance_to_border),
        field("minMarkerDistanceRate", &P::min_marker_distance_rate),
        enumField("cornerRefinementMethod", &P::corner_refinement_method),
        field("cornerRefinementWinSize", &P::corner_refinement_win_size),
        field("cornerRefinementMaxIterations", &P::corner_refinement_max_iterations),
        field("cornerRefinementMinAccuracy", &P::corner_refinement_min_accuracy),
        field("markerBorderBits", &P::marker_border_bits),
        field("perspectiveRemovePixelPerCell", &P::perspective_remove_pixel_per_cell),
        field("perspectiveRemoveIgnoredMarginPerCell", &P::perspective_remove_ignored_margin_per_cell),
        field("maxErroneousBitsInBorderRate", &P::max_erroneous_bits_in_border_rate),
        field("minOtsuStdDev", &P::min_otsu_std_dev),
        field("errorCorrectionRate", &P::error_correction_rate));
}

inline auto fieldsOf(const MC::CircleBoardDetectorParameters*) {
    using P = MC::CircleBoardDetectorParameters;
    return std::make_tuple(
        field("thresholdStep", &P::threshold_step),
        field("minThreshold", &P::min_threshold),
        field("maxThreshold", &P::max_threshold),
        field("minRepeatability", &P::min_repeatability),
        field("minDistBetweenBlobs", &P::min_dist_between_blobs),
        field("filterByColor", &P::filter_by_color),
        field("blobColor", &P::blob_color),
        field("filterByArea", &P::filterByArea),
        field("minArea", &P::min_area),
        field("maxArea", &P::max_area),
        field("filterByCircularity", &P::filter_by_circularity),
        field("minCircularity", &P::min_circularity),
        field("maxCircularity", &P::max_circularity),
        field("filterByInertia", &P::filter_by_inertia),
        field("minInertiaRatio", &P::min_inertia_ratio),
        field("maxInertiaRatio", &P::max_inertia_ratio),
        field("filterByConvexity", &P::filter_by_convexity),
        field("minConvexity", &P::min_convexity),
        field("maxConvexity", &P::max_convexity));
}

// Its DetectorParameters entry is an embedded record, so it is stored as a sub-block named
// "DetectorParameters", not as a parameter.
inline auto fieldsOf(const MC::ArucoMarkerInfo*) {
    using P = MC::ArucoMarkerInfo;
    return std::make_tuple(
        field("id", &P::id),
        enumField("dictionary", &P::dictionary),
        field("size", &P::size),
        field("transform", &P::transform),
        field("DetectorParameters", &P::detectorParams));
}

inline auto fieldsOf(const MC::AprilTagInfo*) {
    using P = MC::AprilTagInfo;
    return std::make_tuple(
        field("id", &P::id),
        enumField("family", &P::family),
        field("markerSize", &P::marker_size),
        field("transformation", &P::transformation));
}

inline auto fieldsOf(const MC::STagInfo*) {
    using P = MC::STagInfo;
    return std::make_tuple(
        field("id", &P::id),
        enumField("libraryHD", &P::library_hd),
        field("diameter", &P::diameter),
        field("transformation", &P::transformation));
}

inline auto fieldsOf(const MC::MarkerPlacement*) {
    using P = MC::MarkerPlacement;
    return std::make_tuple(field("id", &P::id), field("x", &P::x), field("y", &P::y));
}

/// The custom layout of the ArUco board is a list of records and is handled beside the table.
inline auto fieldsOf(const MC::ArucoBoardInfo*) {
    using P = MC::ArucoBoardInfo;
    // custom_layout has no entry here, so these four walkers never touch it.
    return std::make_tuple(
        field("minMarkers", &P::min_markers),
        field("ignoredIds", &P::ignored_ids),
        field("gridSize", &P::grid_size),
        field("cellSize", &P::cell_size),
        field("markerSeparation", &P::marker_separation),
        enumField("dictionary", &P::dictionary),
        field("startingMarker", &P::starting_marker),
        field("refineDetected", &P::refine_detected),
        field("DetectorParameters", &P::detector_params));
}

inline auto fieldsOf(const MC::CharucoBoardInfo*) {
    using P = MC::CharucoBoardInfo;
    return std::make_tuple(
        field("gridSize", &P::grid_size),
        field("cellSize", &P::cell_size),
        field("markerSize", &P::marker_size),
        enumField("dictionary", &P::dictionary),
        field("startingMarker", &P::starting_marker),
        field("minAdjacentMarkers", &P::min_adjacent_markers),
        field("refineDetected", &P::refine_detected),
        field("DetectorParameters", &P::detector_params));
}

inline auto fieldsOf(const MC::ChessboardInfo*) {
    using P = MC::ChessboardInfo;
    return std::make_tuple(
        field("gridSize", &P::grid_size),
        field("cellSize", &P::cell_size),
        field("cornerRefinementWinSize", &P::corner_refinement_win_size));
}

inline auto fieldsOf(const MC::CircleBoardInfo*) {
    using P = MC::CircleBoardInfo;
    return std::make_tuple(
        field("gridSize", &P::grid_size),
        field("circleSpacing", &P::circle_spacing),
        field("symmetricGrid", &P::symmetric_grid),
        field("DetectorParameters", &P::detector_params));
}

inline auto fieldsOf(const MC::AprilTagBoardInfo*) {
    using P = MC::AprilTagBoardInfo;
    return std::make_tuple(
        field("gridSize", &P::grid_size),
        field("markerSize", &P::marker_size),
        field("markerSeparation", &P::marker_separation),
        enumField("family", &P::family));
}

/// The configuration's own parameter beside its blocks: the kind of target, whose value
/// decides which block configuration() writes. Read and written as a record of its own, so
/// an unreadable kind is reported like any unreadable field.
struct TargetKind {
    // Stays MC::NONE (-1) unless the caller sets it or a readable markerType is read into it.
    int markerType = MC::NONE;
};

inline auto fieldsOf(const TargetKind*) {
    // A single-entry table, so the kind goes through the same write, read and absence paths as
    // every block field.
    return std::make_tuple(field(MC::kMarkerTypeKey, &TargetKind::markerType));
}

/// Records embedded in another record: written as a sub-block named by the field's key.
template <class M>
constexpr bool isRecord = std::is_same_v<M, MC::DetectorParameters> ||
                          std::is_same_v<M, MC::CircleBoardDetectorParameters>;

// The null pointer only selects the fieldsOf overload by its type and is never dereferenced. The
// comma fold calls the visitor once per entry, left to right.
template <class S, class F>
void forEachField(F&& visit) {
    // The visitor cannot stop the fold early; any early exit has to be kept as a flag by the
    // caller (see equalRecords).
    std::apply([&](const auto&... fields) { (visit(fields), ...); }, fieldsOf(static_cast<const S*>(nullptr)));
}

template <class S>
void writeRecord(const S& record, Properties& properties) {
    forEachField<S>([&](const auto& f) {
        // decay_t removes the reference and const, so M is the member's own type and isRecord can
        // match it.
        const auto& value = record.*(f.member);
        using M = std::decay_t<decltype(value)>;
        if constexpr (isRecord<M>) {
            // Each embedded record gets a sub-block named by its key, which readRecord later finds
            // with subProperties(f.key).
            writeRecord(value, *properties.addSubProperties(f.key));
        } else {
            properties.setParam(f.key, value);
            // The tag is applied only after setParam has stored the value.
            if (f.isEnum) properties.setParamType(f.key, Properties::Enum);
        }
    });
}

/// Reads the parameters present; a parameter whose text is not a value of its type keeps
/// the record's value and is noted in `problems` with its place in the tree (`where`, the
/// record's block path, empty at the top).
template <class S>
void readRecord(S& record, const Properties& properties, const std::string& where,
                std::vector<std::string>& problems) {
    forEachField<S>([&](const auto& f) {
        // A non-const reference, so a successful param() call writes straight into the record.
        auto& value = record.*(f.member);
        using M = std::decay_t<decltype(value)>;
        // Example: with where "ArucoBoard" and key "DetectorParameters", place is
        // "ArucoBoard/DetectorParameters", and the nested key becomes
        // "ArucoBoard/DetectorParameters/minOtsuStdDev". At the top level the key stands alone,
        // e.g. "markerType".
        const std::string place = where.empty() ? std::string(f.key) : where + "/" + f.key;
        if constexpr (isRecord<M>) {
            // A missing sub-block is skipped without a problem, so the embedded record keeps all
            // its values.
            if (const Properties* sub = properties.subProperties(f.key)) readRecord(value, *sub, place, problems);
        } else {
            // hasParam is checked first, so an absent key is silent and only a present but
            // unparsable text is reported. If the text cannot be fetched, the note quotes it as
            // empty.
            if (properties.hasParam(f.key) && !properties.param(f.key, value))
                problems.push_back(
                    fmt::format("{}: cannot read '{}'", place, properties.paramText(f.key).value_or("")));
        }
    });
}

/// Notes each parameter and embedded record of S that the block lacks ("missing parameter
/// <where>/<key>", "missing block <where>/<key>"); `where` is the block's path in the tree.
/// configuration() writes every one of them, so only a damaged or partial tree lacks one.
template <class S>
void noteAbsentFields(const Properties& properties, const std::string& where, std::vector<std::string>& notes) {
    forEachField<S>([&](const auto& f) {
        using M = std::decay_t<decltype(std::declval<const S&>().*(f.member))>;
        // Unlike readRecord, there is no special case for an empty where: the caller passes the
        // block path, e.g. "Chessboard", giving "Chessboard/gridSize".
        const std::string place = where + "/" + f.key;
        if constexpr (isRecord<M>) {
            // A whole missing embedded record yields one "missing block" note, not one note per
            // field inside it.
            if (const Properties* sub = properties.subProperties(f.key))
                noteAbsentFields<M>(*sub, place, notes);
            else
                notes.push_back("missing block " + place);
        } else if (!properties.hasParam(f.key)) {
            notes.push_back("missing parameter " + place);
        }
    });
}

template <class S>
bool equalRecords(const S& a, const S& b) {
    // Stays true for a record whose table is empty.
    bool equal = true;
    forEachField<S>([&](const auto& f) {
        // Once a difference is found, later members are no longer compared, although the visitor
        // still runs for each entry. Members use their own operator==, so a double that is NaN
        // makes the records unequal even to themselves.
        if (equal && !(a.*(f.member) == b.*(f.member))) equal = false;
    });
    return equal;
}

}  // namespace Tervalon::MarkerFields
