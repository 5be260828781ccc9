/*
 * Checks the marker generator's raster images, SVG files, parameter checks and property round
 * trip. Some tests call the printTarget helper and read pixels back at target coordinates in
 * millimetres through printedAt. Others drive MarkerGenerationAlgorithm directly by setting its p_
 * properties and calling compute. The SVG tests write into a TemporaryFolder and read the result
 * back as text with readFile and count. Every failure case must leave no output and no
 * pixelFromTarget transforms.
 */
#include "calibration_algorithms/CalibrationTestTargets.h"

#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/vision/calibration_algorithms/MarkerGenerationAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace Tervalon {
namespace {

using namespace TestSupport;
namespace fs = std::filesystem;

/// Grey value of the printed pixel at target coordinates (x, y) in millimetres.
int printedAt(const PrintedTarget& printed, double x, double y) {
    // The point is taken in homogeneous form (x, y, 1), and x and y of the product are used
    // without dividing by z. This treats pixelFromTarget as an affine map from millimetres to
    // pixel coordinates.
    const Eigen::Vector3d p = printed.pixelFromTarget * Eigen::Vector3d(x, y, 1.0);
    const int column = int(std::lround(p.x())), row = int(std::lround(p.y()));
    // Returns -1 off the image, so a point that falls outside can never pass an expectation of 0
    // or 255.
    if (row < 0 || column < 0 || row >= printed.image.rows || column >= printed.image.cols) return -1;
    return printed.image.at<uint8_t>(row, column);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches are counted: "aa"
    // is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

/// A fresh folder for files the test writes, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // The process id keeps concurrent test processes apart. The static counter keeps several
        // folders within one process apart.
        m_path = fs::temp_directory_path() / ("tervalon-markers-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(s_counter++));
        fs::create_directories(m_path);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails; the error
        // is dropped.
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    static inline int s_counter = 0;
    fs::path m_path;
};

TEST(MarkerGeneration, printsBoardsAtTheRequestedSizeAndPlace) {
    // 127 dpi = 5 pixels per millimetre.
    const std::vector<PrintedTarget> chessboard = printTarget(chessboardConfig(), 127.0, 10);
    ASSERT_EQ(chessboard.size(), 1u);
    // 10 x 7 squares of 25 mm and 10 mm padding on each side.
    EXPECT_EQ(chessboard[0].image.cols, (250 + 20) * 5);
    EXPECT_EQ(chessboard[0].image.rows, (175 + 20) * 5);
    EXPECT_EQ(chessboard[0].image.type(), CV_8UC1);
    // The first inner corner is the target's origin; the square up-left of it is black.
    EXPECT_EQ(printedAt(chessboard[0], -12.5, -12.5), 0);
    EXPECT_EQ(printedAt(chessboard[0], 12.5, -12.5), 255);
    EXPECT_EQ(printedAt(chessboard[0], 12.5, 12.5), 0);
    EXPECT_EQ(printedAt(chessboard[0], -30.0, -30.0), 255);  // padding

    // Each centre is probed on the dot, 0.5 mm inside the 6 mm radius and 0.5 mm outside it. At 5
    // px/mm that is 2.5 px from the edge either way, more than the rounding in printedAt.
    const std::vector<PrintedTarget> circles = printTarget(circleBoardConfig(true), 127.0, 10, 1.2);
    ASSERT_EQ(circles.size(), 1u);
    for (const Eigen::Vector3d& centre : circleBoardConfig(true).markerPoints()) {
        EXPECT_EQ(printedAt(circles[0], centre.x(), centre.y()), 0);
        EXPECT_EQ(printedAt(circles[0], centre.x() + 5.5, centre.y()), 0);  // inside the 6 mm radius
        EXPECT_EQ(printedAt(circles[0], centre.x() + 6.5, centre.y()), 255);
    }

    const std::vector<PrintedTarget> aruco = printTarget(arucoBoardConfig(), 127.0, 10);
    ASSERT_EQ(aruco.size(), 1u);
    // Every marker has its black border where the layout puts it, and white around it.
    const std::vector<Eigen::Vector3d> corners = arucoBoardConfig().markerPoints();
    // Markers come four corners at a time. Corners m and m + 2 are opposite, so 1 mm inward from
    // each lies on the black border, and 1 mm outward from corner m lies on white.
    for (size_t m = 0; m < corners.size(); m += 4) {
        EXPECT_EQ(printedAt(aruco[0], corners[m].x() + 1.0, corners[m].y() + 1.0), 0);
        EXPECT_EQ(printedAt(aruco[0], corners[m + 2].x() - 1.0, corners[m + 2].y() - 1.0), 0);
        EXPECT_EQ(printedAt(aruco[0], corners[m].x() - 1.0, corners[m].y() - 1.0), 255);
    }
}

TEST(MarkerGeneration, printsOneImagePerSingleMarkerCentredOnItsFrame) {
    MC config;
    config.setMarkerType(MC::ARUCO_MARKERS);
    MC::ArucoMarkerInfo marker;
    marker.size = 40.0;
    marker.id = 3;
    config.addArucoMarker(marker);
    marker.id = 4;
    marker.size = 20.0;
    // The second marker reuses the first marker's info with a new id and size, so each marker gets
    // its own image size.
    config.addArucoMarker(marker);

    MarkerGenerationAlgorithm generator;
    generator.p_markerConfig = config;
    generator.p_dpi = 254.0;  // 10 pixels per millimetre
    generator.p_padding = 5;
    generator.compute();
    ASSERT_EQ(generator.status(), Algorithm::Success);
    std::unique_ptr<SharedImageSet> images = generator.takeOutput().extractFirstImage();
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 2);
    // (40 mm + 2 × 5 mm) × 10 px/mm = 500 px. The 20 mm marker gives (20 + 10) × 10 = 300 px, and
    // each pixel spans 0.1 mm.
    EXPECT_EQ(images->get(0)->width(), 500);
    EXPECT_EQ(images->get(1)->width(), 300);
    EXPECT_NEAR(images->get(0)->mem()->spacing().x(), 0.1, 1e-12);
    EXPECT_TRUE(images->get(0)->mem()->isMetric());
    ASSERT_EQ(generator.pixelFromTarget().size(), 2u);
    // The target origin of a marker centred in a 300 px image lands on 149.5, the middle between
    // pixel indices 0 and 299.
    const Eigen::Vector3d centre = generator.pixelFromTarget()[1] * Eigen::Vector3d(0, 0, 1);
    EXPECT_NEAR(centre.x(), 149.5, 1e-9);
    EXPECT_NEAR(centre.y(), 149.5, 1e-9);
}

TEST(MarkerGeneration, writesTheSameDrawingAsSvg) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / "board.svg";
    {
        // A file already at the path makes the test check replacement: the result must begin with
        // the XML declaration, not with the old text.
        std::ofstream old(path);
        old << "an older file";
    }
    MarkerGenerationAlgorithm generator;
    generator.p_markerConfig = circleBoardConfig(true);
    generator.p_circleDiameter = 1.2;
    generator.p_padding = 10;
    generator.p_outputSvgPath = path.string();
    generator.compute();
    ASSERT_EQ(generator.status(), Algorithm::Success);
    const std::string svg = readFile(path);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    // 9 x 6 circles 25 mm apart, 25 mm from the board's edge, 10 mm padding: 270 x 195 mm.
    EXPECT_NE(svg.find("width=\"270mm\" height=\"195mm\" viewBox=\"0 0 270 195\""), std::string::npos) << svg.substr(0, 300);
    EXPECT_EQ(count(svg, "<circle "), 54u);
    EXPECT_NE(svg.find("<circle cx=\"35\" cy=\"35\" r=\"6\"/>"), std::string::npos);
    EXPECT_NE(svg.rfind("</svg>"), std::string::npos);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A chessboard: the white page and one rectangle per black square.
    generator.p_markerConfig = chessboardConfig();
    generator.compute();
    ASSERT_EQ(generator.status(), Algorithm::Success);
    // The 10 × 7 board has 70 squares, half of them black, plus one rectangle for the page.
    EXPECT_EQ(count(readFile(path), "<rect "), 1u + 35u);
}

