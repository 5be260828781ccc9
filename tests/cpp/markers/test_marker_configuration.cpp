/*
 * Tests MarkerConfiguration against its tree form (Properties) and its XML text. The tests cover
 * defaults, lossless round trips of the fixture kinds, the exact shape of the written tree,
 * partial configure, unreadable values and damaged names, change signals, and the geometry and
 * counts boards report. Because the fixtures differ from the defaults in every member, a member
 * dropped on the way out or in shows up as a failed equality. eachDamagedName walks a written
 * tree, removing or renaming one name at a time, and works out the note damagedParts must give for
 * each change.
 */
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"
#include "platform/vision/markers/MarkerConfiguration.h"

#include "MarkerFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>

namespace Tervalon {
namespace {

using MC = MarkerConfiguration;
using namespace MarkerFixtures;

// configure is applied to a default-built copy, so any member the tree lacks comes back at its
// default and breaks the comparison.
MC reloaded(const MC& original) {
    Properties tree;
    original.configuration(&tree);
    MC copy;
    copy.configure(&tree);
    return copy;
}

// The text step adds the XML writer and parser to the round trip. A parse failure is recorded and
// leaves the copy at its defaults.
MC reloadedThroughXml(const MC& original) {
    Properties tree;
    original.configuration(&tree);
    const std::unique_ptr<Properties> parsed = PropertiesIO::loadFromString(PropertiesIO::saveToString(tree));
    EXPECT_TRUE(parsed);
    MC copy;
    if (parsed) copy.configure(parsed.get());
    return copy;
}

TEST(MarkerConfiguration, DefaultsOfTheHiddenMembersAndTheConfiguration) {
    const MC c;
    EXPECT_EQ(c.markerType(), MC::NONE);
    const MC::ArucoBoardInfo aruco;
    EXPECT_EQ(aruco.min_markers, 1);
    EXPECT_TRUE(aruco.custom_layout.empty());
    EXPECT_TRUE(aruco.ignored_ids.empty());
    EXPECT_TRUE(aruco.refine_detected);
    EXPECT_EQ(aruco.dictionary, 3);
    EXPECT_TRUE(MC::CharucoBoardInfo().refine_detected);
    EXPECT_EQ(MC::CharucoBoardInfo().dictionary, 0);
    EXPECT_TRUE(MC::CircleBoardInfo().symmetric_grid);
    EXPECT_EQ(MC::CircleBoardDetectorParameters().max_circularity, std::numeric_limits<float>::max());
    EXPECT_EQ(MC::AprilTagInfo().id, -1);
    EXPECT_EQ(MC::STagInfo().library_hd, MC::STagInfo::HD::HD15);
    EXPECT_TRUE(c.ArucoMarkers().empty() && c.AprilTags().empty() && c.STags().empty());
}

// Every kind must compare equal after both routes and also pass valid().
TEST(MarkerConfiguration, EveryKindSurvivesTheTreeAndTheXmlText) {
    for (const NamedConfiguration& kind : allKinds()) {
        SCOPED_TRACE(kind.name);
        EXPECT_TRUE(reloaded(kind.configuration) == kind.configuration);
        EXPECT_TRUE(reloadedThroughXml(kind.configuration) == kind.configuration);
        std::string reason;
        EXPECT_TRUE(kind.configuration.valid(&reason)) << reason;
    }
}

// The comparisons above use the same member tables as the writer; these counts make sure
// no member is missing from a table.
TEST(MarkerConfiguration, TheTreeHoldsEveryMemberOfEveryRecord) {
    // kind indexes allKinds, path leads from the root to the block, and params and blocks are its
    // expected counts. For example, CharucoBoard holds seven values plus one DetectorParameters
    // block, whose twenty values match the twenty fields the fixture sets.
    struct Case {
        int kind;
        std::vector<std::string> path;
        size_t params;
        size_t blocks;
    };
    const std::vector<Case> cases = {
        {MC::CHESSBOARD, {"Chessboard"}, 3, 0},
        {MC::CHARUCO_BOARD, {"CharucoBoard"}, 7, 1},
        {MC::CHARUCO_BOARD, {"CharucoBoard", "DetectorParameters"}, 20, 0},
        {MC::ARUCO_BOARD, {"ArucoBoard"}, 8, 2},
        {MC::ARUCO_BOARD, {"ArucoBoard", "CustomLayout", "Marker"}, 3, 0},
        {MC::CIRCLE_BOARD, {"CircleBoard"}, 3, 1},
        {MC::CIRCLE_BOARD, {"CircleBoard", "DetectorParameters"}, 19, 0},
        {MC::APRIL_TAG_BOARD, {"AprilTagBoard"}, 4, 0},
        {MC::ARUCO_MARKERS, {"ArucoMarkers", "ArucoMarker"}, 4, 1},
        {MC::APRIL_TAGS, {"AprilTags", "AprilTag"}, 4, 0},
        {MC::STAGS, {"STags", "STag"}, 4, 0},
    };
    const auto kinds = allKinds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.back());
        Properties tree;
        kinds[size_t(c.kind)].configuration.configuration(&tree);
        // The root holds only markerType; everything else lives in sub-blocks.
        EXPECT_EQ(tree.paramKeys(), std::vector<std::string>{"markerType"});
        const Properties* block = &tree;
        for (const std::string& name : c.path) {
            // With repeated names such as ArucoMarker, the first block of that name is checked;
            // for aruco markers that is the first marker, the one with its own detector block.
            block = block->subProperties(name);
            ASSERT_NE(block, nullptr) << name;
        }
        EXPECT_EQ(block->paramKeys().size(), c.params);
        EXPECT_EQ(block->subPropertiesList().size(), c.blocks);
    }
}

