#include "platform/vision/imaging/ImageAlgorithms.h"

#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/core/Parallel.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/ProcessLocks.h"
#include "platform/core/Properties.h"
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Tervalon {

namespace {

/// Why the image is not 2-D with 1 to 4 channels; empty when it is.
std::string planarImageRefusal(const SharedImage* image) {
    if (!image || !image->mem()) return "the image holds no pixels";
    if (image->slices() != 1) return "the image is not 2-D";
    if (image->channels() < 1 || image->channels() > 4)
        return fmt::format("the image has {} channels, not 1 to 4", image->channels());
    return {};
}

/// One non-empty image set of 2-D images with 1 to 4 channels, or null with the refusal
/// recorded.
SharedImageSet* singlePlanarImageSet(const DataList& data) {
    return Algorithm::oneImageSet(data, &planarImageRefusal);
}

/// A new image with the source's pixel spacing and world matrix, holding `pixels`.
std::shared_ptr<SharedImage> imageLike(const SharedImage& source, cv::Mat pixels) {
    std::unique_ptr<MemImage> mem = MemImage::fromMat(std::move(pixels));
    mem->setSpacing(source.mem()->spacing());
    mem->setMetric(source.mem()->isMetric());
    auto image = std::make_shared<SharedImage>(std::move(mem));
    image->setMatrixToWorld(source.matrixToWorld());
    return image;
}

/// The image as one float channel: the mean of its colour channels (alpha is no intensity).
/// Double images stay double: their values may lie beyond float's range (they would turn
/// infinite) or below it (they would turn zero).
cv::Mat meanChannel(const cv::Mat& image) {
    const int depth = image.depth() == CV_64F ? CV_64F : CV_32F;
    cv::Mat asFloat;
    image.convertTo(asFloat, CV_MAKETYPE(depth, image.channels()));
    if (image.channels() == 1) return asFloat;
    std::vector<cv::Mat> planes;
    cv::split(asFloat, planes);
    const int colours = image.channels() == 4 ? 3 : image.channels();
    // Each channel's share is taken before the sum, which could overflow near the type's maximum.
    cv::Mat mean = planes[0] / double(colours);
    for (int c = 1; c < colours; ++c) mean += planes[size_t(c)] / double(colours);
    return mean;
}

/// Double pixels divided by their largest magnitude, so that sums over them cannot overflow;
/// the divisor (1 when nothing was divided). Float pixels lie within range already.
double scaleDoublesIntoUnitRange(cv::Mat& gray) {
    if (gray.depth() != CV_64F) return 1.0;
    double low = 0, high = 0;
    cv::minMaxLoc(gray, &low, &high);
    const double peak = std::max(std::abs(low), std::abs(high));
    if (!(peak > 0)) return 1.0;
    gray /= peak;
    return peak;
}

/// Largest value of the image's pixel type (1 for floating point).
double typeMaximum(int depth) {
    switch (depth) {
        case CV_8U: return 255.0;
        case CV_8S: return 127.0;
        case CV_16U: return 65535.0;
        case CV_16S: return 32767.0;
        case CV_32S: return 2147483647.0;
        default: return 1.0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Undistortion

namespace {
const char* kUndistortionCategory = "ImageUndistortion";

/// The fixed-point maps of cv::initUndistortRectifyMap (or its fisheye twin): x and y with
/// the interpolation table index, or for nearest-neighbour sampling the rounded positions
/// alone: with maps that carry the table, OpenCV's INTER_NEAREST samples a neighbour of the
/// nearest pixel for nearly every output pixel.
using UndistortionMaps = std::shared_ptr<const std::pair<cv::Mat, cv::Mat>>;

/// The maps of a camera at an image size. Building them costs about as much as undistorting
/// one image, so the last few are kept for the calls that follow on the same camera, as a
/// user of cv::remap keeps them, within the budget of kept memory.
struct KeptMaps {
    struct Entry {
        Eigen::Matrix3d K;
        CameraCalibrationDataComponent::Vector5d d;
        bool fisheye;
        cv::Size size;
        bool nearest;
        UndistortionMaps maps;
        uint64_t kept;
    };
    std::deque<Entry> recent;  // the most recent first, under the lock of UndistortionMaps

    /// Forgets the maps of that entry (the budget gave them back).
    void drop(uint64_t kept) {
        UndistortionMaps dropped;  // freed once the lock is dropped
        std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::UndistortionMaps));
        for (auto it = recent.begin(); it != recent.end(); ++it)
            if (it->kept == kept) {
                dropped = it->maps;
                recent.erase(it);
                return;
            }
    }
};

KeptMaps& keptMaps() {
    // Never destroyed: the budget may give maps back while the process exits.
    static auto* const maps = new KeptMaps();
    return *maps;
}

UndistortionMaps undistortionMaps(const Eigen::Matrix3d& K, const CameraCalibrationDataComponent::Vector5d& d,
                                  bool fisheye, const cv::Size& size, bool nearest) {
    constexpr size_t kKept = 2;
    KeptMaps& kept = keptMaps();
    {
        uint64_t used = 0;
        UndistortionMaps found;
        {
            std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::UndistortionMaps));
            for (auto it = kept.recent.begin(); it != kept.recent.end(); ++it)
                if (it->fisheye == fisheye && it->size == size && it->nearest == nearest && it->K == K &&
                    it->d == d) {
                    KeptMaps::Entry entry = *it;
                    kept.recent.erase(it);
                    kept.recent.push_front(entry);
                    used = entry.kept;
                    found = entry.maps;
                    break;
                }
        }
        if (found) {
            LargeBuffers::keptMemory().use(used);
            return found;
        }
    }
    cv::Mat cameraMatrix;
    cv::eigen2cv(K, cameraMatrix);
    const cv::Mat coefficients = fisheye ? cv::Mat(cv::Vec4d(d(0), d(1), d(2), d(3)))
                                         : cv::Mat(cv::Vec<double, 5>(d(0), d(1), d(2), d(3), d(4)));
    cv::Mat map1, map2;
    const int mapType = nearest ? CV_32FC1 : CV_16SC2;
    if (fisheye)
        cv::fisheye::initUndistortRectifyMap(cameraMatrix, coefficients, cv::Mat(), cameraMatrix, size, mapType, map1,
                                             map2);
    else
        cv::initUndistortRectifyMap(cameraMatrix, coefficients, cv::Mat(), cameraMatrix, size, mapType, map1, map2);
    if (nearest) {
        cv::Mat rounded, none;
        cv::convertMaps(map1, map2, rounded, none, CV_16SC2, true);
        map1 = rounded;
        map2 = none;
    }
    const size_t bytes = map1.total() * map1.elemSize() + map2.total() * map2.elemSize();
    auto maps = std::make_shared<const std::pair<cv::Mat, cv::Mat>>(std::move(map1), std::move(map2));
    const uint64_t entry = LargeBuffers::keptMemory().newEntry();
    KeptMaps::Entry oldest{};
    {
        std::lock_guard<std::mutex> lock(ProcessLocks::get(ProcessLocks::UndistortionMaps));
        kept.recent.push_front({K, d, fisheye, size, nearest, maps, entry});
        if (kept.recent.size() > kKept) {
            oldest = kept.recent.back();
            kept.recent.pop_back();
        }
    }
    if (oldest.maps) LargeBuffers::keptMemory().forget(oldest.kept);
    // Listed before it is counted, so that the budget finds it to give back at any time.
    if (!LargeBuffers::keptMemory().keep(entry, bytes, [entry] { keptMaps().drop(entry); })) kept.drop(entry);
    return maps;
}

}  // namespace

