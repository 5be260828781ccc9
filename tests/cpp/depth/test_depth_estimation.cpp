/*
 * Tests the monocular depth estimation pieces: where model files are searched for and which names
 * are refused, back projection of a depth image into an organised point cloud through standard and
 * fisheye lenses, the estimator factory, the algorithm's input checks, its configuration round
 * trip and failure reporting, Depth Anything's input sizing, and reading an ONNX model's input
 * shape. ScopedEnv and TempFolder set environment variables and folders for one test and restore
 * or remove them when destroyed. Back-projected points are checked by projecting them again
 * through OpenCV's own lens models, and the ONNX reader is fed models built by a small protobuf
 * writer.
 */
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/ImageDescriptor.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/testing/Testing.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/depth/DepthBackProjection.h"
#include "platform/vision/depth/ModelFiles.h"
#include "platform/vision/depth/MonocularDepthEstimationAlgorithm.h"
#include "platform/vision/depth/MonocularDepthEstimationDepthAnything.h"
#include "platform/vision/depth/MonocularDepthEstimationFactory.h"
#include "platform/vision/depth/OnnxInputShape.h"

#include "support/CompatibilityCases.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace Tervalon;

namespace {

/// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // Records the current value before changing it so the destructor can put back exactly what was
    // there: a variable that was unset is unset again rather than left as an empty string. A
    // nullopt value unsets the variable for the test. The name pointer is kept, not copied, so it
    // must outlive the object; the tests pass string literals.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    // Empty when the variable was unset on entry.
    std::optional<std::string> m_old;
};

/// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    // The process id in the name keeps test processes running at the same time from sharing a
    // folder; remove_all first clears anything an earlier run left behind.
    explicit TempFolder(const std::string& name)
        : m_path(std::filesystem::temp_directory_path() / ("tervalon-depth-" + std::to_string(::getpid()) + "-" + name)) {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    std::string str() const { return m_path.string(); }
    // Creates a one-byte file at the relative path, making any missing parent folders, and returns
    // its full path; only the file's existence matters to the searches.
    std::string touch(const std::string& relative) const {
        const auto file = m_path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "x";
        return file.string();
    }

private:
    std::filesystem::path m_path;
};

class DepthEstimation : public ::testing::Test {
protected:
    // Testing::reset runs before and after each test, so each test starts and ends with Testing's
    // state reset whatever an earlier test left.
    void SetUp() override { Testing::reset(); }
    void TearDown() override { Testing::reset(); }
};

std::unique_ptr<SharedImageSet> imageSet(int count, int channels, int pixelType, int width = 24, int height = 16) {
    // Blank sets from the shared test support, 24 x 16 unless a size is given.
    return TestSupport::blankImageSet(count, channels, pixelType, width, height);
}

// Intrinsics with fx 70, fy 66 and principal point (31, 22.5), so a swap of x and y or of fx and
// fy would show in the results; the image size is the caller's, and zero stands for a calibration
// that recorded none.
CameraCalibrationDataComponent camera(int width, int height) {
    CameraCalibrationDataComponent calibration;
    calibration.imageSize = Eigen::Vector2i(width, height);
    Eigen::Matrix3d k;
    k << 70.0, 0.0, 31.0, 0.0, 66.0, 22.5, 0.0, 0.0, 1.0;
    calibration.K = k;
    return calibration;
}

}  // namespace

TEST_F(DepthEstimation, ModelFilesAreSearchedInThePathThenInTheHomeFolder) {
    TempFolder first("first"), second("second"), home("home");
    // The doubled separator leaves an empty entry between the two folders; the expected list shows
    // it is skipped, and the home models folder is searched last.
    const ScopedEnv path("TERVALON_MODEL_PATH", first.str() + "::" + second.str());
    const ScopedEnv homeVariable("HOME", home.str());
    const std::string homeModels = home.str() + "/.local/share/tervalon/models";
    EXPECT_EQ(ModelFiles::searchDirectories(), (std::vector<std::string>{first.str(), second.str(), homeModels}));

    // Nothing exists yet, so find gives the empty string. Each later touch puts the file in a
    // folder searched earlier than the last, and find must switch to it: home, then second, then
    // first.
    EXPECT_EQ(ModelFiles::find("model.onnx"), "");
    const std::string inHome = home.touch(".local/share/tervalon/models/model.onnx");
    EXPECT_EQ(ModelFiles::find("model.onnx"), inHome);
    const std::string inSecond = second.touch("model.onnx");
    EXPECT_EQ(ModelFiles::find("model.onnx"), inSecond);
    const std::string inFirst = first.touch("model.onnx");
    EXPECT_EQ(ModelFiles::find("model.onnx"), inFirst);

    // The message lists the searched folders in search order, joined by a comma and a space.
    EXPECT_EQ(ModelFiles::notFoundMessage("other.onnx"),
              "'other.onnx' was not found in " + first.str() + ", " + second.str() + ", " + homeModels);
}

