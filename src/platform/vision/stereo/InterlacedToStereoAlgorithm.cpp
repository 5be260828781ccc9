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

// Two images of equal size and type as the even and the odd lines of one image.
cv::Mat interleaveLines(const cv::Mat& evenLines, const cv::Mat& oddLines) {
    cv::Mat result(evenLines.rows * 2, evenLines.cols, evenLines.type());
    cv::Mat linePairs = result.reshape(0, evenLines.rows);
    evenLines.copyTo(linePairs.colRange(0, evenLines.cols));
    oddLines.copyTo(linePairs.colRange(evenLines.cols, 2 * evenLines.cols));
    return result;
}

// Line k of a view was line 2k + offset of the interlaced image. Each line of the view goes
// back where it was taken, unchanged; a line of the other camera becomes the mean of the
// view's lines above and below it (linear interpolation), or repeats the view's first or
// last line at the border.
cv::Mat resampleToFullHeight(const cv::Mat& view, int offset) {
    const bool direct = view.depth() != CV_16F;  // addWeighted has no half-float arithmetic
    cv::Mat lines = view;
    if (!direct) view.convertTo(lines, CV_MAKETYPE(CV_32F, view.channels()));
    const int n = lines.rows;
    // Each line's successor, the last one repeated.
    cv::Mat next(lines.size(), lines.type());
    if (n > 1) lines.rowRange(1, n).copyTo(next.rowRange(0, n - 1));
    lines.row(n - 1).copyTo(next.row(n - 1));
    cv::Mat between;
    cv::addWeighted(lines, 0.5, next, 0.5, 0.0, between);
    cv::Mat result;
    if (offset == 0) {
        result = interleaveLines(lines, between);
    } else {
        // Line 2k lies between view lines k - 1 and k; line 0 repeats view line 0.
        cv::Mat before(lines.size(), lines.type());
        lines.row(0).copyTo(before.row(0));
        if (n > 1) between.rowRange(0, n - 1).copyTo(before.rowRange(1, n));
        result = interleaveLines(before, lines);
    }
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
