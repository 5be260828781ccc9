#include "platform/vision/features/FeatureDetectors.h"

#include "platform/core/Interruption.h"
#include "platform/core/Properties.h"
#include "platform/data/SharedImage.h"
#include "platform/vision/imaging/GrayImage.h"

#include <fmt/format.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tervalon {

namespace {

/// As many keypoints as the adaptive search may look at in one pass.
constexpr int kAdaptiveDetectionCount = 1000000;
constexpr int kMaxORBFeatures = 10000000;
constexpr double kMaxSIFTSigma = 32.0;
// A blur of a millionth of a pixel is none; far below (about 1e-162) the squares OpenCV takes
// of sigma vanish and its Gaussian kernels come out empty, which it refuses with an assertion.
constexpr double kMinSIFTSigma = 1e-6;
// ORB pads every pyramid level by the edge threshold (memory grows with its square) and
// measures each keypoint's orientation over the whole patch (time grows with its square):
// beyond this bound one detection would exhaust memory or run for minutes.
constexpr int kMaxORBBorder = 1024;

// Levels before first_level enlarge the image; beyond this many pixels in one level a
// detection would exhaust memory (a level of the default pyramid of a 16384 x 16384 image).
constexpr double kMaxORBLevelPixels = double(1 << 28);

/// Why ORB cannot build its pyramid of `size` (empty when it can): OpenCV sizes level l as
/// the image divided by scale_factor^(l - first_level), in single precision, and fails with
/// an assertion on a level that rounds to no pixels.
std::string orbPyramidProblem(const cv::Size& size, double scaleFactor, int numLevels, int firstLevel) {
    const double enlargement = std::pow(scaleFactor, double(firstLevel));
    const double largest = double(size.width) * double(size.height) * enlargement * enlargement;
    if (firstLevel > 0 && largest > std::max(kMaxORBLevelPixels, double(size.width) * double(size.height)))
        return fmt::format("first_level {} at scale_factor {:g} enlarges the {} x {} image to {:.0f} x {:.0f} pixels, "
                           "more than the {:.0f} pixels allowed in one level; lower first_level or scale_factor",
                           firstLevel, scaleFactor, size.width, size.height, size.width * enlargement,
                           size.height * enlargement, kMaxORBLevelPixels);
    const int last = numLevels - 1;
    const float invScale = 1.0f / float(std::pow(scaleFactor, double(last - firstLevel)));
    if (cvRound(size.width * invScale) < 1 || cvRound(size.height * invScale) < 1)
        return fmt::format("the {} x {} image is too small for num_levels {} at scale_factor {:g}: pyramid level {} "
                           "would hold no pixels; use fewer levels",
                           size.width, size.height, numLevels, scaleFactor, last);
    return {};
}

bool strongerFirst(const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; }

std::vector<Keypoint> toKeypoints(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors) {
    // Strongest first; each descriptor row stays with its keypoint. The order is found first,
    // so that no keypoint with its descriptor is moved while sorting.
    std::vector<int> order(keypoints.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return keypoints[size_t(a)].response > keypoints[size_t(b)].response; });
    std::vector<Keypoint> result(keypoints.size());
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = size_t(order[k]);
        const cv::KeyPoint& kp = keypoints[i];
        Keypoint& out = result[k];
        out.location = Eigen::Vector2d(kp.pt.x, kp.pt.y);
        out.scale = std::max(1, int(std::lround(kp.size)));
        out.angle = kp.angle;
        out.response = kp.response;
        if (!descriptors.empty() && int(i) < descriptors.rows) {
            const uint8_t* row = descriptors.ptr<uint8_t>(int(i));
            out.descriptor.elementType = descriptors.depth() == CV_32F ? ByteBuffer::Float32 : ByteBuffer::Binary;
            out.descriptor.bytes.assign(row, row + descriptors.cols * descriptors.elemSize());
        }
    }
    return result;
}

bool finite(double value) { return std::isfinite(value); }

/// For the settings OpenCV takes in single precision: beyond its range a value becomes
/// infinite there and rejects every keypoint.
bool finiteAsFloat(double value) { return std::isfinite(float(value)); }

}  // namespace

