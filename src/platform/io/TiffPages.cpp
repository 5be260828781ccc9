#include "platform/io/TiffPages.h"

#include "platform/core/Parallel.h"
#include "platform/io/ImageLimits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace Tervalon::TiffPages {

namespace {

using ImageLimits::bytesText;
using ImageLimits::withinOpenCvSizeLimits;

/// Pages whose pieces would decode to more than this are left to OpenCV's own limits.
constexpr tmsize_t kLargestTiffPiece = tmsize_t(1) << 28;

/// The tags of the page libtiff's handle is on that lay out its pixels, each read once:
/// libtiff looks each one up among all the tags it knows, which a file of thousands of small
/// pages felt.
struct TiffTags {
    bool hasWidth = false, hasHeight = false, hasPhotometric = false, tiled = false;
    bool hasTileWidth = false, hasTileHeight = false;
    uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0, rowsPerStrip = 0;
    uint16_t bits = 1, samples = 1, format = 0, photometric = UINT16_MAX, planar = 0, orientation = 0;
    uint16_t compression = COMPRESSION_NONE, extraCount = 0, firstExtra = 0;

    explicit TiffTags(TIFF* tiff) {
        hasWidth = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        hasHeight = TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        hasPhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        if (!hasPhotometric) photometric = UINT16_MAX;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
        firstExtra = extraCount > 0 && extra ? extra[0] : 0;
        tiled = TIFFIsTiled(tiff);
        if (tiled) {
            hasTileWidth = TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
            hasTileHeight = TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
        } else {
            TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        }
    }
};

/// The page of `tags`, made ready to be decoded here, or none when its layout is one
/// OpenCV's reader treats its own way (or one this does not know): those pages are left to
/// OpenCV. Known: 8 and 16-bit unsigned and 32-bit float samples, one of them grey, three or
/// four of them RGB(A), pixels stored contiguously, upright, in strips or tiles, none, LZW,
/// Deflate or PackBits compression.
bool tiffPageLayout(const TiffTags& tags, TiffPage& page) {
    if (!tags.hasWidth || !tags.hasHeight || !tags.hasPhotometric) return false;
    const uint32_t width = tags.width, height = tags.height;
    const uint16_t bits = tags.bits, samples = tags.samples, format = tags.format, photometric = tags.photometric,
                   compression = tags.compression;
    if (width == 0 || height == 0 || !withinOpenCvSizeLimits(width, height)) return false;
    int depth = -1;
    if (bits == 8 && format == SAMPLEFORMAT_UINT) depth = CV_8U;
    if (bits == 16 && format == SAMPLEFORMAT_UINT) depth = CV_16U;
    if (bits == 32 && format == SAMPLEFORMAT_IEEEFP) depth = CV_32F;
    const bool grey = samples == 1 && photometric == PHOTOMETRIC_MINISBLACK;
    const bool colour = (samples == 3 || samples == 4) && photometric == PHOTOMETRIC_RGB;
    const bool compressed = compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
                            compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
                            compression == COMPRESSION_PACKBITS;
    if (depth < 0 || !(grey || colour) || tags.planar != PLANARCONFIG_CONTIG ||
        tags.orientation != ORIENTATION_TOPLEFT || !compressed)
        return false;
    if (samples == 4 && tags.extraCount > 1) return false;
    // libtiff's RGBA reader, which OpenCV reads 8-bit samples with, takes a fourth sample of
    // no stated kind for associated alpha, and multiplies the colours by unassociated alpha.
    page.premultiply =
        depth == CV_8U && samples == 4 && tags.extraCount == 1 && tags.firstExtra == EXTRASAMPLE_UNASSALPHA;
    if (tags.tiled) {
        if (!tags.hasTileWidth || !tags.hasTileHeight || tags.tileWidth == 0 || tags.tileHeight == 0) return false;
        page.pieceWidth = tags.tileWidth;
        page.pieceHeight = tags.tileHeight;
    } else {
        page.pieceWidth = width;
        page.pieceHeight = std::min(std::max<uint32_t>(tags.rowsPerStrip, 1), height);
    }
    page.samples = samples;
    page.size = cv::Size(int(width), int(height));
    page.type = CV_MAKETYPE(depth, samples);
    return true;
}

/// Puts the decoded samples of a region of a page in the order asked for (libtiff's is RGB),
/// with the colours premultiplied where OpenCV's reader does so, in place.
template <typename T>
void toOpenCvOrder(cv::Mat region, int samples, bool swap, bool premultiply) {
    for (int y = 0; y < region.rows; ++y) {
        T* p = region.ptr<T>(y);
        for (int x = 0; x < region.cols; ++x, p += samples) {
            if (swap) std::swap(p[0], p[2]);
            if constexpr (sizeof(T) == 1) {
                if (premultiply) {
                    const unsigned alpha = p[3];
                    for (int c = 0; c < 3; ++c) p[c] = T((unsigned(p[c]) * alpha + 127) / 255);
                }
            }
        }
    }
}

/// Why OpenCV's TIFF reader, which prints its refusal to stderr, cannot decode the page of
/// `tags`, said of the page: its samples have a size or number format it has no pixel type
/// for, or one strip or tile of it would take 1 GB or more. Empty when it can.
std::string tiffLayoutOpenCvRefuses(const TiffTags& tags) {
    const uint16_t bits = tags.bits, samples = tags.samples, format = tags.format, photometric = tags.photometric;
    static const std::set<int> kBits = {1, 8, 10, 12, 14, 16, 32, 64};
    const bool integer = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT;
    const bool readable = kBits.count(bits) && (bits == 32 ? format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_INT
                                                : bits == 64 ? format == SAMPLEFORMAT_IEEEFP
                                                             : integer);
    // Colours it converts with cv::cvtColor, which takes no 32-bit integer or double samples;
    // a second sample of 32 or 64 bits (grey and alpha) it does not take at all.
    const bool colourSamples = photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR;
    // The colour models of libtiff's RGBA reader, which OpenCV reads the others with.
    static const std::set<int> kPhotometrics = {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_RGB,
                                                PHOTOMETRIC_PALETTE,    PHOTOMETRIC_SEPARATED,  PHOTOMETRIC_YCBCR,
                                                PHOTOMETRIC_CIELAB,     PHOTOMETRIC_LOGL,       PHOTOMETRIC_LOGLUV};
    const bool convertible = kPhotometrics.count(photometric) && samples >= 1 && samples <= 4 &&
                             !(samples == 2 && bits >= 32) &&
                             !(samples >= 3 && (bits == 64 || (bits == 32 && format == SAMPLEFORMAT_INT))) &&
                             !(colourSamples && samples < 3) &&
                             // libtiff's RGBA reader puts CMYK, YCbCr and palette samples of
                             // 8 bits at most, and Lab ones of 16.
                             !((photometric == PHOTOMETRIC_SEPARATED || photometric == PHOTOMETRIC_YCBCR ||
                                photometric == PHOTOMETRIC_PALETTE) && bits > 8) &&
                             !(photometric == PHOTOMETRIC_CIELAB && bits > 16);
    if (!readable || !convertible) {
        static const std::map<int, const char*> kNumbers = {{SAMPLEFORMAT_UINT, "unsigned integer"},
                                                            {SAMPLEFORMAT_INT, "signed integer"},
                                                            {SAMPLEFORMAT_IEEEFP, "floating-point"},
                                                            {SAMPLEFORMAT_VOID, "untyped"},
                                                            {SAMPLEFORMAT_COMPLEXINT, "complex integer"},
                                                            {SAMPLEFORMAT_COMPLEXIEEEFP, "complex floating-point"}};
        static const std::map<int, const char*> kColours = {
            {PHOTOMETRIC_MINISWHITE, "grey"}, {PHOTOMETRIC_MINISBLACK, "grey"}, {PHOTOMETRIC_RGB, "RGB"},
            {PHOTOMETRIC_PALETTE, "palette"}, {PHOTOMETRIC_SEPARATED, "CMYK"},  {PHOTOMETRIC_YCBCR, "YCbCr"}};
        const auto number = kNumbers.find(format);
        const auto colour = kColours.find(photometric);
        return fmt::format("holds {}-bit {} {} samples{}, a layout that cannot be read", bits,
                           number == kNumbers.end() ? fmt::format("sample format {}", format) : number->second,
                           colour == kColours.end() ? fmt::format("photometric {}", photometric) : colour->second,
                           (samples == 1 && !colourSamples) || samples == 3 || samples == 4
                               ? std::string()
                               : fmt::format(", {} a pixel", samples));
    }
    const uint32_t pieceWidth = tags.tiled ? tags.tileWidth : tags.width;
    const uint32_t pieceHeight = tags.tiled ? tags.tileHeight : std::min(tags.rowsPerStrip, tags.height);
    const uint64_t pieceBytes = uint64_t(pieceWidth) * pieceHeight * samples * std::max(1, bits / 8);
    if (pieceBytes >= uint64_t(1) << 30)
        return fmt::format("is stored in {} of {} each, where the TIFF reader takes less than 1 GB",
                           tags.tiled ? "tiles" : "strips", bytesText(pieceBytes));
    return {};
}

}  // namespace

