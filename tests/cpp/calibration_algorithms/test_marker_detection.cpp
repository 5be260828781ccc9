#include "calibration_algorithms/CalibrationTestTargets.h"

#include "platform/data/DataList.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/MarkerDetectionAlgorithm.h"
#include "platform/vision/calibration_algorithms/TargetDetection.h"
#include "support/MemoryLimit.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Tervalon {
namespace {

using namespace TestSupport;

struct DetectionCase {
    std::string name;
    MC config;
    double minimumFound;  // fraction of the target's points found per view
    double rmsTolerance;  // px, detected against rendered truth
    double maxTolerance;
    /// Whether the target looks different upside down (a symmetric circle grid does not).
    bool hasOrientation = true;
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

std::vector<DetectionCase> detectionCases() {
    return {
        {"chessboard", chessboardConfig(), 1.0, 0.1, 0.35},
        {"charuco", charucoConfig(), 0.9, 0.12, 0.3},
        // The corners of square markers are L-shaped, not X-shaped like a chessboard's:
        // they have to be as accurate all the same.
        {"aruco_board", arucoBoardConfig(), 0.9, 0.1, 0.25},
        {"symmetric_circle_board", circleBoardConfig(true), 1.0, 0.1, 0.2, false},
        {"asymmetric_circle_board", circleBoardConfig(false), 1.0, 0.1, 0.2},
        {"apriltag_board_36h11", aprilTagBoardConfig(MC::AprilTagFamily::Tag36h11), 0.9, 0.1, 0.25},
        {"apriltag_board_16h5_small", aprilTagBoardConfig(MC::AprilTagFamily::Tag16h5, 10.0, 30.0, {6, 4}), 0.9, 0.1,
         0.25},
        // The data cells of this family lie outside its square: wider gaps.
        {"apriltag_board_standard41h12", aprilTagBoardConfig(MC::AprilTagFamily::TagStandard41h12, 30.0), 0.9, 0.1, 0.25},
    };
}

/// Two views of a target: a moderate and a strong tilt.
std::vector<Eigen::Isometry3d> twoViews(const MC& config) {
    const Eigen::Vector3d centre = centreOf(config);
    return {cameraLookingAt(centre + Eigen::Vector3d(-120, 80, -420), centre, 5.0),
            cameraLookingAt(centre + Eigen::Vector3d(230, -150, -330), centre + Eigen::Vector3d(20, 10, 0), -12.0)};
}

/// A view of the target upside down.
Eigen::Isometry3d upsideDownView(const MC& config) {
    const Eigen::Vector3d centre = centreOf(config);
    return cameraLookingAt(centre + Eigen::Vector3d(60, 120, -430), centre, 172.0);
}

class DetectionOfEveryTarget : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(DetectionOfEveryTarget, findsThePointsWhereTheCameraSeesThem) {
    const DetectionCase& c = GetParam();
    const std::vector<PrintedTarget> printed = printTarget(c.config);
    ASSERT_EQ(printed.size(), 1u);
    const TargetRenderer& renderer = testRenderer();
    std::vector<Eigen::Isometry3d> poses = twoViews(c.config);
    // Points are named by the target, not by how the camera holds it.
    if (c.hasOrientation) poses.push_back(upsideDownView(c.config));
    std::vector<cv::Mat> views;
    for (const Eigen::Isometry3d& pose : poses)
        views.push_back(renderer.render(printed[0].image, printed[0].pixelFromTarget, pose));
    std::unique_ptr<SharedImageSet> images = imageSetOf(views);

    MarkerDetectionAlgorithm detection(images.get());
    detection.setMarkerConfig(c.config);
    detection.compute();
    ASSERT_EQ(detection.status(), Algorithm::Success);