ImageUndistortionAlgorithm::ImageUndistortionAlgorithm(SharedImageSet* images) : Algorithm(1), m_images(images) {}
ImageUndistortionAlgorithm::~ImageUndistortionAlgorithm() = default;

bool ImageUndistortionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    SharedImageSet* images = singlePlanarImageSet(data);
    if (!images) return false;
    if (!images->components().findComponent<CameraCalibrationDataComponent>())
        return refuse("the image set has no camera_calibration");
    for (int i = 0; i < images->size(); ++i) {
        const int depth = images->get(i)->mem()->mat().depth();
        if (depth == CV_8S || depth == CV_32S || depth == CV_16F)
            return refuse(fmt::format("image {}: {} images are not supported", i,
                                      depth == CV_8S ? "int8" : depth == CV_32S ? "int32" : "float16"));
    }
    if (algorithm) *algorithm = new ImageUndistortionAlgorithm(images);
    return true;
}

namespace {

constexpr auto kUndistortionParameters = [](auto& self, auto&& visit) {
    visit("inPlace", self.inPlace);
    visit("interpolationMode", asCode(self.interpolationMode, [](int code) {
              return code >= 0 && code <= int(InterpolationMode::LANCZOS);
          }));
    visit("useGpu", self.useGpu);
};

}  // namespace

