#include "platform/vision/stereo/InterlacedToStereoAlgorithm.h"

#include "platform/core/Properties.h"
#include "platform/data/MemImage.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

namespace Tervalon {

InterlacedToStereoAlgorithm::InterlacedToStereoAlgorithm(SharedImageSet* images) : StereoSplitAlgorithm(images) {}

InterlacedToStereoAlgorithm::~InterlacedToStereoAlgorithm() = default;

std::string InterlacedToStereoAlgorithm::imageRefusal(const Image& image) {
    if (image.height() % 2 == 0) return {};
    return fmt::format("is {} x {} pixels (width x height); interlaced images need an even height", image.width(),
                       image.height());
}

std::string InterlacedToStereoAlgorithm::sizeRefusal(const SharedImageSet& images) {
    return firstRefusal(images, &imageRefusal);
}

bool InterlacedToStereoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (!acceptsInput(data, &imageRefusal)) return false;
    if (algorithm) *algorithm = new InterlacedToStereoAlgorithm(static_cast<SharedImageSet*>(data.get(0)));
    return true;
}

void InterlacedToStereoAlgorithm::configure(const Properties* properties) {
    if (!properties) return;
    bool value = false;
    if (properties->param("resampleToOriginalSize", value)) resampleToOriginalSize = value;
    if (properties->param("firstLineIsLeft", value)) firstLineIsLeft = value;
    if (properties->param("createStereoImageSet", value)) createStereoImageSet = value;
}

void InterlacedToStereoAlgorithm::configuration(Properties* properties) const {
    if (!properties) return;
    properties->setParam("resampleToOriginalSize", resampleToOriginalSize.value());
    properties->setParam("firstLineIsLeft", firstLineIsLeft.value());
    properties->setParam("createStereoImageSet", createStereoImageSet.value());
}

namespace {

// Line k of a view was line 2k + offset of the interlaced image. Sampling the view at
// (y - offset) / 2 for every output line y puts each line back where it was taken: the
// view's own lines are reproduced exactly, the others interpolated between their neighbours.
cv::Mat resampleToFullHeight(const cv::Mat& view, int offset) {
    const cv::Matx23d outputToView(1, 0, 0, 0, 0.5, -0.5 * offset);
    const cv::Size fullSize(view.cols, view.rows * 2);
    const int depth = view.depth();
    // warpAffine interpolates 8- and 16-bit, float and double images; others go through double.
    const bool direct = depth == CV_8U || depth == CV_16U || depth == CV_16S || depth == CV_32F || depth == CV_64F;
    cv::Mat source = view, result;
    if (!direct) view.convertTo(source, CV_MAKETYPE(CV_64F, view.channels()));
    cv::warpAffine(source, result, outputToView, fullSize, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    if (!direct) result.convertTo(result, view.type());
    return result;
}

}  // namespace

void InterlacedToStereoAlgorithm::split(const cv::Mat& image, cv::Mat& left, cv::Mat& right,
                                        Eigen::Vector3d& spacing) const {
    const cv::Mat continuous = image.isContinuous() ? image : image.clone();
    // Two consecutive lines side by side: the even lines are the left half, the odd ones the right.
    const cv::Mat linePairs = continuous.reshape(0, image.rows / 2);
    const cv::Mat evenLines = linePairs.colRange(0, image.cols).clone();
    const cv::Mat oddLines = linePairs.colRange(image.cols, 2 * image.cols).clone();
    const bool leftIsEven = firstLineIsLeft.value();
    left = leftIsEven ? evenLines : oddLines;
    right = leftIsEven ? oddLines : evenLines;
    if (resampleToOriginalSize.value()) {
        left = resampleToFullHeight(left, leftIsEven ? 0 : 1);
        right = resampleToFullHeight(right, leftIsEven ? 1 : 0);
    } else {
        spacing.y() *= 2;
    }
}

}  // namespace Tervalon
