/*
 * Tests that turn marker descriptions into a MarkerConfiguration and read saved configurations
 * back through loadMarkerConfiguration. Each test works in its own temporary folder, which the
 * fixture creates in SetUp and deletes in TearDown. The round-trip test saves every kind from
 * allKinds() with PropertiesIO::saveToXML and expects an equal configuration back. The failure
 * tests expect PyBridgeTools::IOError whose message names the path; for damaged names they also
 * expect a note naming the missing or wrong block or parameter.
 */
#include "platform/bindings/Errors.h"
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"
#include "vision/marker_configuration/MarkerConversion.h"

#include "MarkerFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace Tervalon {
namespace {

using MC = MarkerConfiguration;
using namespace MarkerFixtures;
using VisionPython::loadMarkerConfiguration;
using VisionPython::makeMarkerConfiguration;

class MarkerConversion : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed and the test name both go into the folder name, so each test gets its
        // own folder and runs under different seeds do not share files.
        m_folder = std::filesystem::temp_directory_path() /
                   ("marker_conversion_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
    }
    // remove_all also deletes every file the test wrote, so nothing is left for the next test to
    // read.
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::string path(const std::string& name) const { return (m_folder / name).string(); }

    // The unnamed ofstream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned for use as a test case.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name)) << text;
        return path(name);
    }

    std::filesystem::path m_folder;
};

// Each changed* fixture must convert to the configuration stored in allKinds() at the index of its
// marker type.
TEST_F(MarkerConversion, EachFormGivesItsKindWithACopyOfTheDescription) {
    EXPECT_TRUE(makeMarkerConfiguration(changedChessboard()) == allKinds()[MC::CHESSBOARD].configuration);
    EXPECT_TRUE(makeMarkerConfiguration(changedCharucoBoard()) == allKinds()[MC::CHARUCO_BOARD].configuration);
    EXPECT_TRUE(makeMarkerConfiguration(changedArucoBoard()) == allKinds()[MC::ARUCO_BOARD].configuration);
    EXPECT_TRUE(makeMarkerConfiguration(changedCircleBoard()) == allKinds()[MC::CIRCLE_BOARD].configuration);
    EXPECT_TRUE(makeMarkerConfiguration(changedAprilTagBoard()) == allKinds()[MC::APRIL_TAG_BOARD].configuration);
    EXPECT_TRUE(makeMarkerConfiguration(changedArucoMarkers()) == allKinds()[MC::ARUCO_MARKERS].configuration);
    EXPECT_TRUE(makeMarkerConfiguration(changedAprilTags()) == allKinds()[MC::APRIL_TAGS].configuration);
    EXPECT_TRUE(makeMarkerConfiguration(changedSTags()) == allKinds()[MC::STAGS].configuration);

    // Order is kept: the first tag has id 10 and the third has id 8, so the list is not sorted by
    // id.
    const std::vector<MC::AprilTagInfo> tags = changedAprilTags();
    const MC fromTags = makeMarkerConfiguration(tags);
    ASSERT_EQ(fromTags.AprilTags().size(), 3u);
    EXPECT_EQ(fromTags.AprilTags()[0].id, 10);
    EXPECT_EQ(fromTags.AprilTags()[2].id, 8);

    // The marker type follows the element type of the argument, so an empty STag list still gives
    // STAGS, with no tags.
    EXPECT_EQ(makeMarkerConfiguration(std::vector<MC::STagInfo>()).markerType(), MC::STAGS);
    EXPECT_TRUE(makeMarkerConfiguration(std::vector<MC::STagInfo>()).STags().empty());
}

TEST_F(MarkerConversion, ASavedConfigurationLoadsWhateverTheFileIsCalled) {
    for (const NamedConfiguration& kind : allKinds()) {
        SCOPED_TRACE(kind.name);
        Properties tree;
        kind.configuration.configuration(&tree);
        // The file ends in .conf, not .xml, so loading must not depend on the extension.
        const std::string file = path("target.conf");
        ASSERT_TRUE(PropertiesIO::saveToXML(tree, Filesystem::Path(file), 1, "a comment"));
        EXPECT_TRUE(loadMarkerConfiguration(file) == kind.configuration);
    }
}

