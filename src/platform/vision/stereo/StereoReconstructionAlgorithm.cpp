#include "platform/vision/stereo/StereoReconstructionAlgorithm.h"
#include "platform/data/LibraryFailure.h"

#include "platform/core/Interruption.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/core/Parallel.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/imaging/GrayImage.h"
#include "platform/vision/stereo/StereoGeometry.h"
#include "platform/vision/stereo/StereoInputs.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tervalon {

namespace {

const char* kCategory = "StereoReconstruction";

/// What one pair gives.
struct PairResult {
    cv::Mat left, right, mask;  // rectified
    cv::Mat disparity, depth;
    std::unique_ptr<PointCloud> cloud;
    std::string error;
};

bool matchable(const SharedImageSet* images, const char* side) {
    if (std::string problem = StereoGeometry::checkImageSet(images, side, nullptr); !problem.empty())
        return Algorithm::refuse(problem);
    for (int i = 0; i < images->size(); ++i) {
        const cv::Mat& mat = images->get(i)->mem()->mat();
        if (mat.depth() != CV_8U)
            return Algorithm::refuse(not8BitReason(fmt::format("image {} of the {} image set", i, side), mat.depth()));
        if (mat.channels() == 2)
            return Algorithm::refuse(fmt::format("image {} of the {} image set has 2 channels", i, side));
    }
    return true;
}

Eigen::Vector3d colourOf(const uint8_t* p, int channels) {
    if (channels == 1) return Eigen::Vector3d::Constant(p[0] / 255.0);
    return Eigen::Vector3d(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0);
}

/// Where each rectified camera saw something: rectification fills with black what a camera
/// did not see, and a match that takes such a pixel on either side is noise, not depth.
struct Coverage {
    cv::Mat left, right;  // 8-bit, non-zero where seen; empty when the pair is not resampled
};

Coverage coverageOf(const StereoGeometry::Rectification& r, const cv::Size& size) {
    if (!r.resamples()) return {};
    const cv::Mat seen(size, CV_8U, cv::Scalar(255));
    return {StereoGeometry::remapImage(seen, r.leftMapX, r.leftMapY, true),
            StereoGeometry::remapImage(seen, r.rightMapX, r.rightMapY, true)};
}

/// Everything after the matcher, in two parallel passes over the rows. The first drops the
/// matches a camera did not see and those outside the mask (`keep`, 8-bit, empty for all),
/// writes the depth and counts each row's points; the second writes each row's points and
/// colours where the rows above it end, so the cloud is in row order whatever the threads.
/// Invalid disparities (NaN) and points behind the camera get NaN depth and no point.
/// The passes run on our helpers, not cv::parallel_for_: the pairs of a set finish at about
/// the same time, and OpenCV would run all but one of their passes serially.
void finish(PairResult& pair, const Coverage& coverage, const cv::Mat& keep, const cv::Matx44d& Q,
            const Eigen::Matrix3d& leftFromRectified) {
    cv::Mat& disparity = pair.disparity;
    pair.depth = LargeBuffers::allocateImage(disparity.size(), CV_32F);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int rows = disparity.rows, cols = disparity.cols;
    // The disparity's homogeneous scale; points only where it is positive and finite.
    auto scaleOf = [&](float d) { return Q(3, 2) * d + Q(3, 3); };
    auto valid = [](double w) { return w > 0.0 && std::isfinite(w); };  // false for NaN disparities
    std::vector<size_t> pointsBefore(size_t(rows) + 1, 0);
    Parallel::forBlocks(rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* d = disparity.ptr<float>(y);
            float* z = pair.depth.ptr<float>(y);
            const uint8_t* seenLeft = coverage.left.empty() ? nullptr : coverage.left.ptr<uint8_t>(y);
            const uint8_t* seenRight = coverage.right.empty() ? nullptr : coverage.right.ptr<uint8_t>(y);
            const uint8_t* kept = keep.empty() ? nullptr : keep.ptr<uint8_t>(y);
            size_t count = 0;
            for (int x = 0; x < cols; ++x) {
                if (seenLeft && std::isfinite(d[x])) {
                    const int partner = cvRound(x - d[x]);
                    if (!seenLeft[x] || partner < 0 || partner >= coverage.right.cols || !seenRight[partner])
                        d[x] = nan;
                }
                if (kept && !kept[x]) d[x] = nan;
                const double w = scaleOf(d[x]);
                if (!valid(w)) {
                    z[x] = nan;
                    continue;
                }
                z[x] = float(Q(2, 3) / w);
                ++count;
            }
            pointsBefore[size_t(y) + 1] = count;
        }
    });
    for (int y = 0; y < rows; ++y) pointsBefore[size_t(y) + 1] += pointsBefore[size_t(y)];

    std::vector<Eigen::Vector3d> points(pointsBefore.back()), colours(pointsBefore.back());
    LargeBuffers::adviseHugePages(points);
    LargeBuffers::adviseHugePages(colours);
    const int channels = pair.left.channels();
    Parallel::forBlocks(rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* d = disparity.ptr<float>(y);
            const uint8_t* pixel = pair.left.ptr<uint8_t>(y);
            size_t k = pointsBefore[size_t(y)];
            for (int x = 0; x < cols; ++x) {
                const double w = scaleOf(d[x]);
                if (!valid(w)) continue;
                const Eigen::Vector3d inRectified((x + Q(0, 3)) / w, (y + Q(1, 3)) / w, Q(2, 3) / w);
                points[k] = leftFromRectified * inRectified;
                colours[k] = colourOf(pixel + size_t(x) * size_t(channels), channels);
                ++k;
            }
        }
    });
    pair.cloud = std::make_unique<PointCloud>(std::move(points), std::vector<Eigen::Vector3d>{}, std::move(colours));
    pair.cloud->setName("Point cloud");
}