TEST_F(DepthEstimation, ModelNamesThatLeaveTheFoldersAreNeverFound) {
    TempFolder models("escape");
    models.touch("inner/model.onnx");
    models.touch("model.onnx");
    // Only inner is searched and HOME is unset, so the model.onnx one folder up can be reached
    // only by a name that leaves the folder.
    const ScopedEnv path("TERVALON_MODEL_PATH", models.str() + "/inner");
    const ScopedEnv home("HOME", std::nullopt);
    // The last name is 12 characters with a NUL after model.onnx and an x after it; built with an
    // explicit length it keeps both, and read as a C string it would be model.onnx, which exists,
    // so find must refuse it as given.
    for (const std::string& name : std::vector<std::string>{"../model.onnx", "..", ".", "", "/etc/passwd", std::string("model.onnx\0x", 12)})
        EXPECT_EQ(ModelFiles::find(name), "") << name;
    // The plain name is found in inner, so the empty results above come from refusing those names,
    // not from a search that finds nothing.
    EXPECT_NE(ModelFiles::find("model.onnx"), "");
}

TEST_F(DepthEstimation, BackProjectionLandsOnThePixelsThroughTheDistortedCamera) {
    for (const auto lens : {CameraCalibrationSettings::STANDARD, CameraCalibrationSettings::FISHEYE}) {
        CameraCalibrationDataComponent calibration = camera(64, 45);
        calibration.lensModel = lens;
        // The fisheye model uses only the first four coefficients, so its fifth is zero and the
        // projection below passes four.
        calibration.distortion = lens == CameraCalibrationSettings::STANDARD
                                     ? (CameraCalibrationDataComponent::Vector5d() << -0.25, 0.08, 0.002, -0.001, 0.0)
                                           .finished()
                                     : (CameraCalibrationDataComponent::Vector5d() << 0.05, -0.02, 0.01, -0.003, 0.0)
                                           .finished();
        // Depth rises along both axes as 2 + 0.01 (u + 2v); at u 10, v 4 it is 2.18, so
        // neighbouring pixels get distinct depths.
        cv::Mat depth(45, 64, CV_32F);
        for (int v = 0; v < 45; ++v)
            for (int u = 0; u < 64; ++u) depth.at<float>(v, u) = 2.0f + 0.01f * float(u + 2 * v);
        // A zero depth and a NaN depth must both give invalid points.
        depth.at<float>(3, 5) = 0.0f;
        depth.at<float>(7, 9) = std::numeric_limits<float>::quiet_NaN();

        std::string reason;
        // An empty colour image asks for a cloud without colours.
        const auto cloud = backProjectDepth(depth, cv::Mat(), calibration, reason);
        ASSERT_TRUE(cloud) << reason;
        // isDense and a width of 64 mean the cloud keeps the image grid, one point per pixel in
        // row-major order, which the loop below relies on when it indexes v * 64 + u.
        ASSERT_TRUE(cloud->isDense());
        EXPECT_EQ(cloud->width(), 64);
        EXPECT_FALSE(cloud->hasColors());

        std::vector<cv::Point3d> points;
        std::vector<cv::Point2d> pixels;
        for (int v = 0; v < 45; ++v)
            for (int u = 0; u < 64; ++u) {
                const Eigen::Vector3d& p = cloud->points()[size_t(v * 64 + u)];
                if ((v == 3 && u == 5) || (v == 7 && u == 9)) {
                    // Invalid pixels give all three coordinates NaN, not a point at the origin.
                    EXPECT_TRUE(p.array().isNaN().all());
                    continue;
                }
                // z is the depth value itself, not the distance along the ray.
                EXPECT_NEAR(p.z(), depth.at<float>(v, u), 1e-6);
                points.emplace_back(p.x(), p.y(), p.z());
                pixels.emplace_back(u, v);
            }
        cv::Mat k(3, 3, CV_64F);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) k.at<double>(r, c) = calibration.K.value()(r, c);
        const auto& d = calibration.distortion.value();
        // Each point projected back through OpenCV's model for the same lens must land on the
        // pixel it came from, so back projection has to undo the distortion and not only the
        // pinhole.
        std::vector<cv::Point2d> projected;
        if (lens == CameraCalibrationSettings::FISHEYE)
            cv::fisheye::projectPoints(points, projected, cv::Vec3d(), cv::Vec3d(), k, cv::Vec4d(d[0], d[1], d[2], d[3]));
        else
            cv::projectPoints(points, cv::Vec3d(), cv::Vec3d(), k, cv::Vec<double, 5>(d[0], d[1], d[2], d[3], d[4]),
                              projected);
        double worst = 0;
        // The largest reprojection error over all valid pixels, in pixels.
        for (size_t i = 0; i < pixels.size(); ++i) worst = std::max(worst, cv::norm(projected[i] - pixels[i]));
        EXPECT_LT(worst, 1e-4) << "lens model " << lens;
    }
}