TEST(MarkerConfiguration, HiddenMembersAndExtremeValuesComeBackFromAFile) {
    MC::ArucoBoardInfo board = changedArucoBoard();
    MC c;
    c.setArucoBoardParameters(board);
    c.setMarkerType(MC::ARUCO_BOARD);
    const MC::ArucoBoardInfo back = reloadedThroughXml(c).ArucoBoardParameters();
    EXPECT_EQ(back.min_markers, 4);
    ASSERT_EQ(back.custom_layout.size(), 4u);
    EXPECT_EQ(back.custom_layout[2].id, 9);
    EXPECT_EQ(back.custom_layout[2].y, 60.25);
    EXPECT_EQ(back.ignored_ids, (std::vector<int>{2, 5}));
    EXPECT_FALSE(back.refine_detected);

    MC::CharucoBoardInfo charuco = changedCharucoBoard();
    MC c2;
    c2.setCharucoBoardParameters(charuco);
    c2.setMarkerType(MC::CHARUCO_BOARD);
    EXPECT_FALSE(reloadedThroughXml(c2).CharucoBoardParameters().refine_detected);

    MC::CircleBoardInfo circles = changedCircleBoard();
    // 2^40 does not fit in 32 bits, so it checks that the XML form keeps a size_t value whole.
    circles.detector_params.min_repeatability = size_t(1) << 40;
    circles.detector_params.min_area = 0.1f;
    MC c3;
    c3.setCircleBoardParameters(circles);
    c3.setMarkerType(MC::CIRCLE_BOARD);
    const MC::CircleBoardInfo circlesBack = reloadedThroughXml(c3).circleBoardParameters();
    EXPECT_EQ(circlesBack.detector_params.min_repeatability, size_t(1) << 40);
    EXPECT_EQ(circlesBack.detector_params.min_area, 0.1f);
    EXPECT_EQ(circlesBack.detector_params.blob_color, 255);
    EXPECT_FALSE(circlesBack.symmetric_grid);
}

