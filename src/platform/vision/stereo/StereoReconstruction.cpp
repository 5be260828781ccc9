#include "platform/vision/stereo/StereoReconstruction.h"

#include "platform/core/LargeBuffers.h"
#include "platform/core/Parallel.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/SharedImage.h"
#include "platform/vision/stereo/SemiGlobalMatcher.h"
#include "platform/vision/stereo/StereoImage.h"

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tervalon {

namespace {

/// What is wrong with the images themselves for an 8-bit matcher; empty when nothing.
std::string imageProblem(const cv::Size& size, int type) {
    if (size.width <= 0 || size.height <= 0) return "the images are empty";
    const int channels = CV_MAT_CN(type);
    if (CV_MAT_DEPTH(type) != CV_8U || (channels != 1 && channels != 3 && channels != 4))
        return "only 8-bit images with 1, 3 or 4 channels can be matched";
    return {};
}

/// The largest disparity magnitude, in pixels, that OpenCV's fixed-point output holds.
/// Threads of one pair's semi-global matcher: its paths, and rows found ahead of them.
constexpr int kMatcherThreads = 3;
constexpr int kDisparityLimit = std::numeric_limits<short>::max() / 16;

std::string disparityRangeProblem(int numDisparities, int width) {
    if (numDisparities <= 0 || numDisparities % 16 != 0)
        return fmt::format("num_disparities must be a positive multiple of 16, not {}", numDisparities);
    if (numDisparities >= width)
        return fmt::format("num_disparities ({}) must be smaller than the image width ({})", numDisparities, width);
    return {};
}

/// OpenCV's fixed-point disparities (16ths of a pixel) as pixels; OpenCV marks pixels
/// without a match below minDisparity * 16, those become NaN.
cv::Mat disparityInPixels(const cv::Mat& fixedPoint, int minDisparity) {
    cv::Mat result = LargeBuffers::allocateImage(fixedPoint.size(), CV_32F);
    const int invalidBelow = minDisparity * 16;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Parallel::forBlocks(fixedPoint.rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const short* in = fixedPoint.ptr<short>(y);
            float* out = result.ptr<float>(y);
            for (int x = 0; x < fixedPoint.cols; ++x) out[x] = in[x] < invalidBelow ? nan : float(in[x]) / 16.0f;
        }
    });
    return result;
}

constexpr auto kCGIParameters = [](auto& m, auto&& visit) { visit("modelName", m.modelName); };

/// What is wrong with the settings both matchers check alike; empty when nothing.
template <class Matcher>
std::string sharedProblem(const Matcher& m, const cv::Size& size, int smallestBlock) {
    const int block = m.blockSize;
    if (block < smallestBlock || block > 255 || block % 2 == 0)
        return fmt::format("block_size must be odd and between {} and 255, not {}", smallestBlock, block);
    if (block >= std::min(size.width, size.height))
        return fmt::format("block_size ({}) must be smaller than the images ({} x {})", block, size.width, size.height);
    if (std::string problem = disparityRangeProblem(m.numDisparities, size.width); !problem.empty()) return problem;
    // OpenCV writes disparities as 16-bit sixteenths of a pixel and marks a pixel without a
    // match one below min_disparity: a range beyond that wraps around, every pixel then
    // passes for matched (block matching) or the matcher writes out of bounds (semi-global).
    const long long lowest = static_cast<long long>(m.minDisparity) - 1;
    const long long highest = static_cast<long long>(m.minDisparity) + m.numDisparities;
    if (lowest * 16 < std::numeric_limits<short>::min() || highest * 16 > std::numeric_limits<short>::max())
        return fmt::format("min_disparity ({}) and min_disparity + num_disparities ({}) must lie between -{} and {} "
                           "pixels, the range of the matcher's 16-bit disparities",
                           m.minDisparity.value(), highest, kDisparityLimit, kDisparityLimit);
    if (m.uniquenessRatio < 0) return fmt::format("uniqueness_ratio must not be negative, not {}", m.uniquenessRatio.value());
    if (m.speckleWindowSize < 0)
        return fmt::format("speckle_window_size must not be negative, not {}", m.speckleWindowSize.value());
    if (m.speckleRange < 0) return fmt::format("speckle_range must not be negative, not {}", m.speckleRange.value());
    return {};
}