    const std::vector<Eigen::Vector3d> markerPoints = c.config.markerPoints();
    ASSERT_EQ(detection.imagePoints().size(), views.size());
    for (size_t v = 0; v < views.size(); ++v) {
        SCOPED_TRACE("view " + std::to_string(v));
        const auto& found = detection.imagePoints()[v];
        const auto& object = detection.objectPoints()[v];
        const auto& ids = detection.pointIds()[v];
        ASSERT_EQ(found.size(), object.size());
        ASSERT_EQ(found.size(), ids.size());
        EXPECT_GE(double(found.size()), c.minimumFound * double(markerPoints.size()));
        // Every point is the target point it claims to be, seen where the camera sees it.
        const std::vector<Eigen::Vector2d> truth = renderer.project(object, poses[v]);
        double squares = 0.0, worst = 0.0;
        for (size_t i = 0; i < found.size(); ++i) {
            ASSERT_GE(ids[i], 0);
            ASSERT_LT(size_t(ids[i]), markerPoints.size());
            EXPECT_LT((object[i] - markerPoints[size_t(ids[i])]).norm(), 1e-9);
            const double error = (found[i] - truth[i]).norm();
            squares += error * error;
            worst = std::max(worst, error);
        }
        EXPECT_LT(std::sqrt(squares / double(found.size())), c.rmsTolerance);
        EXPECT_LT(worst, c.maxTolerance);
        // Without a calibration on the image set there are no poses.
        EXPECT_TRUE(detection.reprojectedImagePoints()[v].empty());
    }
    EXPECT_TRUE(detection.cameraPoses().empty());
    // The overlay output shows each view.
    OwningDataList output = detection.takeOutput();
    std::unique_ptr<SharedImageSet> overlay = output.extractFirstImage();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->size(), int(views.size()));
    EXPECT_EQ(overlay->get(0)->channels(), 3);
}

INSTANTIATE_TEST_SUITE_P(Targets, DetectionOfEveryTarget, ::testing::ValuesIn(detectionCases()),
                         [](const auto& info) { return info.param.name; });

TEST(MarkerDetection, findsTheSameInASetAsInEachImageAlone) {
    // Views are searched in parallel; what is found must not depend on it.
    const MC config = charucoConfig();
    const std::vector<PrintedTarget> printed = printTarget(config);
    std::vector<cv::Mat> views;
    for (const Eigen::Isometry3d& pose : viewsAround(centreOf(config), 450.0, 6))
        views.push_back(testRenderer().render(printed[0].image, printed[0].pixelFromTarget, pose));
    std::unique_ptr<SharedImageSet> all = imageSetOf(views);
    MarkerDetectionAlgorithm together(all.get());
    together.setMarkerConfig(config);
    together.compute();
    ASSERT_EQ(together.status(), Algorithm::Success);
    for (size_t v = 0; v < views.size(); ++v) {
        std::unique_ptr<SharedImageSet> one = imageSetOf({views[v]});
        MarkerDetectionAlgorithm alone(one.get());
        alone.setMarkerConfig(config);
        alone.compute();
        ASSERT_EQ(alone.status(), Algorithm::Success);
        EXPECT_EQ(alone.imagePoints()[0], together.imagePoints()[v]) << "view " << v;
        EXPECT_EQ(alone.pointIds()[0], together.pointIds()[v]) << "view " << v;
    }
}

TEST(MarkerDetection, namesChessboardCornersByTheBoardNotByTheDetector) {
    // In this view OpenCV's sector-based detector starts at the far end of the board.
    const MC config = chessboardConfig();
    const std::vector<PrintedTarget> printed = printTarget(config);
    const Eigen::Isometry3d pose =
        cameraLookingAt(centreOf(config) + Eigen::Vector3d(230, -150, -330), centreOf(config), -12.0);
    const cv::Mat view = testRenderer().render(printed[0].image, printed[0].pixelFromTarget, pose);
    const Eigen::Vector2d origin = testRenderer().project({Eigen::Vector3d::Zero()}, pose)[0];
    const cv::Size pattern(9, 6);
    std::vector<cv::Point2f> corners;
    ASSERT_TRUE(cv::findChessboardCornersSB(view, pattern, corners, cv::CALIB_CB_NORMALIZE_IMAGE));
    ASSERT_GT(std::hypot(corners[0].x - origin.x(), corners[0].y - origin.y()), 100.0);
    TargetDetection::orientChessboardCorners(view, corners, pattern);
    EXPECT_LT(std::hypot(corners[0].x - origin.x(), corners[0].y - origin.y()), 0.5);
    // Already in order: unchanged.
    const std::vector<cv::Point2f> ordered = corners;
    TargetDetection::orientChessboardCorners(view, corners, pattern);
    EXPECT_EQ(corners, ordered);
}

TEST(MarkerDetection, estimatesPosesWithTheImageSetsCalibration) {
    const MC config = charucoConfig();
    const std::vector<PrintedTarget> printed = printTarget(config);
    const PinholeCamera camera = testCamera();
    const TargetRenderer& renderer = testRenderer();
    const std::vector<Eigen::Isometry3d> poses = twoViews(config);
    std::vector<cv::Mat> views;
    for (const Eigen::Isometry3d& pose : poses)
        views.push_back(renderer.render(printed[0].image, printed[0].pixelFromTarget, pose));
    // A blank image between the two: no pose for it, and the poses say which images they belong to.
    views.insert(views.begin() + 1, cv::Mat(camera.size, CV_8UC1, cv::Scalar(200)));
    // Colour images are searched as well as grayscale ones.
    cv::cvtColor(views[2], views[2], cv::COLOR_GRAY2RGB);
    std::unique_ptr<SharedImageSet> images = imageSetOf(views);
    auto calibration = std::make_unique<CameraCalibrationDataComponent>();
    calibration->imageSize = Eigen::Vector2i(camera.size.width, camera.size.height);
    calibration->K = camera.K;
    calibration->distortion = camera.distortion;
    images->components().addComponent(std::move(calibration));

    MarkerDetectionAlgorithm detection(images.get());
    detection.setMarkerConfig(config);
    detection.outputVisualization = false;
    detection.compute();
    ASSERT_EQ(detection.status(), Algorithm::Success);
    EXPECT_TRUE(detection.takeOutput().empty());

    std::vector<double> errors;
    const std::vector<Eigen::Isometry3d> estimated = detection.cameraPoses(&errors);
    ASSERT_EQ(estimated.size(), 2u);
    EXPECT_EQ(detection.poseImageIndices(), (std::vector<int>{0, 2}));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(detection.imagePoints()[1].empty());
    EXPECT_TRUE(detection.reprojectedImagePoints()[1].empty());
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("pose " + std::to_string(i));
        const Eigen::Isometry3d& truth = poses[i];
        const double angle = Eigen::AngleAxisd(estimated[i].linear() * truth.linear().transpose()).angle();
        EXPECT_LT(angle * 180.0 / M_PI, 0.1);
        EXPECT_LT((estimated[i].translation() - truth.translation()).norm(), 0.003 * truth.translation().norm());
        EXPECT_LT(errors[i], 0.2);
        const size_t image = size_t(detection.poseImageIndices()[i]);
        EXPECT_EQ(detection.reprojectedImagePoints()[image].size(), detection.imagePoints()[image].size());
    }
}