// The tree names APRIL_TAGS, an empty AprilTags list, and only one chessboard value. The marker
// list is replaced, not appended to, so the added tag is gone; the chessboard's grid size, which
// the tree leaves out, keeps 11 x 8.
TEST(MarkerConfiguration, ConfigureKeepsWhatTheTreeLeavesOutAndReplacesMarkerLists) {
    MC c = allKinds()[MC::CHESSBOARD].configuration;
    c.addAprilTag(MC::AprilTagInfo());
    Properties tree;
    tree.setParam("markerType", int(MC::APRIL_TAGS));
    tree.addSubProperties("AprilTags");  // an empty list
    tree.subProperties("Chessboard", true)->setParam("cornerRefinementWinSize", 3);
    c.configure(&tree);
    EXPECT_EQ(c.markerType(), MC::APRIL_TAGS);
    EXPECT_TRUE(c.AprilTags().empty());
    EXPECT_EQ(c.chessboardParameters().corner_refinement_win_size, 3);
    EXPECT_EQ(c.chessboardParameters().grid_size, Eigen::Vector2i(11, 8));
}

// Configuring a default object with a bad gridSize leaves the grid at its default 9 x 7, while
// cellSize from the same block is still applied. The problem is stored and reported by valid().
TEST(MarkerConfiguration, AnUnreadableValueKeepsTheOldOneAndMakesTheConfigurationInvalid) {
    Properties tree;
    allKinds()[MC::CHESSBOARD].configuration.configuration(&tree);
    tree.subProperties("Chessboard")->setParam("gridSize", std::string("eleven 8"));
    MC c;
    c.configure(&tree);
    EXPECT_EQ(c.chessboardParameters().grid_size, Eigen::Vector2i(9, 7));
    EXPECT_EQ(c.chessboardParameters().cell_size, Eigen::Vector2d(25.5, 24.25));
    std::string reason;
    EXPECT_FALSE(c.valid(&reason));
    EXPECT_EQ(reason, "unreadable parameter Chessboard/gridSize: cannot read 'eleven 8'");

    // A later configure from a sound tree clears the complaint.
    Properties sound;
    // configure clears the problems an earlier configure stored once it reads a tree that has
    // none.
    allKinds()[MC::CHESSBOARD].configuration.configuration(&sound);
    c.configure(&sound);
    EXPECT_TRUE(c.valid(&reason)) << reason;
}

// Calls `check` once for each tree that lacks one name of `block` (a parameter removed, a
// block renamed), with the note damagedParts must give for it; `place` is the block's place
// in the tree as the notes name it. The tree is restored after each call.
void eachDamagedName(Properties& block, const std::string& place,
                     const std::function<void(const std::string& note)>& check) {
    // Children of these blocks are list entries, named in notes with an index such as
    // ArucoMarker[1].
    static const std::set<std::string> lists = {"ArucoMarkers", "AprilTags", "STags", "CustomLayout"};
    // The last part of place, with any index removed. For example "ArucoBoard/CustomLayout" gives
    // "CustomLayout", and "" gives "" because npos + 1 wraps to 0.
    const std::string parentName = place.substr(place.find_last_of('/') + 1);
    const bool inList = lists.count(parentName.substr(0, parentName.find('['))) > 0;
    // Each value is removed, checked and then put back with its own text and type, so the next
    // check sees an otherwise whole tree.
    for (const std::string& key : block.paramKeys()) {
        if (place.empty()) continue;  // the marker type: valid() reports it
        const std::string text = *block.paramText(key);
        const int type = block.paramType(key);
        block.removeParam(key);
        check("missing parameter " + place + "/" + key);
        block.setParamText(key, text, type);
    }
    // Counts each child name separately, so two ArucoMarker entries become [0] and [1].
    std::map<std::string, int> counts;
    for (Properties* child : block.subPropertiesList()) {
        const std::string name = child->name();
        std::string childPlace = place.empty() ? name : place + "/" + name;
        if (inList) childPlace += "[" + std::to_string(counts[name]++) + "]";
        // A trailing '_' makes the name unknown. Where this happens decides the note: at the root
        // a kind block is missing; inside a list the renamed entry is "no" entry of that type;
        // elsewhere the block is missing at its full place.
        child->setName(name + "_");
        if (place.empty())
            check("missing block " + name);
        else if (inList)
            check("block " + place + "/" + name + "_ is no " + name);
        else
            check("missing block " + childPlace);
        child->setName(name);
        // The recursion passes the indexed place, so notes deeper down read like
        // ArucoMarkers/ArucoMarker[1]/id.
        eachDamagedName(*child, childPlace, check);
    }
}

