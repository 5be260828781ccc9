/*
 * Turns shared images into 8-bit grayscale OpenCV matrices, or explains why it cannot. grayImages
 * walks a set in order and calls grayImage on each image. It stops at the first failure and
 * prefixes that image's index to the reason. not8BitReason words the depth refusal that grayImage
 * gives.
 */
#include "platform/vision/imaging/GrayImage.h"

#include "platform/data/ImageDescriptor.h"
#include "platform/data/SharedImage.h"
#include "platform/data/SharedImageSet.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

namespace Tervalon {

// An empty string means the depth is acceptable, so callers can test it with empty().
std::string not8BitReason(const std::string& subject, int depth) {
    if (depth == CV_8U) return {};
    return fmt::format("{} is {}, not 8-bit: convert it (for example scale it to 0-255 and cast it to uint8)", subject,
                       ImageDescriptor::pixelTypeName(ImageDescriptor::pixelTypeFromCvDepth(depth)));
}

cv::Mat grayImage(const SharedImage& image, std::string* reason) {
    // An empty matrix is the failure signal; the reason is written only when the caller asked for
    // it.
    auto fail = [&](const std::string& why) {
        if (reason) *reason = why;
        return cv::Mat();
    };
    const MemImage* mem = image.mem();
    if (!mem || mem->mat().empty()) return fail("the image holds no pixels");
    if (mem->slices() != 1) return fail("the image is not 2-D");
    const cv::Mat& mat = mem->mat();
    if (mat.depth() != CV_8U) return fail(not8BitReason("the image", mat.depth()));
    cv::Mat gray;
    switch (mat.channels()) {
        // Returns a header sharing the image's own pixels, not a copy.
        case 1: return mat;
        // The channels are read as RGB rather than OpenCV's usual BGR order.
        case 3: cv::cvtColor(mat, gray, cv::COLOR_RGB2GRAY); return gray;
        case 4: cv::cvtColor(mat, gray, cv::COLOR_RGBA2GRAY); return gray;
        default: return fail(fmt::format("images with {} channels are not supported", mat.channels()));
    }
}

bool grayImages(const SharedImageSet* images, std::vector<cv::Mat>& grays, std::string* reason) {
    grays.clear();
    if (!images) {
        if (reason) *reason = "no image set";
        return false;
    }
    if (images->empty()) {
        if (reason) *reason = "the image set is empty";
        return false;
    }
    for (int i = 0; i < images->size(); ++i) {
        std::string why;
        const SharedImage* image = images->get(i);
        cv::Mat gray = image ? grayImage(*image, &why) : cv::Mat();
        if (gray.empty()) {
            if (reason) *reason = fmt::format("image {}: {}", i, image ? why : std::string("no image"));
            // Cleared so that a failed call never leaves a partial list behind.
            grays.clear();
            return false;
        }
        grays.push_back(gray);
    }
    return true;
}

}  // namespace Tervalon