/// One generated marker per view; every view's marker is found under its own id.
void expectSingleMarkersFound(const MC& config, const std::vector<int>& expectedIds) {
    const std::vector<PrintedTarget> printed = printTarget(config, 300.0, 15);
    ASSERT_EQ(printed.size(), expectedIds.size());
    const TargetRenderer& renderer = testRenderer();
    std::vector<cv::Mat> views;
    std::vector<Eigen::Isometry3d> poses;
    const std::vector<Eigen::Vector3d> markerPoints = config.markerPoints();
    for (size_t i = 0; i < printed.size(); ++i) {
        // Markers are drawn centred on their own frame; the views look at that frame.
        poses.push_back(cameraLookingAt(Eigen::Vector3d(60.0 * (i % 2 ? 1 : -1), -40, -250), Eigen::Vector3d::Zero(),
                                        10.0 * double(i)));
        views.push_back(renderer.render(printed[i].image, printed[i].pixelFromTarget, poses.back()));
    }
    std::unique_ptr<SharedImageSet> images = imageSetOf(views);
    MarkerDetectionAlgorithm detection(images.get());
    detection.setMarkerConfig(config);
    detection.compute();
    ASSERT_EQ(detection.status(), Algorithm::Success);
    for (size_t i = 0; i < printed.size(); ++i) {
        SCOPED_TRACE("marker " + std::to_string(i));
        EXPECT_EQ(detection.markerIds()[i], std::vector<int>{expectedIds[i]});
        EXPECT_EQ(detection.pointIds()[i], (std::vector<int>{int(4 * i), int(4 * i + 1), int(4 * i + 2), int(4 * i + 3)}));
        // Corners in the marker's own frame (the transform is the identity here).
        std::vector<Eigen::Vector3d> local(markerPoints.begin() + 4 * long(i), markerPoints.begin() + 4 * long(i) + 4);
        const std::vector<Eigen::Vector2d> truth = renderer.project(local, poses[i]);
        for (size_t k = 0; k < 4; ++k) EXPECT_LT((detection.imagePoints()[i][k] - truth[k]).norm(), 0.2) << "corner " << k;
    }
}