// An undamaged tree gives no notes. Every removed or renamed name must then appear among the
// notes, and checked > 0 makes sure the walk tried something.
TEST(MarkerConfiguration, DamagedPartsNamesEveryNameTheWriterWroteThatIsGone) {
    for (const NamedConfiguration& kind : allKinds()) {
        SCOPED_TRACE(kind.name);
        Properties tree;
        kind.configuration.configuration(&tree);
        EXPECT_EQ(MC::damagedParts(tree), std::vector<std::string>{});
        int checked = 0;
        eachDamagedName(tree, "", [&](const std::string& note) {
            const std::vector<std::string> notes = MC::damagedParts(tree);
            EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << note;
            ++checked;
        });
        EXPECT_GT(checked, 0);
    }

    // A block beside the target's that is no kind of target, and a tree of no kind.
    Properties tree;
    // A misspelled block next to a valid one is named with the list of known kinds. Removing
    // markerType as well then gives exactly one note.
    allKinds()[MC::CHESSBOARD].configuration.configuration(&tree);
    tree.addSubProperties("Chesboard");
    EXPECT_EQ(MC::damagedParts(tree),
              std::vector<std::string>{"block Chesboard is no kind of target (ArucoMarkers, CharucoBoard, Chessboard, "
                                       "ArucoBoard, CircleBoard, AprilTags, AprilTagBoard, STags)"});
    tree.removeParam("markerType");
    EXPECT_EQ(MC::damagedParts(tree).size(), 1u);

    // The unreadable value of a laid-out marker is named by its whole place.
    Properties board;
    // The second CustomLayout entry gets an unreadable x; the stored problem names it by its full
    // indexed place.
    allKinds()[MC::ARUCO_BOARD].configuration.configuration(&board);
    board.subProperties("ArucoBoard")->subProperties("CustomLayout")->subPropertiesList()[1]->setParam(
        "x", std::string("9x6"));
    MC c;
    c.configure(&board);
    EXPECT_EQ(c.readProblems(), std::vector<std::string>{"ArucoBoard/CustomLayout/Marker[1]/x: cannot read '9x6'"});
}

// setMarkerType and the setters signal only when the value changes: setting the same type, or
// default chessboard values on a default chessboard, signals nothing. addSTag signals even for a
// default tag, since the list still grows.
TEST(MarkerConfiguration, ChangesAreSignalledOnceAndOnlyWhenSomethingChanged) {
    MC c;
    int signals = 0;
    SignalReceiver receiver;
    c.signalConfigurationChanged.connect(&receiver, [&] { ++signals; });

    c.setMarkerType(MC::CHESSBOARD);
    EXPECT_EQ(signals, 1);
    c.setMarkerType(MC::CHESSBOARD);
    c.setChessboardParameters(MC::ChessboardInfo());
    EXPECT_EQ(signals, 1);
    c.setChessboardParameters(changedChessboard());
    EXPECT_EQ(signals, 2);
    c.addSTag(MC::STagInfo());
    EXPECT_EQ(signals, 3);

    // Assignment and configure signal once when the content differs, not otherwise.
    const MC other = allKinds()[MC::APRIL_TAGS].configuration;
    // Assigning equal content a second time does not signal, and configure with the same tree
    // again does not either.
    c = other;
    EXPECT_EQ(signals, 4);
    c = other;
    EXPECT_EQ(signals, 4);
    Properties tree;
    allKinds()[MC::STAGS].configuration.configuration(&tree);
    c.configure(&tree);
    EXPECT_EQ(signals, 5);
    c.configure(&tree);
    EXPECT_EQ(signals, 5);

    // The assigned configuration keeps its own listeners; a copy starts without any.
    EXPECT_TRUE(c.signalConfigurationChanged.isConnectedTo(&receiver));
    const MC copy(c);
    EXPECT_EQ(copy.signalConfigurationChanged.connectionCount(), 0u);
    EXPECT_TRUE(copy == c);
}

