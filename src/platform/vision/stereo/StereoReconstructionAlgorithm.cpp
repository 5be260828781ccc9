#include "platform/vision/stereo/StereoReconstructionAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoGeometry.h"
#include "platform/vision/stereo/StereoInputs.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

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

bool matchable(const SharedImageSet* images) {
    if (!StereoGeometry::checkImageSet(images, "", nullptr).empty()) return false;
    for (int i = 0; i < images->size(); ++i) {
        const cv::Mat& mat = images->get(i)->mem()->mat();
        if (mat.depth() != CV_8U || mat.channels() == 2) return false;
    }
    return true;
}

Eigen::Vector3d colourOf(const cv::Mat& image, int x, int y) {
    const uint8_t* p = image.ptr<uint8_t>(y) + size_t(x) * size_t(image.channels());
    if (image.channels() == 1) return Eigen::Vector3d::Constant(p[0] / 255.0);
    return Eigen::Vector3d(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0);
}

/// Depth and the point cloud of a disparity map through Q; invalid disparities (NaN) and
/// points behind the camera become NaN depth and are left out of the cloud.
void reproject(PairResult& pair, const cv::Matx44d& Q, const Eigen::Matrix3d& leftFromRectified) {
    const cv::Mat& disparity = pair.disparity;
    pair.depth.create(disparity.size(), CV_32F);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Eigen::Vector3d> points, colours;
    points.reserve(disparity.total());
    colours.reserve(disparity.total());
    for (int y = 0; y < disparity.rows; ++y) {
        const float* d = disparity.ptr<float>(y);
        float* z = pair.depth.ptr<float>(y);
        for (int x = 0; x < disparity.cols; ++x) {
            const double w = Q(3, 2) * d[x] + Q(3, 3);
            if (!(w > 0.0) || !std::isfinite(w)) {  // also NaN disparities
                z[x] = nan;
                continue;
            }
            const Eigen::Vector3d inRectified((x + Q(0, 3)) / w, (y + Q(1, 3)) / w, Q(2, 3) / w);
            z[x] = float(inRectified.z());
            points.push_back(leftFromRectified * inRectified);
            colours.push_back(colourOf(pair.left, x, y));
        }
    }
    pair.cloud = std::make_unique<PointCloud>(std::move(points), std::vector<Eigen::Vector3d>{}, std::move(colours));
    pair.cloud->setName("Point cloud");
}

void applyMask(cv::Mat& disparity, const cv::Mat& mask, int label) {
    cv::Mat keep;
    if (label >= 0)
        keep = mask == label;
    else
        keep = mask != 0;
    disparity.setTo(std::numeric_limits<float>::quiet_NaN(), ~keep);
}