// Files that cannot be read give "Could not load configuration from"; files that are read but
// describe no usable configuration give "Invalid marker configuration, loaded from".
TEST_F(MarkerConversion, FilesThatCannotBeUsedRaiseIOErrorNamingThePath) {
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    const std::string missing = path("missing.xml");
    const std::string notXml = write("plain.xml", "this is not xml");
    // A grid of 1 x 7 is below the validation rule of at least 2 cells per side.
    const std::string badBoard =
        write("bad.xml",
              "<propertyfile version=\"1.1\"><param name=\"markerType\">2</param>"
              "<property name=\"Chessboard\"><param name=\"gridSize\">1 7</param></property></propertyfile>");
    // Marker type 8 is one that validation reports as unknown.
    const std::string unknownType =
        write("unknown.xml", "<propertyfile version=\"1.1\"><param name=\"markerType\">8</param></propertyfile>");
    const std::string noType = write("notype.xml", "<propertyfile version=\"1.1\"></propertyfile>");
    // The system would read "board" up to the NUL, a sound file the caller did not name.
    Properties board;
    allKinds()[MC::CHESSBOARD].configuration.configuration(&board);
    ASSERT_TRUE(PropertiesIO::saveToXML(board, Filesystem::Path(path("board")), 1, ""));
    const std::string withNul = path("board") + std::string(1, '\0') + ".xml";
    // The expected message shows the NUL as the four characters \x00, not as a raw byte.
    const std::vector<Case> cases = {
        {"missing file", missing, "Could not load configuration from: " + missing},
        {"not an xml document", notXml, "Could not load configuration from: " + notXml},
        {"board too small", badBoard, "Invalid marker configuration, loaded from: " + badBoard},
        {"unknown marker type", unknownType, "Invalid marker configuration, loaded from: " + unknownType},
        {"no marker type", noType, "Invalid marker configuration, loaded from: " + noType},
        {"NUL byte in the path", withNul, "Could not load configuration from: " + path("board") + "\\x00.xml"},
    };
    // Every case must throw. ADD_FAILURE records a call that returns, and an exception of any
    // other type escapes and fails the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            loadMarkerConfiguration(c.file);
            ADD_FAILURE() << "no error";
        } catch (const PyBridgeTools::IOError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// A damaged name used to load the default in its place: a 9x6 chessboard of 25 mm came back
// as 9x7 of 30 mm, a list of tags under another name as no tags.
TEST_F(MarkerConversion, AFileWithADamagedNameRaisesIOErrorWithANoteNamingIt) {
    // kind indexes allKinds(); damage edits the saved tree before writing; note must appear among
    // the error's notes.
    struct Case {
        const char* name;
        int kind;
        std::function<void(Properties&)> damage;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"target block", MC::CHESSBOARD, [](Properties& t) { t.subProperties("Chessboard")->setName("Chessbord"); },
         "missing block Chessboard"},
        {"board parameter", MC::CHESSBOARD,
         [](Properties& t) {
             Properties* board = t.subProperties("Chessboard");
             // The parameter is renamed by copying its text under the misspelt name and then
             // removing the original. The text is read before removeParam runs.
             board->setParamText("gridSiz", *board->paramText("gridSize"), Properties::Vector);
             board->removeParam("gridSize");
         },
         "missing parameter Chessboard/gridSize"},
        {"list item", MC::APRIL_TAGS,
         [](Properties& t) { t.subProperties("AprilTags")->subPropertiesList()[2]->setName("AprilTg"); },
         "block AprilTags/AprilTg is no AprilTag"},
        {"laid-out marker", MC::ARUCO_BOARD,
         [](Properties& t) {
             // Removing y from the first laid-out marker must produce a note whose path carries
             // the index, as in Marker[0].
             t.subProperties("ArucoBoard")->subProperties("CustomLayout")->subPropertiesList()[0]->removeParam("y");
         },
         "missing parameter ArucoBoard/CustomLayout/Marker[0]/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Properties tree;
        // The cast is needed because kind is held as an int.
        allKinds()[size_t(c.kind)].configuration.configuration(&tree);
        c.damage(tree);
        const std::string file = path("damaged.xml");
        ASSERT_TRUE(PropertiesIO::saveToXML(tree, Filesystem::Path(file), 1, ""));
        try {
            loadMarkerConfiguration(file);
            ADD_FAILURE() << "loaded";
        } catch (const PyBridgeTools::IOError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid marker configuration, loaded from: " + file);
            // On failure the first note, or "no note", is printed to show what was reported
            // instead.
            EXPECT_NE(std::find(error.notes().begin(), error.notes().end(), c.note), error.notes().end())
                << (error.notes().empty() ? "no note" : error.notes().front());
        }
    }
}

}  // namespace
}  // namespace Tervalon