// Resets every member, marker lists included, to what a newly built object holds.
TEST(MarkerConfiguration, ConfigureDefaultsForgetsEverything) {
    MC c = allKinds()[MC::ARUCO_BOARD].configuration;
    c.addAprilTag(MC::AprilTagInfo());
    c.configureDefaults();
    EXPECT_TRUE(c == MC());
}

// The parameter signals on every assignment, even of equal content, which is why two assignments
// give two signals. It stays connected to its value's change signal exactly once however often it
// is assigned.
TEST(MarkerConfigurationParameter, AssignmentAlwaysSignalsAndLinksTheConfigurationOnce) {
    ObservableParameter<MC> parameter;
    int signals = 0;
    SignalReceiver receiver;
    parameter.signalValueChanged.connect(&receiver, [&] { ++signals; });

    const MC board = allKinds()[MC::CHESSBOARD].configuration;
    parameter = board;
    parameter = board;
    EXPECT_EQ(signals, 2);
    EXPECT_TRUE(parameter.value() == board);
    EXPECT_EQ(parameter.value().signalConfigurationChanged.connectionCount(), 1u);
    EXPECT_TRUE(parameter.value().signalConfigurationChanged.isConnectedTo(&parameter));

    // A change of the held configuration is a change of the parameter.
    parameter.valueRef().setMarkerType(MC::CIRCLE_BOARD);
    // A change made through valueRef reaches the parameter through that connection and counts as a
    // parameter change.
    EXPECT_EQ(signals, 3);
    // The copy's own signal is blocked while the value is copied: one signal per assignment.
    parameter = allKinds()[MC::STAGS].configuration;
    // Four, not five: the content changed, but only the assignment signals.
    EXPECT_EQ(signals, 4);
}

// The copy holds its own value and listens to that value only, so changing the original's value
// signals nothing to the copy and leaves its type at CHESSBOARD.
TEST(MarkerConfigurationParameter, ACopiedParameterListensToItsOwnValueOnly) {
    ObservableParameter<MC> parameter;
    parameter = allKinds()[MC::CHESSBOARD].configuration;
    ObservableParameter<MC> copy(parameter);
    int copySignals = 0;
    SignalReceiver receiver;
    copy.signalValueChanged.connect(&receiver, [&] { ++copySignals; });
    parameter.valueRef().setMarkerType(MC::STAGS);
    EXPECT_EQ(copySignals, 0);
    EXPECT_EQ(copy.value().markerType(), MC::CHESSBOARD);
}