void ImageUndistortionAlgorithm::configure(const Properties* properties) {
    readParameters(properties, *this, kUndistortionParameters);
}

void ImageUndistortionAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kUndistortionParameters);
}

std::string ImageUndistortionAlgorithm::logCategory() const { return kUndistortionCategory; }

std::string ImageUndistortionAlgorithm::runName() const { return "Undistortion"; }

int ImageUndistortionAlgorithm::run() {
    const auto fail = [this](const std::string& reason) { return Algorithm::fail(InvalidInput, reason); };
    if (!createCompatible(DataList{m_images}, nullptr))
        return fail("the input is not a non-empty set of 2-D images with a camera calibration");
    const InterpolationMode mode = interpolationMode.value();
    int interpolation = 0;
    switch (mode) {
        case InterpolationMode::NEAREST: interpolation = cv::INTER_NEAREST; break;
        case InterpolationMode::LINEAR: interpolation = cv::INTER_LINEAR; break;
        case InterpolationMode::CUBIC: interpolation = cv::INTER_CUBIC; break;
        case InterpolationMode::LANCZOS: interpolation = cv::INTER_LANCZOS4; break;
        case InterpolationMode::AREA:
            return fail("area interpolation only shrinks images; undistortion needs NEAREST, LINEAR, CUBIC or LANCZOS");
        default: return fail(fmt::format("unknown interpolation mode {}", static_cast<int>(mode)));
    }

    auto* calibration = m_images->components().findComponent<CameraCalibrationDataComponent>();
    const Eigen::Matrix3d K = calibration->K.value();
    const bool fisheye = calibration->lensModel.value() == CameraCalibrationSettings::FISHEYE;
    if (!K.allFinite() || !calibration->distortion.value().allFinite() || K(0, 0) <= 0 || K(1, 1) <= 0)
        return fail("the camera calibration is not finite or has a focal length that is not positive");
    // OpenCV reads the whole matrix: a last row of zeros (a matrix filled in without its 1)
    // maps every pixel off the image and the result is black.
    if (K(1, 0) != 0 || K(2, 0) != 0 || K(2, 1) != 0 || K(2, 2) != 1)
        return fail(fmt::format("the intrinsic matrix is not a camera matrix: its last row must be (0, 0, 1) and "
                                "K[1, 0] zero, got last row ({}, {}, {}) and K[1, 0] = {}",
                                K(2, 0), K(2, 1), K(2, 2), K(1, 0)));
    const Eigen::Vector2i calibratedSize = calibration->imageSize.value();
    for (int i = 0; i < m_images->size(); ++i) {
        const SharedImage* image = m_images->get(i);
        if (calibratedSize.x() > 0 && calibratedSize.y() > 0 &&
            (image->width() != calibratedSize.x() || image->height() != calibratedSize.y()))
            return fail(fmt::format("image {} is {}x{} pixels, the camera was calibrated at {}x{}", i, image->width(),
                                    image->height(), calibratedSize.x(), calibratedSize.y()));
    }

    const auto& d = calibration->distortion.value();
    // One pair of maps per image size, for the whole set, kept for the next call on the same camera.
    std::map<std::pair<int, int>, UndistortionMaps> maps;
    for (const auto& image : m_images->images()) {
        const std::pair<int, int> size(image->width(), image->height());
        if (!maps.count(size))
            maps.emplace(size, undistortionMaps(K, d, fisheye, cv::Size(size.first, size.second),
                                                interpolation == cv::INTER_NEAREST));
    }

    const int count = m_images->size();
    std::vector<cv::Mat> undistorted(static_cast<size_t>(count));
    // Fresh memory written once costs a page fault every 4 KiB, as much as the remap itself:
    // images alike share one buffer backed by huge pages.
    if (m_images->pixelsAlike() && count > 1) {
        const cv::Mat& first = m_images->get(0)->mem()->mat();
        undistorted = LargeBuffers::allocateImages(count, first.size(), first.type());
    } else {
        for (int i = 0; i < count; ++i) {
            const cv::Mat& pixels = m_images->get(i)->mem()->mat();
            undistorted[size_t(i)] = LargeBuffers::allocateImage(pixels.size(), pixels.type());
        }
    }
    // Headers of their own over shared memory (the maps; the input and output buffers):
    // remap takes a reference to its matrices for every strip it works on, and tasks counting
    // on one reference count stall each other on it (a cv2 pool hands each call its own).
    const auto own = [](const cv::Mat& m) { return m.empty() ? cv::Mat() : cv::Mat(m.size(), m.type(), m.data, m.step); };
    // One task per image, like a caller's own thread pool: each remap may still use idle cores.
    Parallel::forEach(count, [&](int i) {
        const SharedImage* image = m_images->get(i);
        const UndistortionMaps& map = maps.at({image->width(), image->height()});
        cv::Mat output = own(undistorted[size_t(i)]);
        cv::remap(own(image->mem()->mat()), output, own(map->first), own(map->second), interpolation,
                  cv::BORDER_CONSTANT);
    });

    if (inPlace.value()) {
        // A Ctrl-C that came while this ran is heard before the inputs change, not after: heard
        // once the call has returned, it raised with the inputs already changed.
        Interruption::check();
        for (int i = 0; i < count; ++i) m_images->get(i)->mem()->setMat(std::move(undistorted[size_t(i)]));
        calibration->distortion = CameraCalibrationDataComponent::Vector5d::Zero().eval();
        calibration->lensModel = CameraCalibrationSettings::STANDARD;
        m_images->signalDataChanged.emitSignal();
        return Success;
    }
    auto output = std::make_unique<SharedImageSet>();
    output->setName(m_images->name());
    output->setModality(m_images->modality());
    output->setMatrixToWorld(m_images->matrixToWorld());
    output->components() = m_images->components();
    for (int i = 0; i < count; ++i) output->add(imageLike(*m_images->get(i), std::move(undistorted[size_t(i)])));
    auto* outputCalibration = output->components().findComponent<CameraCalibrationDataComponent>();
    outputCalibration->distortion = CameraCalibrationDataComponent::Vector5d::Zero().eval();
    outputCalibration->lensModel = CameraCalibrationSettings::STANDARD;
    m_output.add(std::move(output));
    return Success;
}

