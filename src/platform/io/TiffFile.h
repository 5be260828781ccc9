#pragma once

#include "platform/io/ImagePages.h"
#include "platform/io/ReadBy.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Tervalon {

/// TIFF files (classic or BigTIFF, one image per page). A multi-page file whose later pages
/// are cut off or point past its end comes back from OpenCV's reader with the pages before
/// them, and libtiff prints its complaints about damaged strips to stderr while OpenCV
/// returns what the decoder left. So every directory of a file is walked here and every strip
/// and tile decoded once, with libtiff's complaints kept: plain pages by our own reader
/// (TiffPlainPages.h), other layouts we know by libtiff into the pages OpenCV would make, and
/// files with a layout OpenCV's reader treats its own way, or that are not TIFF, are left to
/// OpenCV's reader.
namespace TiffFile {

/// The pages of the TIFF file at `path`, red first, for DataIO (`extension` names the kind
/// in a refusal); reports which reader read them. IOError naming the path when the file is
/// cut short or damaged, when OpenCV's reader decodes fewer pages than it holds, or when
/// nothing can be decoded from it.
std::vector<cv::Mat> read(const std::string& path, const std::string& extension);

/// Reads the file, checking it whole: returns why it is cut short or damaged (empty when it
/// is whole or not TIFF). Every image directory, and every strip or tile it names, must lie
/// within the file and decode without a complaint of libtiff; a file whose directories
/// announce far more pixels than its data can fill, or a layout OpenCV's reader cannot
/// decode, is refused too. When all its pages have a layout decoded here (8 or 16-bit
/// unsigned or 32-bit float samples, grey or RGB(A), contiguous, upright, uncompressed, LZW,
/// Deflate or PackBits), `pages` (when given) receives them as cv::imreadmulti with
/// IMREAD_UNCHANGED makes them, in `order`, and `decodedBy` (when given) whether our own
/// reader decoded them all (Ours) or libtiff some (LibTiff); otherwise `pages` stays empty.
/// `pageCount` (when given) receives the number of pages.
std::string readChecked(const std::string& path, std::vector<cv::Mat>* pages = nullptr,
                        ImagePages::ChannelOrder order = ImagePages::ChannelOrder::Bgr, size_t* pageCount = nullptr,
                        ReadBy* decodedBy = nullptr);

/// Writes a new TIFF file at `path` holding `pages` (red first; grey pages of 8, 16 or 32-bit
/// integers, floats or doubles, colour pages of 8 or 16-bit unsigned integers or floats), as
/// cv::imwritemulti writes them with LZW compression asked for, byte for byte, through
/// libtiff with handlers of our own: a write that fails in OpenCV's writer (a full disk) came
/// back as a bare failure after complaints of libtiff and OpenCV on stderr. Written page by
/// page, never whole in memory. std::runtime_error with the system's reason when a write
/// fails, libtiff's complaint when it refuses.
void write(const std::string& path, const std::vector<cv::Mat>& pages);

}  // namespace TiffFile
}  // namespace Tervalon
