#include "platform/vision/stereo/InterlacedToStereoAlgorithm.h"

#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/data/MemImage.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace Tervalon {

InterlacedToStereoAlgorithm::InterlacedToStereoAlgorithm(SharedImageSet* images) : StereoSplitAlgorithm(images) {}

InterlacedToStereoAlgorithm::~InterlacedToStereoAlgorithm() = default;

std::string InterlacedToStereoAlgorithm::imageRefusal(const Image& image) {
    if (image.height() % 2 == 0) return {};
    return fmt::format("is {} x {} pixels (width x height); interlaced images need an even height", image.width(),
                       image.height());
}

bool InterlacedToStereoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (!acceptsInput(data, &imageRefusal)) return false;
    if (algorithm) *algorithm = new InterlacedToStereoAlgorithm(static_cast<SharedImageSet*>(data.get(0)));
    return true;
}

namespace {

constexpr auto kInterlacedParameters = [](auto& self, auto&& visit) {
    visit("resampleToOriginalSize", self.resampleToOriginalSize);
    visit("firstLineIsLeft", self.firstLineIsLeft);
    visit("createStereoImageSet", self.createStereoImageSet);
};

}  // namespace

void InterlacedToStereoAlgorithm::configure(const Properties* properties) {
    readParameters(properties, *this, kInterlacedParameters);
}

void InterlacedToStereoAlgorithm::configuration(Properties* properties) const {
    writeParameters(properties, *this, kInterlacedParameters);
}

namespace {

// Every other line of `image` from line `first`: a view, no pixels copied.
cv::Mat everyOtherLine(const cv::Mat& image, int first, int count) {
    return cv::Mat(count, image.cols, image.type(), const_cast<uchar*>(image.ptr(first)), image.step[0] * 2);
}

// Line k of a view was line 2k + offset of the interlaced image. Each line of the view goes
// back where it was taken, unchanged; a line of the other camera becomes the mean of the
// view's lines above and below it (linear interpolation), or repeats the view's first or
// last line at the border. Each output line is written once, straight from the view's lines
// (which may themselves be every other line of the interlaced image).
// `result` may arrive allocated with the output's size and type; it is written in place then.
void resampleToFullHeight(const cv::Mat& view, int offset, cv::Mat& result) {
    if (view.depth() == CV_16F) {  // addWeighted has no half-float arithmetic
        cv::Mat lines;
        view.convertTo(lines, CV_MAKETYPE(CV_32F, view.channels()));
        cv::Mat resampled;
        resampleToFullHeight(lines, offset, resampled);
        resampled.convertTo(result, view.type());
        return;
    }
    const int n = view.rows;
    result.create(2 * n, view.cols, view.type());
    view.copyTo(everyOtherLine(result, offset, n));
    // Offset 0: line 2k + 1 lies between view lines k and k + 1. Offset 1: line 2k between
    // view lines k - 1 and k.
    if (n > 1) {
        cv::Mat between = everyOtherLine(result, offset == 0 ? 1 : 2, n - 1);
        cv::addWeighted(view.rowRange(0, n - 1), 0.5, view.rowRange(1, n), 0.5, 0.0, between);
    }
    if (offset == 0) {
        cv::Mat last = result.row(2 * n - 1);
        cv::addWeighted(view.row(n - 1), 0.5, view.row(n - 1), 0.5, 0.0, last);
    } else {
        view.row(0).copyTo(result.row(0));
    }
}

}  // namespace

cv::Size InterlacedToStereoAlgorithm::viewSize(const cv::Mat& image) const {
    const int lines = image.rows / 2;
    return {image.cols, resampleToOriginalSize.value() ? 2 * lines : lines};
}

void InterlacedToStereoAlgorithm::split(const cv::Mat& image, cv::Mat& left, cv::Mat& right,
                                        Eigen::Vector3d& spacing) const {
    // The even lines and the odd lines as views; only the output is written.
    const cv::Mat evenLines = everyOtherLine(image, 0, image.rows / 2);
    const cv::Mat oddLines = everyOtherLine(image, 1, image.rows / 2);
    const bool leftIsEven = firstLineIsLeft.value();
    const cv::Mat& leftLines = leftIsEven ? evenLines : oddLines;
    const cv::Mat& rightLines = leftIsEven ? oddLines : evenLines;
    if (resampleToOriginalSize.value()) {
        resampleToFullHeight(leftLines, leftIsEven ? 0 : 1, left);
        resampleToFullHeight(rightLines, leftIsEven ? 1 : 0, right);
    } else {
        leftLines.copyTo(left);
        rightLines.copyTo(right);
        spacing.y() *= 2;
    }
}

}  // namespace Tervalon