// ---------------------------------------------------------------------------------------
// Sharpness

namespace {

const char* kSharpnessCategory = "ImageSharpness";

/// The blur of one direction: the share of the neighbour differences that survive a
/// second blur. `along` is 0 for vertical differences (rows), 1 for horizontal.
double directionalBlur(const cv::Mat& image, int halfSize, bool vertical) {
    const int taps = 2 * halfSize + 1;
    cv::Mat blurred;
    cv::blur(image, blurred, vertical ? cv::Size(1, taps) : cv::Size(taps, 1), cv::Point(-1, -1),
             cv::BORDER_REFLECT);
    const cv::Rect later = vertical ? cv::Rect(0, 1, image.cols, image.rows - 1) : cv::Rect(1, 0, image.cols - 1, image.rows);
    const cv::Rect earlier = vertical ? cv::Rect(0, 0, image.cols, image.rows - 1) : cv::Rect(0, 0, image.cols - 1, image.rows);
    cv::Mat differenceImage, differenceBlurred;
    cv::absdiff(image(later), image(earlier), differenceImage);
    cv::absdiff(blurred(later), blurred(earlier), differenceBlurred);
    cv::Mat variation;
    cv::subtract(differenceImage, differenceBlurred, variation);
    cv::max(variation, 0.0, variation);
    const double sumImage = cv::sum(differenceImage)[0];
    const double sumVariation = cv::sum(variation)[0];
    // Nothing changes between neighbours: no sharp detail at all.
    if (!(sumImage > 0)) return 1.0;
    return std::clamp((sumImage - sumVariation) / sumImage, 0.0, 1.0);
}

}  // namespace