// A lens model fitted to views near the image's centre may bend back before the image's
// corners: beyond the peak of its image radius no ray reaches a pixel. OpenCV's undistortion
// gave those pixels a millionfold offset (fisheye) or a ray that lands elsewhere (pinhole),
// and their points passed for valid, far off in the cloud.
TEST_F(DepthEstimation, PixelsNoRayReachesGiveInvalidPoints) {
    using Vector5d = CameraCalibrationDataComponent::Vector5d;
    // Each case pairs a lens with distortion that makes its image radius peak inside the image.
    struct Lens {
        CameraCalibrationSettings::LensModel model;
        Vector5d distortion;
        double focalScale;  // of camera()'s, so that the image reaches beyond the peak
    };
    for (const auto& [lens, distortion, focalScale] :
         {Lens{CameraCalibrationSettings::STANDARD, Vector5d(-0.9, 0.0, 0.0, 0.0, 0.0), 1.0},
          Lens{CameraCalibrationSettings::FISHEYE, Vector5d(0.062, -0.306, 2.056, -4.233, 0.0), 0.6}}) {
        CameraCalibrationDataComponent calibration = camera(64, 45);
        Eigen::Matrix3d scaled = calibration.K.value();
        // Scales fx and fy, and the zero skew, but not the principal point, so the image keeps its
        // size while spanning wider angles: at 0.6 the fisheye lens's fx is 42.
        scaled.topLeftCorner<2, 2>() *= focalScale;
        calibration.K = scaled;
        calibration.lensModel = lens;
        calibration.distortion = distortion;
        cv::Mat k(3, 3, CV_64F);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) k.at<double>(r, c) = calibration.K.value()(r, c);
        const auto& d = calibration.distortion.value();
        // Projects points through OpenCV's model for the current lens, with no rotation or
        // translation.
        auto project = [&](const std::vector<cv::Point3d>& points) {
            std::vector<cv::Point2d> projected;
            if (lens == CameraCalibrationSettings::FISHEYE)
                cv::fisheye::projectPoints(points, projected, cv::Vec3d(), cv::Vec3d(), k,
                                           cv::Vec4d(d[0], d[1], d[2], d[3]));
            else
                cv::projectPoints(points, cv::Vec3d(), cv::Vec3d(), k, cv::Vec<double, 5>(d[0], d[1], d[2], d[3], d[4]),
                                  projected);
            return projected;
        };
        // How far right of the principal point the lens takes any ray: the peak of the image radius.
        std::vector<cv::Point3d> fan;
        // Rays in the x-z plane from 0 to 89 degrees, 0.01 degrees apart; their images lie on the
        // row through the principal point, tracing image radius against ray angle.
        for (double angle = 0.0; angle < 89.0; angle += 0.01)
            fan.emplace_back(std::tan(angle * CV_PI / 180.0), 0.0, 1.0);
        double reach = 0.0;
        for (const cv::Point2d& p : project(fan)) {
            // Stops at the first ray whose image falls back toward the centre, and also on NaN,
            // for which the negated comparison is true; reach is then the largest offset seen. For
            // the pinhole lens x_d = x (1 - 0.9 x²), which peaks at x = sqrt(1 / 2.7) ≈ 0.609 with
            // x_d ≈ 0.406, about 28.4 px at fx 70, while the image corners lie about 39 px from
            // the principal point.
            if (!(p.x - k.at<double>(0, 2) >= reach)) break;
            reach = p.x - k.at<double>(0, 2);
        }
        // Depth 3 everywhere, so only the lens decides which pixels are valid.
        const cv::Mat depth(45, 64, CV_32F, cv::Scalar(3.0f));
        std::string reason;
        const auto cloud = backProjectDepth(depth, cv::Mat(), calibration, reason);
        ASSERT_TRUE(cloud) << reason;

        std::vector<cv::Point3d> points;
        std::vector<cv::Point2d> pixels;
        std::vector<bool> wellInside;
        int reached = 0, invalid = 0;
        for (int v = 0; v < 45; ++v)
            for (int u = 0; u < 64; ++u) {
                const Eigen::Vector3d& p = cloud->points()[size_t(v * 64 + u)];
                // The lens is round: in units of fx, a pixel is reached within the radius of the peak.
                const double x = u - k.at<double>(0, 2);
                const double y = (v - k.at<double>(1, 2)) * k.at<double>(0, 0) / k.at<double>(1, 1);
                // A 0.05 px band on each side of the peak is left unjudged, since the sampled fan
                // finds reach only approximately and pixels there may fall either way.
                const bool reachable = std::hypot(x, y) < reach - 0.05;
                const bool beyond = std::hypot(x, y) > reach + 0.05;
                // An invalid point is allowed only where no ray is sure to reach, and a valid one
                // only inside the peak or within its band; a pixel beyond the peak must never get
                // a point.
                if (p.array().isNaN().all()) {
                    ++invalid;
                    EXPECT_FALSE(reachable) << "lens model " << lens << ", pixel " << u << ", " << v;
                    continue;
                }
                EXPECT_FALSE(beyond) << "lens model " << lens << ", pixel " << u << ", " << v << ": " << p.transpose();
                reached += reachable;
                points.emplace_back(p.x(), p.y(), p.z());
                pixels.emplace_back(u, v);
                // Pixels within 90% of reach are far enough from the peak that their points must
                // land on them exactly.
                wellInside.push_back(std::hypot(x, y) < 0.9 * reach);
            }
        // Both counts keep the test from passing on an image with no reachable or no unreachable
        // region: over 500 pixels got points inside the peak and over 100 of the 2880 were
        // refused.
        EXPECT_GT(reached, 500) << "lens model " << lens;
        EXPECT_GT(invalid, 100) << "lens model " << lens;
        // At the peak the image radius hardly changes with the ray: there a ray lands within
        // half a pixel, elsewhere on its pixel.
        const std::vector<cv::Point2d> projected = project(points);
        double worst = 0, worstInside = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            worst = std::max(worst, cv::norm(projected[i] - pixels[i]));
            if (wellInside[i]) worstInside = std::max(worstInside, cv::norm(projected[i] - pixels[i]));
        }
        EXPECT_LT(worst, 0.5) << "lens model " << lens;
        EXPECT_LT(worstInside, 1e-4) << "lens model " << lens;
    }
}

