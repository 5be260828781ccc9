#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"
#include "platform/data/InterpolationMode.h"

#include <Eigen/Core>

#include <vector>

namespace Tervalon {

class SharedImageSet;

/// Removes lens distortion from every image of a set with the set's
/// CameraCalibrationDataComponent, by its lens model: OpenCV's pinhole model (five
/// coefficients) or cv::fisheye (four). The undistortion maps are built once per image
/// size with `initUndistortRectifyMap` (fixed-point maps, as cv::undistort builds them) and
/// applied with `remap` and the requested interpolation, images in parallel. The camera
/// matrix stays as it is, so the result is seen through the same intrinsics without
/// distortion; it carries that camera (distortion zero, pinhole model) so that a second
/// undistortion or a pose estimate does not correct twice.
///
/// With `inPlace` the images of the input set are replaced, only after every image was
/// undistorted, and its calibration component loses its distortion; otherwise the output
/// is a new image set with the input's world matrices, modality and components.
///
/// The run fails (InvalidInput, reason logged) for an image whose size differs from the
/// calibration's, an interpolation mode remap does not have (AREA) or an unknown one, and
/// a non-finite or singular camera. `useGpu` is accepted; everything runs on the CPU.
///
/// The image set is borrowed: it must outlive the algorithm's last run.
class ImageUndistortionAlgorithm : public Algorithm {
public:
    explicit ImageUndistortionAlgorithm(SharedImageSet* images);
    ~ImageUndistortionAlgorithm() override;

    /// True for one non-empty set of 2-D images with 1 to 4 channels (8/16-bit integers or
    /// 32/64-bit floats) that carries a camera calibration.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    ObservableParameter<bool> inPlace{false};
    ObservableParameter<InterpolationMode> interpolationMode{InterpolationMode::LINEAR};
    ObservableParameter<bool> useGpu{false};

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;
    std::string runName() const override;

private:
    SharedImageSet* m_images;
};

/// Index of the first image with a NaN or infinite pixel, -1 when every pixel is finite.
/// Sharpness and fiducial runs refuse such images: a NaN rates an image as flat and
/// compares unreliably, an infinity gives no rating, raises the automatic threshold past
/// every blob or gives a blob an undefined centre.
int firstNonFiniteImage(const SharedImageSet& images);

/// No-reference blur estimate of every image (Crété-Roffet et al., "The blur effect",
/// 2007): the image is blurred again with a (2h+1)-tap box filter along each axis
/// (h = `blurKernelHalfSize`), and the loss of neighbour differences measures how much
/// sharpness there was to lose. The coefficient is the larger of the vertical and
/// horizontal values, in [0, 1]: 0 the sharpest, 1 the most blurred. An image without any
/// neighbour difference (flat) has nothing sharp in it and rates 1. Colour images are
/// rated on their mean channel; images in parallel.
///
/// The run fails for a half size below 1 or a kernel longer than the image's shorter side.
/// The image set is borrowed.
class ImageSharpnessEstimationAlgorithm : public Algorithm {
public:
    explicit ImageSharpnessEstimationAlgorithm(SharedImageSet* images);
    ~ImageSharpnessEstimationAlgorithm() override;

    /// True for one non-empty set of 2-D images (any pixel type, 1 to 4 channels).
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    int blurKernelHalfSize() const { return m_blurKernelHalfSize; }
    void setBlurKernelHalfSize(int halfSize) { m_blurKernelHalfSize = halfSize; }
    /// One coefficient per image of the last successful run, in image order.
    const std::vector<double>& blurCoefficients() const { return m_coefficients; }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;
    std::string runName() const override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    SharedImageSet* m_images;
    int m_blurKernelHalfSize = 4;
    std::vector<double> m_coefficients;
};

/// Bright fiducial points in 2-D (infrared) images.
///
/// Thresholding (the default): pixels brighter than `threshold` times the image's maximum
/// (`useAutoThreshold`) or the pixel type's maximum (255, 65535, 1.0 for floats) form
/// 8-connected blobs; blobs of fewer than `minBlobSize` pixels are dropped, and each other
/// blob's point is its intensity-weighted centroid with the threshold subtracted from every
/// weight, so the background does not pull it. Pixel centres lie at integer coordinates.
/// With `exportImages` the output is an image set of the blobs' labels (unsigned 16-bit, 0
/// background, blob k as k; blobs past 65535 share the last label).
///
/// The blob detector: OpenCV's SimpleBlobDetector on the image scaled to 8 bits, bright
/// blobs of at least `minBlobSize` pixels, thresholds from `blobMinThreshold` to
/// `blobMaxThreshold` in steps of `blobThresholdStep`; it ignores `threshold`.
///
/// The run fails for a threshold outside [0, 1], a negative blob size, and blob-detector
/// thresholds that are not finite, not increasing, or that would need more than 1000
/// levels, and for images with NaN or infinite pixels. The image set is borrowed.
class ThresholdingFiducialExtractionAlgorithm : public Algorithm {
public:
    explicit ThresholdingFiducialExtractionAlgorithm(SharedImageSet* images);
    ~ThresholdingFiducialExtractionAlgorithm() override;

    /// True for one non-empty set of 2-D images with 1 to 4 channels.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    static constexpr int kMaxBlobLevels = 1000;

    bool useBlobDetector = false;
    bool useAutoThreshold = true;
    bool exportImages = false;
    double blobMinThreshold = 50;
    double blobMaxThreshold = 220;
    double blobThresholdStep = 10;

    double threshold() const { return m_threshold; }
    void setThreshold(double threshold) { m_threshold = threshold; }
    int minBlobSize() const { return m_minBlobSize; }
    void setMinBlobSize(int size) { m_minBlobSize = size; }
    /// Per image, the fiducial points of the last successful run (x, y in pixels).
    const std::vector<std::vector<Eigen::Vector2d>>& fiducials() const { return m_fiducials; }

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;
    std::string runName() const override;

private:
    /// The parameters as (key, member) pairs, in the order configuration() writes them.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    SharedImageSet* m_images;
    double m_threshold = 0.5;
    int m_minBlobSize = 4;
    std::vector<std::vector<Eigen::Vector2d>> m_fiducials;
};

}  // namespace Tervalon