/// The pixels a mask keeps: those with the label, or any non-zero label for a negative one.
cv::Mat keptBy(const cv::Mat& mask, int label) {
    cv::Mat keep;
    if (label >= 0)
        keep = mask == label;
    else
        keep = mask != 0;
    return keep;
}

std::unique_ptr<SharedImageSet> setOf(std::vector<cv::Mat> images, const std::string& name) {
    auto set = std::make_unique<SharedImageSet>();
    for (cv::Mat& image : images) set->add(MemImage::fromMat(std::move(image)));
    set->setName(name);
    return set;
}

}  // namespace

StereoReconstructionAlgorithm::StereoReconstructionAlgorithm(SharedImageSet* left, SharedImageSet* right,
                                                             SharedImageSet* mask)
    : Algorithm(3),
      m_left(left),
      m_right(right),
      m_mask(mask),
      m_method(std::make_unique<StereoBlockMatchingReconstruction>()) {}

StereoReconstructionAlgorithm::StereoReconstructionAlgorithm(StereoSharedImageSet* stereo, SharedImageSet* mask)
    : Algorithm(2), m_stereo(stereo), m_mask(mask), m_method(std::make_unique<StereoBlockMatchingReconstruction>()) {}

StereoReconstructionAlgorithm::~StereoReconstructionAlgorithm() = default;

bool StereoReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() < 1 || data.size() > 3) return refuse(fmt::format("1 to 3 inputs are needed, got {}", data.size()));
    if (StereoSharedImageSet* stereo = StereoInputs::usableStereoSet(data.get(0))) {
        if (data.size() > 2) return refuse("a stereo image set takes at most a mask besides");
        auto* mask = dynamic_cast<SharedImageSet*>(data.get(1));
        if (data.get(1) && !mask) return refuse("the mask is not an image set");
        const StereoGeometry::PairInputs pair = StereoInputs::pairOf(*stereo);
        if (!matchable(pair.left, "left") || !matchable(pair.right, "right")) return false;
        if (algorithm) *algorithm = new StereoReconstructionAlgorithm(stereo, mask);
        return true;
    }
    if (data.size() < 2) return false;  // the stereo set's refusal stands
    auto* left = dynamic_cast<SharedImageSet*>(data.get(0));
    auto* right = dynamic_cast<SharedImageSet*>(data.get(1));
    auto* mask = dynamic_cast<SharedImageSet*>(data.get(2));
    if (data.get(2) && !mask) return refuse("the mask is not an image set");
    if (!matchable(left, "left") || !matchable(right, "right")) return false;
    if (left->size() != right->size())
        return refuse(fmt::format("the left image set holds {} images, the right one {}", left->size(), right->size()));
    if (algorithm) *algorithm = new StereoReconstructionAlgorithm(left, right, mask);
    return true;
}

namespace {

/// The algorithm's own parameters; the method's are written in a sub-block after them.
constexpr auto kReconstructionParameters = [](auto& self, auto&& visit) {
    visit("exportRectifiedImages", self.exportRectifiedImages);
    visit("selectedLabel", self.selectedLabel);
    visit("alpha", self.alpha);
    visit("zeroDisparityDepth", self.zeroDisparityDepth);
    visit("reconstructionMethod", self.reconstructionMethod);
};

}  // namespace

