#include "platform/io/BmpFile.h"

#include "platform/data/LibraryFailure.h"
#include "platform/io/FileBytes.h"
#include "platform/io/ImageLimits.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

namespace Tervalon::BmpFile {

namespace {

using ImageLimits::Announced;
using ImageLimits::bytesText;
using ImageLimits::kCutOrDamaged;

uint32_t littleEndian32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

/// Whether the run-length coded pixels of a BMP file, from `offset`, reach their end-of-bitmap
/// code, or the last of its `rows`, within the file: OpenCV's reader prints its complaint when
/// the file ends first. Each code is two bytes: a run of a count of pixels; or 0 and an escape:
/// 0 ends a row, 1 the bitmap, 2 jumps by the next two bytes, more copies that many pixels,
/// whose bytes are padded to an even number.
bool runLengthsEnd(FileBytes& file, uint64_t offset, uint64_t rows, bool fourBits) {
    uint64_t row = 0;
    unsigned char code[2];
    while (row < rows) {
        if (!file.read(offset, code, 2)) return false;
        offset += 2;
        if (code[0] > 0) continue;
        if (code[1] == 0) {
            ++row;
        } else if (code[1] == 1) {
            return true;
        } else if (code[1] == 2) {
            if (!file.read(offset, code, 2)) return false;
            offset += 2;
            row += code[1];
        } else {
            const uint64_t bytes = fourBits ? (uint64_t(code[1]) + 1) / 2 : code[1];
            offset += (bytes + 1) / 2 * 2;
            if (offset > file.size()) return false;
        }
    }
    return true;
}

/// OpenCV prints its own assertion to stderr when a BMP header it starts to read is damaged;
/// the header is checked here first.
}  // namespace

std::string headerDamage(const std::string& path) {
    FileBytes file(path);
    unsigned char header[30];
    if (!file.read(0, header, 2) || header[0] != 'B' || header[1] != 'M') return {};
    if (!file.read(0, header, sizeof header))
        return fmt::format("it ends inside its header ({})", kCutOrDamaged);
    const uint32_t dataOffset = littleEndian32(header + 10), infoSize = littleEndian32(header + 14);
    static const std::set<uint32_t> kInfoSizes = {12, 40, 52, 56, 64, 108, 124};
    if (!kInfoSizes.count(infoSize) || !file.within(14, infoSize))
        return fmt::format("its header claims {} bytes, a size no BMP header has ({})", infoSize, kCutOrDamaged);
    int64_t width, height;
    unsigned planes, bitsPerPixel;
    if (infoSize == 12) {
        width = header[18] | header[19] << 8;
        height = int16_t(header[20] | header[21] << 8);
        planes = header[22] | header[23] << 8;
        bitsPerPixel = header[24] | header[25] << 8;
    } else {
        width = int32_t(littleEndian32(header + 18));
        height = int32_t(littleEndian32(header + 22));
        planes = header[26] | header[27] << 8;
        bitsPerPixel = header[28] | header[29] << 8;
    }
    static const std::set<unsigned> kBitsPerPixel = {1, 4, 8, 16, 24, 32};
    if (width <= 0 || height == 0 || height == INT32_MIN || planes != 1 || !kBitsPerPixel.count(bitsPerPixel))
        return fmt::format("its header describes no valid image ({})", kCutOrDamaged);
    if (dataOffset < 14 + infoSize || dataOffset >= file.size())
        return fmt::format("its pixels lie outside the file ({})", kCutOrDamaged);
    // OpenCV's reader reads rows until the file runs out, and prints its complaint then.
    unsigned char coding[4] = {0, 0, 0, 0};
    if (infoSize > 12 && !file.read(30, coding, 4)) return fmt::format("it ends inside its header ({})", kCutOrDamaged);
    const uint32_t compression = littleEndian32(coding);
    // OpenCV's reader knows run lengths and bit fields, and prints its refusal of the rest.
    if (compression > 3) {
        static const std::map<uint32_t, const char*> kCodings = {
            {4, "JPEG"}, {5, "PNG"}, {6, "alpha bit fields"}, {11, "CMYK"}, {12, "CMYK run lengths"}};
        const auto coding = kCodings.find(compression);
        return fmt::format("its pixels are stored with compression {}{}, a layout that cannot be read", compression,
                           coding == kCodings.end() ? std::string() : fmt::format(" ({})", coding->second));
    }
    const uint64_t rows = uint64_t(height < 0 ? -height : height), pixels = uint64_t(width) * rows;
    const uint64_t stride = (uint64_t(width) * bitsPerPixel + 31) / 32 * 4, dataBytes = file.size() - dataOffset;
    const bool runLength = compression == 1 || compression == 2;
    if (!runLength && stride * rows > dataBytes)
        return fmt::format("its rows of pixels reach past its end ({})", kCutOrDamaged);
    unsigned char used[4] = {0, 0, 0, 0};
    if (infoSize >= 40 && bitsPerPixel <= 8) file.read(46, used, 4);
    // OpenCV's reader decodes a palette to colour, three bytes a pixel, unless all its colours
    // are grey; the colours it does not find are black.
    bool colour = bitsPerPixel > 8;
    const uint64_t entryBytes = infoSize == 12 ? 3 : 4;
    const uint64_t entries = std::min<uint64_t>(littleEndian32(used) > 0 ? littleEndian32(used) : 256,
                                                uint64_t(1) << std::min(bitsPerPixel, 8u));
    for (uint64_t entry = 0; entry < entries && !colour && bitsPerPixel <= 8; ++entry) {
        unsigned char bgr[3];
        if (!file.read(14 + infoSize + entry * entryBytes, bgr, 3)) break;
        colour = bgr[0] != bgr[1] || bgr[0] != bgr[2];
    }
    // A run takes 2 bytes for at most 255 pixels, a jump 4 bytes for at most 255 x 255.
    Announced announced;
    announced.add(uint64_t(width), rows, pixels * (colour ? 3 : 1));
    if (runLength)
        if (std::string tooMuch = announced.tooMuch(pixels * 4 / (255 * 255), dataBytes, "BMP"); !tooMuch.empty())
            return tooMuch;
    // OpenCV's reader refuses images of 1 GB or more, and prints why.
    if (announced.decodedBytes >= uint64_t(1) << 30)
        return fmt::format("it announces an image of {} x {} pixels, {} decoded, where the BMP reader takes less than "
                           "1 GB",
                           width, rows, bytesText(announced.decodedBytes));
    if (littleEndian32(used) > 256)
        return fmt::format("its palette claims {} colours, where a BMP palette holds 256 at most (the file is damaged)",
                           littleEndian32(used));
    // OpenCV's reader reads the palette after the header, as many colours as claimed (or as
    // the pixels can name), however little of it the file holds.
    const uint64_t colours = littleEndian32(used) > 0 ? littleEndian32(used) : uint64_t(1) << bitsPerPixel;
    if (bitsPerPixel <= 8 && !file.within(14 + infoSize, colours * (infoSize == 12 ? 3 : 4)))
        return fmt::format("its palette reaches past its end ({})", kCutOrDamaged);
    if (runLength && !runLengthsEnd(file, dataOffset, rows, compression == 2))
        return fmt::format("its run-length coded pixels end before its image does ({})", kCutOrDamaged);
    return {};
}

std::vector<cv::Mat> read(const std::string& path, const std::string& extension) {
    std::string reason;
    try {
        reason = headerDamage(path);
    } catch (const cv::Exception& e) {
        reason = libraryFailure(e);
    }
    if (!reason.empty()) throw ImagePages::unreadable(path, reason);
    return ImagePages::readByOpenCv(path, extension, "BMP");
}

}  // namespace Tervalon::BmpFile