/// A difference between two disparities of one run stays below num_disparities, so a limit
/// on it beyond that limits nothing; OpenCV takes such limits in sixteenths of a pixel and
/// overflows on one near the int range (disp12_max_diff or speckle_range 2**27 dropped
/// every pixel), hence the limit handed on is capped there. Negative values pass unchanged.
int withinSpan(int limit, int numDisparities) { return std::min(limit, numDisparities); }

cv::Mat toGray(const cv::Mat& image) {
    if (image.channels() == 1) return image;
    cv::Mat gray;
    cv::cvtColor(image, gray, image.channels() == 4 ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGB2GRAY);
    return gray;
}

std::string modelMissing(const std::string& method) {
    return fmt::format("{} is a learned method and needs its model weights, which are not available in this "
                       "installation; no other method is run in its place",
                       method);
}

}  // namespace

StereoReconstruction::~StereoReconstruction() = default;

std::unique_ptr<SharedImage> StereoReconstruction::compute(StereoImage& pair) {
    return compute(*pair.left(), *pair.right());
}

std::unique_ptr<SharedImage> StereoReconstruction::compute(SharedImage& left, SharedImage& right) {
    if (!left.mem() || !right.mem()) throw std::invalid_argument("both images of the pair must hold pixels");
    if (left.slices() != 1 || right.slices() != 1) throw std::invalid_argument("only 2-D images can be matched");
    const cv::Mat& l = left.mem()->mat();
    const cv::Mat& r = right.mem()->mat();
    if (l.size() != r.size() || l.type() != r.type())
        throw std::invalid_argument(fmt::format("the images differ in size or type ({} x {} and {} x {})", l.cols,
                                                l.rows, r.cols, r.rows));
    const std::string problem = checkInputs(l.size(), l.type());
    if (!problem.empty()) throw std::invalid_argument(problem);
    return std::make_unique<SharedImage>(MemImage::fromMat(disparity(l, r)));
}

// --- block matching ---------------------------------------------------------------

void StereoBlockMatchingReconstruction::configure(const Properties* p) {
    if (p) visitParameters(*this, ParameterReader{p});
}

void StereoBlockMatchingReconstruction::configuration(Properties* p) const {
    if (p) visitParameters(*this, ParameterWriter{p});
}

void StereoBlockMatchingReconstruction::configureDefaults() {
    Properties defaults;
    StereoBlockMatchingReconstruction().configuration(&defaults);
    configure(&defaults);
}

std::string StereoBlockMatchingReconstruction::checkInputs(const cv::Size& size, int type) const {
    if (std::string problem = imageProblem(size, type); !problem.empty()) return problem;
    if (std::string problem = sharedProblem(*this, size, 5); !problem.empty()) return problem;
    if (preFilterType != 0 && preFilterType != 1)
        return fmt::format("pre_filter_type must be 0 (normalised response) or 1 (x Sobel), not {}",
                           preFilterType.value());
    if (preFilterSize < 5 || preFilterSize > 255 || preFilterSize % 2 == 0)
        return fmt::format("pre_filter_size must be odd and between 5 and 255, not {}", preFilterSize.value());
    if (preFilterCap < 1 || preFilterCap > 63)
        return fmt::format("pre_filter_cap must be between 1 and 63, not {}", preFilterCap.value());
    if (textureThreshold < 0) return fmt::format("texture_threshold must not be negative, not {}", textureThreshold.value());
    // OpenCV multiplies the best block's cost by the ratio in int: a block costs at most
    // block_size^2 * 2 * pre_filter_cap, and beyond that product's range the test turns
    // pixels valid again at random.
    const long long ratioLimit = std::numeric_limits<int>::max() /
                                 (static_cast<long long>(blockSize) * blockSize * 2 * preFilterCap);
    if (uniquenessRatio > ratioLimit)
        return fmt::format("uniqueness_ratio must be at most {} with block_size {} and pre_filter_cap {}, or the "
                           "matcher's integer costs overflow; not {}",
                           ratioLimit, blockSize.value(), preFilterCap.value(), uniquenessRatio.value());
    return {};
}