void toOpenCvOrder(const TiffPage& page, const cv::Mat& region) {
    if (page.samples < 3 || (!page.swap && !page.premultiply)) return;
    switch (page.image.depth()) {
        case CV_8U: toOpenCvOrder<uint8_t>(region, page.samples, page.swap, page.premultiply); break;
        case CV_16U: toOpenCvOrder<uint16_t>(region, page.samples, page.swap, false); break;
        default: toOpenCvOrder<uint32_t>(region, page.samples, page.swap, false); break;
    }
}

uint64_t leastTiffDataBytes(uint16_t compression, uint64_t rowBytes, uint64_t rows) {
    const uint64_t decoded = rowBytes * rows;
    const auto atRatio = [&](uint64_t perByte) { return (decoded + perByte - 1) / perByte; };
    switch (compression) {
        case COMPRESSION_NONE: return decoded;
        case COMPRESSION_PACKBITS: return atRatio(64);
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return atRatio(1032);
        case COMPRESSION_LZW: return atRatio(4096 * 8 / 9);
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: return (rows + 7) / 8;
        default: return atRatio(64 * 16 * 8 * 8);
    }
}

namespace {

/// Decodes one strip or tile of `page` into its pixels, returning what libtiff's read does;
/// `whole` turns false when it holds fewer bytes than its part of the page needs.
tmsize_t decodeTiffPiece(TIFF* tiff, bool tiled, uint32_t index, const TiffPage& page,
                         std::vector<unsigned char>& scratch, bool& whole) {
    cv::Mat image = page.image;
    const size_t pixel = image.elemSize();
    if (!tiled) {
        const int top = int(uint64_t(index) * page.pieceHeight);
        if (top >= image.rows) {
            scratch.resize(size_t(std::max<tmsize_t>(TIFFStripSize(tiff), 0)));
            return TIFFReadEncodedStrip(tiff, index, scratch.data(), tmsize_t(scratch.size()));
        }
        const int rows = std::min(int(page.pieceHeight), image.rows - top);
        const tmsize_t wanted = tmsize_t(rows) * tmsize_t(image.step[0]);
        const tmsize_t read = TIFFReadEncodedStrip(tiff, index, image.ptr(top), wanted);
        if (read >= 0 && read < wanted) whole = false;
        if (page.samples >= 3) toOpenCvOrder(page, image.rowRange(top, top + rows));
        return read;
    }
    const tmsize_t read = TIFFReadEncodedTile(tiff, index, scratch.data(), tmsize_t(scratch.size()));
    const uint32_t across = (uint32_t(image.cols) + page.pieceWidth - 1) / page.pieceWidth;
    const uint64_t top = uint64_t(index / across) * page.pieceHeight, left = uint64_t(index % across) * page.pieceWidth;
    if (read < 0 || top >= uint64_t(image.rows) || left >= uint64_t(image.cols)) return read;
    if (read < tmsize_t(scratch.size())) whole = false;
    const int rows = int(std::min<uint64_t>(page.pieceHeight, image.rows - top));
    const int cols = int(std::min<uint64_t>(page.pieceWidth, image.cols - left));
    cv::Mat region = image(cv::Rect(int(left), int(top), cols, rows));
    for (int y = 0; y < rows; ++y)
        std::memcpy(region.ptr(y), scratch.data() + size_t(y) * page.pieceWidth * pixel, size_t(cols) * pixel);
    toOpenCvOrder(page, region);
    return read;
}

}  // namespace