TEST(MarkerConfiguration, RequestedMarkersCountsTheMarkersOnTheBoard) {
    struct Case {
        const char* name;
        Eigen::Vector2i grid;
        std::vector<int> ignored;
        int starting;
        int aruco;
        int charuco;
    };
    // Defaults 9 x 7 give 63 ArUco markers, and a ChArUco board half of them rounded down, 31. A 3
    // x 3 grid from id 10 uses ids 10 to 18; of the ignored ids only 10 and 11 are on the board,
    // 11 counted once, so 7 remain. 70000 x 70000 exceeds int, which gives -1.
    const std::vector<Case> cases = {
        {"defaults", {9, 7}, {}, 0, 63, 31},
        {"even board", {6, 4}, {}, 0, 24, 12},
        {"ignored ids inside and outside the board", {3, 3}, {10, 11, 2, 11, 0}, 10, 7, 4},
        {"empty grid", {0, 7}, {}, 0, 0, 0},
        {"negative side", {-3, 7}, {}, 0, 0, 0},
        {"overflowing grid", {70000, 70000}, {}, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MC::ArucoBoardInfo aruco;
        aruco.grid_size = c.grid;
        aruco.ignored_ids = c.ignored;
        aruco.starting_marker = c.starting;
        EXPECT_EQ(aruco.requestedMarkers(), c.aruco);
        MC::CharucoBoardInfo charuco;
        charuco.grid_size = c.grid;
        EXPECT_EQ(charuco.requestedMarkers(), c.charuco);
    }
    // The four custom layout entries decide the count, not the 4 x 3 grid, and none of the ignored
    // ids 2 and 5 is among them.
    MC::ArucoBoardInfo custom = changedArucoBoard();
    EXPECT_EQ(custom.requestedMarkers(), 4);
}

// Chessboard corners run along x first: with 3 x 2 points at 10 x 20 spacing, index 1 is (10, 0)
// and index 5 is (20, 20).
TEST(MarkerConfiguration, MarkerPointsFollowTheBoardConventions) {
    MC chess;
    MC::ChessboardInfo chessboard;
    chessboard.grid_size = {3, 2};
    chessboard.cell_size = {10.0, 20.0};
    chess.setChessboardParameters(chessboard);
    chess.setMarkerType(MC::CHESSBOARD);
    const auto chessPoints = chess.markerPoints();
    ASSERT_EQ(chessPoints.size(), 6u);
    EXPECT_EQ(chessPoints[1], Eigen::Vector3d(10, 0, 0));
    EXPECT_EQ(chessPoints[5], Eigen::Vector3d(20, 20, 0));

    // A 5 x 4 ChArUco board has 4 x 3 = 12 inner corners. With the default cell size the first
    // lies one cell in at (30, 30), and the last four and three cells along at (120, 90).
    MC charuco;
    MC::CharucoBoardInfo charucoBoard;
    charucoBoard.grid_size = {5, 4};
    charuco.setCharucoBoardParameters(charucoBoard);
    charuco.setMarkerType(MC::CHARUCO_BOARD);
    const auto charucoPoints = charuco.markerPoints();
    ASSERT_EQ(charucoPoints.size(), 12u);
    EXPECT_EQ(charucoPoints.front(), Eigen::Vector3d(30, 30, 0));
    EXPECT_EQ(charucoPoints.back(), Eigen::Vector3d(120, 90, 0));

    // With id 1 ignored, ids 0, 2 and 3 remain, each contributing four corners. Point 4 is the
    // first corner of id 2, and point 10 the third corner of id 3.
    MC aruco;
    MC::ArucoBoardInfo arucoBoard;
    arucoBoard.grid_size = {2, 2};
    arucoBoard.ignored_ids = {1};
    arucoBoard.starting_marker = 0;
    aruco.setArucoBoardParameters(arucoBoard);
    aruco.setMarkerType(MC::ARUCO_BOARD);
    const auto arucoPoints = aruco.markerPoints();
    ASSERT_EQ(arucoPoints.size(), 12u);  // three markers, four corners each
    EXPECT_EQ(arucoPoints[4], Eigen::Vector3d(0, 35, 0));    // id 2: first column, second row
    EXPECT_EQ(arucoPoints[10], Eigen::Vector3d(65, 65, 0));  // id 3: bottom-right corner

    // In the asymmetric grid, circles in a row are two spacings apart (0, 20), and the second row
    // is shifted by one spacing in x and y (10, 30 at y = 10).
    MC circles;
    MC::CircleBoardInfo circleBoard;
    circleBoard.grid_size = {2, 2};
    circleBoard.circle_spacing = 10.0;
    circleBoard.symmetric_grid = false;
    circles.setCircleBoardParameters(circleBoard);
    circles.setMarkerType(MC::CIRCLE_BOARD);
    EXPECT_EQ(circles.markerPoints(),
              (std::vector<Eigen::Vector3d>{{0, 0, 0}, {20, 0, 0}, {10, 10, 0}, {30, 10, 0}}));

    // A single tag of size 4 gives four corners at plus or minus 2 around its translation (100, 0,
    // 5), starting at (-, -) and going round through (+, -) and (+, +).
    MC tags;
    MC::AprilTagInfo tag;
    tag.marker_size = 4.0;
    tag.transformation.topRightCorner<3, 1>() = Eigen::Vector3d(100, 0, 5);
    tags.addAprilTag(tag);
    tags.setMarkerType(MC::APRIL_TAGS);
    EXPECT_EQ(tags.markerPoints(), (std::vector<Eigen::Vector3d>{
                                       {98, -2, 5}, {102, -2, 5}, {102, 2, 5}, {98, 2, 5}}));

    // A default configuration has type NONE and yields no points.
    MC none;
    EXPECT_TRUE(none.markerPoints().empty());
}

}  // namespace
}  // namespace Tervalon