void StereoReconstructionAlgorithm::configure(const Properties* properties) {
    if (!properties) return;
    readParameters(properties, *this, kReconstructionParameters);
    if (!m_method || m_method->name() != reconstructionMethod.value())
        m_method = makeStereoReconstruction(reconstructionMethod);
    if (const Properties* block = properties->subProperties(kMethodBlock); block && m_method) m_method->configure(block);
}

void StereoReconstructionAlgorithm::configuration(Properties* properties) const {
    if (!properties) return;
    writeParameters(properties, *this, kReconstructionParameters);
    Properties* block = properties->subProperties(kMethodBlock, true);
    if (m_method) m_method->configuration(block);
}

std::string StereoReconstructionAlgorithm::logCategory() const { return kCategory; }

int StereoReconstructionAlgorithm::run() {
    if (std::string problem = StereoGeometry::checkRectificationParameters(alpha, zeroDisparityDepth); !problem.empty())
        return fail(InvalidInput, problem);

    // A name set without configuring gets that method with its defaults; no name, no method.
    if (!m_method || m_method->name() != reconstructionMethod.value())
        m_method = makeStereoReconstruction(reconstructionMethod);
    if (!m_method)
        return fail(InvalidInput, fmt::format("unknown stereo reconstruction method \"{}\"",
                                              reconstructionMethod.value()));

    StereoGeometry::PairInputs inputs = StereoInputs::pairOf(m_stereo, m_left, m_right);
    if (std::string problem = StereoGeometry::checkPair(inputs); !problem.empty()) return fail(InvalidInput, problem);
    const int pairs = inputs.left->size();
    const int type = inputs.left->get(0)->mem()->mat().type();
    for (int i = 0; i < pairs; ++i)
        if (inputs.left->get(i)->mem()->mat().type() != type || inputs.right->get(i)->mem()->mat().type() != type)
            return fail(InvalidInput, fmt::format("pair {} differs in pixel type from pair 0: all images to match must "
                                                  "have one pixel type and channel count",
                                                  i));
    if (m_mask) {
        if (std::string problem = StereoGeometry::checkImageSet(m_mask, "mask", &inputs.size); !problem.empty())
            return fail(InvalidInput, problem);
        if (m_mask->size() != 1 && m_mask->size() != pairs)
            return fail(InvalidInput, fmt::format("the mask image set holds {} images; it needs one for all pairs or "
                                                  "one per pair ({})",
                                                  m_mask->size(), pairs));
        for (int i = 0; i < m_mask->size(); ++i)
            if (m_mask->get(i)->channels() != 1)
                return fail(InvalidInput, fmt::format("mask {} has {} channels; a mask has one", i,
                                                      m_mask->get(i)->channels()));
    }
    if (std::string problem = m_method->checkInputs(inputs.size, type); !problem.empty())
        return fail(dynamic_cast<StereoCGIReconstruction*>(m_method.get()) ||
                            dynamic_cast<StereoReconstructionRAFT*>(m_method.get())
                        ? Unsupported
                        : InvalidInput,
                    fmt::format("{}: {}", m_method->name(), problem));

    std::string reason;
    const auto cameras = StereoGeometry::camerasOf(*inputs.left, *inputs.right, inputs.size,
                                                   inputs.rightFromLeft ? &*inputs.rightFromLeft : nullptr, &reason);
    if (!cameras) return fail(IncompleteInput, reason);
    const auto rectification = StereoGeometry::rectify(*cameras, alpha, zeroDisparityDepth, &reason);
    if (!rectification) return fail(Error, reason);
    if (!rectification->horizontal)
        return fail(InvalidInput, "the cameras are displaced vertically; the matchers need a horizontal baseline");
    // A point lies in front of the cameras where its disparity's scale (linear in the
    // disparity) is positive. When it is nowhere in the searched range, the run could only
    // pass with an empty cloud: most often the image sets were given the wrong way round, or
    // the registration was (cv2.stereoCalibrate's R, T map the left camera into the right
    // one, the inverse of the right camera's registration to the world).
    if (const auto range = m_method->disparityRange()) {
        const cv::Matx44d& Q = rectification->Q;
        const auto scale = [&](int d) { return Q(3, 2) * d + Q(3, 3); };
        if (!(std::max(scale(range->first), scale(range->second)) > 0.0)) {
            std::string cause;
            if (Q(3, 2) < 0.0)
                cause = fmt::format(": the right camera lies to the left of the left camera; exchange the left and "
                                    "right image sets, or, where {} came the other way round{}, pass its inverse",
                                    inputs.rightFromLeft ? "the left-to-right registration"
                                                         : "the right camera's registration",
                                    inputs.rightFromLeft ? "" : " (as cv2.stereoCalibrate's R, T do)");
            return fail(InvalidInput, fmt::format("no disparity from {} to {} gives a point in front of the cameras{}",
                                                  range->first, range->second, cause));
        }
    }
    const StereoGeometry::StereoCameras rectified = rectification->rectifiedCameras(*cameras);
    Eigen::Matrix3d leftFromRectified;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) leftFromRectified(r, c) = rectification->R1(c, r);

    std::vector<PairResult> results(static_cast<size_t>(pairs));
    Coverage coverage;
    try {
        coverage = coverageOf(*rectification, inputs.size);
    } catch (const std::exception& e) {
        return fail(Error, libraryFailure(e));
    }
    auto process = [&](int i) {
        PairResult& pair = results[size_t(i)];
        // Between the steps of a pair as well as between pairs: a 4K pair takes seconds. The
        // semi-global matcher looks for a stop between rows; OpenCV's matchers cannot be stopped.
        Interruption::check();
        try {
            const StereoGeometry::Rectification& r = *rectification;
            const cv::Mat& left = inputs.left->get(i)->mem()->mat();
            const cv::Mat& right = inputs.right->get(i)->mem()->mat();
            // Pixels of a pair that needs no resampling are matched where they are.
            pair.left = r.resamples() ? StereoGeometry::remapImage(left, r.leftMapX, r.leftMapY, false) : left;
            pair.right = r.resamples() ? StereoGeometry::remapImage(right, r.rightMapX, r.rightMapY, false) : right;
            Interruption::check();
            pair.disparity = m_method->disparity(pair.left, pair.right);
            Interruption::check();
            cv::Mat keep;
            if (m_mask) {
                const cv::Mat& mask = m_mask->get(m_mask->size() == 1 ? 0 : i)->mem()->mat();
                // A mask is a label map whatever its modality: never blend labels.
                pair.mask = r.resamples() ? StereoGeometry::remapImage(mask, r.leftMapX, r.leftMapY, true) : mask;
                keep = keptBy(pair.mask, selectedLabel);
            }
            finish(pair, coverage, keep, rectification->Q, leftFromRectified);
        } catch (const std::exception& e) {
            pair.error = libraryFailure(e);
        }
    };
    // One pair: the matcher's own parallelism has every core. Several: one task per pair, as
    // a thread pool of the caller's would run them, each matcher free to use idle cores.
    Parallel::forEach(pairs, process);
    for (int i = 0; i < pairs; ++i)
        if (!results[size_t(i)].error.empty())
            return fail(Error, fmt::format("pair {}: {}", i, results[size_t(i)].error));

    std::vector<cv::Mat> disparities, depths, lefts, rights, masks;
    for (PairResult& pair : results) {
        disparities.push_back(pair.disparity);
        depths.push_back(pair.depth);
        if (exportRectifiedImages) {
            // Resampled images are ours already; the inputs themselves are copied.
            const bool resampled = rectification->resamples();
            lefts.push_back(resampled ? pair.left : pair.left.clone());
            rights.push_back(resampled ? pair.right : pair.right.clone());
            if (m_mask) masks.push_back(resampled ? pair.mask : pair.mask.clone());
        }
    }
    m_output.add(setOf(std::move(disparities), "Disparity"));
    m_output.add(setOf(std::move(depths), "Depth"));
    if (exportRectifiedImages) {
        auto left = setOf(std::move(lefts), "Left rectified");
        left->components().addComponent(
            StereoGeometry::componentOf(rectified.left, inputs.size, rectified.worldFromLeft));
        auto right = setOf(std::move(rights), "Right rectified");
        right->components().addComponent(
            StereoGeometry::componentOf(rectified.right, inputs.size, rectified.worldFromRight()));
        m_output.add(std::move(left));
        m_output.add(std::move(right));
        if (m_mask) {
            auto mask = setOf(std::move(masks), "Mask rectified");
            mask->setModality(m_mask->modality());
            m_output.add(std::move(mask));
        }
    }
    for (PairResult& pair : results) m_output.add(std::move(pair.cloud));
    return Success;
}

}  // namespace Tervalon