TEST(MarkerDetection, findsGeneratedArucoMarkersByTheirIds) {
    MC config;
    config.setMarkerType(MC::ARUCO_MARKERS);
    MC::ArucoMarkerInfo a;
    a.id = 17;
    a.dictionary = 0;
    a.size = 60.0;
    MC::ArucoMarkerInfo b = a;
    b.id = 5;
    b.dictionary = 10;  // DICT_6X6_250
    config.addArucoMarker(a);
    config.addArucoMarker(b);
    expectSingleMarkersFound(config, {17, 5});
}

TEST(MarkerDetection, findsGeneratedAprilTagsOfOpenCVAndLibapriltagFamilies) {
    MC config;
    config.setMarkerType(MC::APRIL_TAGS);
    MC::AprilTagInfo a;
    a.id = 42;
    a.family = MC::AprilTagFamily::Tag36h11;
    a.marker_size = 60.0;
    MC::AprilTagInfo b = a;
    b.id = 9;
    b.family = MC::AprilTagFamily::TagCircle21h7;
    MC::AprilTagInfo c = a;
    c.id = 100;
    c.family = MC::AprilTagFamily::TagStandard41h12;
    config.addAprilTag(a);
    config.addAprilTag(b);
    config.addAprilTag(c);
    expectSingleMarkersFound(config, {42, 9, 100});
}

