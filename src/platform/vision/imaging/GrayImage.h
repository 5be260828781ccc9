#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace Tervalon {

class SharedImage;
class SharedImageSet;

/// The pixels of a 2-D 8-bit image with 1, 3 (RGB) or 4 (RGBA) channels as one grayscale
/// matrix; empty, with the reason, for other images.
cv::Mat grayImage(const SharedImage& image, std::string* reason);
/// Every image of the set as grayscale; false, with the reason, when the set is absent or
/// empty or one of its images is not supported.
bool grayImages(const SharedImageSet* images, std::vector<cv::Mat>& grays, std::string* reason);

}  // namespace Tervalon