TEST_F(DepthEstimation, BackProjectionColoursAndRefusals) {
    cv::Mat depth(4, 5, CV_32F, cv::Scalar(1.0f));
    // 16-bit RGBA: 65535 and 13107 are 1 and 0.2 of the full range, so the expected colour is (1,
    // 0, 0.2); only the first three channels appear in it.
    cv::Mat rgba(4, 5, CV_16UC4, cv::Scalar(65535, 0, 13107, 7));
    std::string reason;
    const auto cloud = backProjectDepth(depth, rgba, camera(5, 4), reason);
    ASSERT_TRUE(cloud) << reason;
    ASSERT_TRUE(cloud->hasColors());
    // Every pixel has the same colour; index 7 is row 1, column 2 of the five-wide grid.
    EXPECT_TRUE(cloud->colors()[7].isApprox(Eigen::Vector3d(1.0, 0.0, 0.2)));

    // An image size of zero means the calibration did not record one.
    EXPECT_TRUE(backProjectDepth(depth, cv::Mat(), camera(0, 0), reason));

    // A recorded size that differs from the depth image is refused, and the reason gives both
    // sizes, width first.
    EXPECT_FALSE(backProjectDepth(depth, cv::Mat(), camera(10, 8), reason));
    EXPECT_EQ(reason, "the camera calibration is for 10x8 images, the images are 5x4");
    CameraCalibrationDataComponent singular = camera(5, 4);
    // An all-zero intrinsic matrix cannot be inverted, so back projection refuses it and says why.
    singular.K = Eigen::Matrix3d::Zero();
    EXPECT_FALSE(backProjectDepth(depth, cv::Mat(), singular, reason));
    EXPECT_EQ(reason, "the camera calibration's intrinsic matrix or distortion is not usable");
}