void checkTiffPage(TIFF* tiff, bool wantPixels, TiffWalkedPage& page) {
    const TiffTags tags(tiff);
    const uint32_t width = tags.width, height = tags.height;
    const uint16_t bits = tags.bits, samples = tags.samples;
    // Tiles are decoded whole, the parts past the image's edges too: a page of 16 x 16
    // pixels in tiles of 16384 x 16384 had 256 MB decoded for it.
    uint64_t rowBytes = (uint64_t(width) * bits * samples + 7) / 8, rows = height;
    page.tiled = tags.tiled;
    if (page.tiled) {
        const uint32_t tileHeight = tags.tileHeight;
        const uint64_t tileRow = TIFFTileRowSize64(tiff), tiles = TIFFNumberOfTiles(tiff);
        if (tileHeight > 0 && tileRow > 0) {
            const uint64_t tilesDown = (uint64_t(height) + tileHeight - 1) / tileHeight;
            rows = tilesDown * tileHeight;
            rowBytes = tileRow * (tiles / std::max<uint64_t>(tilesDown, 1));
        }
    }
    page.width = width;
    page.height = height;
    page.decodedBytes = rowBytes * rows;
    page.neededBytes = leastTiffDataBytes(tags.compression, rowBytes, rows);
    page.refused = tiffLayoutOpenCvRefuses(tags);
    if (!page.refused.empty()) return;
    page.ours = wantPixels && tiffPageLayout(tags, page.layout);
    const tmsize_t size = page.tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    if (size <= 0 || size > kLargestTiffPiece) {
        page.ours = false;
        return;
    }
    page.pieceSize = size;
    page.pieces = page.tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const uint64_t bytes = uint64_t(size) * page.pieces;
    page.blocks = bytes < kTiffBytesWorthAThread ? 1 : Parallel::workersFor(int(std::min<uint32_t>(page.pieces, 64)));
}

std::string decodeTiffPieces(TiffHandle& file, const TiffWalkedPage& page, uint32_t first, uint32_t end,
                             const TiffPage* into, std::vector<unsigned char>& scratch, bool& whole) {
    TIFF* tiff = file.get();
    // Strips of a page decoded here go straight into its pixels.
    scratch.resize(into && !page.tiled ? 0 : size_t(page.pieceSize));
    std::string damage;
    for (uint32_t i = first; i < end && damage.empty(); ++i) {
        const tmsize_t read = into          ? decodeTiffPiece(tiff, page.tiled, i, *into, scratch, whole)
                              : page.tiled ? TIFFReadEncodedTile(tiff, i, scratch.data(), page.pieceSize)
                                           : TIFFReadEncodedStrip(tiff, i, scratch.data(), page.pieceSize);
        if (!file.error().empty())
            damage = file.error();
        else if (read < 0)
            damage = fmt::format("{} {} does not decode", page.tiled ? "tile" : "strip", i);
    }
    file.forgetError();
    return damage;
}

}  // namespace Tervalon::TiffPages
