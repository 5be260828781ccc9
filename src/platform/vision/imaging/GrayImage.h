#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace Tervalon {

class SharedImage;
class SharedImageSet;

/// Why an image of OpenCV depth `depth` cannot go where 8-bit pixels are needed, and what to
/// do about it, with `subject` ("image 3", "image 0 of the left image set") as the subject of
/// the sentence; empty for 8-bit depths. Every job that takes only 8-bit images words it so.
std::string not8BitReason(const std::string& subject, int depth);

/// The pixels of a 2-D 8-bit image with 1, 3 (RGB) or 4 (RGBA) channels as one grayscale
/// matrix; empty, with the reason, for other images.
cv::Mat grayImage(const SharedImage& image, std::string* reason);
/// Every image of the set as grayscale; false, with the reason, when the set is absent or
/// empty or one of its images is not supported.
bool grayImages(const SharedImageSet* images, std::vector<cv::Mat>& grays, std::string* reason);

}  // namespace Tervalon