// ---------------------------------------------------------------------------------------
FeatureDetector::~FeatureDetector() = default;
FeatureDetector::Parts::~Parts() = default;

std::unique_ptr<FeatureDetector::Parts> FeatureDetector::cut(const SharedImage&) const { return nullptr; }

std::vector<Keypoint> FeatureDetector::detect(const SharedImage& image) const {
    std::string reason;
    const cv::Mat gray = grayImage(image, &reason);
    if (gray.empty()) throw std::invalid_argument(reason);
    return detectGray(gray);
}

// ---------------------------------------------------------------------------------------
FeatureDetectorWithAdaptiveThreshold::~FeatureDetectorWithAdaptiveThreshold() = default;

void FeatureDetectorWithAdaptiveThreshold::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void FeatureDetectorWithAdaptiveThreshold::configuration(Properties* properties) const {
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

std::string FeatureDetectorWithAdaptiveThreshold::parameterError() const {
    if (!p_iterativelyAdaptThreshold) return {};
    if (p_gridCellSize < 1) return fmt::format("grid cell size must be at least 1, got {}", p_gridCellSize.value());
    if (!finite(p_thresholdStep) || p_thresholdStep <= 0.0)
        return fmt::format("threshold step must be positive and finite, got {}", p_thresholdStep.value());
    if (!finite(p_minimumThreshold))
        return fmt::format("minimum threshold must be finite, got {}", p_minimumThreshold.value());
    return {};
}

std::vector<double> FeatureDetectorWithAdaptiveThreshold::loweredThresholds() const {
    std::vector<double> thresholds;
    const double start = threshold();
    const double minimum = p_minimumThreshold;
    if (!(start > minimum)) return thresholds;
    double step = p_thresholdStep;
    if ((start - minimum) / step > kMaxAdaptiveIterations) step = (start - minimum) / kMaxAdaptiveIterations;
    for (int i = 1; i <= kMaxAdaptiveIterations; ++i) {
        const double next = std::max(start - i * step, minimum);
        if (!thresholds.empty() && !(next < thresholds.back())) break;
        thresholds.push_back(next);
        if (next <= minimum) break;
    }
    return thresholds;
}

void FeatureDetectorWithAdaptiveThreshold::detectAndDescribe(const cv::Mat& gray, double threshold, int maxCount,
                                                             std::vector<cv::KeyPoint>& keypoints,
                                                             cv::Mat& descriptors) const {
    keypoints = detectAt(gray, threshold, maxCount);
    describe(gray, keypoints, descriptors);
}

std::vector<Keypoint> FeatureDetectorWithAdaptiveThreshold::detectGray(const cv::Mat& gray) const {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    if (!p_iterativelyAdaptThreshold) {
        detectAndDescribe(gray, threshold(), maxFeatures(), keypoints, descriptors);
        return toKeypoints(keypoints, descriptors);
    }

    const int cellSize = p_gridCellSize;
    // In 64 bits: a cell size near the int range overflowed the rounding up.
    const int cols = int((int64_t(gray.cols) + cellSize - 1) / cellSize);
    const int rows = int((int64_t(gray.rows) + cellSize - 1) / cellSize);
    auto cellOf = [&](const cv::KeyPoint& kp) {
        const int cx = std::clamp(int(kp.pt.x) / cellSize, 0, cols - 1);
        const int cy = std::clamp(int(kp.pt.y) / cellSize, 0, rows - 1);
        return cy * cols + cx;
    };

    std::vector<cv::KeyPoint> pool = detectAt(gray, threshold(), kAdaptiveDetectionCount);
    std::vector<char> filled(size_t(cols) * size_t(rows), 0);
    for (const cv::KeyPoint& kp : pool) filled[size_t(cellOf(kp))] = 1;

    // Each pass lowers the threshold for the cells that are still empty and keeps only what
    // it finds there; cells filled before keep the keypoints of the higher threshold.
    for (double lowered : loweredThresholds()) {
        // Each pass is a whole detection, and there may be dozens of them.
        Interruption::check();
        if (std::all_of(filled.begin(), filled.end(), [](char f) { return f != 0; })) break;
        const std::vector<char> emptyBefore = [&] {
            std::vector<char> e(filled.size());
            for (size_t i = 0; i < filled.size(); ++i) e[i] = !filled[i];
            return e;
        }();
        for (const cv::KeyPoint& kp : detectAt(gray, lowered, kAdaptiveDetectionCount)) {
            const int cell = cellOf(kp);
            if (!emptyBefore[size_t(cell)]) continue;
            pool.push_back(kp);
            filled[size_t(cell)] = 1;
        }
    }

    std::stable_sort(pool.begin(), pool.end(), strongerFirst);
    const int wanted = selectionLimit();
    std::vector<char> taken(pool.size(), 0);
    std::vector<char> cellServed(filled.size(), 0);
    for (size_t i = 0; i < pool.size(); ++i) {
        const int cell = cellOf(pool[i]);
        if (int(i) < wanted || !cellServed[size_t(cell)]) taken[i] = 1;
        cellServed[size_t(cell)] = 1;
    }
    for (size_t i = 0; i < pool.size(); ++i)
        if (taken[i]) keypoints.push_back(pool[i]);
    describe(gray, keypoints, descriptors);
    return toKeypoints(keypoints, descriptors);
}

// ---------------------------------------------------------------------------------------
ORBFeatureDetector::ORBFeatureDetector() {
    p_minimumThreshold = 5.0;
    p_thresholdStep = 5.0;
}
ORBFeatureDetector::~ORBFeatureDetector() = default;

void ORBFeatureDetector::configure(const Properties* properties) {
    FeatureDetectorWithAdaptiveThreshold::configure(properties);
    visitParameters(*this, ParameterReader{properties});
}

void ORBFeatureDetector::configuration(Properties* properties) const {
    if (!properties) return;
    FeatureDetectorWithAdaptiveThreshold::configuration(properties);
    visitParameters(*this, ParameterWriter{properties});
}

std::string ORBFeatureDetector::parameterError() const {
    if (p_maxFeatures < 0) return fmt::format("max_features must not be negative, got {}", p_maxFeatures.value());
    // OpenCV reserves room for every requested feature up front.
    if (p_maxFeatures > kMaxORBFeatures)
        return fmt::format("max_features must be at most {}, got {}", kMaxORBFeatures, p_maxFeatures.value());
    if (p_numLevels < 1 || p_numLevels > 64)
        return fmt::format("num_levels must be between 1 and 64, got {}", p_numLevels.value());
    if (!finite(p_scaleFactor) || p_scaleFactor <= 1.0)
        return fmt::format("scale_factor must be greater than 1, got {}", p_scaleFactor.value());
    if (p_wtaK < 2 || p_wtaK > 4) return fmt::format("wta_k must be 2, 3 or 4, got {}", p_wtaK.value());
    if (p_patchSize < 2 || p_patchSize > kMaxORBBorder)
        return fmt::format("patch_size must be between 2 and {}, got {}", kMaxORBBorder, p_patchSize.value());
    if (p_edgeThreshold < 0 || p_edgeThreshold > kMaxORBBorder)
        return fmt::format("edge_threshold must be between 0 and {}, got {}", kMaxORBBorder, p_edgeThreshold.value());
    if (p_firstLevel < 0 || p_firstLevel >= p_numLevels)
        return fmt::format("first_level must be between 0 and num_levels - 1 ({}), got {}", p_numLevels - 1,
                           p_firstLevel.value());
    if (p_fastThreshold < 0) return fmt::format("fast_threshold must not be negative, got {}", p_fastThreshold.value());
    if (p_scoreType != 0 && p_scoreType != 1)
        return fmt::format("score_type must be 0 (Harris) or 1 (FAST), got {}", p_scoreType.value());
    return FeatureDetectorWithAdaptiveThreshold::parameterError();
}

bool ORBFeatureDetector::setMaxFeatures(int maxFeatures) {
    if (maxFeatures < 0) return false;
    p_maxFeatures = maxFeatures;
    return true;
}

void ORBFeatureDetector::setThreshold(double threshold) {
    p_fastThreshold = int(std::lround(std::clamp(threshold, 0.0, 255.0)));
}

cv::Ptr<cv::Feature2D> ORBFeatureDetector::create(const cv::Mat& gray, int fastThreshold, int maxCount) const {
    // OpenCV keeps the factor in single precision.
    const float scaleFactor = float(p_scaleFactor.value());
    const std::string problem = orbPyramidProblem(gray.size(), scaleFactor, p_numLevels, p_firstLevel);
    if (!problem.empty()) throw std::invalid_argument(problem);
    // FAST compares 8-bit differences, so 255 already finds no corner; OpenCV keeps the
    // threshold in 8 bits, where 256 wrapped around to 0 and found every corner.
    return cv::ORB::create(maxCount, scaleFactor, p_numLevels, p_edgeThreshold, p_firstLevel,
                           p_wtaK, cv::ORB::ScoreType(p_scoreType.value()), p_patchSize, std::min(fastThreshold, 255));
}

std::vector<cv::KeyPoint> ORBFeatureDetector::detectAt(const cv::Mat& gray, double threshold, int maxCount) const {
    std::vector<cv::KeyPoint> keypoints;
    if (maxCount <= 0) return keypoints;
    create(gray, int(std::floor(threshold)), maxCount)->detect(gray, keypoints);
    return keypoints;
}

void ORBFeatureDetector::describe(const cv::Mat& gray, std::vector<cv::KeyPoint>& keypoints,
                                  cv::Mat& descriptors) const {
    if (keypoints.empty()) return;
    create(gray, p_fastThreshold, std::max(1, int(keypoints.size())))->compute(gray, keypoints, descriptors);
}

void ORBFeatureDetector::detectAndDescribe(const cv::Mat& gray, double threshold, int maxCount,
                                           std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors) const {
    keypoints.clear();
    if (maxCount <= 0) return;
    create(gray, int(std::floor(threshold)), maxCount)->detectAndCompute(gray, cv::noArray(), keypoints, descriptors);
}

namespace {

/// cv::ORB's detection one pyramid level at a time. OpenCV sizes and resizes every level
/// from the one before it (those before first_level from the image itself), gives each level
/// its share of the keypoints, keeps each level's best on that level alone and describes
/// each keypoint on its own level: an ORB of one level run on one level image finds the same
/// keypoints and descriptors, which are then scaled to the image as OpenCV scales them and
/// joined in level order. Every step below repeats OpenCV's arithmetic, in its single
/// precision, so that the result is the whole-image call's to the bit.
class ORBLevels : public FeatureDetector::Parts {
public:
    struct Settings {
        int maxFeatures = 0;
        float scaleFactor = 1.2f;
        int numLevels = 1;
        int edgeThreshold = 0;
        int firstLevel = 0;
        int wtaK = 2;
        int scoreType = 0;
        int patchSize = 31;
        int fastThreshold = 0;
    };

    ORBLevels(const cv::Mat& gray, const Settings& settings) : m_settings(settings) {
        const int levels = settings.numLevels;
        m_levels.resize(size_t(levels));
        m_scales.resize(size_t(levels));
        m_shares.resize(size_t(levels), 0);
        m_keypoints.resize(size_t(levels));
        m_descriptors.resize(size_t(levels));
        if (settings.maxFeatures <= 0) return;

        const double scaleFactor = settings.scaleFactor;
        const float factor = float(1.0 / scaleFactor);
        float desired = float(settings.maxFeatures) * (1 - factor) /
                        (1 - float(std::pow(double(factor), double(levels))));
        int shared = 0;
        for (int level = 0; level < levels - 1; ++level) {
            m_shares[size_t(level)] = cvRound(desired);
            shared += m_shares[size_t(level)];
            desired *= factor;
        }
        m_shares[size_t(levels - 1)] = std::max(settings.maxFeatures - shared, 0);

        cv::Mat previous = gray;
        for (int level = 0; level < levels; ++level) {
            const float scale = float(std::pow(scaleFactor, double(level - settings.firstLevel)));
            const float invScale = 1.0f / scale;
            m_scales[size_t(level)] = scale;
            cv::Mat& image = m_levels[size_t(level)];
            if (level == settings.firstLevel)
                image = gray;
            else
                cv::resize(previous, image, cv::Size(cvRound(gray.cols * invScale), cvRound(gray.rows * invScale)), 0,
                           0, cv::INTER_LINEAR_EXACT);
            if (level > settings.firstLevel) previous = image;
        }
    }

    void run(int part) override {
        const size_t level = size_t(part);
        if (m_shares[level] > 0) {
            const Settings& s = m_settings;
            cv::ORB::create(m_shares[level], s.scaleFactor, 1, s.edgeThreshold, 0, s.wtaK,
                            cv::ORB::ScoreType(s.scoreType), s.patchSize, s.fastThreshold)
                ->detectAndCompute(m_levels[level], cv::noArray(), m_keypoints[level], m_descriptors[level]);
            const float scale = m_scales[level];
            for (cv::KeyPoint& kp : m_keypoints[level]) {
                kp.pt *= scale;
                kp.size = float(s.patchSize) * scale;
                kp.octave = part;
            }
        }
        m_levels[level].release();
    }

    std::vector<Keypoint> result() override {
        std::vector<cv::KeyPoint> keypoints;
        std::vector<cv::Mat> described;
        for (size_t level = 0; level < m_keypoints.size(); ++level) {
            keypoints.insert(keypoints.end(), m_keypoints[level].begin(), m_keypoints[level].end());
            if (!m_keypoints[level].empty()) described.push_back(m_descriptors[level]);
        }
        cv::Mat descriptors;
        if (!described.empty()) cv::vconcat(described, descriptors);
        return toKeypoints(keypoints, descriptors);
    }

private:
    Settings m_settings;
    std::vector<cv::Mat> m_levels;
    std::vector<float> m_scales;
    std::vector<int> m_shares;
    std::vector<std::vector<cv::KeyPoint>> m_keypoints;
    std::vector<cv::Mat> m_descriptors;
};

}  // namespace

std::unique_ptr<FeatureDetector::Parts> ORBFeatureDetector::cut(const SharedImage& image) const {
    std::string reason;
    const cv::Mat gray = grayImage(image, &reason);
    if (gray.empty()) throw std::invalid_argument(reason);
    ORBLevels::Settings settings;
    settings.maxFeatures = p_maxFeatures;
    // OpenCV keeps the factor in single precision.
    settings.scaleFactor = float(p_scaleFactor.value());
    // As in the whole-image call, the pyramid is checked only when keypoints are looked for.
    if (settings.maxFeatures > 0) {
        const std::string problem = orbPyramidProblem(gray.size(), settings.scaleFactor, p_numLevels, p_firstLevel);
        if (!problem.empty()) throw std::invalid_argument(problem);
    }
    settings.numLevels = p_numLevels;
    settings.edgeThreshold = p_edgeThreshold;
    settings.firstLevel = p_firstLevel;
    settings.wtaK = p_wtaK;
    settings.scoreType = p_scoreType;
    settings.patchSize = p_patchSize;
    settings.fastThreshold = std::min(p_fastThreshold.value(), 255);
    return std::make_unique<ORBLevels>(gray, settings);
}

// ---------------------------------------------------------------------------------------
SIFTFeatureDetector::SIFTFeatureDetector() {
    p_minimumThreshold = 0.005;
    p_thresholdStep = 0.005;
}
SIFTFeatureDetector::~SIFTFeatureDetector() = default;

void SIFTFeatureDetector::configure(const Properties* properties) {
    FeatureDetectorWithAdaptiveThreshold::configure(properties);
    visitParameters(*this, ParameterReader{properties});
}

void SIFTFeatureDetector::configuration(Properties* properties) const {
    if (!properties) return;
    FeatureDetectorWithAdaptiveThreshold::configuration(properties);
    visitParameters(*this, ParameterWriter{properties});
}

std::string SIFTFeatureDetector::parameterError() const {
    if (p_numFeatures < 0) return fmt::format("num_features must not be negative, got {}", p_numFeatures.value());
    if (p_numOctaveLayers < 1 || p_numOctaveLayers > 32)
        return fmt::format("num_octave_layers must be between 1 and 32, got {}", p_numOctaveLayers.value());
    if (!finite(p_contrastThreshold) || p_contrastThreshold < 0.0)
        return fmt::format("contrast_threshold must be finite and not negative, got {}", p_contrastThreshold.value());
    if (!finiteAsFloat(p_edgeThreshold) || p_edgeThreshold <= 0.0)
        return fmt::format("edge_threshold must be positive and finite, got {}", p_edgeThreshold.value());
    // The Gaussian kernels grow with sigma; beyond this bound one detection would run for hours.
    if (!finite(p_sigma) || p_sigma < kMinSIFTSigma || p_sigma > kMaxSIFTSigma)
        return fmt::format("sigma must lie in [{:g}, {:g}], got {}", kMinSIFTSigma, kMaxSIFTSigma, p_sigma.value());
    return FeatureDetectorWithAdaptiveThreshold::parameterError();
}

bool SIFTFeatureDetector::setMaxFeatures(int maxFeatures) {
    if (maxFeatures < 0) return false;
    p_numFeatures = maxFeatures;
    return true;
}

std::vector<cv::KeyPoint> SIFTFeatureDetector::detectAt(const cv::Mat& gray, double threshold, int maxCount) const {
    std::vector<cv::KeyPoint> keypoints;
    cv::SIFT::create(maxCount, p_numOctaveLayers, threshold, p_edgeThreshold, p_sigma)->detect(gray, keypoints);
    return keypoints;
}

void SIFTFeatureDetector::describe(const cv::Mat& gray, std::vector<cv::KeyPoint>& keypoints,
                                   cv::Mat& descriptors) const {
    if (keypoints.empty()) return;
    cv::SIFT::create(0, p_numOctaveLayers, p_contrastThreshold, p_edgeThreshold, p_sigma)
        ->compute(gray, keypoints, descriptors);
}

void SIFTFeatureDetector::detectAndDescribe(const cv::Mat& gray, double threshold, int maxCount,
                                            std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors) const {
    keypoints.clear();
    cv::SIFT::create(maxCount, p_numOctaveLayers, threshold, p_edgeThreshold, p_sigma)
        ->detectAndCompute(gray, cv::noArray(), keypoints, descriptors);
}

size_t SIFTFeatureDetector::workingBytes(int width, int height) const {
    // OpenCV's pyramid starts from the image doubled in float (16 bytes a pixel); each octave
    // holds layers + 3 blurred images and layers + 2 differences, each octave a quarter of
    // the one before (4/3 in all); two more images of the first size while it is made.
    const double first = 16.0 * double(std::max(width, 0)) * double(std::max(height, 0));
    const int layers = std::clamp(p_numOctaveLayers.value(), 1, 32);
    return size_t(first * ((2.0 * layers + 5.0) * 4.0 / 3.0 + 2.0));
}

int SIFTFeatureDetector::selectionLimit() const {
    return p_numFeatures > 0 ? p_numFeatures.value() : std::numeric_limits<int>::max();
}

// ---------------------------------------------------------------------------------------
namespace {

/// Radius of the patch whose intensity centroid orients a corner; ORB's descriptor at
/// patch size 31 reads the same disc.
constexpr int kOrientationRadius = 15;
/// Padding that lets corners at the very border be oriented and described.
constexpr int kDescriptorBorder = 32;

/// Direction from the corner to the intensity centroid of the disc around it, in degrees.
float centroidAngle(const cv::Mat& padded, cv::Point2f at) {
    const int cx = int(std::lround(at.x)), cy = int(std::lround(at.y));
    double m01 = 0.0, m10 = 0.0;
    for (int dy = -kOrientationRadius; dy <= kOrientationRadius; ++dy) {
        const int span = int(std::sqrt(double(kOrientationRadius * kOrientationRadius - dy * dy)));
        const uint8_t* row = padded.ptr<uint8_t>(cy + dy);
        for (int dx = -span; dx <= span; ++dx) {
            const double v = row[cx + dx];
            m10 += dx * v;
            m01 += dy * v;
        }
    }
    float angle = float(cv::fastAtan2(float(m01), float(m10)));
    if (angle >= 360.f) angle -= 360.f;
    return angle;
}

}  // namespace

ShiTomasiFeatureDetector::ShiTomasiFeatureDetector() = default;
ShiTomasiFeatureDetector::~ShiTomasiFeatureDetector() = default;

void ShiTomasiFeatureDetector::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void ShiTomasiFeatureDetector::configuration(Properties* properties) const {
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

std::string ShiTomasiFeatureDetector::parameterError() const {
    if (p_numFeatures < 0) return fmt::format("num_features must not be negative, got {}", p_numFeatures.value());
    if (p_blockSize < 1 || p_blockSize > 255)
        return fmt::format("block_size must be between 1 and 255, got {}", p_blockSize.value());
    const int g = p_gradientSize;
    if (g != 1 && g != 3 && g != 5 && g != 7)
        return fmt::format("gradient_size must be 1, 3, 5 or 7, got {}", g);
    if (!finite(p_qualityLevel) || p_qualityLevel <= 0.0)
        return fmt::format("quality_level must be positive and finite, got {}", p_qualityLevel.value());
    if (!finite(p_minDist) || p_minDist < 0.0)
        return fmt::format("min_dist must be finite and not negative, got {}", p_minDist.value());
    if (!finiteAsFloat(p_k)) return fmt::format("k must be finite, got {}", p_k.value());
    return {};
}

std::vector<Keypoint> ShiTomasiFeatureDetector::detectGray(const cv::Mat& gray) const {
    std::vector<cv::Point2f> corners;
    std::vector<float> quality;
    // Beyond the image diagonal a larger distance changes nothing; OpenCV's grid of that
    // cell size would overflow.
    const double minDist = std::min(p_minDist.value(), std::hypot(double(gray.cols), double(gray.rows)) + 1.0);
    cv::goodFeaturesToTrack(gray, corners, p_numFeatures, p_qualityLevel, minDist, cv::noArray(), quality,
                            p_blockSize, p_gradientSize, p_useHarrisDetector, p_k);
    if (corners.empty()) return {};

    cv::Mat padded;
    cv::copyMakeBorder(gray, padded, kDescriptorBorder, kDescriptorBorder, kDescriptorBorder, kDescriptorBorder,
                       cv::BORDER_REFLECT_101);
    std::vector<cv::KeyPoint> keypoints;
    keypoints.reserve(corners.size());
    for (size_t i = 0; i < corners.size(); ++i) {
        const cv::Point2f at = corners[i] + cv::Point2f(kDescriptorBorder, kDescriptorBorder);
        keypoints.emplace_back(at, 2.f * kOrientationRadius + 1.f, centroidAngle(padded, at),
                               i < quality.size() ? quality[i] : 0.f, 0, int(i));
    }
    cv::Mat descriptors;
    cv::ORB::create(int(keypoints.size()), 1.2f, 1, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31)
        ->compute(padded, keypoints, descriptors);
    for (cv::KeyPoint& kp : keypoints) kp.pt -= cv::Point2f(kDescriptorBorder, kDescriptorBorder);
    return toKeypoints(keypoints, descriptors);
}

// ---------------------------------------------------------------------------------------
RIDEFeatureDetector::RIDEFeatureDetector() = default;
RIDEFeatureDetector::~RIDEFeatureDetector() = default;

void RIDEFeatureDetector::configure(const Properties* properties) {
    visitParameters(*this, ParameterReader{properties});
}

void RIDEFeatureDetector::configuration(Properties* properties) const {
    if (!properties) return;
    visitParameters(*this, ParameterWriter{properties});
}

std::string RIDEFeatureDetector::parameterError() const {
    if (p_maxFeatures < 0) return fmt::format("max_features must not be negative, got {}", p_maxFeatures.value());
    if (p_nmsRadius < 0) return fmt::format("nms_radius must not be negative, got {}", p_nmsRadius.value());
    return "the RIDE detector needs its learned model weights, and none are installed";
}

std::vector<Keypoint> RIDEFeatureDetector::detectGray(const cv::Mat&) const {
    throw std::runtime_error(parameterError());
}

// ---------------------------------------------------------------------------------------
std::unique_ptr<FeatureDetector> createFeatureDetector(const std::string& name) {
    if (name == "ORB") return std::make_unique<ORBFeatureDetector>();
    if (name == "SIFT") return std::make_unique<SIFTFeatureDetector>();
    if (name == "ShiTomasi") return std::make_unique<ShiTomasiFeatureDetector>();
    if (name == "RIDE") return std::make_unique<RIDEFeatureDetector>();
    return nullptr;
}

}  // namespace Tervalon