ImageSharpnessEstimationAlgorithm::ImageSharpnessEstimationAlgorithm(SharedImageSet* images)
    : Algorithm(1), m_images(images) {}
ImageSharpnessEstimationAlgorithm::~ImageSharpnessEstimationAlgorithm() = default;

bool ImageSharpnessEstimationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    SharedImageSet* images = singlePlanarImageSet(data);
    if (!images) return false;
    if (algorithm) *algorithm = new ImageSharpnessEstimationAlgorithm(images);
    return true;
}

int firstNonFiniteImage(const SharedImageSet& images) {
    for (int i = 0; i < images.size(); ++i) {
        const SharedImage* image = images.get(i);
        if (!image || !image->mem()) continue;
        cv::Mat pixels = image->mem()->mat();
        if (pixels.depth() == CV_16F) pixels.convertTo(pixels, CV_32F);
        // Only floating-point pixels can be other than finite.
        if ((pixels.depth() == CV_32F || pixels.depth() == CV_64F) && !cv::checkRange(pixels)) return i;
    }
    return -1;
}

template <class Self, class Visit>
void ImageSharpnessEstimationAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("blurKernelHalfSize", self.m_blurKernelHalfSize);
}

void ImageSharpnessEstimationAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void ImageSharpnessEstimationAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

std::string ImageSharpnessEstimationAlgorithm::logCategory() const { return kSharpnessCategory; }

std::string ImageSharpnessEstimationAlgorithm::runName() const { return "Sharpness estimation"; }

int ImageSharpnessEstimationAlgorithm::run() {
    m_coefficients.clear();
    const auto fail = [this](const std::string& reason) { return Algorithm::fail(InvalidInput, reason); };
    if (!createCompatible(DataList{m_images}, nullptr)) return fail("the input is not a non-empty set of 2-D images");
    if (m_blurKernelHalfSize < 1)
        return fail(fmt::format("the blur kernel half size must be at least 1, not {}", m_blurKernelHalfSize));
    if (const int bad = firstNonFiniteImage(*m_images); bad >= 0)
        return fail(fmt::format("image {} holds non-finite pixels (NaN or infinity)", bad));
    const int count = m_images->size();
    for (int i = 0; i < count; ++i) {
        const SharedImage* image = m_images->get(i);
        const int shorter = std::min(image->width(), image->height());
        if (2 * int64_t(m_blurKernelHalfSize) + 1 > shorter)
            return fail(fmt::format("a blur kernel of {} pixels does not fit image {} of {}x{} pixels",
                                    2 * int64_t(m_blurKernelHalfSize) + 1, i, image->width(), image->height()));
    }
    std::vector<double> coefficients(static_cast<size_t>(count));
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            cv::Mat gray = meanChannel(m_images->get(i)->mem()->mat());
            // The rating is a ratio, so scale does not change it.
            scaleDoublesIntoUnitRange(gray);
            coefficients[size_t(i)] = std::max(directionalBlur(gray, m_blurKernelHalfSize, true),
                                               directionalBlur(gray, m_blurKernelHalfSize, false));
        }
    });
    m_coefficients = std::move(coefficients);
    return Success;
}

// ---------------------------------------------------------------------------------------
// Fiducials

