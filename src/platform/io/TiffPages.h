#pragma once

#include "platform/io/TiffHandle.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Tervalon {

/// The pages of a TIFF file as the walk through its directories judges and decodes them,
/// through libtiff here, or by our own plain-page reader (TiffPlainPages.h).
namespace TiffPages {

/// A page decoded here into the cv::Mat OpenCV's imreadmulti (IMREAD_UNCHANGED) makes of it:
/// its samples in BGR(A) order, and for 8-bit samples with unassociated alpha the colours
/// multiplied by it, as libtiff's RGBA reader that OpenCV uses for them does.
struct TiffPage {
    cv::Mat image;  // made once the whole file is judged worth it
    cv::Size size;
    int type = 0;
    int samples = 1;
    bool swap = true;  // red and blue, into OpenCV's order
    bool premultiply = false;
    uint32_t pieceWidth = 0, pieceHeight = 0;  // a tile's, or the image's width and rows per strip
};

/// One page as the walk through the file's directories found it.
struct TiffWalkedPage {
    TiffPage layout;
    bool ours = false;  // a layout decoded here
    uint32_t width = 0, height = 0;
    uint64_t decodedBytes = 0;  // what its strips or tiles decode to
    uint64_t neededBytes = 0;   // the fewest bytes of data they can be decoded from
    std::string refused;        // the layout OpenCV's reader cannot decode, said of the page
    bool tiled = false;
    tmsize_t pieceSize = 0;  // 0 when its pieces are left to OpenCV's own limits
    uint32_t pieces = 0;
    int blocks = 1;          // the threads its pieces are spread over
    bool checked = false;    // its pieces decoded, into `layout.image` when `intoImage`
    bool intoImage = false;
    bool whole = true;       // each piece decoded to all the bytes of its part of the page
    bool plain = false;      // decoded by our own plain-page reader, without libtiff
    std::string damage;      // libtiff's first complaint about its pieces
};

/// Less than this on a page is decoded in one go: a thread and a handle cost more.
constexpr uint64_t kTiffBytesWorthAThread = uint64_t(1) << 20;

/// Puts the decoded samples of a region of a page in the order asked for (libtiff's is RGB),
/// with the colours premultiplied where OpenCV's reader does so, in place.
void toOpenCvOrder(const TiffPage& page, const cv::Mat& region);

/// The fewest bytes of data that decode to a page of `rows` rows of `rowBytes` each with the
/// given compression, by the most its coding can expand. Deflate turns 2 bits into at most
/// 258 bytes; a code of LZW takes 9 bits at least and stands for 4096 bytes at most; PackBits
/// repeats a byte at most 128 times for 2 bytes; a fax row takes a bit at least; a JPEG block
/// of 64 pixels a bit at least, with up to 16 of them from a subsampled block and up to 8
/// bytes of samples a pixel. Other codings are held to the JPEG bound, more than real files
/// reach.
uint64_t leastTiffDataBytes(uint16_t compression, uint64_t rowBytes, uint64_t rows);

/// What a page's directory announces, how OpenCV's reader would take it and how its pieces
/// are to be decoded, from the page libtiff's handle is on.
void checkTiffPage(TIFF* tiff, bool wantPixels, TiffWalkedPage& page);

/// Decodes pieces [first, end) of the page libtiff's handle is on: into the pixels of `into`
/// when given, otherwise only to find their damage. Returns libtiff's first complaint about
/// them, or which one does not decode; `whole` turns false when a piece holds fewer bytes
/// than its part of the page needs.
std::string decodeTiffPieces(TiffHandle& file, const TiffWalkedPage& page, uint32_t first, uint32_t end,
                             const TiffPage* into, std::vector<unsigned char>& scratch, bool& whole);

}  // namespace TiffPages
}  // namespace Tervalon
