#pragma once

#include "platform/io/ImagePages.h"

#include <string>
#include <vector>

namespace Tervalon {

/// BMP files, read by OpenCV's reader once their header is checked here: OpenCV prints its
/// own assertion to stderr when a header it starts to read is damaged, and its complaint when
/// the rows or run lengths end before the image does.
namespace BmpFile {

/// The image of the BMP file at `path`, red first, for DataIO (`extension` names the kind in
/// a refusal); reports which reader read it. IOError naming the path when the file is cut
/// short or damaged, or nothing can be decoded from it.
std::vector<cv::Mat> read(const std::string& path, const std::string& extension);

/// Why the header of the BMP file at `path` describes no image its pixels fill, or one
/// OpenCV's reader refuses; empty when it is whole or the file is not BMP.
std::string headerDamage(const std::string& path);

}  // namespace BmpFile
}  // namespace Tervalon