namespace {

const char* kFiducialCategory = "FiducialExtraction";

struct FiducialImage {
    std::vector<Eigen::Vector2d> points;
    cv::Mat labels;  // int32: fiducial k (from 1) where its blob lies, 0 elsewhere
};

// Label images are uint16 while every image has no more fiducials than that holds.
constexpr size_t kNarrowLabels = 65535;

FiducialImage thresholdFiducials(const cv::Mat& image, double threshold, bool automatic, int minBlobSize,
                                 bool exportLabels) {
    cv::Mat gray = meanChannel(image);
    double maximum = typeMaximum(image.depth());
    if (automatic) cv::minMaxLoc(gray, nullptr, &maximum);
    // Centres do not depend on scale.
    const double level = threshold * maximum / scaleDoublesIntoUnitRange(gray);

    cv::Mat mask = gray > level;
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<double> sumWeight(size_t(count), 0.0), sumX(size_t(count), 0.0), sumY(size_t(count), 0.0);
    const auto weigh = [&](auto pixel) {
        using Pixel = decltype(pixel);
        for (int y = 0; y < labels.rows; ++y) {
            const int* labelRow = labels.ptr<int>(y);
            const Pixel* valueRow = gray.ptr<Pixel>(y);
            for (int x = 0; x < labels.cols; ++x) {
                const int label = labelRow[x];
                if (label == 0) continue;
                // The threshold is the background level: only what stands above it weighs.
                const double weight = double(valueRow[x]) - level;
                sumWeight[size_t(label)] += weight;
                sumX[size_t(label)] += weight * x;
                sumY[size_t(label)] += weight * y;
            }
        }
    };
    if (gray.depth() == CV_64F)
        weigh(double());
    else
        weigh(float());
    FiducialImage result;
    std::vector<int> newLabel(size_t(count), 0);
    int kept = 0;
    for (int label = 1; label < count; ++label) {
        if (stats.at<int>(label, cv::CC_STAT_AREA) < minBlobSize || !(sumWeight[size_t(label)] > 0)) continue;
        result.points.emplace_back(sumX[size_t(label)] / sumWeight[size_t(label)],
                                   sumY[size_t(label)] / sumWeight[size_t(label)]);
        newLabel[size_t(label)] = ++kept;
    }
    if (exportLabels) {
        result.labels = cv::Mat(labels.size(), CV_32SC1);
        for (int y = 0; y < labels.rows; ++y) {
            const int* in = labels.ptr<int>(y);
            int* out = result.labels.ptr<int>(y);
            for (int x = 0; x < labels.cols; ++x) out[x] = newLabel[size_t(in[x])];
        }
    }
    return result;
}

FiducialImage blobFiducials(const cv::Mat& image, int minBlobSize, double minThreshold, double maxThreshold,
                            double step) {
    cv::Mat gray = meanChannel(image), eightBit;
    // Clipped to the type's range first: a float far beyond it saturates through int, which
    // wraps, and the brightest blobs would turn black.
    const double top = typeMaximum(image.depth());
    cv::min(gray, top, gray);
    cv::max(gray, 0.0, gray);
    gray.convertTo(eightBit, CV_8U, 255.0 / top);
    cv::SimpleBlobDetector::Params params;
    params.minThreshold = float(minThreshold);
    params.maxThreshold = float(maxThreshold);
    params.thresholdStep = float(step);
    params.filterByColor = true;
    params.blobColor = 255;
    params.filterByArea = true;
    params.minArea = float(std::max(minBlobSize, 1));
    params.maxArea = float(image.total());
    params.filterByCircularity = false;
    params.filterByConvexity = false;
    params.filterByInertia = false;
    std::vector<cv::KeyPoint> keypoints;
    cv::SimpleBlobDetector::create(params)->detect(eightBit, keypoints);
    FiducialImage result;
    for (const cv::KeyPoint& k : keypoints) result.points.emplace_back(k.pt.x, k.pt.y);
    return result;
}

}  // namespace

ThresholdingFiducialExtractionAlgorithm::ThresholdingFiducialExtractionAlgorithm(SharedImageSet* images)
    : Algorithm(1), m_images(images) {}
ThresholdingFiducialExtractionAlgorithm::~ThresholdingFiducialExtractionAlgorithm() = default;

bool ThresholdingFiducialExtractionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    SharedImageSet* images = singlePlanarImageSet(data);
    if (!images) return false;
    if (algorithm) *algorithm = new ThresholdingFiducialExtractionAlgorithm(images);
    return true;
}