/// Rectification fills with black what a camera did not see; a match that takes such a pixel
/// on either side is noise, not depth.
void dropUnseen(cv::Mat& disparity, const StereoGeometry::Rectification& r, const cv::Size& leftSize,
                const cv::Size& rightSize) {
    const cv::Mat left =
        StereoGeometry::remapImage(cv::Mat(leftSize, CV_8U, cv::Scalar(255)), r.leftMapX, r.leftMapY, true);
    const cv::Mat right =
        StereoGeometry::remapImage(cv::Mat(rightSize, CV_8U, cv::Scalar(255)), r.rightMapX, r.rightMapY, true);
    for (int y = 0; y < disparity.rows; ++y) {
        float* d = disparity.ptr<float>(y);
        for (int x = 0; x < disparity.cols; ++x) {
            if (!std::isfinite(d[x])) continue;
            const int partner = cvRound(x - d[x]);
            if (!left.at<uint8_t>(y, x) || partner < 0 || partner >= right.cols || !right.at<uint8_t>(y, partner))
                d[x] = std::numeric_limits<float>::quiet_NaN();
        }
    }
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
    if (data.size() < 1 || data.size() > 3) return false;
    if (StereoSharedImageSet* stereo = StereoInputs::usableStereoSet(data.get(0))) {
        if (data.size() > 2) return false;
        auto* mask = dynamic_cast<SharedImageSet*>(data.get(1));
        if (data.get(1) && !mask) return false;
        const StereoGeometry::PairInputs pair = StereoInputs::pairOf(*stereo);
        if (!matchable(pair.left) || !matchable(pair.right)) return false;
        if (algorithm) *algorithm = new StereoReconstructionAlgorithm(stereo, mask);
        return true;
    }
    if (data.size() < 2) return false;
    auto* left = dynamic_cast<SharedImageSet*>(data.get(0));
    auto* right = dynamic_cast<SharedImageSet*>(data.get(1));
    auto* mask = dynamic_cast<SharedImageSet*>(data.get(2));
    if (data.get(2) && !mask) return false;
    if (!matchable(left) || !matchable(right) || left->size() != right->size()) return false;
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

int StereoReconstructionAlgorithm::run() {
    auto fail = [](int status, const std::string& reason) {
        Log::log(Log::Error, kCategory, "Stereo reconstruction failed: " + reason);
        return status;
    };
    if (std::string problem = StereoGeometry::checkRectificationParameters(alpha, zeroDisparityDepth); !problem.empty())
        return fail(InvalidInput, problem);

    // A name set without configuring gets that method with its defaults; no name, no method.
    if (!m_method || m_method->name() != reconstructionMethod.value())
        m_method = makeStereoReconstruction(reconstructionMethod);
    if (!m_method)
        return fail(InvalidInput, fmt::format("unknown stereo reconstruction method \"{}\"", reconstructionMethod.value()));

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
    const StereoGeometry::StereoCameras rectified = rectification->rectifiedCameras(*cameras);
    Eigen::Matrix3d leftFromRectified;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) leftFromRectified(r, c) = rectification->R1(c, r);

    std::vector<PairResult> results(static_cast<size_t>(pairs));
    auto process = [&](int i) {
        PairResult& pair = results[size_t(i)];
        try {
            const StereoGeometry::Rectification& r = *rectification;
            const cv::Mat& left = inputs.left->get(i)->mem()->mat();
            const cv::Mat& right = inputs.right->get(i)->mem()->mat();
            // Pixels of a pair that needs no resampling are matched where they are.
            pair.left = r.resamples() ? StereoGeometry::remapImage(left, r.leftMapX, r.leftMapY, false) : left;
            pair.right = r.resamples() ? StereoGeometry::remapImage(right, r.rightMapX, r.rightMapY, false) : right;
            pair.disparity = m_method->disparity(pair.left, pair.right);
            if (r.resamples()) dropUnseen(pair.disparity, r, left.size(), right.size());
            if (m_mask) {
                const cv::Mat& mask = m_mask->get(m_mask->size() == 1 ? 0 : i)->mem()->mat();
                // A mask is a label map whatever its modality: never blend labels.
                pair.mask = r.resamples() ? StereoGeometry::remapImage(mask, r.leftMapX, r.leftMapY, true) : mask;
                applyMask(pair.disparity, pair.mask, selectedLabel);
            }
            reproject(pair, rectification->Q, leftFromRectified);
        } catch (const std::exception& e) {
            pair.error = e.what();
        }
    };
    if (pairs == 1)
        process(0);  // the matchers' own parallelism then has every core
    else
        cv::parallel_for_(cv::Range(0, pairs), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) process(i);
        });
    for (int i = 0; i < pairs; ++i)
        if (!results[size_t(i)].error.empty())
            return fail(Error, fmt::format("pair {}: {}", i, results[size_t(i)].error));

    std::vector<cv::Mat> disparities, depths, lefts, rights, masks;
    for (PairResult& pair : results) {
        disparities.push_back(pair.disparity);
        depths.push_back(pair.depth);
        if (exportRectifiedImages) {
            lefts.push_back(pair.left.clone());
            rights.push_back(pair.right.clone());
            if (m_mask) masks.push_back(pair.mask.clone());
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
