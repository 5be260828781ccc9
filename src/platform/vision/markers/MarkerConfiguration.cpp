/*
 * Holds the description of a calibration target: which kind it is (m_markerType), one parameter
 * record per board kind, and lists of single ArucoMarkers, AprilTags and STags. configuration()
 * writes the kind and then only the active kind's block into a Properties tree, while configure()
 * reads every block it finds and collects read problems without stopping. damagedParts() checks a
 * tree without reading it and notes what would be lost or missing. Every setter, add, clear and
 * assignment fires signalConfigurationChanged only when the value actually changed, and
 * configure() fires it at most once. markerPoints() turns the active kind into 3-D points in the
 * target's frame.
 */
#include "platform/vision/markers/MarkerConfiguration.h"

#include "platform/core/Properties.h"
#include "platform/vision/markers/MarkerFields.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <climits>
#include <set>

namespace Tervalon {

using namespace MarkerFields;

namespace {

// Block names of the tree that configuration() writes.
constexpr const char* kChessboard = "Chessboard";
constexpr const char* kCharucoBoard = "CharucoBoard";
constexpr const char* kArucoBoard = "ArucoBoard";
constexpr const char* kCircleBoard = "CircleBoard";
constexpr const char* kAprilTagBoard = "AprilTagBoard";
constexpr const char* kCustomLayout = "CustomLayout";
constexpr const char* kLayoutMarker = "Marker";
constexpr const char* kArucoMarkers = "ArucoMarkers";
constexpr const char* kArucoMarker = "ArucoMarker";
constexpr const char* kAprilTags = "AprilTags";
constexpr const char* kAprilTag = "AprilTag";
constexpr const char* kSTags = "STags";
constexpr const char* kSTag = "STag";

// The size check comes first so std::equal never reads past the end of b. Elements are compared
// with the record operator== defined below.
template <class R>
bool equalLists(const std::vector<R>& a, const std::vector<R>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Writes one block named blockName with one sub-block per item, in list order. An empty list still
// writes its empty block.
template <class R>
void writeList(const std::vector<R>& list, Properties& parent, const char* blockName, const char* itemName) {
    Properties* block = parent.addSubProperties(blockName);
    for (const R& item : list) writeRecord(item, *block->addSubProperties(itemName));
}

/// The path of a block in the tree, for notes: "ArucoBoard/CustomLayout".
std::string placeOf(const std::string& parent, const char* blockName) {
    // A block at the top has no leading slash: placeOf("", "ArucoMarkers") gives "ArucoMarkers".
    return parent.empty() ? std::string(blockName) : parent + "/" + blockName;
}

/// Replaces `list` by the items of the block when the tree has the block; `where` is the
/// path of `parent` in the tree (empty at the top).
template <class R>
void readList(std::vector<R>& list, const Properties& parent, const std::string& where, const char* blockName,
              const char* itemName, std::vector<std::string>& problems) {
    const Properties* block = parent.subProperties(blockName);
    // If the block is absent, the list keeps its current items. If the block is present but has no
    // items, the list is emptied.
    if (!block) return;
    std::vector<R> items;
    // Each item starts as a default-constructed R. Its path index is the count read so far, so the
    // third item is noted as "ArucoMarkers/ArucoMarker[2]".
    for (const Properties* itemProperties : block->subPropertiesList(itemName)) {
        R item;
        readRecord(item, *itemProperties,
                   fmt::format("{}/{}[{}]", placeOf(where, blockName), itemName, items.size()), problems);
        items.push_back(std::move(item));
    }
    // The list is replaced only after every item was read, as a whole.
    list = std::move(items);
}

/// The block of a record, noted when it is absent.
template <class R>
const Properties* noteAbsentRecord(const Properties& parent, const char* blockName, std::vector<std::string>& notes) {
    // Returns the block, or null when absent, so the caller can check the blocks nested inside it.
    const Properties* block = parent.subProperties(blockName);
    if (block)
        noteAbsentFields<R>(*block, blockName, notes);
    else
        notes.push_back(fmt::format("missing block {}", blockName));
    return block;
}

/// A list block and its items: the block itself, any block in it that is not one of its
/// items (it would be dropped), and the parameters each item lacks.
template <class R>
void noteAbsentList(const Properties& parent, const std::string& where, const char* blockName, const char* itemName,
                    std::vector<std::string>& notes) {
    const std::string place = placeOf(where, blockName);
    const Properties* block = parent.subProperties(blockName);
    if (!block) {
        notes.push_back("missing block " + place);
        return;
    }
    size_t index = 0;
    // This walks every sub-block, whatever its name. The index counts only blocks named itemName,
    // so the numbering matches the paths readList gives the same items.
    for (const Properties* item : block->subPropertiesList()) {
        if (item->name() == itemName)
            noteAbsentFields<R>(*item, fmt::format("{}/{}[{}]", place, itemName, index++), notes);
        else
            notes.push_back(fmt::format("block {}/{} is no {}", place, item->name(), itemName));
    }
}

/// x * y in 64 bits; -1 when a side is not positive.
int64_t cellCount(const Eigen::Vector2i& grid) {
    // Multiplying in 64 bits keeps large grids from overflowing: 50000 x 50000 gives 2.5e9, which
    // is past INT_MAX. Any zero or negative side counts as an unusable grid.
    if (grid.x() <= 0 || grid.y() <= 0) return -1;
    return int64_t(grid.x()) * int64_t(grid.y());
}

bool usableGrid(const Eigen::Vector2i& grid) {
    const int64_t cells = cellCount(grid);
    // A grid needs at least one cell and at most kMaxGridCells before any point loop runs over it.
    return cells > 0 && cells <= MarkerConfiguration::kMaxGridCells;
}

// Adds the four corners of an axis-aligned square in the z = 0 plane, going from (x, y) through
// (x+side, y) and (x+side, y+side) to (x, y+side).
void appendSquare(std::vector<Eigen::Vector3d>& points, double x, double y, double side) {
    points.emplace_back(x, y, 0.0);
    points.emplace_back(x + side, y, 0.0);
    points.emplace_back(x + side, y + side, 0.0);
    points.emplace_back(x, y + side, 0.0);
}

// Puts the same corner order around the marker's centre and maps each corner through the 4x4
// homogeneous markerToTarget. Only the first three components of the result are kept.
void appendCentredSquare(std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& markerToTarget, double side) {
    const double h = side / 2.0;
    for (const Eigen::Vector2d& corner :
         {Eigen::Vector2d(-h, -h), Eigen::Vector2d(h, -h), Eigen::Vector2d(h, h), Eigen::Vector2d(-h, h)}) {
        const Eigen::Vector4d point = markerToTarget * Eigen::Vector4d(corner.x(), corner.y(), 0.0, 1.0);
        points.push_back(point.head<3>());
    }
}

}  // namespace

// --- records -------------------------------------------------------------------------

bool operator==(const MarkerConfiguration::DetectorParameters& a, const MarkerConfiguration::DetectorParameters& b) {
    // Each record compares field by field through equalRecords.
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::CircleBoardDetectorParameters& a,
                const MarkerConfiguration::CircleBoardDetectorParameters& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::ArucoMarkerInfo& a, const MarkerConfiguration::ArucoMarkerInfo& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::AprilTagInfo& a, const MarkerConfiguration::AprilTagInfo& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::STagInfo& a, const MarkerConfiguration::STagInfo& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::MarkerPlacement& a, const MarkerConfiguration::MarkerPlacement& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::ArucoBoardInfo& a, const MarkerConfiguration::ArucoBoardInfo& b) {
    // The board's custom_layout is also compared element by element, with equalLists.
    return equalRecords(a, b) && equalLists(a.custom_layout, b.custom_layout);
}
bool operator==(const MarkerConfiguration::CharucoBoardInfo& a, const MarkerConfiguration::CharucoBoardInfo& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::ChessboardInfo& a, const MarkerConfiguration::ChessboardInfo& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::CircleBoardInfo& a, const MarkerConfiguration::CircleBoardInfo& b) {
    return equalRecords(a, b);
}
bool operator==(const MarkerConfiguration::AprilTagBoardInfo& a, const MarkerConfiguration::AprilTagBoardInfo& b) {
    return equalRecords(a, b);
}

// A non-empty custom layout takes priority: it is copied and sorted by id, and the stable sort
// keeps duplicate ids in their given order. Without one, ids run row-major from starting_marker.
// For example, a 3x2 grid starting at 10 with a pitch of 0.04 + 0.01 puts id 15 (row 1, column 2)
// at (0.10, 0.05).
std::vector<MarkerConfiguration::MarkerPlacement> MarkerConfiguration::ArucoBoardInfo::layout() const {
    std::vector<MarkerPlacement> placements;
    if (!custom_layout.empty()) {
        placements = custom_layout;
        std::stable_sort(placements.begin(), placements.end(),
                         [](const MarkerPlacement& a, const MarkerPlacement& b) { return a.id < b.id; });
        return placements;
    }
    // An unusable grid yields no placements.
    if (!usableGrid(grid_size)) return placements;
    const std::set<int> ignored(ignored_ids.begin(), ignored_ids.end());
    const double pitch = cell_size + marker_separation;
    for (int row = 0; row < grid_size.y(); ++row)
        for (int column = 0; column < grid_size.x(); ++column) {
            // The id is formed in 64 bits so a starting_marker near INT_MAX cannot overflow. Ids
            // past INT_MAX and ignored ids are skipped, leaving a gap at their cell.
            const int64_t id = int64_t(starting_marker) + int64_t(row) * grid_size.x() + column;
            if (id > INT_MAX || ignored.count(int(id))) continue;
            placements.push_back({int(id), column * pitch, row * pitch});
        }
    return placements;
}

// Returns the custom layout's size when there is one. Otherwise it is the cell count minus the
// distinct ignored ids inside [starting_marker, starting_marker + cells). For example, a 4x3 grid
// from 0 with ignored {2, 2, 20} gives 12 - 1 = 11. It returns 0 for an unusable grid and -1 when
// the cells exceed INT_MAX.
int MarkerConfiguration::ArucoBoardInfo::requestedMarkers() const {
    if (!custom_layout.empty()) return int(custom_layout.size());
    const int64_t cells = cellCount(grid_size);
    if (cells <= 0) return 0;
    if (cells > INT_MAX) return -1;
    const std::set<int> ignored(ignored_ids.begin(), ignored_ids.end());
    int64_t count = cells;
    for (int id : ignored)
        if (int64_t(id) >= starting_marker && int64_t(id) < int64_t(starting_marker) + cells) --count;
    return int(count);
}

// This is half the cell count, rounded down: a 5x7 grid gives 17. It returns 0 for a non-positive
// side and -1 when the half exceeds INT_MAX.
int MarkerConfiguration::CharucoBoardInfo::requestedMarkers() const {
    const int64_t cells = cellCount(grid_size);
    if (cells <= 0) return 0;
    if (cells / 2 > INT_MAX) return -1;
    return int(cells / 2);
}

// --- configuration -------------------------------------------------------------------

MarkerConfiguration::MarkerConfiguration() = default;

// The signal is default-constructed, so connections to other's signal are not copied. Read
// problems are copied along with the data.
MarkerConfiguration::MarkerConfiguration(const MarkerConfiguration& other)
    : Configurable(other),
      signalConfigurationChanged(),
      m_markerType(other.m_markerType),
      m_chessboard(other.m_chessboard),
      m_charucoBoard(other.m_charucoBoard),
      m_arucoBoard(other.m_arucoBoard),
      m_circleBoard(other.m_circleBoard),
      m_aprilTagBoard(other.m_aprilTagBoard),
      m_arucoMarkers(other.m_arucoMarkers),
      m_aprilTags(other.m_aprilTags),
      m_stags(other.m_stags),
      m_readProblems(other.m_readProblems) {}

// The comparison runs before assigning, so listeners are told only about a real change. This
// object keeps its own signal connections.
MarkerConfiguration& MarkerConfiguration::operator=(const MarkerConfiguration& other) {
    if (&other == this) return *this;
    // m_readProblems is not part of operator==, so a change in the problems alone emits nothing.
    const bool differs = *this != other;
    m_markerType = other.m_markerType;
    m_chessboard = other.m_chessboard;
    m_charucoBoard = other.m_charucoBoard;
    m_arucoBoard = other.m_arucoBoard;
    m_circleBoard = other.m_circleBoard;
    m_aprilTagBoard = other.m_aprilTagBoard;
    m_arucoMarkers = other.m_arucoMarkers;
    m_aprilTags = other.m_aprilTags;
    m_stags = other.m_stags;
    m_readProblems = other.m_readProblems;
    if (differs) changed();
    return *this;
}

MarkerConfiguration::~MarkerConfiguration() = default;

// Covers the kind and all records and lists, but not m_readProblems.
bool MarkerConfiguration::operator==(const MarkerConfiguration& other) const {
    return m_markerType == other.m_markerType && m_chessboard == other.m_chessboard &&
           m_charucoBoard == other.m_charucoBoard && m_arucoBoard == other.m_arucoBoard &&
           m_circleBoard == other.m_circleBoard && m_aprilTagBoard == other.m_aprilTagBoard &&
           equalLists(m_arucoMarkers, other.m_arucoMarkers) && equalLists(m_aprilTags, other.m_aprilTags) &&
           equalLists(m_stags, other.m_stags);
}

void MarkerConfiguration::changed() { signalConfigurationChanged.emitSignal(); }

void MarkerConfiguration::setMarkerType(int type) {
    if (m_markerType == type) return;
    m_markerType = type;
    changed();
}

namespace {
// Returns true only when it actually assigned, so callers emit the signal only on a real change.
template <class T>
bool assignIfDifferent(T& target, const T& value) {
    if (target == value) return false;
    target = value;
    return true;
}
}  // namespace

void MarkerConfiguration::setChessboardParameters(const ChessboardInfo& info) {
    if (assignIfDifferent(m_chessboard, info)) changed();
}
void MarkerConfiguration::setCharucoBoardParameters(const CharucoBoardInfo& info) {
    if (assignIfDifferent(m_charucoBoard, info)) changed();
}
void MarkerConfiguration::setArucoBoardParameters(const ArucoBoardInfo& info) {
    if (assignIfDifferent(m_arucoBoard, info)) changed();
}
void MarkerConfiguration::setCircleBoardParameters(const CircleBoardInfo& info) {
    if (assignIfDifferent(m_circleBoard, info)) changed();
}
void MarkerConfiguration::setAprilTagBoardParameters(const AprilTagBoardInfo& info) {
    if (assignIfDifferent(m_aprilTagBoard, info)) changed();
}

// Adding always emits, even when the same marker is already in the list.
void MarkerConfiguration::addArucoMarker(const ArucoMarkerInfo& marker) {
    m_arucoMarkers.push_back(marker);
    changed();
}
void MarkerConfiguration::addAprilTag(const AprilTagInfo& tag) {
    m_aprilTags.push_back(tag);
    changed();
}
void MarkerConfiguration::addSTag(const STagInfo& tag) {
    m_stags.push_back(tag);
    changed();
}

// Emits only if some list had items. The board records are not touched.
void MarkerConfiguration::clearMarkers() {
    if (m_arucoMarkers.empty() && m_aprilTags.empty() && m_stags.empty()) return;
    m_arucoMarkers.clear();
    m_aprilTags.clear();
    m_stags.clear();
    changed();
}

// Only the active kind's block is written, so the other kinds' parameters do not survive a round
// trip. A type with no case below writes just the kind record.
void MarkerConfiguration::configuration(Properties* properties) const {
    if (!properties) return;
    writeRecord(TargetKind{m_markerType}, *properties);
    switch (m_markerType) {
        case ARUCO_MARKERS: writeList(m_arucoMarkers, *properties, kArucoMarkers, kArucoMarker); break;
        case CHARUCO_BOARD: writeRecord(m_charucoBoard, *properties->addSubProperties(kCharucoBoard)); break;
        case CHESSBOARD: writeRecord(m_chessboard, *properties->addSubProperties(kChessboard)); break;
        case ARUCO_BOARD: {
            Properties* block = properties->addSubProperties(kArucoBoard);
            writeRecord(m_arucoBoard, *block);
            // The custom layout is nested inside the ArucoBoard block, which is where configure()
            // and damagedParts() look for it.
            writeList(m_arucoBoard.custom_layout, *block, kCustomLayout, kLayoutMarker);
            break;
        }
        case CIRCLE_BOARD: writeRecord(m_circleBoard, *properties->addSubProperties(kCircleBoard)); break;
        case APRIL_TAGS: writeList(m_aprilTags, *properties, kAprilTags, kAprilTag); break;
        case APRIL_TAG_BOARD: writeRecord(m_aprilTagBoard, *properties->addSubProperties(kAprilTagBoard)); break;
        case STAGS: writeList(m_stags, *properties, kSTags, kSTag); break;
        default: break;
    }
}

void MarkerConfiguration::configure(const Properties* properties) {
    if (!properties) return;
    // The snapshot lets the method emit one signal at the end, and only if something differs.
    const MarkerConfiguration before(*this);
    {
        // The signal is blocked while reading, so setters or assignments made during the read do
        // not fire it.
        SignalBlocker blocker(signalConfigurationChanged);
        std::vector<std::string> problems;
        TargetKind kind{m_markerType};
        // The kind record is seeded with the current type before it is read.
        readRecord(kind, *properties, "", problems);
        m_markerType = kind.markerType;
        // Every block that is present is read, whatever the marker type, so inactive kinds can be
        // updated too.
        if (const Properties* block = properties->subProperties(kChessboard))
            readRecord(m_chessboard, *block, kChessboard, problems);
        if (const Properties* block = properties->subProperties(kCharucoBoard))
            readRecord(m_charucoBoard, *block, kCharucoBoard, problems);
        if (const Properties* block = properties->subProperties(kArucoBoard)) {
            readRecord(m_arucoBoard, *block, kArucoBoard, problems);
            readList(m_arucoBoard.custom_layout, *block, kArucoBoard, kCustomLayout, kLayoutMarker, problems);
        }
        if (const Properties* block = properties->subProperties(kCircleBoard))
            readRecord(m_circleBoard, *block, kCircleBoard, problems);
        if (const Properties* block = properties->subProperties(kAprilTagBoard))
            readRecord(m_aprilTagBoard, *block, kAprilTagBoard, problems);
        readList(m_arucoMarkers, *properties, "", kArucoMarkers, kArucoMarker, problems);
        readList(m_aprilTags, *properties, "", kAprilTags, kAprilTag, problems);
        readList(m_stags, *properties, "", kSTags, kSTag, problems);
        // The problems from earlier calls are replaced, even by an empty list.
        m_readProblems = std::move(problems);
    }
    // This runs after the blocker's scope has closed, so the single change signal is actually
    // delivered.
    if (*this != before) changed();
}

// Notes any top-level block that is not a known target kind. It then checks the active kind's
// block and its fields. Without a marker-type key it returns only the unknown-block notes.
std::vector<std::string> MarkerConfiguration::damagedParts(const Properties& properties) {
    static const std::vector<std::string> kinds = {kArucoMarkers, kCharucoBoard, kChessboard, kArucoBoard,
                                                   kCircleBoard,  kAprilTags,    kAprilTagBoard, kSTags};
    std::vector<std::string> notes;
    for (const Properties* block : properties.subPropertiesList())
        if (std::find(kinds.begin(), kinds.end(), block->name()) == kinds.end())
            notes.push_back(fmt::format("block {} is no kind of target ({})", block->name(), fmt::join(kinds, ", ")));
    int markerType = NONE;
    // If the marker type cannot be read, the kind-specific checks are skipped.
    if (!properties.param(kMarkerTypeKey, markerType)) return notes;
    switch (markerType) {
        case ARUCO_MARKERS: noteAbsentList<ArucoMarkerInfo>(properties, "", kArucoMarkers, kArucoMarker, notes); break;
        case CHARUCO_BOARD: noteAbsentRecord<CharucoBoardInfo>(properties, kCharucoBoard, notes); break;
        case CHESSBOARD: noteAbsentRecord<ChessboardInfo>(properties, kChessboard, notes); break;
        case ARUCO_BOARD:
            if (const Properties* block = noteAbsentRecord<ArucoBoardInfo>(properties, kArucoBoard, notes))
                noteAbsentList<MarkerPlacement>(*block, kArucoBoard, kCustomLayout, kLayoutMarker, notes);
            break;
        case CIRCLE_BOARD: noteAbsentRecord<CircleBoardInfo>(properties, kCircleBoard, notes); break;
        case APRIL_TAGS: noteAbsentList<AprilTagInfo>(properties, "", kAprilTags, kAprilTag, notes); break;
        case APRIL_TAG_BOARD: noteAbsentRecord<AprilTagBoardInfo>(properties, kAprilTagBoard, notes); break;
        case STAGS: noteAbsentList<STagInfo>(properties, "", kSTags, kSTag, notes); break;
        default: break;
    }
    return notes;
}

// Goes through operator=, so this emits only when the defaults differ, and it also clears the read
// problems.
void MarkerConfiguration::configureDefaults() { *this = MarkerConfiguration(); }

// Points are listed in the target's frame, in the order each kind generates them. Single markers
// and board squares give four corners each; chessboard, ChArUco and circle boards give one point
// per corner or circle.
std::vector<Eigen::Vector3d> MarkerConfiguration::markerPoints() const {
    std::vector<Eigen::Vector3d> points;
    switch (m_markerType) {
        case ARUCO_MARKERS:
            for (const ArucoMarkerInfo& marker : m_arucoMarkers) appendCentredSquare(points, marker.transform, marker.size);
            break;
        case APRIL_TAGS:
            for (const AprilTagInfo& tag : m_aprilTags) appendCentredSquare(points, tag.transformation, tag.marker_size);
            break;
        case STAGS:
            for (const STagInfo& tag : m_stags) appendCentredSquare(points, tag.transformation, tag.diameter);
            break;
        case CHESSBOARD: {
            const ChessboardInfo& b = m_chessboard;
            if (!usableGrid(b.grid_size)) break;
            // grid_size here counts points, not squares. Points lie at (column * cell.x, row *
            // cell.y).
            for (int row = 0; row < b.grid_size.y(); ++row)
                for (int column = 0; column < b.grid_size.x(); ++column)
                    points.emplace_back(column * b.cell_size.x(), row * b.cell_size.y(), 0.0);
            break;
        }
        case CHARUCO_BOARD: {
            const CharucoBoardInfo& b = m_charucoBoard;
            if (!usableGrid(b.grid_size)) break;
            // Only inner corners are listed, with the loops starting at 1. A 5x7 grid gives 4 x 6
            // = 24 points.
            for (int row = 1; row < b.grid_size.y(); ++row)
                for (int column = 1; column < b.grid_size.x(); ++column)
                    points.emplace_back(column * b.cell_size, row * b.cell_size, 0.0);
            break;
        }
        case ARUCO_BOARD:
            // Placements come in layout() order, so a custom layout is listed sorted by id. Each
            // placement is a square with cell_size as its side.
            for (const MarkerPlacement& placement : m_arucoBoard.layout())
                appendSquare(points, placement.x, placement.y, m_arucoBoard.cell_size);
            break;
        case APRIL_TAG_BOARD: {
            const AprilTagBoardInfo& b = m_aprilTagBoard;
            if (!usableGrid(b.grid_size)) break;
            // Squares are laid out row-major, one pitch apart, with no ignored ids and no custom
            // layout here.
            const double pitch = b.marker_size + b.marker_separation;
            for (int row = 0; row < b.grid_size.y(); ++row)
                for (int column = 0; column < b.grid_size.x(); ++column)
                    appendSquare(points, column * pitch, row * pitch, b.marker_size);
            break;
        }
        case CIRCLE_BOARD: {
            const CircleBoardInfo& b = m_circleBoard;
            if (!usableGrid(b.grid_size)) break;
            for (int row = 0; row < b.grid_size.y(); ++row)
                for (int column = 0; column < b.grid_size.x(); ++column) {
                    // In an asymmetric grid, columns step by two spacings and odd rows shift by
                    // one. For example, row 1, column 2 gives x = 5 spacings; a symmetric grid
                    // uses x = column.
                    const double x = b.symmetric_grid ? column : 2 * column + row % 2;
                    points.emplace_back(x * b.circle_spacing, row * b.circle_spacing, 0.0);
                }
            break;
        }
        default: break;
    }
    return points;
}

}  // namespace Tervalon