template <class Self, class Visit>
void ThresholdingFiducialExtractionAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("useBlobDetector", self.useBlobDetector);
    visit("useAutoThreshold", self.useAutoThreshold);
    visit("exportImages", self.exportImages);
    visit("threshold", self.m_threshold);
    visit("minBlobSize", self.m_minBlobSize);
    visit("blobMinThreshold", self.blobMinThreshold);
    visit("blobMaxThreshold", self.blobMaxThreshold);
    visit("blobThresholdStep", self.blobThresholdStep);
}

void ThresholdingFiducialExtractionAlgorithm::configure(const Properties* properties) {
    if (properties) visitParameters(*this, ParameterReader{properties});
}

void ThresholdingFiducialExtractionAlgorithm::configuration(Properties* properties) const {
    if (properties) visitParameters(*this, ParameterWriter{properties});
}

std::string ThresholdingFiducialExtractionAlgorithm::logCategory() const { return kFiducialCategory; }

std::string ThresholdingFiducialExtractionAlgorithm::runName() const { return "Fiducial extraction"; }

int ThresholdingFiducialExtractionAlgorithm::run() {
    m_fiducials.clear();
    const auto fail = [this](const std::string& reason) { return Algorithm::fail(InvalidInput, reason); };
    if (!createCompatible(DataList{m_images}, nullptr)) return fail("the input is not a non-empty set of 2-D images");
    if (!(m_threshold >= 0 && m_threshold <= 1))
        return fail(fmt::format("the threshold must lie in [0, 1], not {}", m_threshold));
    if (m_minBlobSize < 0) return fail(fmt::format("the minimum blob size must not be negative, not {}",
                                                   m_minBlobSize));
    if (const int bad = firstNonFiniteImage(*m_images); bad >= 0)
        return fail(fmt::format("image {} holds non-finite pixels (NaN or infinity)", bad));
    if (useBlobDetector) {
        if (!std::isfinite(blobMinThreshold) || !std::isfinite(blobMaxThreshold) || !std::isfinite(blobThresholdStep) ||
            blobThresholdStep <= 0 || blobMaxThreshold <= blobMinThreshold)
            return fail(fmt::format("the blob detector needs finite thresholds from low to high and a positive step, "
                                    "not {} to {} in steps of {}",
                                    blobMinThreshold, blobMaxThreshold, blobThresholdStep));
        const double levels = (blobMaxThreshold - blobMinThreshold) / blobThresholdStep;
        if (levels > kMaxBlobLevels)
            return fail(
                fmt::format("thresholds from {} to {} in steps of {} make {:.0f} levels; at most {} are allowed",
                                    blobMinThreshold, blobMaxThreshold, blobThresholdStep, levels, kMaxBlobLevels));
    }

    const int count = m_images->size();
    std::vector<FiducialImage> results(static_cast<size_t>(count));
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const cv::Mat& pixels = m_images->get(i)->mem()->mat();
            results[size_t(i)] = useBlobDetector
                                     ? blobFiducials(pixels, m_minBlobSize, blobMinThreshold, blobMaxThreshold,
                                                     blobThresholdStep)
                                     : thresholdFiducials(pixels, m_threshold, useAutoThreshold, m_minBlobSize,
                                                          exportImages);
        }
    });
    m_fiducials.reserve(size_t(count));
    for (FiducialImage& result : results) m_fiducials.push_back(std::move(result.points));
    if (exportImages && !useBlobDetector) {
        // One type for the whole set; beyond 65535 fiducials in an image, uint16 labels
        // would give many blobs one label.
        bool narrow = true;
        for (const auto& points : m_fiducials) narrow = narrow && points.size() <= kNarrowLabels;
        auto labels = std::make_unique<SharedImageSet>();
        for (int i = 0; i < count; ++i) {
            cv::Mat& image = results[size_t(i)].labels;
            if (narrow) image.convertTo(image, CV_16U);
            labels->add(imageLike(*m_images->get(i), std::move(image)));
        }
        m_output.add(std::move(labels));
    }
    return Success;
}

}  // namespace Tervalon
