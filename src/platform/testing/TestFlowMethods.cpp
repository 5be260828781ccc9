/*
 * Puts OpenCV's Farneback dense flow behind the RAFT and SEA-RAFT settings types. compute()
 * reduces both images to 8-bit gray and runs the flow from the first to the second. It returns a
 * set whose first image is that flow. When hasUncertainty() is true, it also runs the flow
 * backwards and appends the forward-backward error. registerTestFlowMethods() adds both variants
 * to OpticalFlowFactory under the constant names.
 */
#include "platform/testing/TestFlowMethods.h"

#include "platform/data/SharedImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/opticalflow/OpticalFlowFactory.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace Tervalon::Testing {

namespace {

// Colour input drops to one channel before rescaling. For 16-bit images, 65535/257 gives 255.
// Float values are taken as 0..1 and multiplied by 255. convertTo saturates anything outside
// 0..255.
cv::Mat gray8(const SharedImage& image) {
    const cv::Mat& pixels = image.mem()->mat();
    cv::Mat gray = pixels;
    if (pixels.channels() == 3) cv::cvtColor(pixels, gray, cv::COLOR_RGB2GRAY);
    if (pixels.channels() == 4) cv::cvtColor(pixels, gray, cv::COLOR_RGBA2GRAY);
    double scale = 1.0;
    if (gray.depth() == CV_16U) scale = 1.0 / 257.0;
    if (gray.depth() == CV_32F || gray.depth() == CV_64F) scale = 255.0;
    cv::Mat result;
    gray.convertTo(result, CV_8U, scale);
    return result;
}

cv::Mat farneback(const cv::Mat& from, const cv::Mat& to) {
    cv::Mat flow;
    // Uses 3 pyramid levels, each half the size of the last, a 15-pixel window and 5 iterations.
    // The result is a two-channel float displacement per pixel.
    cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 3, 15, 5, 7, 1.5, 0);
    return flow;
}

/// Length of forward(x) + backward(x + forward(x)): zero where both flows agree.
cv::Mat forwardBackwardError(const cv::Mat& forward, const cv::Mat& backward) {
    cv::Mat mapX(forward.size(), CV_32F), mapY(forward.size(), CV_32F);
    for (int y = 0; y < forward.rows; ++y)
        for (int x = 0; x < forward.cols; ++x) {
            const cv::Vec2f f = forward.at<cv::Vec2f>(y, x);
            mapX.at<float>(y, x) = float(x) + f[0];
            mapY.at<float>(y, x) = float(y) + f[1];
        }
    cv::Mat backAtTarget;
    // Reads the backward flow where each pixel lands: a pixel at x=10 moved by +2 is read at x=12.
    cv::remap(backward, backAtTarget, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // Where backward undoes forward the sum is near zero; a leftover of (3,4) gives an error of 5
    // pixels.
    cv::Mat sum = forward + backAtTarget;
    cv::Mat channels[2];
    cv::split(sum, channels);
    cv::Mat error;
    cv::magnitude(channels[0], channels[1], error);
    return error;
}

template <class Base>
class FarnebackFlow : public Base {
public:
    explicit FarnebackFlow(std::string name) : m_name(std::move(name)) {}
    std::string name() const override { return m_name; }

    std::unique_ptr<SharedImageSet> compute(const SharedImage& first, const SharedImage& second) override {
        const cv::Mat from = gray8(first), to = gray8(second);
        const cv::Mat forward = farneback(from, to);
        auto result = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(MemImage::fromMat(forward)));
        if (this->hasUncertainty())
            result->add(MemImage::fromMat(forwardBackwardError(forward, farneback(to, from))));
        return result;
    }

private:
    std::string m_name;
};

}  // namespace

void registerTestFlowMethods() {
    OpticalFlowFactory::registerMethod(kTestFlowMethod, [] { return makeTestFlowSettings(); });
    OpticalFlowFactory::registerMethod(kTestFlowMethodWithUncertainty,
                                       [] { return makeTestFlowSettingsWithUncertainty(); });
}

std::unique_ptr<OpticalFlowRAFT> makeTestFlowSettings(const std::string& name) {
    return std::make_unique<FarnebackFlow<OpticalFlowRAFT>>(name);
}

std::unique_ptr<OpticalFlowSEARAFT> makeTestFlowSettingsWithUncertainty(const std::string& name) {
    return std::make_unique<FarnebackFlow<OpticalFlowSEARAFT>>(name);
}

}  // namespace Tervalon::Testing