TEST_F(DepthEstimation, FactoryBuildsDepthAnythingByItsName) {
    // names lists exactly the one registered method; create gives an object of its concrete class
    // for that name and null for any other.
    EXPECT_EQ(MonocularDepthEstimationFactory::names(), std::vector<std::string>{"Depth Anything V2 Small"});
    const auto estimator = MonocularDepthEstimationFactory::create("Depth Anything V2 Small");
    ASSERT_TRUE(estimator);
    EXPECT_NE(dynamic_cast<MonocularDepthEstimationDepthAnything*>(estimator.get()), nullptr);
    EXPECT_FALSE(MonocularDepthEstimationFactory::create("Unknown"));
}

TEST_F(DepthEstimation, CompatibleWithOneSetOfColourImages) {
    const auto rgb8 = imageSet(2, 3, GL_UNSIGNED_BYTE);
    const auto rgba16 = imageSet(1, 4, GL_UNSIGNED_SHORT);
    const auto rgbFloat = imageSet(1, 3, GL_FLOAT);
    const auto gray = imageSet(1, 1, GL_UNSIGNED_BYTE);
    const auto twoChannels = imageSet(1, 2, GL_UNSIGNED_BYTE);
    const auto signedPixels = imageSet(1, 3, GL_SHORT);
    const auto empty = std::make_unique<SharedImageSet>();
    auto mixed = imageSet(1, 3, GL_UNSIGNED_BYTE);
    mixed->add(MemImage::create(ImageDescriptor(GL_UNSIGNED_BYTE, 8, 8, 1, 1)));
    auto volume = std::make_unique<SharedImageSet>(MemImage::create(ImageDescriptor(GL_UNSIGNED_BYTE, 8, 8, 3, 3)));
    PointCloud cloud;

    // Only single sets of colour images with three or four channels of unsigned 8-bit, unsigned
    // 16-bit or float pixels are accepted; each false case breaks one condition, among them an
    // empty set, a set mixing images, a null entry, a point cloud, an empty list and the same set
    // given twice.
    const TestSupport::CompatibilityCase cases[] = {
        {DataList{rgb8.get()}, true},      {DataList{rgba16.get()}, true},   {DataList{rgbFloat.get()}, true},
        {DataList{gray.get()}, false},     {DataList{twoChannels.get()}, false},
        {DataList{signedPixels.get()}, false}, {DataList{empty.get()}, false}, {DataList{mixed.get()}, false},
        {DataList{volume.get()}, false},   {DataList{nullptr}, false},       {DataList{&cloud}, false},
        {DataList{}, false},               {DataList{rgb8.get(), rgb8.get()}, false},
    };
    TestSupport::expectCompatibility<MonocularDepthEstimationAlgorithm>(cases);
}

TEST_F(DepthEstimation, ConfigurationCarriesTheEstimatorBlock) {
    const auto images = imageSet(1, 3, GL_UNSIGNED_BYTE);
    MonocularDepthEstimationAlgorithm algorithm(images.get());
    Properties properties;
    // configuration writes the chosen method and a sub-block for the estimator's own parameters
    // under kEstimatorBlock.
    algorithm.configuration(&properties);
    EXPECT_EQ(properties.paramOrDefault("method", ""), "Depth Anything V2 Small");
    ASSERT_NE(properties.subProperties(MonocularDepthEstimationAlgorithm::kEstimatorBlock), nullptr);

    // A separate estimator with another input width writes its parameters into that block,
    // standing for a user's edit; configure must take both the block and the top-level
    // exportPointClouds change.
    MonocularDepthEstimationDepthAnything estimator;
    estimator.p_inputWidth = 28;
    estimator.configuration(properties.subProperties(MonocularDepthEstimationAlgorithm::kEstimatorBlock));
    properties.setParam("exportPointClouds", false);
    algorithm.configure(&properties);

    Properties again;
    algorithm.configuration(&again);
    // Writing the configuration again must give the edited properties exactly, so configure
    // neither loses nor resets an edit.
    EXPECT_EQ(again, properties);
    EXPECT_FALSE(algorithm.p_exportPointClouds.value());
}

