#pragma once

#include "platform/io/ImagePages.h"

#include <string>
#include <vector>

namespace Tervalon {

/// JPEG files. OpenCV's reader makes the most of a damaged file without a word: libjpeg fills
/// the rows a file lost with grey and only prints a warning. So a file is read here, by our
/// own reader on libjpeg with its complaints kept, and any complaint refuses it; the kinds
/// OpenCV's reader treats its own way (CMYK, motion-JPEG frames without their Huffman
/// tables, images past its size limits) and files that are not JPEG are left to it.
namespace JpegFile {

/// The image of the JPEG file at `path`, red first, for DataIO (`extension` names the kind
/// in a refusal); reports which reader read it. IOError naming the path when the file is cut
/// short or damaged, or nothing can be decoded from it.
std::vector<cv::Mat> read(const std::string& path, const std::string& extension);

/// Reads the file with our own reader, checking it whole: returns why its structure says
/// that it is cut short or damaged (empty when it is whole or not JPEG). It must reach its
/// end-of-image marker through whole segments and scans and decode without a complaint of
/// libjpeg, and its frame header may announce no more pixels than its data can fill. For a
/// whole file, `pixels` (when given) receives them as cv::imread with IMREAD_UNCHANGED makes
/// them, in `order`; it stays empty for the kinds left to OpenCV's reader. Without `pixels`
/// the file is only checked, by the fastest decode.
std::string readChecked(const std::string& path, cv::Mat* pixels = nullptr,
                        ImagePages::ChannelOrder order = ImagePages::ChannelOrder::Bgr);

}  // namespace JpegFile
}  // namespace Tervalon