// Large images are searched at a reduced size: a noisy 4 MP view of a board is found with
// full-size accuracy, and a large image of noise is given up quickly (at full size, either
// took minutes).
TEST(MarkerDetection, findsChessboardsInLargeNoisyImagesAtFullAccuracy) {
    const MC config = chessboardConfig();
    const std::vector<PrintedTarget> printed = printTarget(config, 254.0);
    const TargetRenderer renderer(PinholeCamera::make(2300.0, 1210.0, 890.0, cv::Size(2400, 1800), -0.05), 1);
    const Eigen::Vector3d centre = centreOf(config);
    const Eigen::Isometry3d pose = cameraLookingAt(centre + Eigen::Vector3d(-150, 90, -520), centre, 8.0);
    cv::Mat view = renderer.render(printed[0].image, printed[0].pixelFromTarget, pose);
    cv::Mat noise(view.size(), CV_16SC1);
    cv::randn(noise, 0, 10);
    view.convertTo(view, CV_16S);
    cv::Mat noisy;
    cv::add(view, noise, noisy);
    noisy.convertTo(noisy, CV_8U);
    cv::Mat random(3000, 3000, CV_8UC1);
    cv::randu(random, 0, 256);

    std::unique_ptr<SharedImageSet> images = imageSetOf({noisy, random});
    MarkerDetectionAlgorithm detection(images.get());
    detection.setMarkerConfig(config);
    detection.compute();
    ASSERT_EQ(detection.status(), Algorithm::Success);
    ASSERT_EQ(detection.imagePoints().size(), 2u);
    EXPECT_TRUE(detection.imagePoints()[1].empty());
    const auto& found = detection.imagePoints()[0];
    ASSERT_EQ(found.size(), config.markerPoints().size());
    // Where a refinement at full size from the true corners ends: the reduced search must
    // lose nothing against it. Against the truth, the noise and the aliasing of a rendering
    // with one sample per pixel add their own error.
    const std::vector<Eigen::Vector2d> truth = renderer.project(detection.objectPoints()[0], pose);
    std::vector<cv::Point2f> refined;
    for (const Eigen::Vector2d& p : truth) refined.emplace_back(float(p.x()), float(p.y()));
    const int window = config.chessboardParameters().corner_refinement_win_size;
    cv::cornerSubPix(noisy, refined, cv::Size(window, window), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001));
    double squares = 0.0, worst = 0.0, apart = 0.0;
    for (size_t i = 0; i < found.size(); ++i) {
        const double error = (found[i] - truth[i]).norm();
        squares += error * error;
        worst = std::max(worst, error);
        apart = std::max(apart, (found[i] - Eigen::Vector2d(refined[i].x, refined[i].y)).norm());
    }
    EXPECT_LT(apart, 0.02);
    EXPECT_LT(std::sqrt(squares / double(found.size())), 0.25);
    EXPECT_LT(worst, 0.5);
}

TEST(MarkerDetection, failsWithAReasonWhenTheTargetIsNowhere) {
    const PinholeCamera camera = testCamera();
    std::unique_ptr<SharedImageSet> images =
        imageSetOf({cv::Mat(camera.size, CV_8UC1, cv::Scalar(128)), cv::Mat(camera.size, CV_8UC1, cv::Scalar(30))});
    LogCapture log;
    MarkerDetectionAlgorithm detection(images.get());
    detection.setMarkerConfig(chessboardConfig());
    detection.compute();
    EXPECT_EQ(detection.status(), Algorithm::Error);
    EXPECT_TRUE(log.contains("found in none of the 2 images")) << log.all();
    EXPECT_TRUE(detection.imagePoints().empty());
    EXPECT_TRUE(detection.takeOutput().empty());
}

TEST(MarkerDetection, refusesWhatItCannotDo) {
    const PinholeCamera camera = testCamera();
    MC stags;
    stags.setMarkerType(MC::STAGS);
    MC::STagInfo tag;
    tag.id = 1;
    stags.addSTag(tag);
    MC tooSmall = chessboardConfig();
    MC::ChessboardInfo info = tooSmall.chessboardParameters();
    info.grid_size = {1, 5};
    tooSmall.setChessboardParameters(info);

    enum Calibration { None, OtherSize, FisheyeWithFiveCoefficients };
    struct Case {
        std::string name;
        MC config;
        Calibration calibration;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"stags", stags, None, Algorithm::Unsupported, "no STag library"},
        {"invalid configuration", tooSmall, None, Algorithm::InvalidInput, "invalid marker configuration"},
        {"calibration of another size", chessboardConfig(), OtherSize, Algorithm::InvalidInput,
         "is for 640 x 480 images"},
        {"fisheye calibration with a fifth coefficient", chessboardConfig(), FisheyeWithFiveCoefficients,
         Algorithm::InvalidInput, "the fisheye model has four"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SharedImageSet> images = imageSetOf({cv::Mat(camera.size, CV_8UC1, cv::Scalar(128))});
        if (c.calibration != None) {
            auto calibration = std::make_unique<CameraCalibrationDataComponent>();
            calibration->K = camera.K;
            if (c.calibration == OtherSize) {
                calibration->imageSize = Eigen::Vector2i(640, 480);
            } else {
                calibration->lensModel = CameraCalibrationSettings::FISHEYE;
                // A standard camera's k3 slot, which the fisheye model does not have.
                calibration->distortion.valueRef()(4) = 0.01;
            }
            images->components().addComponent(std::move(calibration));
        }
        LogCapture log;
        MarkerDetectionAlgorithm detection(images.get());
        detection.setMarkerConfig(c.config);
        detection.compute();
        EXPECT_EQ(detection.status(), c.status);
        EXPECT_TRUE(log.contains(c.reason)) << log.all();
    }

    // No image set at all: refused by the run, not a crash.
    MarkerDetectionAlgorithm absent(nullptr);
    absent.setMarkerConfig(chessboardConfig());
    absent.compute();
    EXPECT_EQ(absent.status(), Algorithm::InvalidInput);
}

