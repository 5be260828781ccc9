#pragma once

#include "platform/io/ImagePages.h"

#include <string>
#include <vector>

namespace Tervalon {

/// PNG files. Where OpenCV's reader refuses a damaged file, libpng prints its complaint to
/// stderr first, and it prints warnings about ancillary chunks (colour profiles, texts) of a
/// file it reads well. So a file is read here, by our own reader on libpng with its
/// complaints kept, from the chunks that make its pixels; files that are not PNG are left to
/// OpenCV's reader.
namespace PngFile {

/// The image of the PNG file at `path`, red first, for DataIO (`extension` names the kind in
/// a refusal); reports which reader read it. IOError naming the path when the file is cut
/// short or damaged, or nothing can be decoded from it.
std::vector<cv::Mat> read(const std::string& path, const std::string& extension);

/// Reads the file with our own reader, checking it whole: returns why it is cut short or
/// damaged (empty when it is whole or not PNG). It must be whole chunks with their checksums,
/// from a valid header to its end chunk, with image data that inflate to exactly the rows the
/// header describes, and announce no more pixels than its data can fill. For a whole file,
/// `pixels` (when given) receives them as cv::imread with IMREAD_UNCHANGED makes them, in
/// `order`; when `pixels` is not given or our reader leaves the file to OpenCV's (libpng
/// complained where the full look finds nothing wrong, or the image is past OpenCV's size
/// limits), `forOpenCv` (when given) receives the bytes to decode in its place: the file
/// without the ancillary chunks libpng would print warnings about. Without `pixels` the image
/// data are inflated to find their damage only.
std::string readChecked(const std::string& path, cv::Mat* pixels = nullptr,
                        std::vector<unsigned char>* forOpenCv = nullptr,
                        ImagePages::ChannelOrder order = ImagePages::ChannelOrder::Bgr);

}  // namespace PngFile
}  // namespace Tervalon