TEST(MarkerGeneration, aFailedSvgWriteFailsTheRunAndKeepsWhatWasThere) {
    TemporaryFolder folder;
    // The target is a folder with a file in it: the finished SVG cannot replace it.
    const fs::path occupied = folder.path() / "occupied.svg";
    // The path is an existing directory holding a file, so the file cannot take its place.
    fs::create_directories(occupied);
    {
        std::ofstream keep(occupied / "keep.txt");
        keep << "keep";
    }
    // Two ways to fail: the target is a non-empty folder, or its parent folder does not exist.
    for (const fs::path& path : {occupied, folder.path() / "missing" / "board.svg"}) {
        SCOPED_TRACE(path.string());
        LogCapture log;
        MarkerGenerationAlgorithm generator;
        generator.p_markerConfig = chessboardConfig();
        generator.p_outputSvgPath = path.string();
        generator.compute();
        EXPECT_EQ(generator.status(), Algorithm::Error);
        EXPECT_TRUE(generator.takeOutput().empty());
        EXPECT_TRUE(log.contains("the SVG file could not be written")) << log.all();
    }
    // After both failures, the folder's old content is untouched.
    EXPECT_EQ(readFile(occupied / "keep.txt"), "keep");
    // No temporary file is left behind.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        (void)entry;
        ++entries;
    }
    // The only entry is the occupied folder. No temporary file remains, and the missing parent
    // folder was not created.
    EXPECT_EQ(entries, 1u);
}

