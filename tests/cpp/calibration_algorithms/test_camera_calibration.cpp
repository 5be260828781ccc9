/*
 * Checks the camera calibration end to end on synthetic images: targets are printed, rendered
 * through a known test camera from known poses, and the recovered intrinsics, distortion, per-view
 * poses and errors are compared with the ones used for rendering. Rendered view sets are built
 * once and shared through a name-keyed cache, so every test that asks for "chessboard" sees the
 * same ten images. Each run wires a SharedImageSet into a CameraCalibrationAlgorithm, sets the
 * marker config and settings, then calls compute(), in that order, before reading any result.
 * Further tests cover settings that fix or zero parameters, view selection, outlier removal, the
 * fisheye model, the component written back to the image set, and exact agreement with
 * cv::calibrateCamera.
 */
#include "calibration_algorithms/CalibrationTestTargets.h"

#include "platform/data/DataList.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration_algorithms/CameraCalibrationAlgorithm.h"
#include "platform/vision/calibration_algorithms/MarkerDetectionAlgorithm.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>

namespace Tervalon {
namespace {

using namespace TestSupport;

/// Ten views of a target through the test camera, from `distance` mm, rendered once per target.
struct Views {
    // One rendered image per entry of poses, in the same order, so index v of both describes the
    // same view.
    std::vector<cv::Mat> images;
    std::vector<Eigen::Isometry3d> poses;
};

// The cache is keyed by name only: a later call with the same name returns the first result even
// if config, count or distance differ, so each distinct setup needs its own name. If printing
// fails, an empty entry is stored under the name and returned from then on.
const Views& viewsOf(const std::string& name, const MC& config, int count = 10, double distance = 480.0) {
    // A std::map never invalidates references to its elements on insertion, so the references
    // handed out stay valid for the rest of the test program.
    static std::map<std::string, Views> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Views views;
    const std::vector<PrintedTarget> printed = printTarget(config);
    // The rendering below uses printed[0] alone, so the target must come out as exactly one print.
    if (printed.size() != 1) {
        ADD_FAILURE() << "the target could not be printed";
        return cache[name];
    }
    views.poses = viewsAround(centreOf(config), distance, count);
    for (const Eigen::Isometry3d& pose : views.poses)
        views.images.push_back(testRenderer().render(printed[0].image, printed[0].pixelFromTarget, pose));
    // Stores the views and returns a reference into the cache rather than to the local copy.
    return cache[name] = views;
}

// One parameter of the board test; the name also selects the cached views and becomes the test's
// name.
struct CalibrationCase {
    std::string name;
    MC config;
    // Passed on to viewsOf, so it only takes effect the first time this case's name is rendered.
    double distance = 480.0;  // mm from the target
};

// Lets googletest print the case by its name instead of dumping the bytes of the struct.
void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class CalibrationOfEveryBoard : public ::testing::TestWithParam<CalibrationCase> {};

// The true camera is known exactly, so each board type must recover it within fractions of a
// percent from its ten views.
TEST_P(CalibrationOfEveryBoard, recoversTheCameraThatTookThePictures) {
    const CalibrationCase& c = GetParam();
    const Views& views = viewsOf(c.name, c.config, 10, c.distance);
    // The algorithm writes its result into this set, which is checked at the end of the test.
    std::unique_ptr<SharedImageSet> images = imageSetOf(views.images);
    const PinholeCamera truth = testCamera();

    CameraCalibrationAlgorithm calibration(images.get());
    calibration.setMarkerConfig(c.config);
    calibration.compute();
    // Every result read below would be meaningless after a failed run, so the test stops here.
    ASSERT_EQ(calibration.status(), Algorithm::Success);

    // A relative band of 0.5 %: for a focal length of 800 pixels the estimate may be off by at
    // most 4 pixels.
    const Eigen::Matrix3d& K = calibration.intrinsicMatrix();
    EXPECT_NEAR(K(0, 0), truth.K(0, 0), 0.005 * truth.K(0, 0));
    EXPECT_NEAR(K(1, 1), truth.K(1, 1), 0.005 * truth.K(1, 1));
    EXPECT_NEAR(K(0, 2), truth.K(0, 2), 0.005 * truth.K(0, 2));
    EXPECT_NEAR(K(1, 2), truth.K(1, 2), 0.005 * truth.K(1, 2));
    // Index 0 is k1; it is checked against an absolute band since it can be near zero.
    EXPECT_NEAR(calibration.distortion()(0), truth.distortion(0), 0.02);
    EXPECT_LT(calibration.meanReprojectionError(), 0.3);
    // The deviation must be positive, so the solver did estimate an uncertainty, yet smaller than
    // the accuracy demanded of fx itself.
    EXPECT_GT(calibration.stdIntrinsics()(0), 0.0);
    EXPECT_LT(calibration.stdIntrinsics()(0), 0.005 * truth.K(0, 0));

    // Every view was used; its pose is the one it was rendered from.
    EXPECT_EQ(calibration.autoSelectedBoards(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::vector<double> errors;
    // Fills errors with one mean reprojection error per used view, parallel to the returned poses.
    const std::vector<Eigen::Matrix4d> poses = calibration.cameraPoses(&errors);
    ASSERT_EQ(poses.size(), views.poses.size());
    ASSERT_EQ(errors.size(), poses.size());
    ASSERT_EQ(calibration.imagePoints().size(), poses.size());
    ASSERT_EQ(calibration.reprojectedImagePoints().size(), poses.size());
    for (size_t v = 0; v < poses.size(); ++v) {
        SCOPED_TRACE("view " + std::to_string(v));
        // If both rotations agree, this product is the identity; its angle-axis angle is the
        // rotation error.
        const Eigen::Matrix3d rotation = poses[v].topLeftCorner<3, 3>() * views.poses[v].linear().transpose();
        EXPECT_LT(Eigen::AngleAxisd(rotation).angle() * 180.0 / M_PI, 0.2);
        // The translation may be off by 1 % of the view's distance, about 4.8 mm at 480 mm.
        EXPECT_LT((poses[v].topRightCorner<3, 1>() - views.poses[v].translation()).norm(),
                  0.01 * views.poses[v].translation().norm());
        EXPECT_LT(errors[v], 0.4);
        // Each detected point must have exactly one reprojection.
        EXPECT_EQ(calibration.reprojectedImagePoints()[v].size(), calibration.imagePoints()[v].size());
    }

    // The image set now carries the calibration.
    const auto* component = images->components().findComponent<CameraCalibrationDataComponent>();
    // compute() attaches a CameraCalibrationDataComponent to the image set on success.
    ASSERT_TRUE(component);
    // Exact equality: the component holds the very values the algorithm reports.
    EXPECT_EQ(component->K.value(), K);
    EXPECT_EQ(component->distortion.value(), calibration.distortion());
    // Width then height of the test camera's images.
    EXPECT_EQ(component->imageSize.value(), Eigen::Vector2i(1280, 960));
    EXPECT_EQ(component->mre.value(), calibration.meanReprojectionError());
    EXPECT_EQ(component->stdK.value(), calibration.stdIntrinsics());
}

// The lambda names each instance after its case, so failures read as
// Boards/CalibrationOfEveryBoard.recoversTheCameraThatTookThePictures/charuco and so on.
INSTANTIATE_TEST_SUITE_P(Boards, CalibrationOfEveryBoard,
                         ::testing::Values(CalibrationCase{"chessboard", chessboardConfig()},
                                           CalibrationCase{"charuco", charucoConfig()},
                                           CalibrationCase{"circle_board", circleBoardConfig(true)},
                                           CalibrationCase{"aruco_board", arucoBoardConfig()},
                                           CalibrationCase{"apriltag_board", aprilTagBoardConfig(
                                                                                 MC::AprilTagFamily::TagStandard41h12,
                                                                                 30.0)},
                                           // Small tags further away: their corners must not
                                           // shrink towards the tags' middles.
                                           CalibrationCase{"apriltag_board_36h11",
                                                           aprilTagBoardConfig(MC::AprilTagFamily::Tag36h11, 10.0,
                                                                               30.0, {6, 4}),
                                                           600.0}),
                         [](const auto& info) { return info.param.name; });

/// Runs a calibration of the chessboard views with the given settings.
struct CalibrationRun {
    // Declared before the calibration, so it is destroyed after it: the algorithm was given a raw
    // pointer to this set.
    std::unique_ptr<SharedImageSet> images;
    std::unique_ptr<CameraCalibrationAlgorithm> calibration;
};

// The ten cached chessboard views come first and any extra views are appended, so extras get
// indices 10 and up in autoSelectedBoards().
CalibrationRun calibrateChessboard(const CameraCalibrationSettings& settings, std::vector<cv::Mat> extraViews = {}) {
    CalibrationRun run;
    std::vector<cv::Mat> images = viewsOf("chessboard", chessboardConfig()).images;
    images.insert(images.end(), extraViews.begin(), extraViews.end());
    run.images = imageSetOf(images);
    run.calibration = std::make_unique<CameraCalibrationAlgorithm>(run.images.get());
    run.calibration->setMarkerConfig(chessboardConfig());
    // Settings are copied in after the marker config and before compute(), which is when they are
    // read.
    run.calibration->settings = settings;
    run.calibration->compute();
    return run;
}

// Runs the chessboard calibration once with default settings as a reference, then once per case
// with a single setting changed.
TEST(CameraCalibration, honoursTheSettingsThatFixOrZeroParameters) {
    struct Case {
        std::string name;
        std::function<void(CameraCalibrationSettings&)> set;
        /// Gets the calibration and the mean error of one with the default settings.
        std::function<void(const CameraCalibrationAlgorithm&, double)> check;
    };
    const std::vector<Case> cases = {
        {"fixed principal point stays in the image centre",
         [](auto& s) { s.m_fixPrincipalPoint = true; },
         [](const auto& c, double) {
             // 639.5 and 479.5 are (1280 - 1) / 2 and (960 - 1) / 2, the image centre used as the
             // starting principal point; fixed, they must stay there exactly.
             EXPECT_EQ(c.intrinsicMatrix()(0, 2), 639.5);
             EXPECT_EQ(c.intrinsicMatrix()(1, 2), 479.5);
             // Index 2 of the deviations is cx; a fixed parameter has no uncertainty.
             EXPECT_EQ(c.stdIntrinsics()(2), 0.0);
         }},
        {"fixed aspect ratio keeps fx = fy",
         [](auto& s) { s.m_fixAspectRatio = true; },
         [](const auto& c, double) { EXPECT_EQ(c.intrinsicMatrix()(0, 0), c.intrinsicMatrix()(1, 1)); }},
        {"zero tangential distortion",
         [](auto& s) { s.m_zeroTangentialDistortion = true; },
         [](const auto& c, double) {
             // Indices 2 and 3 are the tangential coefficients p1 and p2.
             EXPECT_EQ(c.distortion()(2), 0.0);
             EXPECT_EQ(c.distortion()(3), 0.0);
             // The lens is still found: fx stays within 4 pixels of 800.
             EXPECT_NEAR(c.intrinsicMatrix()(0, 0), 800.0, 4.0);
         }},
        {"zero radial distortion",
         [](auto& s) { s.m_zeroRadialDistortion = true; },
         [](const auto& c, double usual) {
             // Indices 0, 1 and 4 are k1, k2 and k3 in OpenCV's order k1, k2, p1, p2, k3.
             EXPECT_EQ(c.distortion()(0), 0.0);
             EXPECT_EQ(c.distortion()(1), 0.0);
             EXPECT_EQ(c.distortion()(4), 0.0);
             // The lens does distort: without radial terms the fit is clearly worse.
             EXPECT_GT(c.meanReprojectionError(), 2.0 * usual);
         }},
        {"fixed k3 keeps its start, zero",
         [](auto& s) { s.m_fixRadialDistortion = {false, false, true}; },
         [](const auto& c, double) {
             EXPECT_EQ(c.distortion()(4), 0.0);
             // k1 must still be estimated, so holding k3 did not hold the other radial terms.
             EXPECT_NE(c.distortion()(0), 0.0);
             EXPECT_LT(c.meanReprojectionError(), 0.3);
         }},
    };
    // The reference run is shared by all cases, so it is computed only once.
    const CalibrationRun usual = calibrateChessboard(CameraCalibrationSettings());
    ASSERT_EQ(usual.calibration->status(), Algorithm::Success);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraCalibrationSettings settings;
        c.set(settings);
        CalibrationRun run = calibrateChessboard(settings);
        ASSERT_EQ(run.calibration->status(), Algorithm::Success);
        // The reference error is what the zero-radial case compares against.
        c.check(*run.calibration, usual.calibration->meanReprojectionError());
    }
}

// With auto-selection on and a limit of six, the algorithm must pick six of the ten views, the
// same ones on every run, and use all of them when the limit exceeds the count.
TEST(CameraCalibration, selectsDiverseViewsUpToTheMaximum) {
    CameraCalibrationSettings settings;
    settings.m_useAutoSelection = true;
    settings.m_maxSelection = 6;
    CalibrationRun first = calibrateChessboard(settings);
    ASSERT_EQ(first.calibration->status(), Algorithm::Success);
    const std::vector<int> selected = first.calibration->autoSelectedBoards();
    ASSERT_EQ(selected.size(), 6u);
    // Selected views are reported by their index in the image set, in ascending order.
    EXPECT_TRUE(std::is_sorted(selected.begin(), selected.end()));
    // Usable images counts every view with a detection, selected or not.
    EXPECT_EQ(first.calibration->usableImages().size(), 10u);
    // Poses are reported only for the views that took part in the fit.
    EXPECT_EQ(first.calibration->cameraPoses().size(), 6u);
    // Six views constrain the camera less than ten, hence the wider band of 8 pixels.
    EXPECT_NEAR(first.calibration->intrinsicMatrix()(0, 0), 800.0, 8.0);
    // The same images give the same choice.
    CalibrationRun second = calibrateChessboard(settings);
    EXPECT_EQ(second.calibration->autoSelectedBoards(), selected);
    // More allowed than there are: all of them.
    settings.m_maxSelection = 30;
    // A limit of 30 over ten views leaves all ten selected.
    EXPECT_EQ(calibrateChessboard(settings).calibration->autoSelectedBoards().size(), 10u);
}

TEST(CameraCalibration, recalibratesWithoutTheViewsThatDoNotFit) {
    // An eleventh view taken with another lens does not fit the camera of the other ten.
    const PinholeCamera other = PinholeCamera::make(880.0, 600.0, 500.0, cv::Size(1280, 960), 0.1, 0.0);
    const std::vector<PrintedTarget> printed = printTarget(chessboardConfig());
    // Rendered from 150, 100 and -400 mm off the target's centre, looking at that centre.
    const cv::Mat stranger = TargetRenderer(other).render(
        printed[0].image, printed[0].pixelFromTarget,
        cameraLookingAt(centreOf(chessboardConfig()) + Eigen::Vector3d(150, 100, -400), centreOf(chessboardConfig())));

    CameraCalibrationSettings settings;
    CalibrationRun plain = calibrateChessboard(settings, {stranger});
    ASSERT_EQ(plain.calibration->status(), Algorithm::Success);
    // Without recalibration the foreign view, index 10, is part of the fit.
    EXPECT_EQ(plain.calibration->autoSelectedBoards().size(), 11u);

    settings.m_recalibrateWithInliers = true;
    // Views whose error exceeds 0.5 pixels are dropped before the second fit; the foreign view
    // must be the only one removed.
    settings.m_reprojectionErrorThreshold = 0.5;
    CalibrationRun recalibrated = calibrateChessboard(settings, {stranger});
    ASSERT_EQ(recalibrated.calibration->status(), Algorithm::Success);
    EXPECT_EQ(recalibrated.calibration->autoSelectedBoards(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_LT(recalibrated.calibration->meanReprojectionError(), 0.3);
    // Dropping the foreign view must also improve the error over the run that kept it.
    EXPECT_LT(recalibrated.calibration->meanReprojectionError(), plain.calibration->meanReprojectionError());
    EXPECT_NEAR(recalibrated.calibration->intrinsicMatrix()(0, 0), 800.0, 4.0);
}

// The views were taken through the standard lens model, so the fisheye fit is held to looser
// limits.
TEST(CameraCalibration, fitsTheFisheyeModelToo) {
    CameraCalibrationSettings settings;
    settings.m_lensModel = CameraCalibrationSettings::FISHEYE;
    CalibrationRun run = calibrateChessboard(settings);
    ASSERT_EQ(run.calibration->status(), Algorithm::Success);
    // The fisheye model bends rays differently from the lens that took the pictures; it
    // still has to describe them closely.
    EXPECT_LT(run.calibration->meanReprojectionError(), 0.5);
    // A 1 % band, about 6.5 pixels in x and 4.8 in y.
    EXPECT_NEAR(run.calibration->intrinsicMatrix()(0, 2), 645.0, 0.01 * 645.0);
    EXPECT_NEAR(run.calibration->intrinsicMatrix()(1, 2), 478.0, 0.01 * 478.0);
    EXPECT_GT(run.calibration->stdIntrinsics()(0), 0.0);
    // cv::fisheye has four distortion coefficients, so the fifth slot of the five-element result
    // stays zero.
    EXPECT_EQ(run.calibration->distortion()(4), 0.0);
}

/// A wide-angle lens of cv::fisheye's model: 1280 x 960, f = 560, about 75 degrees from the
/// axis to the image corners.
PinholeCamera fisheyeCamera() {
    // Four coefficients of cv::fisheye's model, passed as the last argument.
    return PinholeCamera::makeFisheye(560.0, 643.0, 476.0, cv::Size(1280, 960), Eigen::Vector4d(0.04, -0.02, 0.006, -0.001));
}

/// Twelve close views of the chessboard through fisheyeCamera(), where the lens bends the
/// board clearly; rendered once.
const Views& fisheyeChessboardViews() {
    // A function-local static is initialised once, on first call; a failed print leaves it empty
    // for every later call.
    static const Views views = [] {
        Views v;
        const std::vector<PrintedTarget> printed = printTarget(chessboardConfig());
        if (printed.size() != 1) {
            ADD_FAILURE() << "the target could not be printed";
            return v;
        }
        const TargetRenderer renderer(fisheyeCamera());
        // 300 mm is closer than the 480 mm of the other views, so the board fills more of the wide
        // image.
        v.poses = viewsAround(centreOf(chessboardConfig()), 300.0, 12);
        for (const Eigen::Isometry3d& pose : v.poses)
            v.images.push_back(renderer.render(printed[0].image, printed[0].pixelFromTarget, pose));
        return v;
    }();
    return views;
}

// Calibrates with the fisheye model on fisheye views, then runs marker detection on the same image
// set to check that detection picks the fisheye calibration up from the component.
TEST(CameraCalibration, aFisheyeCalibrationIsReadAsOneByMarkerDetection) {
    const Views& views = fisheyeChessboardViews();
    // The loop at the end compares view by view, so all twelve rendered views are required.
    ASSERT_EQ(views.images.size(), 12u);
    std::unique_ptr<SharedImageSet> images = imageSetOf(views.images);
    const PinholeCamera truth = fisheyeCamera();

    CameraCalibrationAlgorithm calibration(images.get());
    calibration.setMarkerConfig(chessboardConfig());
    // Set after setMarkerConfig and before compute(), like any other setting.
    calibration.settings.m_lensModel = CameraCalibrationSettings::FISHEYE;
    calibration.compute();
    ASSERT_EQ(calibration.status(), Algorithm::Success);
    const Eigen::Matrix3d& K = calibration.intrinsicMatrix();
    EXPECT_NEAR(K(0, 0), truth.K(0, 0), 0.005 * truth.K(0, 0));
    EXPECT_NEAR(K(1, 1), truth.K(1, 1), 0.005 * truth.K(1, 1));
    EXPECT_NEAR(K(0, 2), truth.K(0, 2), 0.005 * truth.K(0, 2));
    EXPECT_NEAR(K(1, 2), truth.K(1, 2), 0.005 * truth.K(1, 2));
    // k1 must match the true first fisheye coefficient within 0.01.
    EXPECT_NEAR(calibration.distortion()(0), truth.distortion(0), 0.01);
    EXPECT_LT(calibration.meanReprojectionError(), 0.3);

    const auto* component = images->components().findComponent<CameraCalibrationDataComponent>();
    ASSERT_TRUE(component);
    // The component records the lens model, so a later reader knows how to interpret its
    // distortion.
    EXPECT_EQ(component->lensModel.value(), CameraCalibrationSettings::FISHEYE);
    EXPECT_EQ(component->distortion.value(), calibration.distortion());

    // Detection takes the camera from the attached calibration: the poses it finds are the
    // ones the views were rendered from, and its reprojections fall on the detected points.
    MarkerDetectionAlgorithm detection(images.get());
    detection.setMarkerConfig(chessboardConfig());
    // Only poses and errors are checked, so no visualization output is needed.
    detection.outputVisualization = false;
    detection.compute();
    ASSERT_EQ(detection.status(), Algorithm::Success);
    std::vector<double> errors;
    const std::vector<Eigen::Isometry3d> poses = detection.cameraPoses(&errors);
    ASSERT_EQ(poses.size(), views.poses.size());
    for (size_t v = 0; v < poses.size(); ++v) {
        SCOPED_TRACE("view " + std::to_string(v));
        const Eigen::Isometry3d& pose = views.poses[v];
        // Tighter than the calibration test: 0.1 degrees, and below 0.3 % of the distance, about
        // 0.9 mm at 300 mm.
        EXPECT_LT(Eigen::AngleAxisd(poses[v].linear() * pose.linear().transpose()).angle() * 180.0 / M_PI, 0.1);
        EXPECT_LT((poses[v].translation() - pose.translation()).norm(), 0.003 * pose.translation().norm());
        EXPECT_LT(errors[v], 0.2);
    }
}

// A run that fails for lack of detections must leave the image set exactly as it found it, with or
// without a calibration already on it.
TEST(CameraCalibration, aFailedRunLeavesNoCalibrationBehind) {
    const std::vector<cv::Mat>& good = viewsOf("chessboard", chessboardConfig()).images;
    // A uniform grey image of the same size and type shows no target at all.
    const cv::Mat blank(good[0].size(), CV_8UC1, cv::Scalar(140));
    struct Case {
        std::string name;
        std::vector<cv::Mat> images;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no detections", {blank, blank, blank, blank}, "in 0 of the 4 images"},
        {"too few views", {good[0], blank, good[1], blank}, "in 2 of the 4 images"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs on a bare set and on a set that already carries a calibration.
        for (bool hadCalibration : {false, true}) {
            std::unique_ptr<SharedImageSet> images = imageSetOf(c.images);
            CameraCalibrationDataComponent before;
            // A K of twice the identity cannot be mistaken for a computed one.
            before.K = Eigen::Matrix3d::Identity() * 2.0;
            if (hadCalibration) images->components().addComponent(std::make_unique<CameraCalibrationDataComponent>(before));
            // Collects log messages for the rest of the loop body, so each run is checked against
            // its own messages.
            LogCapture log;
            CameraCalibrationAlgorithm calibration(images.get());
            calibration.setMarkerConfig(chessboardConfig());
            calibration.compute();
            // Missing detections count as incomplete input, not as invalid input.
            EXPECT_EQ(calibration.status(), Algorithm::IncompleteInput);
            EXPECT_TRUE(log.contains(c.reason)) << log.all();
            const auto* component = images->components().findComponent<CameraCalibrationDataComponent>();
            if (hadCalibration) {
                ASSERT_TRUE(component);
                // The earlier component is neither replaced nor altered.
                EXPECT_EQ(*component, before);
            } else {
                EXPECT_FALSE(component);
            }
            // No component is added by a failed run; the only one is the one put there.
            EXPECT_EQ(images->components().size(), hadCalibration ? 1 : 0);
            // Results from a failed run stay empty.
            EXPECT_TRUE(calibration.cameraPoses().empty());
            EXPECT_TRUE(calibration.imagePoints().empty());
        }
    }
}

// Each case must fail with its own status and name the setting or input at fault in the log; no
// case may leave a calibration on the set.
TEST(CameraCalibration, refusesSettingsAndInputsItCannotUse) {
    const std::vector<cv::Mat>& good = viewsOf("chessboard", chessboardConfig()).images;
    // An STag target with a single tag; the expected message says no STag library is available.
    MC stags;
    stags.setMarkerType(MC::STAGS);
    MC::STagInfo tag;
    tag.id = 3;
    stags.addSTag(tag);
    cv::Mat smaller;
    // Half the size of the other views, so the set mixes two image sizes.
    cv::resize(good[2], smaller, cv::Size(640, 480));

    struct Case {
        std::string name;
        std::function<void(CameraCalibrationSettings&)> set;
        MC config;
        std::vector<cv::Mat> images;
        // Compared with Algorithm's status values.
        int status;
        std::string reason;
    };
    // For cases that test the target or the images rather than the settings.
    const auto none = [](CameraCalibrationSettings&) {};
    // The first three good views; enough to start a calibration, so only the case's setting can
    // cause the failure.
    const std::vector<cv::Mat> three(good.begin(), good.begin() + 3);
    const std::vector<Case> cases = {
        {"negative min_detections", [](auto& s) { s.m_minDetections = -1; }, chessboardConfig(), three,
         Algorithm::InvalidInput, "min_detections"},
        {"max_selection below three", [](auto& s) { s.m_useAutoSelection = true; s.m_maxSelection = 2; },
         chessboardConfig(), three, Algorithm::InvalidInput, "max_selection"},
        {"threshold not a number",
         [](auto& s) {
             s.m_recalibrateWithInliers = true;
             // A NaN threshold is checked only because recalibration with inliers is turned on
             // above.
             s.m_reprojectionErrorThreshold = std::nan("");
         },
         chessboardConfig(), three, Algorithm::InvalidInput, "reprojection_error_threshold"},
        {"fisheye with fixed aspect ratio",
         [](auto& s) {
             s.m_lensModel = CameraCalibrationSettings::FISHEYE;
             // The fisheye model cannot hold fx equal to fy, so this combination is refused.
             s.m_fixAspectRatio = true;
         },
         chessboardConfig(), three, Algorithm::InvalidInput, "aspect ratio"},
        {"more points than the target has", [](auto& s) { s.m_minDetections = 1000; }, chessboardConfig(), three,
         Algorithm::IncompleteInput, "at least 1000 points in 0 of the 3 images"},
        {"stags", none, stags, three, Algorithm::Unsupported, "no STag library"},
        {"images of two sizes", none, chessboardConfig(), {good[0], good[1], smaller}, Algorithm::InvalidInput,
         "one image size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SharedImageSet> images = imageSetOf(c.images);
        // Captures from the Info level up, so reasons logged below warning are seen too.
        LogCapture log(Log::Info);
        CameraCalibrationAlgorithm calibration(images.get());
        calibration.setMarkerConfig(c.config);
        // Settings are changed in place on the algorithm before compute().
        c.set(calibration.settings);
        calibration.compute();
        EXPECT_EQ(calibration.status(), c.status);
        EXPECT_TRUE(log.contains(c.reason)) << log.all();
        // No case, whatever its status, may attach a calibration.
        EXPECT_FALSE(images->components().findComponent<CameraCalibrationDataComponent>());
    }

    // A calibration without any image set must report invalid input.
    CameraCalibrationAlgorithm absent(nullptr);
    absent.setMarkerConfig(chessboardConfig());
    absent.compute();
    EXPECT_EQ(absent.status(), Algorithm::InvalidInput);
}

// Eight markers on two perpendicular faces make a non-planar target; all eight must be seen in
// every view, and the camera recovered as well as from flat boards.
TEST(CameraCalibration, calibratesFromMarkersOnTwoFacesOfABox) {
    // Four ArUco markers on the top of a box (z = 0) and four on its front (y = 0): a target
    // that is not flat, so the estimate cannot start from homographies.
    MC config;
    config.setMarkerType(MC::ARUCO_MARKERS);
    Eigen::Matrix3d frontFromMarker;
    // Maps the marker's x to x, its y to -z and its normal z to y, which stands the marker up in
    // the plane y = 0; the determinant is 1, so it is a rotation.
    frontFromMarker << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    // Ids run from 0 to 7, one per marker.
    int id = 0;
    // Two faces, two values of a and two of b give eight markers, 55 mm each; on the top face they
    // sit at (a, b, 0), on the front at (a, 0, b).
    for (int face = 0; face < 2; ++face)
        for (double a : {-45.0, 45.0})
            for (double b : {40.0, 115.0}) {
                MC::ArucoMarkerInfo marker;
                marker.id = id++;
                marker.dictionary = 0;
                marker.size = 55.0;
                marker.transform.setIdentity();
                if (face == 0) {
                    marker.transform.topRightCorner<3, 1>() = Eigen::Vector3d(a, b, 0.0);
                } else {
                    marker.transform.topLeftCorner<3, 3>() = frontFromMarker;
                    marker.transform.topRightCorner<3, 1>() = Eigen::Vector3d(a, 0.0, b);
                }
                config.addArucoMarker(marker);
            }
    const std::vector<PrintedTarget> printed = printTarget(config);
    // One flat print per marker, in the order the markers were added.
    ASSERT_EQ(printed.size(), 8u);
    const std::vector<MC::ArucoMarkerInfo> markers = config.ArucoMarkers();
    std::vector<cv::Mat> views;
    std::vector<Eigen::Isometry3d> poses;
    for (int i = 0; i < 8; ++i) {
        // Positions vary with i: x from -160 to 155 mm, y between -330 and -410 mm and z between
        // -300 and -350 mm, so the eight views differ.
        const Eigen::Vector3d camera(-160.0 + 45.0 * i, -330.0 - 40.0 * (i % 3), -300.0 - 50.0 * (i % 2));
        // Every camera looks at a point between the two faces, shifted in x with i % 3.
        poses.push_back(cameraLookingAt(camera, Eigen::Vector3d(10.0 * (i % 3), 60.0, 60.0), 6.0 * std::sin(i)));
        // Each marker is a flat print of its own; the box shows the darker of them all.
        cv::Mat view(testCamera().size, CV_8UC1, cv::Scalar(255));
        for (size_t m = 0; m < markers.size(); ++m) {
            // The marker's pose in the camera: the camera's pose in the target times the marker's
            // place on the box.
            const Eigen::Isometry3d cameraFromMarker = poses.back() * Eigen::Isometry3d(markers[m].transform);
            // cv::min writes into view itself, combining the markers' renders into one image.
            cv::min(view, testRenderer().render(printed[m].image, printed[m].pixelFromTarget, cameraFromMarker, 255), view);
        }
        views.push_back(view);
    }
    std::unique_ptr<SharedImageSet> images = imageSetOf(views);
    CameraCalibrationAlgorithm calibration(images.get());
    calibration.setMarkerConfig(config);
    calibration.compute();
    ASSERT_EQ(calibration.status(), Algorithm::Success);
    const PinholeCamera truth = testCamera();
    EXPECT_NEAR(calibration.intrinsicMatrix()(0, 0), truth.K(0, 0), 0.005 * truth.K(0, 0));
    EXPECT_NEAR(calibration.intrinsicMatrix()(1, 1), truth.K(1, 1), 0.005 * truth.K(1, 1));
    EXPECT_NEAR(calibration.intrinsicMatrix()(0, 2), truth.K(0, 2), 0.005 * truth.K(0, 2));
    EXPECT_NEAR(calibration.intrinsicMatrix()(1, 2), truth.K(1, 2), 0.005 * truth.K(1, 2));
    EXPECT_LT(calibration.meanReprojectionError(), 0.3);
    // None of the eight views is dropped.
    EXPECT_EQ(calibration.autoSelectedBoards().size(), 8u);
    // Eight markers with four corners each give 32 point ids in every view.
    for (const auto& ids : calibration.pointIds()) EXPECT_EQ(ids.size(), 32u);
}

// Whatever calibration the image set already carries, the result of each case must be identical,
// bit for bit, to the run on a bare set, and the existing component is updated rather than added
// to.
TEST(CameraCalibration, aCalibrationTheImageSetCarriesChangesNothing) {
    // Another camera's calibration on the set (fx 5000, strong distortion) and the set's own
    // last result are no start: every run answers, to the bit, as on the bare images, and
    // fixed values stay at the default start, not at the carried ones.
    using Settings = CameraCalibrationSettings;
    CameraCalibrationDataComponent::Vector5d standardDistortion, fisheyeDistortion;
    // Distortion far from the test lens, so using it as a start would change the result.
    standardDistortion << -0.4, 0.2, 0.03, -0.02, 0.05;
    fisheyeDistortion << 0.05, -0.03, 0.004, 0.002, 0.0;
    struct Case {
        std::string name;
        std::function<void(Settings&)> set;
        // The lens model written into the carried component, which may differ from the one the
        // case calibrates with.
        Settings::LensModel carriedModel;
        CameraCalibrationDataComponent::Vector5d carriedDistortion;
    };
    const std::vector<Case> cases = {
        {"default, standard carried", [](Settings&) {}, Settings::STANDARD, standardDistortion},
        {"fixed principal point and k3",
         [](Settings& s) {
             s.m_fixPrincipalPoint = true;
             s.m_fixRadialDistortion = {false, false, true};
         },
         Settings::STANDARD, standardDistortion},
        {"fixed aspect ratio", [](Settings& s) { s.m_fixAspectRatio = true; }, Settings::STANDARD, standardDistortion},
        {"fisheye, fisheye carried", [](Settings& s) { s.m_lensModel = Settings::FISHEYE; }, Settings::FISHEYE,
         fisheyeDistortion},
        {"standard, fisheye carried", [](Settings&) {}, Settings::FISHEYE, fisheyeDistortion},
    };
    const std::vector<cv::Mat>& rendered = viewsOf("chessboard", chessboardConfig()).images;
    struct Outcome {
        Eigen::Matrix3d K;
        Eigen::Matrix<double, 5, 1> distortion, stdDistortion;
        Eigen::Vector4d stdK;
        double mre;
        std::vector<Eigen::Matrix4d> poses;
        // Exact comparisons, no tolerance: every value must come out bit-identical.
        bool operator==(const Outcome& o) const {
            return K == o.K && distortion == o.distortion && stdDistortion == o.stdDistortion && stdK == o.stdK &&
                   mre == o.mre && poses == o.poses;
        }
    };
    // Takes the set by reference, so a second call on the same set sees the component the first
    // call left on it.
    auto calibrate = [&](SharedImageSet& images, const Case& c) {
        CameraCalibrationAlgorithm calibration(&images);
        calibration.setMarkerConfig(chessboardConfig());
        c.set(calibration.settings);
        calibration.compute();
        EXPECT_EQ(calibration.status(), Algorithm::Success);
        return Outcome{calibration.intrinsicMatrix(), calibration.distortion(), calibration.stdDistortion(),
                       calibration.stdIntrinsics(), calibration.meanReprojectionError(), calibration.cameraPoses()};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SharedImageSet> bare = imageSetOf(rendered);
        // The reference is the run on a set with no calibration on it.
        const Outcome expected = calibrate(*bare, c);
        EXPECT_NEAR(expected.K(0, 0), testCamera().K(0, 0), 0.01 * testCamera().K(0, 0));
        // The set's own result, now on it, is no start for the next call either.
        EXPECT_TRUE(calibrate(*bare, c) == expected);

        std::unique_ptr<SharedImageSet> carrying = imageSetOf(rendered);
        CameraCalibrationDataComponent foreign;
        // The foreign calibration matches the images' size, so the size alone does not rule it out
        // as a start.
        foreign.imageSize = Eigen::Vector2i(rendered[0].cols, rendered[0].rows);
        // fx 5000 and fy 5100 are far from the test camera's focal length.
        foreign.K = (Eigen::Matrix3d() << 5000.0, 0.0, 700.0, 0.0, 5100.0, 400.0, 0.0, 0.0, 1.0).finished();
        foreign.distortion = c.carriedDistortion;
        foreign.lensModel = c.carriedModel;
        Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
        placed(0, 3) = 25.0;
        // Translated by 25 along x; this placement must survive the update.
        foreign.registration = placed;
        carrying->components().addComponent(std::make_unique<CameraCalibrationDataComponent>(foreign));
        EXPECT_TRUE(calibrate(*carrying, c) == expected);

        // One calibration component, updated in place; its placement in the world is kept.
        ASSERT_EQ(carrying->components().size(), 1);
        const auto* component = carrying->components().findComponent<CameraCalibrationDataComponent>();
        EXPECT_EQ(component->K.value(), expected.K);
        // The registration is kept while the calibrated values are replaced.
        EXPECT_EQ(component->registration.value(), placed);
    }
}

/// |actual - expected| within `relative` of |expected|, or within 1e-9. The floor matters for
/// coefficients the views barely constrain (p2 with k1 held or zeroed): two solvers stop a few
/// 1e-10 apart there, which moves no point by more than about a millionth of a pixel.
void expectSame(const std::string& what, double actual, double expected, double relative) {
    // For an expected fx of 800 and a relative band of 1e-6 the tolerance is 8e-4; for an expected
    // 0 it falls to the floor of 1e-9.
    const double tolerance = std::max(1e-9, relative * std::abs(expected));
    EXPECT_LE(std::abs(actual - expected), tolerance)
        << what << ": " << std::setprecision(17) << actual << " here, " << expected << " from OpenCV, difference "
        << actual - expected;
}

// Feeds the points the calibration detected to cv::calibrateCamera with the matching flags and
// start, then compares intrinsics, distortion, deviations and mean error.
TEST(CameraCalibration, landsWhereOpenCvsCalibrationDoesForEverySetting) {
    // The calibration's own pinhole solver replaces cv::calibrateCamera: from the same
    // detected points, with the flags its settings stand for, it must find OpenCV's
    // minimum, deviations and error, not merely a camera close to the true one.
    using Settings = CameraCalibrationSettings;
    struct Case {
        std::string name;
        std::function<void(Settings&)> set;
        // Combined with the settings below into what cv::calibrateCamera is asked to do.
        int flags;  // what cv::calibrateCamera is told for these settings
    };
    const std::vector<Case> cases = {
        {"default", [](Settings&) {}, 0},
        {"fixed principal point", [](Settings& s) { s.m_fixPrincipalPoint = true; }, cv::CALIB_FIX_PRINCIPAL_POINT},
        {"zero tangential distortion", [](Settings& s) { s.m_zeroTangentialDistortion = true; },
         cv::CALIB_ZERO_TANGENT_DIST},
        // With k1 held at 0 the lens is misfitted and p2 barely constrained: the two solvers stop
        // about 1.8e-10 apart in p2 with squared errors equal to 4e-14 relative.
        {"fixed k1", [](Settings& s) { s.m_fixRadialDistortion = {true, false, false}; }, cv::CALIB_FIX_K1},
        {"fixed k2", [](Settings& s) { s.m_fixRadialDistortion = {false, true, false}; }, cv::CALIB_FIX_K2},
        {"fixed k3", [](Settings& s) { s.m_fixRadialDistortion = {false, false, true}; }, cv::CALIB_FIX_K3},
        // OpenCV's own p2 varies by about 6e-10 from run to run on the same points here.
        {"zero radial distortion", [](Settings& s) { s.m_zeroRadialDistortion = true; },
         cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3},
    };
    const std::vector<cv::Mat>& rendered = viewsOf("chessboard", chessboardConfig()).images;
    const cv::Size size = rendered[0].size();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh image set, so no component from an earlier case is on it.
        std::unique_ptr<SharedImageSet> images = imageSetOf(rendered);
        CameraCalibrationAlgorithm calibration(images.get());
        calibration.setMarkerConfig(chessboardConfig());
        c.set(calibration.settings);
        calibration.compute();
        ASSERT_EQ(calibration.status(), Algorithm::Success);
        // One list of object points per view, so OpenCV gets the same views.
        ASSERT_EQ(calibration.objectPoints().size(), rendered.size());

        // OpenCV from the same points (in the single precision it takes them) and the same start.
        std::vector<std::vector<cv::Point3f>> object;
        std::vector<std::vector<cv::Point2f>> image;
        for (size_t v = 0; v < calibration.objectPoints().size(); ++v) {
            object.emplace_back();
            image.emplace_back();
            for (const Eigen::Vector3d& p : calibration.objectPoints()[v])
                object.back().emplace_back(float(p.x()), float(p.y()), float(p.z()));
            for (const Eigen::Vector2d& p : calibration.imagePoints()[v])
                image.back().emplace_back(float(p.x()), float(p.y()));
        }
        // The same start as the calibration: unit focal length, principal point at the centre
        // (639.5, 479.5 here), no distortion.
        cv::Mat K = cv::Mat::eye(3, 3, CV_64F), distortion = cv::Mat::zeros(1, 5, CV_64F);
        K.at<double>(0, 2) = (size.width - 1) / 2.0;
        K.at<double>(1, 2) = (size.height - 1) / 2.0;
        if (c.flags & cv::CALIB_ZERO_TANGENT_DIST) distortion.at<double>(2) = distortion.at<double>(3) = 0.0;
        std::vector<cv::Mat> rvecs, tvecs;
        cv::Mat stdIntrinsics, stdExtrinsics, perViewErrors;
        // calibrateCameraExtended, as Python knows it.
        cv::calibrateCamera(object, image, size, K, distortion, rvecs, tvecs, stdIntrinsics, stdExtrinsics, perViewErrors,
                            c.flags, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON));
        // Its mean reprojection error as the calibration measures it: distances, not their RMS.
        double sum = 0.0;
        // Points are projected from the double-precision object points, as the calibration itself
        // measures.
        size_t count = 0;
        for (size_t v = 0; v < object.size(); ++v) {
            std::vector<cv::Point3d> points;
            for (const Eigen::Vector3d& p : calibration.objectPoints()[v]) points.emplace_back(p.x(), p.y(), p.z());
            std::vector<cv::Point2d> projected;
            // Uses OpenCV's estimated pose of view v and its camera.
            cv::projectPoints(points, rvecs[v], tvecs[v], K, distortion, projected);
            for (size_t i = 0; i < projected.size(); ++i) {
                const Eigen::Vector2d& detected = calibration.imagePoints()[v][i];
                // Euclidean distance of each point, so the mean below is a mean distance.
                sum += std::hypot(projected[i].x - detected.x(), projected[i].y - detected.y());
                ++count;
            }
        }

        const char* intrinsicNames[4] = {"fx", "fy", "cx", "cy"};
        // Where fx, fy, cx and cy sit in the 3 by 3 matrix.
        const int intrinsicAt[4][2] = {{0, 0}, {1, 1}, {0, 2}, {1, 2}};
        for (int i = 0; i < 4; ++i) {
            const std::string name = intrinsicNames[i];
            expectSame(name, calibration.intrinsicMatrix()(intrinsicAt[i][0], intrinsicAt[i][1]),
                       K.at<double>(intrinsicAt[i][0], intrinsicAt[i][1]), 1e-6);
            // OpenCV's deviations start with fx, fy, cx and cy, in the same order as
            // stdIntrinsics().
            expectSame("std " + name, calibration.stdIntrinsics()(i), stdIntrinsics.at<double>(i), 1e-4);
        }
        const char* distortionNames[5] = {"k1", "k2", "p1", "p2", "k3"};
        for (int i = 0; i < 5; ++i) {
            const std::string name = distortionNames[i];
            expectSame(name, calibration.distortion()(i), distortion.at<double>(i), 1e-6);
            // Distortion deviations follow the four intrinsic ones in OpenCV's vector, hence 4 +
            // i.
            expectSame("std " + name, calibration.stdDistortion()(i), stdIntrinsics.at<double>(4 + i), 1e-4);
        }
        // Both are means of the same distances, so only rounding may separate them.
        EXPECT_NEAR(calibration.meanReprojectionError(), sum / double(count), 1e-9);
    }
}

}  // namespace
}  // namespace Tervalon
