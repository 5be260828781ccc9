/*
 * Compares the platform's image algorithms with OpenCV references and checks their input guards.
 * Undistortion of pinhole and fisheye images must match cv::undistort and cv::fisheye remapping
 * pixel for pixel. Blob-based fiducial extraction must refuse threshold ranges that are empty,
 * unbounded or non-finite, and sharpness estimation must refuse images with NaN or infinite
 * pixels. texture() supplies a seeded image, calibratedSet() wraps it with a calibration
 * component, and undistortWithAlgorithm() runs the undistortion and returns a copy of its first
 * output image.
 */
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/imaging/ImageAlgorithms.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>

namespace Tervalon {
namespace {

/// A textured image with features of several sizes, so that a wrong map shows everywhere.
cv::Mat texture(cv::Size size, int type) {
    // Random values are drawn at one-eighth of the size, with the requested channel count, and
    // then enlarged.
    cv::Mat coarse(size.height / 8, size.width / 8, CV_8UC(CV_MAT_CN(type)));
    cv::RNG rng(11);
    // The upper bound 256 is exclusive, so the values span 0 to 255.
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    // Cubic enlargement turns each coarse value into a smooth blob about 8 pixels wide, so every
    // region of the image has gradients a wrong map would shift.
    cv::resize(coarse, image, size, 0, 0, cv::INTER_CUBIC);
    // convertTo keeps the values 0 to 255 when the target is 16-bit or float, without rescaling.
    image.convertTo(image, type);
    return image;
}

// Camera bundles the three values that calibratedSet copies into the calibration component.
struct Camera {
    Eigen::Matrix3d K;
    CameraCalibrationDataComponent::Vector5d distortion;
    CameraCalibrationSettings::LensModel lensModel;
};

std::unique_ptr<SharedImageSet> calibratedSet(const cv::Mat& image, const Camera& camera) {
    // The image is cloned, so the set owns separate pixels and the caller's image stays an
    // unchanged reference.
    auto images = std::make_unique<SharedImageSet>(std::shared_ptr<MemImage>(MemImage::fromMat(image.clone())));
    auto component = std::make_unique<CameraCalibrationDataComponent>();
    // imageSize is stored as (width, height), that is, columns first.
    component->imageSize = Eigen::Vector2i(image.cols, image.rows);
    component->K = camera.K;
    component->distortion = camera.distortion;
    component->lensModel = camera.lensModel;
    // Ownership of the component moves into the image set's component list.
    images->components().addComponent(std::move(component));
    return images;
}

cv::Mat undistortWithAlgorithm(SharedImageSet& images) {
    ImageUndistortionAlgorithm algorithm(&images);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    std::unique_ptr<SharedImageSet> result = outputs.extractFirst<SharedImageSet>();
    // When no image set comes back, an empty Mat is returned instead of dereferencing null, and
    // the caller's comparisons then fail.
    return result ? result->get(0)->mem()->mat().clone() : cv::Mat();
}

TEST(ImageUndistortion, PinholeImagesEqualOpenCVsUndistort) {
    // The principal point (207.5, 151) sits about at the centre of the 416×304 test image.
    Camera camera{(Eigen::Matrix3d() << 410, 0, 207.5, 0, 405, 151, 0, 0, 1).finished(),
                  (CameraCalibrationDataComponent::Vector5d() << -0.28, 0.09, 0.001, -0.0015, 0.01).finished(),
                  CameraCalibrationSettings::STANDARD};
    cv::Mat K, distortion;
    cv::eigen2cv(camera.K, K);
    cv::eigen2cv(camera.distortion, distortion);
    // Each pixel type is checked separately, and the output must keep the input's type.
    for (int type : {CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1}) {
        const cv::Mat image = texture({416, 304}, type);
        auto images = calibratedSet(image, camera);
        cv::Mat expected;
        cv::undistort(image, expected, K, distortion);
        const cv::Mat actual = undistortWithAlgorithm(*images);
        ASSERT_EQ(actual.type(), type);
        // NORM_INF equal to 0 means every pixel and channel is identical to OpenCV's result, not
        // merely close.
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0) << "type " << type;
    }
}

TEST(ImageUndistortion, FisheyeImagesEqualOpenCVsFisheyeUndistortion) {
    Camera camera{(Eigen::Matrix3d() << 260, 0, 207.5, 0, 258, 151, 0, 0, 1).finished(),
                  (CameraCalibrationDataComponent::Vector5d() << 0.05, -0.02, 0.004, -0.001, 0).finished(),
                  CameraCalibrationSettings::FISHEYE};
    cv::Mat K;
    cv::eigen2cv(camera.K, K);
    // The fisheye model uses only the first four coefficients; the camera's fifth coefficient is
    // 0.
    const cv::Vec4d distortion(0.05, -0.02, 0.004, -0.001);
    const cv::Mat image = texture({416, 304}, CV_8UC1);
    auto images = calibratedSet(image, camera);
    cv::Mat map1, map2, expected;
    // The new camera matrix equals K, and the maps use the CV_16SC2 fixed-point form; these
    // choices define the reference the algorithm must match exactly.
    cv::fisheye::initUndistortRectifyMap(K, distortion, cv::Mat(), K, image.size(), CV_16SC2, map1, map2);
    cv::remap(image, expected, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    EXPECT_EQ(cv::norm(undistortWithAlgorithm(*images), expected, cv::NORM_INF), 0.0);
    // A pinhole reading of the same coefficients would bend the image quite differently.
    cv::Mat pinhole;
    cv::undistort(image, pinhole, K, cv::Mat(cv::Vec<double, 5>(0.05, -0.02, 0.004, -0.001, 0)));
    // The mean absolute difference must exceed one grey level per pixel, which shows that the
    // choice of lens model changes the result.
    EXPECT_GT(cv::norm(pinhole, expected, cv::NORM_L1) / double(image.total()), 1.0);
}

// OpenCV's blob detector makes one binary image per threshold level: a tiny step would
// make it run for hours, so the run refuses such settings before any work.
TEST(FiducialExtraction, BlobDetectorRefusesUnboundedThresholdLevels) {
    SharedImageSet images(std::shared_ptr<MemImage>(MemImage::fromMat(texture({64, 48}, CV_8UC1))));
    struct Case {
        double low, high, step;
        int status;
    };
    // The cases are a valid range, a tiny step, a zero step, an inverted range and a NaN upper
    // bound; only the first may run.
    for (const Case& c : {Case{50, 220, 10, Algorithm::Success}, Case{50, 220, 1e-9, Algorithm::InvalidInput},
                          Case{50, 220, 0, Algorithm::InvalidInput}, Case{220, 50, 10, Algorithm::InvalidInput},
                          Case{50, std::nan(""), 10, Algorithm::InvalidInput}}) {
        ThresholdingFiducialExtractionAlgorithm algorithm(&images);
        algorithm.useBlobDetector = true;
        algorithm.blobMinThreshold = c.low;
        algorithm.blobMaxThreshold = c.high;
        algorithm.blobThresholdStep = c.step;
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), c.status) << c.low << " " << c.high << " " << c.step;
    }
}

TEST(ImageSharpness, ImagesWithNonFinitePixelsAreRefused) {
    SharedImageSet images(std::shared_ptr<MemImage>(MemImage::fromMat(texture({64, 48}, CV_32FC1))));
    cv::Mat spoilt = texture({64, 48}, CV_32FC1);
    images.add(std::shared_ptr<MemImage>(MemImage::fromMat(spoilt)));
    // -1 means no image holds a non-finite pixel.
    EXPECT_EQ(firstNonFiniteImage(images), -1);
    for (float value : {std::nanf(""), INFINITY, -INFINITY}) {
        // The same pixel of the second image is overwritten with each value in turn, so each pass
        // tests one kind of non-finite value.
        images.get(1)->mem()->mat().at<float>(20, 30) = value;
        EXPECT_EQ(firstNonFiniteImage(images), 1) << value;
        ImageSharpnessEstimationAlgorithm algorithm(&images);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput) << value;
        // A refused run leaves no blur coefficients behind.
        EXPECT_TRUE(algorithm.blurCoefficients().empty());
    }
}

}  // namespace
}  // namespace Tervalon