TEST(MarkerGeneration, refusesParametersThatCannotMakeAnImage) {
    MC stags;
    stags.setMarkerType(MC::STAGS);
    MC::STagInfo tag;
    tag.id = 2;
    stags.addSTag(tag);
    MC emptyList;
    emptyList.setMarkerType(MC::APRIL_TAGS);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case {
        std::string name;
        MC config;
        double dpi;
        int padding;
        double circleDiameter;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"dpi not a number", chessboardConfig(), nan, 10, 1.0, Algorithm::InvalidInput, "DPI must be a positive number"},
        {"dpi infinite", chessboardConfig(), inf, 10, 1.0, Algorithm::InvalidInput, "DPI must be a positive number"},
        {"dpi zero", chessboardConfig(), 0.0, 10, 1.0, Algorithm::InvalidInput, "DPI must be a positive number"},
        {"negative padding", chessboardConfig(), 300.0, -1, 1.0, Algorithm::InvalidInput, "padding must not be negative"},
        {"image too large", chessboardConfig(), 10000.0, 10, 1.0, Algorithm::InvalidInput, "more than the 268435456 allowed"},
        {"padding too large", chessboardConfig(), 300.0, 2000000000, 1.0, Algorithm::InvalidInput, "more than the"},
        {"stags", stags, 300.0, 10, 1.0, Algorithm::Unsupported, "no STag library"},
        {"no marker", emptyList, 300.0, 10, 1.0, Algorithm::InvalidInput, "invalid marker configuration"},
        {"circle diameter not a number", circleBoardConfig(), 300.0, 10, nan, Algorithm::InvalidInput,
         "circle diameter must be a positive number"},
        {"circles touching", circleBoardConfig(), 300.0, 10, 2.5, Algorithm::InvalidInput, "touch their neighbours"},
        {"tags reaching into each other", aprilTagBoardConfig(MC::AprilTagFamily::TagStandard41h12, 10.0), 300.0, 10,
         1.0, Algorithm::InvalidInput, "marker separation must be at least 28 mm"},
    };
    // Each case gets a fresh generator and log capture. The status, the reason in the log and the
    // empty outputs are checked together.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MarkerGenerationAlgorithm generator;
        generator.p_markerConfig = c.config;
        generator.p_dpi = c.dpi;
        generator.p_padding = c.padding;
        generator.p_circleDiameter = c.circleDiameter;
        generator.compute();
        EXPECT_EQ(generator.status(), c.status);
        EXPECT_TRUE(generator.takeOutput().empty());
        EXPECT_TRUE(generator.pixelFromTarget().empty());
        EXPECT_TRUE(log.contains(c.reason)) << log.all();
    }
}

TEST(MarkerGeneration, isConfiguredThroughProperties) {
    MarkerGenerationAlgorithm generator;
    generator.p_markerConfig = charucoConfig();
    generator.p_padding = 7;
    generator.p_dpi = 600.0;
    generator.p_circleDiameter = 0.8;
    generator.p_outputSvgPath = std::string("/tmp/board.svg");
    Properties properties;
    // The configuration written out is read into a fresh generator. Each property, the whole
    // marker configuration included, must compare equal after the round trip.
    generator.configuration(&properties);
    EXPECT_EQ(properties.paramOrDefault("padding", 0), 7);
    EXPECT_EQ(properties.paramOrDefault("dpi", 0.0), 600.0);
    EXPECT_EQ(properties.paramOrDefault("circleDiameter", 0.0), 0.8);
    EXPECT_EQ(properties.paramOrDefault<std::string>("outputSvgPath", ""), "/tmp/board.svg");

    MarkerGenerationAlgorithm copy;
    copy.configure(&properties);
    EXPECT_EQ(copy.p_markerConfig.value(), charucoConfig());
    EXPECT_EQ(copy.p_padding.value(), 7);
    EXPECT_EQ(copy.p_dpi.value(), 600.0);
    EXPECT_EQ(copy.p_circleDiameter.value(), 0.8);
    EXPECT_EQ(copy.p_outputSvgPath.value(), "/tmp/board.svg");

    // It takes no input data.
    EXPECT_TRUE(MarkerGenerationAlgorithm::createCompatible(DataList{}, nullptr));
    auto images = imageSetOf({cv::Mat(4, 4, CV_8UC1, cv::Scalar(0))});
    EXPECT_FALSE(MarkerGenerationAlgorithm::createCompatible(DataList{images.get()}, nullptr));
}

}  // namespace
}  // namespace Tervalon