TEST_F(DepthEstimation, RunsFailWithTheirReasonAndWithoutOutput) {
    TempFolder models("none");
    // An empty model folder and no HOME, so the model file cannot be found anywhere.
    const ScopedEnv path("TERVALON_MODEL_PATH", models.str());
    const ScopedEnv home("HOME", std::nullopt);
    const auto images = imageSet(4, 3, GL_UNSIGNED_BYTE);

    // A missing model, an input width that is not a multiple of 14 (518 is 37 × 14, 500 is not),
    // and an unknown method; the first two end in Error, the last in Unsupported.
    const struct {
        std::string method;
        int inputWidth;
        int status;
        std::string reason;
    } cases[] = {
        {"Depth Anything V2 Small", 518, Algorithm::Error,
         "Depth Anything V2 Small: model file 'depth_anything_v2_small.onnx' was not found in " + models.str() +
             "; place the file in one of these folders or add its folder to TERVALON_MODEL_PATH"},
        {"Depth Anything V2 Small", 500, Algorithm::Error,
         "Depth Anything V2 Small: the input size 500x518 must be positive multiples of 14, at most 4088"},
        {"Unknown", 518, Algorithm::Unsupported,
         "Monocular depth estimation failed: unknown method 'Unknown'; the methods are 'Depth Anything V2 Small'"},
    };
    for (const auto& c : cases) {
        Testing::captureLog(true);
        MonocularDepthEstimationAlgorithm algorithm(images.get());
        algorithm.p_methodName = c.method;
        Properties properties;
        algorithm.configuration(&properties);
        // The width goes into the estimator block of the algorithm's configuration, so it reaches
        // the estimator through configure.
        properties.subProperties(MonocularDepthEstimationAlgorithm::kEstimatorBlock)->setParam("inputWidth", c.inputWidth);
        algorithm.configure(&properties);
        algorithm.compute();

        EXPECT_EQ(algorithm.status(), c.status) << c.reason;
        // A failed run leaves no output to take.
        EXPECT_TRUE(algorithm.takeOutput().empty());
        const auto log = Testing::capturedLog();
        ASSERT_FALSE(log.empty());
        // Reported once, however many images were waiting.
        EXPECT_EQ(log.front(), std::make_pair(4, c.reason));
        EXPECT_EQ(std::count(log.begin(), log.end(), log.front()), 1);
        // The reason goes with the failed run too, for the caller to pass on.
        ASSERT_FALSE(algorithm.failureReasons().empty());
        // The stored reason need only appear within the logged text, which may add a prefix such
        // as the method's name.
        EXPECT_NE(c.reason.find(algorithm.failureReasons().front()), std::string::npos) << c.reason;
        Testing::reset();
    }
}

// The cases follow one rule: the image is scaled by the larger of minWidth / imageWidth and
// minHeight / imageHeight, so both sides reach their minimum, then each side is rounded to the
// nearest multiple of 14, halves to even, and a side over 4088 fails. For 600 x 530 the scale is
// max(0.863, 0.977) = 0.977, giving 586.4 wide, 41.9 patches, so 42 × 14 = 588, and exactly 518
// high.
TEST(DepthAnythingInputSize, FreeSidesFollowTheModelsOwnResize) {
    const struct {
        int imageWidth, imageHeight, minWidth, minHeight;
        bool ok;
        int width, height;
    } cases[] = {
        {64, 40, 518, 518, true, 826, 518},     // 828.8 rounds down to 826
        {600, 530, 518, 518, true, 588, 518},   // scaled down; 586.4 rounds up to 588
        {37, 100, 518, 518, true, 518, 1400},   // exact
        {518, 518, 518, 518, true, 518, 518},
        {100, 57, 518, 518, true, 910, 518},    // 908.77 rounds to 910
        {1000, 1001, 518, 518, true, 518, 518}, // 518.52 rounds down to the minimum
        {518, 539, 518, 518, true, 518, 532},   // 38.5 patches: halves round to even, as NumPy's
        {518, 200, 518, 518, true, 1344, 518},  // 1341.6 rounds up
        {200, 4, 518, 518, false, 0, 0},        // 25900 wide: over the largest side
        {0, 10, 518, 518, false, 0, 0},
    };
    for (const auto& c : cases) {
        int width = 0, height = 0;
        const bool ok = MonocularDepthEstimationDepthAnything::freeInputSize(c.imageWidth, c.imageHeight, c.minWidth,
                                                                           c.minHeight, width, height);
        EXPECT_EQ(ok, c.ok) << c.imageWidth << "x" << c.imageHeight;
        // Sizes are compared only when both sides call the size valid; a mismatch in ok is already
        // reported above.
        if (ok && c.ok) {
            EXPECT_EQ(std::make_pair(width, height), std::make_pair(c.width, c.height))
                << c.imageWidth << "x" << c.imageHeight;
        }
    }
}