cv::Mat StereoBlockMatchingReconstruction::disparity(const cv::Mat& left, const cv::Mat& right) const {
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(numDisparities, blockSize);
    matcher->setDisp12MaxDiff(withinSpan(disp12MaxDiff, numDisparities));
    matcher->setMinDisparity(minDisparity);
    // Block matching compares its speckles in sixteenths of a pixel, as its output stands
    // (semi-global matching scales the range itself): a range of whole pixels capped at
    // num_disparities would cut the user's range sixteenfold.
    matcher->setSpeckleRange(withinSpan(speckleRange, numDisparities * 16));
    matcher->setSpeckleWindowSize(speckleWindowSize);
    matcher->setPreFilterCap(preFilterCap);
    matcher->setPreFilterSize(preFilterSize);
    matcher->setPreFilterType(preFilterType);
    matcher->setSmallerBlockSize(smallerBockSize);  // stored by OpenCV, read by none of its code
    matcher->setTextureThreshold(textureThreshold);
    matcher->setUniquenessRatio(uniquenessRatio);
    cv::Mat fixedPoint;
    matcher->compute(toGray(left), toGray(right), fixedPoint);
    return disparityInPixels(fixedPoint, minDisparity);
}

// --- semi-global block matching ------------------------------------------------------

int StereoSemiGlobalBlockMatchingReconstruction::openCvMode(int mode) {
    switch (mode) {
        case 0: return cv::StereoSGBM::MODE_SGBM;
        case 1: return cv::StereoSGBM::MODE_HH;
        case 2: return cv::StereoSGBM::MODE_SGBM_3WAY;
        case 4: return cv::StereoSGBM::MODE_HH4;
        default: return -1;
    }
}

void StereoSemiGlobalBlockMatchingReconstruction::configure(const Properties* p) {
    if (p) visitParameters(*this, ParameterReader{p});
}

void StereoSemiGlobalBlockMatchingReconstruction::configuration(Properties* p) const {
    if (p) visitParameters(*this, ParameterWriter{p});
}

void StereoSemiGlobalBlockMatchingReconstruction::configureDefaults() {
    Properties defaults;
    StereoSemiGlobalBlockMatchingReconstruction().configuration(&defaults);
    configure(&defaults);
}

std::string StereoSemiGlobalBlockMatchingReconstruction::checkInputs(const cv::Size& size, int type) const {
    if (std::string problem = imageProblem(size, type); !problem.empty()) return problem;
    if (std::string problem = sharedProblem(*this, size, 1); !problem.empty()) return problem;
    const int cvMode = openCvMode(mode);
    if (cvMode < 0)
        return fmt::format("mode must be 0 (SGBM), 1 (full dynamic programming), 2 (SGBM 3-way) or 4 (full dynamic "
                           "programming, 4 paths), not {}",
                           mode.value());
    if (cvMode == cv::StereoSGBM::MODE_HH || cvMode == cv::StereoSGBM::MODE_HH4) {
        const double bytes = double(size.width) * double(size.height) * double(numDisparities) * 2.0;
        if (bytes > kMaxFullDPBytes)
            return fmt::format("mode {} would keep a cost volume of {:.0f} MiB ({} x {} pixels x {} disparities x 2 "
                               "bytes), more than the {:.0f} MiB allowed; use mode 0 or 2, or fewer disparities",
                               mode.value(), bytes / 1048576.0, size.width, size.height, numDisparities.value(),
                               kMaxFullDPBytes / 1048576.0);
    }
    if (cvMode == cv::StereoSGBM::MODE_SGBM || cvMode == cv::StereoSGBM::MODE_HH) {
        // These modes sum each block along the columns that have a partner in the right image;
        // OpenCV's sums read past a run of columns no longer than half a block, and the
        // disparity then changed from one call to the next on the same pair.
        const int columns = size.width + std::min(minDisparity.value(), 0) -
                            std::max(minDisparity.value() + numDisparities.value(), 0);
        if (columns > 0 && columns <= blockSize / 2)
            return fmt::format("only {} columns have a partner in the right image over disparities {} to {}; "
                               "block_size {} needs more than {}: use a smaller block or fewer disparities",
                               columns, minDisparity.value(), minDisparity.value() + numDisparities.value() - 1,
                               blockSize.value(), blockSize / 2);
    }
    if (p1 < 0 || p2 < 0) return fmt::format("p1 and p2 must not be negative, not {} and {}", p1.value(), p2.value());
    // OpenCV adds the penalties to 16-bit costs: a larger one wraps around to a negative or
    // zero penalty (depths off by metres, or no smoothing at all).
    if (p1 > std::numeric_limits<short>::max() || p2 > std::numeric_limits<short>::max())
        return fmt::format("p1 and p2 must be at most {}, the range of the matcher's 16-bit costs, not {} and {}",
                           std::numeric_limits<short>::max(), p1.value(), p2.value());
    // The matcher keeps the clipped values, 0 to 2 * pre_filter_cap, in 8 bits: a larger cap wraps them around.
    if (preFilterCap < 0 || preFilterCap > 127)
        return fmt::format("pre_filter_cap must be between 0 and 127, not {}", preFilterCap.value());
    return {};
}

