#include "platform/vision/stereo/SideBySideToStereoAlgorithm.h"

#include "platform/core/Properties.h"
#include "platform/data/MemImage.h"

#include <fmt/format.h>

namespace Tervalon {

SideBySideToStereoAlgorithm::SideBySideToStereoAlgorithm(SharedImageSet* images) : StereoSplitAlgorithm(images) {}

SideBySideToStereoAlgorithm::~SideBySideToStereoAlgorithm() = default;

std::string SideBySideToStereoAlgorithm::imageRefusal(const Image& image) {
    if (image.width() % 2 == 0) return {};
    return fmt::format("is {} x {} pixels (width x height); side-by-side images need an even width", image.width(),
                       image.height());
}

bool SideBySideToStereoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (!acceptsInput(data, &imageRefusal)) return false;
    if (algorithm) *algorithm = new SideBySideToStereoAlgorithm(static_cast<SharedImageSet*>(data.get(0)));
    return true;
}

void SideBySideToStereoAlgorithm::configure(const Properties* properties) {
    if (!properties) return;
    bool value = false;
    if (properties->param("swapLeftAndRight", value)) swapLeftAndRight = value;
    if (properties->param("createStereoImageSet", value)) createStereoImageSet = value;
}

void SideBySideToStereoAlgorithm::configuration(Properties* properties) const {
    if (!properties) return;
    properties->setParam("swapLeftAndRight", swapLeftAndRight.value());
    properties->setParam("createStereoImageSet", createStereoImageSet.value());
}

cv::Size SideBySideToStereoAlgorithm::viewSize(const cv::Mat& image) const { return {image.cols / 2, image.rows}; }

void SideBySideToStereoAlgorithm::split(const cv::Mat& image, cv::Mat& left, cv::Mat& right, Eigen::Vector3d&) const {
    const int half = image.cols / 2;
    const cv::Mat leftHalf = image.colRange(0, half);
    const cv::Mat rightHalf = image.colRange(half, image.cols);
    (swapLeftAndRight.value() ? rightHalf : leftHalf).copyTo(left);
    (swapLeftAndRight.value() ? leftHalf : rightHalf).copyTo(right);
}

}  // namespace Tervalon