TEST(MarkerDetection, acceptsOnlyOneSetOfEightBitImages) {
    auto gray = imageSetOf({cv::Mat(48, 64, CV_8UC1, cv::Scalar(0))});
    auto rgb = std::make_unique<SharedImageSet>(MemImage::fromMat(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0))));
    auto floats = std::make_unique<SharedImageSet>(MemImage::fromMat(cv::Mat(48, 64, CV_32FC1, cv::Scalar(0))));
    auto twoChannels = std::make_unique<SharedImageSet>(MemImage::fromMat(cv::Mat(48, 64, CV_8UC2, cv::Scalar(0))));
    auto empty = std::make_unique<SharedImageSet>();
    struct Case {
        std::string name;
        DataList list;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"gray", DataList{gray.get()}, true},
        {"rgb", DataList{rgb.get()}, true},
        {"float", DataList{floats.get()}, false},
        {"two channels", DataList{twoChannels.get()}, false},
        {"empty set", DataList{empty.get()}, false},
        {"absent", DataList{nullptr}, false},
        {"nothing", DataList{}, false},
        {"two sets", DataList{gray.get(), rgb.get()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Algorithm* algorithm = nullptr;
        EXPECT_EQ(MarkerDetectionAlgorithm::createCompatible(c.list, nullptr), c.accepted);
        EXPECT_EQ(MarkerDetectionAlgorithm::createCompatible(c.list, &algorithm), c.accepted);
        EXPECT_EQ(algorithm != nullptr, c.accepted);
        delete algorithm;
    }
}

}  // namespace
}  // namespace Tervalon

namespace Tervalon {
namespace {

// Searches noise for a target under growing memory margins, from one too small to start to
// one that holds the whole search, printing each reason; ends the process with 0 when the
// smallest margin's reason named the shortage in words, no reason held the standard
// library's text and the largest margin ended in an ordinary "not found". The circle grid's
// search fails in OpenCV's allocator at some margins and in the standard library's at
// others; the chessboard's searches are tried one after the other, and a shortage in one of
// them must not read as a board that is not there.
[[noreturn]] void detectWithGrowingMemory(const MC& config) {
    cv::setNumThreads(0);  // every allocation in this thread, in the same order each time
    cv::Mat noise(960, 1280, CV_8U);
    cv::randu(noise, 0, 256);
    bool worded = true;
    for (size_t kib = 64; kib <= 262144; kib *= 2) {
        TargetDetection::Detector detector(config);
        TargetDetection::Result result;
        TervalonTest::withMemoryMargin(kib << 10, [&] { result = detector.detect(noise); });
        std::fprintf(stderr, "%zu KiB: %s\n", kib, result.reason.c_str());
        const bool shortage = result.reason.rfind("not enough memory", 0) == 0;
        worded = worded && !result.found && result.reason.find("std::") == std::string::npos &&
                 (kib > 64 || shortage) && (kib < 262144 || !shortage);
    }
    std::exit(worded ? 0 : 1);
}

}  // namespace

TEST(MarkerDetection, runningOutOfMemoryIsReportedInWords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(detectWithGrowingMemory(circleBoardConfig()), testing::ExitedWithCode(0), "KiB: not enough memory");
    EXPECT_EXIT(detectWithGrowingMemory(chessboardConfig()), testing::ExitedWithCode(0), "KiB: not enough memory");
}

}  // namespace Tervalon