cv::Mat StereoSemiGlobalBlockMatchingReconstruction::disparity(const cv::Mat& left, const cv::Mat& right) const {
    cv::Mat l = left, r = right;
    if (left.channels() == 4) {
        // The matcher sums costs over channels; alpha is no colour.
        cv::cvtColor(left, l, cv::COLOR_RGBA2RGB);
        cv::cvtColor(right, r, cv::COLOR_RGBA2RGB);
    }
    const int span = withinSpan(speckleRange, numDisparities);
    cv::Mat fixedPoint;
    SemiGlobalMatcher::Settings settings;
    settings.minDisparity = minDisparity;
    settings.numDisparities = numDisparities;
    settings.blockSize = blockSize;
    settings.p1 = p1;
    settings.p2 = p2;
    settings.disp12MaxDiff = withinSpan(disp12MaxDiff, numDisparities);
    settings.preFilterCap = preFilterCap;
    settings.uniquenessRatio = uniquenessRatio;
    const SemiGlobalMatcher ours(settings);
    if (openCvMode(mode) == cv::StereoSGBM::MODE_SGBM && ours.handles(l.size(), l.type())) {
        // OpenCV's default mode runs a pair on one thread; ours gives its disparity bit for
        // bit on several, and then filters speckles as OpenCV does.
        fixedPoint = ours.compute(l, r, Parallel::workersFor(kMatcherThreads));
        if (speckleWindowSize > 0)
            cv::filterSpeckles(fixedPoint, (minDisparity - 1) * cv::StereoMatcher::DISP_SCALE, speckleWindowSize,
                               cv::StereoMatcher::DISP_SCALE * span);
    } else {
        cv::Ptr<cv::StereoSGBM> matcher =
            cv::StereoSGBM::create(minDisparity, numDisparities, blockSize, p1, p2, settings.disp12MaxDiff,
                                   preFilterCap, uniquenessRatio, speckleWindowSize, span, openCvMode(mode));
        matcher->compute(l, r, fixedPoint);
    }
    return disparityInPixels(fixedPoint, minDisparity);
}

// --- learned methods ------------------------------------------------------------------

void StereoCGIReconstruction::configure(const Properties* p) { readParameters(p, *this, kCGIParameters); }

void StereoCGIReconstruction::configuration(Properties* p) const { writeParameters(p, *this, kCGIParameters); }

std::string StereoCGIReconstruction::checkInputs(const cv::Size&, int) const { return modelMissing(name()); }

cv::Mat StereoCGIReconstruction::disparity(const cv::Mat&, const cv::Mat&) const {
    throw std::runtime_error(modelMissing(name()));
}

void StereoReconstructionRAFT::configure(const Properties* p) {
    if (p) visitParameters(*this, ParameterReader{p});
}

void StereoReconstructionRAFT::configuration(Properties* p) const {
    if (p) visitParameters(*this, ParameterWriter{p});
}

void StereoReconstructionRAFT::configureDefaults() {
    Properties defaults;
    StereoReconstructionRAFT().configuration(&defaults);
    configure(&defaults);
}

std::string StereoReconstructionRAFT::checkInputs(const cv::Size&, int) const { return modelMissing(name()); }

cv::Mat StereoReconstructionRAFT::disparity(const cv::Mat&, const cv::Mat&) const {
    throw std::runtime_error(modelMissing(name()));
}

std::unique_ptr<StereoReconstruction> makeStereoReconstruction(const std::string& name) {
    if (name == "Stereo Block Matching") return std::make_unique<StereoBlockMatchingReconstruction>();
    if (name == "Stereo Semi Global Block Matching")
        return std::make_unique<StereoSemiGlobalBlockMatchingReconstruction>();
    if (name == "Stereo CGI") return std::make_unique<StereoCGIReconstruction>();
    if (name == "Stereo RAFT") return std::make_unique<StereoReconstructionRAFT>();
    return nullptr;
}

}  // namespace Tervalon
