#pragma once

#include "platform/bindings/Errors.h"

#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace Tervalon {

/// What the readers of image files share: the pages they hand to DataIO hold their colour
/// samples red first, as our images do; OpenCV's codecs put blue first.
namespace ImagePages {

/// The order of the colour samples of pixels our readers decode: OpenCV's, or red first as
/// our images hold them (which spares a pass over every colour image).
enum class ChannelOrder { Bgr, Rgb };

/// Swaps the first and third samples of every pixel of a colour image where it lies; a
/// freshly decoded page, which nothing else holds, needs no second buffer.
void swapRedBlueInPlace(cv::Mat& image);

/// "Could not read image file <path>: <reason>".
PyBridgeTools::IOError unreadable(const std::string& path, const std::string& reason);

/// The refusal of a file from which its reader decoded nothing, named by its extension.
PyBridgeTools::IOError nothingDecoded(const std::string& path, const std::string& extension);

/// The image OpenCV's reader makes of the file at `path` (of `encoded`, the bytes to decode
/// in its place, when given) with IMREAD_UNCHANGED, red first, reported as read by OpenCV.
/// IOError when it decodes nothing or throws.
std::vector<cv::Mat> readByOpenCv(const std::string& path, const std::string& extension, const char* format,
                                  const std::vector<unsigned char>* encoded = nullptr);

}  // namespace ImagePages
}  // namespace Tervalon
