#pragma once

#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace Tervalon {

/// Checks of image files made before OpenCV reads them.
///
/// OpenCV's readers make the most of a damaged file without a word: libjpeg fills the rows a
/// JPEG file lost with grey (it only prints a warning), and a multi-page TIFF file whose later
/// pages are cut off or point past its end comes back with the pages before them. Where they
/// do refuse a damaged PNG or BMP file, libpng or OpenCV print their complaint to stderr.
namespace ImageFiles {

/// The order of the colour samples of pixels decoded here: OpenCV's, or red first as our
/// images hold them (which spares a pass over every colour image).
enum class ChannelOrder { Bgr, Rgb };

/// Why the structure of the image file at `path` says that it is cut short or damaged, by its
/// extension (lower case): a JPEG file must reach its end-of-image marker through whole
/// segments and scans, and decode without a complaint of its decoder; every image directory
/// of a TIFF file (classic or BigTIFF), and every strip or tile it names, must lie within the
/// file and decode without a complaint of libtiff; a PNG file must be whole chunks with
/// their checksums, from a valid header to its end chunk, with image data that inflate to
/// exactly the rows the header describes; a BMP header must describe an image. Empty when the
/// file is whole, of another format, or has a wrong signature (its reader refuses it quietly).
/// For a whole PNG file, `decodable` (when given) receives the bytes to decode in its place:
/// the file without the ancillary chunks libpng would print warnings about; it stays empty
/// for other formats, which are read from the file itself. JPEG and PNG files are decoded
/// anyway to find their damage: for a whole one, `decoded` (when given) receives its pixels
/// as cv::imread with IMREAD_UNCHANGED makes them, their colour samples in `order`, so that it
/// is not decoded twice; it stays
/// empty for the kinds OpenCV's readers treat their own way, which are left to them. Every
/// strip and tile of a TIFF file is decoded as well: when all its pages have a layout decoded
/// here (8 or 16-bit unsigned or 32-bit float samples, grey or RGB(A), contiguous, upright,
/// uncompressed, LZW, Deflate or PackBits), `decodedPages` (when given) receives its pages as
/// cv::imreadmulti with IMREAD_UNCHANGED makes them, in `order`; otherwise it stays empty.
/// A file whose header announces far more pixels than its data can fill at the highest
/// compression of its format, or a layout OpenCV's reader cannot decode, is refused too.
/// `pageCount` (when given) receives the number of pages of a TIFF file, 0 for other files.
std::string damage(const std::string& path, const std::string& extension,
                   std::vector<unsigned char>* decodable = nullptr, cv::Mat* decoded = nullptr,
                   std::vector<cv::Mat>* decodedPages = nullptr, ChannelOrder order = ChannelOrder::Bgr,
                   size_t* pageCount = nullptr);

}  // namespace ImageFiles
}  // namespace Tervalon