namespace {

/// Protobuf encoding, enough to write the parts of an ONNX model that hold its input shape.
std::string varint(uint64_t value) {
    std::string bytes;
    do {
        // Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
        // becomes 0xAC 0x02. The do-while writes a single zero byte for 0.
        bytes += char((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
        value >>= 7;
    } while (value);
    return bytes;
}
std::string field(int number, const std::string& message) {
    // A length-delimited field: the tag is the field number shifted left three bits with wire type
    // 2, then the length as a varint, then the bytes; field(2, "ab") starts with tag byte 18 and
    // length 2.
    return varint(uint64_t(number) << 3 | 2) + varint(message.size()) + message;
}
// A dimension with a size, as a varint field 1 (tag 1 << 3, wire type 0); freeDim instead gives
// the dimension a name in field 2, which the reader must report as -1.
std::string fixedDim(uint64_t size) { return field(1, varint(1 << 3) + varint(size)); }
std::string freeDim(const std::string& name) { return field(1, field(2, name)); }
// An input entry: its name in field 1, then a nested message that ends with the list of
// dimensions.
std::string input(const std::string& name, const std::string& dims) {
    return field(11, field(1, name) + field(2, field(1, varint(1 << 3) + varint(1) + field(2, dims))));
}
std::vector<int64_t> shapeOf(const std::string& model) {
    // Reads the shape from bytes in memory; the overload taking a path is used at the end of the
    // test.
    return onnxInputShape(reinterpret_cast<const unsigned char*>(model.data()), model.size());
}

}  // namespace

TEST(OnnxInputShape, TheFirstInputThatIsNoWeightGivesTheShape) {
    const std::string image = input("image", fixedDim(1) + fixedDim(3) + freeDim("height") + fixedDim(518));
    // ir_version first, as exporters write it; a weight listed among the inputs comes first.
    const std::string weight = input("w1", fixedDim(4) + fixedDim(3));
    // The initializer's name w1 matches the first listed input, marking that input as a weight to
    // skip; its 1000 zero bytes make a long field the reader must step over whole.
    const std::string initializer = field(5, field(8, "w1") + std::string(1000, '\0'));
    // The varint field 1 of 6 comes first, then one length-delimited field 7 holding the
    // initializer and both inputs, in that order.
    const std::string model = varint(1 << 3) + varint(6) + field(7, initializer + weight + image);
    // Fixed dimensions give their sizes and the named one gives -1.
    EXPECT_EQ(shapeOf(model), (std::vector<int64_t>{1, 3, -1, 518}));
    // An input with no dimensions gives an empty shape.
    EXPECT_EQ(shapeOf(varint(1 << 3) + varint(6) + field(7, input("image", ""))), std::vector<int64_t>{});

    // Cut anywhere, the graph no longer fits its announced length: nothing is read from it.
    for (size_t length = 0; length < model.size(); ++length)
        EXPECT_TRUE(shapeOf(model.substr(0, length)).empty()) << length;
    // Every 0xff byte has its continuation bit set, so no varint ever ends and nothing is read.
    EXPECT_TRUE(shapeOf(std::string(64, '\xff')).empty());
    // A file that cannot be opened gives an empty shape too.
    EXPECT_TRUE(onnxInputShape("/nonexistent/model.onnx").empty());
}
