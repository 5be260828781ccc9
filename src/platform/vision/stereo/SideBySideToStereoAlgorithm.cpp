/*
 * Turns each image of one side-by-side image set into a stereo pair through the
 * StereoSplitAlgorithm base. createCompatible checks every image with imageRefusal before it
 * builds anything. configure and configuration go through one shared parameter table, and viewSize
 * and split cut each image by columns at half its width.
 */
#include "platform/vision/stereo/SideBySideToStereoAlgorithm.h"

#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/MemImage.h"

#include <fmt/format.h>

namespace Tervalon {

SideBySideToStereoAlgorithm::SideBySideToStereoAlgorithm(SharedImageSet* images) : StereoSplitAlgorithm(images) {}

SideBySideToStereoAlgorithm::~SideBySideToStereoAlgorithm() = default;

std::string SideBySideToStereoAlgorithm::imageRefusal(const Image& image) {
    // Only an even width gives two equal halves: 1920 columns split into 960 and 960, while 1921
    // would give 960 and 961 and is refused.
    if (image.width() % 2 == 0) return {};
    return fmt::format("is {} x {} pixels (width x height); side-by-side images need an even width", image.width(),
                       image.height());
}

bool SideBySideToStereoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (!acceptsInput(data, &imageRefusal)) return false;
    // A null `algorithm` only asks whether the data fits, and nothing is built.
    if (algorithm) *algorithm = new SideBySideToStereoAlgorithm(static_cast<SharedImageSet*>(data.get(0)));
    return true;
}

namespace {

// Reading and writing both use this one list, so configure and configuration always handle the
// same two keys.
constexpr auto kSideBySideParameters = [](auto& self, auto&& visit) {
    visit("swapLeftAndRight", self.swapLeftAndRight);
    visit("createStereoImageSet", self.createStereoImageSet);
};

}  // namespace

void SideBySideToStereoAlgorithm::configure(const Properties* properties) {
    readParameters(properties, *this, kSideBySideParameters);
}

void SideBySideToStereoAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kSideBySideParameters);
}

cv::Size SideBySideToStereoAlgorithm::viewSize(const cv::Mat& image) const { return {image.cols / 2, image.rows}; }

// The spacing argument is left as it is, and copyTo gives each view its own pixels rather than a
// view into `image`.
void SideBySideToStereoAlgorithm::split(const cv::Mat& image, cv::Mat& left, cv::Mat& right, Eigen::Vector3d&) const {
    const int half = image.cols / 2;
    const cv::Mat leftHalf = image.colRange(0, half);
    const cv::Mat rightHalf = image.colRange(half, image.cols);
    (swapLeftAndRight.value() ? rightHalf : leftHalf).copyTo(left);
    (swapLeftAndRight.value() ? leftHalf : rightHalf).copyTo(right);
}

}  // namespace Tervalon
