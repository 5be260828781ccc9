#include "platform/io/PngFile.h"

#include "platform/data/LibraryFailure.h"
#include "platform/io/FileBytes.h"
#include "platform/io/ImageLimits.h"
#include "platform/io/ReadBy.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

namespace Tervalon::PngFile {

namespace {

using ImageLimits::Announced;
using ImageLimits::kCutOrDamaged;
using ImageLimits::withinOpenCvSizeLimits;
using ImagePages::ChannelOrder;

uint32_t bigEndian32(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

/// The rows a PNG image's data inflate to, as runs of (bytes of a row with its filter byte,
/// number of rows): one run, or one per non-empty pass of an interlaced image.
std::vector<std::pair<uint64_t, uint64_t>> pngRowRuns(uint64_t width, uint64_t height, uint64_t bitsPerPixel,
                                                       bool interlaced) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    const auto add = [&](uint64_t w, uint64_t h) {
        if (w > 0 && h > 0) runs.emplace_back(1 + (w * bitsPerPixel + 7) / 8, h);
    };
    if (!interlaced) {
        add(width, height);
        return runs;
    }
    static const int kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
    static const int kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
    for (int pass = 0; pass < 7; ++pass) {
        const auto count = [&](uint64_t size, int axis) {
            const uint64_t start = uint64_t(kStart[pass][axis]), step = uint64_t(kStep[pass][axis]);
            return size > start ? (size - start + step - 1) / step : 0;
        };
        add(count(width, 0), count(height, 1));
    }
    return runs;
}

/// libpng prints its complaint about a damaged file to stderr before OpenCV gives up on it,
/// so the chunks, their checksums and the header are checked here first, with `inflateData`
/// the image data too (which costs about as much as decoding them). libpng also prints
/// warnings about ancillary chunks (colour profiles, texts) of a file it reads well:
/// `kept`, when given, receives where in the file the signature and the chunks that make its
/// pixels (header, palette, valid transparency, image data, end) lie, as (offset, length).
std::string pngDamage(const std::string& path, std::vector<std::pair<uint64_t, uint64_t>>* kept, bool inflateData) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    FileBytes file(path);
    unsigned char signature[8];
    if (!file.read(0, signature, 8) || std::memcmp(signature, kSignature, 8) != 0) return {};
    const auto damaged = [](const std::string& what) { return fmt::format("{} (the file is damaged)", what); };
    const std::string cut = fmt::format("it ends inside a chunk or before its end chunk ({})", kCutOrDamaged);

    uint64_t width = 0, height = 0, bitsPerPixel = 0, paletteEntries = 0;
    int colourType = -1, depth = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, 8}};
    bool interlaced = false, palette = false, imageData = false, imageDataEnded = false;
    uint64_t imageDataBytes = 0;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return {};
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};
    uint64_t inflated = 0;
    bool streamEnded = false;
    // The row whose filter byte comes next: its run, the rows left in that run, its offset.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    size_t run = 0;
    uint64_t rowsLeft = 0, filterAt = 0;
    std::vector<unsigned char> chunk, scratch(1 << 16);
    for (uint64_t pos = 8, index = 0;; ++index) {
        unsigned char head[8];
        if (!file.read(pos, head, 8)) return cut;
        const uint64_t length = bigEndian32(head);
        if (length > 0x7FFFFFFFu) return damaged("a chunk is longer than PNG allows");
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if (!std::all_of(type.begin(), type.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            return damaged(fmt::format("chunk {} has no valid type", index));
        // libpng checks the image data's checksums as it decodes them, and its complaint
        // brings the full look (inflateData), which checks them here to say which chunk
        // fails: the quick look need not read them twice.
        if (!inflateData && type == "IDAT") {
            if (!file.within(pos + 8, length + 4)) return cut;
            chunk.clear();
        } else {
            // A chunk's buffer is made only for bytes the file holds: a tiny file may claim 2 GB.
            if (!file.within(pos + 4, length + 8)) return cut;
            chunk.resize(size_t(length) + 8);
            if (!file.read(pos + 4, chunk.data(), length + 8)) return cut;
            const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk.data(), uInt(length + 4));
            if (crc != bigEndian32(chunk.data() + 4 + length))
                return damaged(fmt::format("its {} chunk fails its checksum", type));
        }
        const unsigned char* data = chunk.empty() ? nullptr : chunk.data() + 4;
        if (index == 0) {
            if (type != "IHDR" || length != 13) return damaged("it does not begin with its header chunk (IHDR)");
            width = bigEndian32(data);
            height = bigEndian32(data + 4);
            depth = data[8];
            colourType = data[9];
            // Per colour type: the bit depths allowed and the samples per pixel.
            static const std::map<int, std::pair<std::set<int>, int>> kDepthsAndSamples = {
                {0, {{1, 2, 4, 8, 16}, 1}}, {2, {{8, 16}, 3}}, {3, {{1, 2, 4, 8}, 1}},
                {4, {{8, 16}, 2}},          {6, {{8, 16}, 4}}};
            const auto kind = kDepthsAndSamples.find(colourType);
            if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu ||
                kind == kDepthsAndSamples.end() || !kind->second.first.count(depth) || data[10] != 0 || data[11] != 0 ||
                data[12] > 1)
                return damaged("its header chunk (IHDR) describes no valid image");
            bitsPerPixel = uint64_t(depth) * kind->second.second;
            interlaced = data[12] == 1;
            runs = pngRowRuns(width, height, bitsPerPixel, interlaced);
            rowsLeft = runs.empty() ? 0 : runs[0].second;
        } else if (type == "IHDR") {
            return damaged("it has a second header chunk (IHDR)");
        } else if (type == "PLTE") {
            palette = true;
            paletteEntries = length / 3;
            if (colourType == 3 && (length % 3 != 0 || paletteEntries == 0 || paletteEntries > (uint64_t(1) << depth) ||
                                    paletteEntries > 256))
                return damaged(fmt::format("its palette chunk (PLTE) holds {} bytes, no palette for its {}-bit colours",
                                           length, depth));
        } else if (type == "IDAT") {
            if (imageDataEnded) return damaged("its image data are split by other chunks");
            imageData = true;
            imageDataBytes += length;
            stream.next_in = const_cast<unsigned char*>(data);
            stream.avail_in = inflateData ? uInt(length) : 0;
            while (stream.avail_in > 0) {
                if (streamEnded) return damaged("its image data go on after their end");
                stream.next_out = scratch.data();
                stream.avail_out = uInt(scratch.size());
                const int result = inflate(&stream, Z_NO_FLUSH);
                const uint64_t start = inflated;
                inflated += scratch.size() - stream.avail_out;
                // libpng prints "bad adaptive filter value" for a row it cannot unfilter.
                while (run < runs.size() && filterAt < inflated) {
                    const unsigned filter = scratch[size_t(filterAt - start)];
                    if (filter > 4)
                        return damaged(fmt::format("a row of its image data names filter {}, which PNG does not have",
                                                   filter));
                    filterAt += runs[run].first;
                    if (--rowsLeft == 0 && ++run < runs.size()) rowsLeft = runs[run].second;
                }
                if (result == Z_STREAM_END) streamEnded = true;
                else if (result != Z_OK && result != Z_BUF_ERROR) return damaged("its image data do not decompress");
                if (result == Z_BUF_ERROR && stream.avail_in > 0 && stream.avail_out > 0)
                    return damaged("its image data do not decompress");
            }
        } else if (std::isupper(static_cast<unsigned char>(type[0])) && type != "IEND") {
            return damaged(fmt::format("it needs a chunk {} that no PNG reader knows", type));
        }
        // A truecolour image's palette is a mere suggestion; transparency must fit the colours.
        const bool pixels = type == "IHDR" || type == "IDAT" || type == "IEND" || (type == "PLTE" && colourType == 3) ||
                            (type == "tRNS" && !imageData &&
                             ((colourType == 0 && length == 2) || (colourType == 2 && length == 6) ||
                              (colourType == 3 && palette && length >= 1 && length <= paletteEntries)));
        if (pixels) {
            if (ranges.back().first + ranges.back().second == pos)
                ranges.back().second += length + 12;
            else
                ranges.emplace_back(pos, length + 12);
        }
        if (type == "IEND") break;
        if (imageData && type != "IDAT") imageDataEnded = true;
        pos += length + 12;
    }
    if (colourType == 3 && !palette) return damaged("its colours index a palette it does not hold");
    if (!imageData) return damaged("it holds no image data");
    uint64_t expected = 0;
    for (const auto& [rowBytes, rows] : runs) expected += rowBytes * rows;
    // Deflate turns 2 bits into at most 258 bytes, after a first literal byte and headers.
    Announced announced;
    announced.add(width, height, expected);
    const uint64_t needed = expected / 1032 > 64 ? expected / 1032 - 64 : 0;
    if (std::string tooMuch = announced.tooMuch(needed, imageDataBytes, "PNG"); !tooMuch.empty())
        return tooMuch;
    if (inflateData && (!streamEnded || inflated != expected))
        return damaged(
            fmt::format("its image data hold {} bytes of rows where its header asks for {}", inflated, expected));
    if (kept) kept->swap(ranges);
    return {};
}

/// The bytes of a file at the given (offset, length) ranges, one after the other.
std::vector<unsigned char> bytesAt(const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    FileBytes file(path);
    std::vector<unsigned char> bytes;
    for (const auto& [offset, length] : ranges) {
        bytes.resize(bytes.size() + size_t(length));
        if (!file.read(offset, bytes.data() + bytes.size() - length, length)) return {};
    }
    return bytes;
}

/// The chunks of a PNG file that make its pixels, read from the file as libpng asks for
/// them, with the first complaint of libpng kept.
struct PngSource {
    std::FILE* file;
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges;
    size_t range = 0;
    uint64_t at = 0;  // within the range
    std::string complaint;
};

void readPngBytes(png_structp decoder, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(decoder));
    while (length > 0) {
        if (source->range >= source->ranges.size()) png_error(decoder, "the file ends early");
        const auto [offset, size] = source->ranges[source->range];
        if (source->at == 0 && std::fseek(source->file, long(offset), SEEK_SET) != 0)
            png_error(decoder, "the file cannot be read");
        const size_t part = size_t(std::min<uint64_t>(length, size - source->at));
        if (std::fread(out, 1, part, source->file) != part) png_error(decoder, "the file cannot be read");
        out += part;
        length -= part;
        source->at += part;
        if (source->at == size) {
            ++source->range;
            source->at = 0;
        }
    }
}

void stopPngDecoding(png_structp decoder, png_const_charp message) {
    auto* source = static_cast<PngSource*>(png_get_error_ptr(decoder));
    if (source->complaint.empty()) source->complaint = message;
    png_longjmp(decoder, 1);
}

void keepPngWarning(png_structp decoder, png_const_charp message) {
    auto* source = static_cast<PngSource*>(png_get_error_ptr(decoder));
    if (source->complaint.empty()) source->complaint = message;
}

enum class PngDecoding { Decoded, Complained, LeftToOpenCv };

/// Decodes the chunks of a PNG file at `ranges` into the pixels OpenCV's reader returns for
/// it with IMREAD_UNCHANGED, through the same libpng transformations, and with libpng's
/// complaints kept instead of printed.
PngDecoding decodePng(const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                      cv::Mat& decoded, ChannelOrder order) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return PngDecoding::LeftToOpenCv;
    struct Close {
        std::FILE* file;
        ~Close() { std::fclose(file); }
    } close{file};
    PngSource source{file, ranges, 0, 0, {}};
    png_structp decoder = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, stopPngDecoding, keepPngWarning);
    if (!decoder) return PngDecoding::LeftToOpenCv;
    png_infop info = png_create_info_struct(decoder);
    png_infop endInfo = png_create_info_struct(decoder);
    // Made before the jump target: a jump back skips no destructor.
    cv::Mat image;
    std::vector<png_bytep> rows;
    volatile PngDecoding result = PngDecoding::LeftToOpenCv;
    if (info && endInfo && setjmp(png_jmpbuf(decoder)) == 0) {
        png_set_read_fn(decoder, &source, readPngBytes);
        png_read_info(decoder, info);
        png_uint_32 width = 0, height = 0;
        int depth = 0, colourType = 0;
        png_get_IHDR(decoder, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
        int channels = 1;
        if (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_PALETTE) {
            png_bytep transparent = nullptr;
            int transparentCount = 0;
            png_color_16p transparentColour = nullptr;
            png_get_tRNS(decoder, info, &transparent, &transparentCount, &transparentColour);
            channels = transparentCount > 0 ? 4 : 3;
        } else if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA || colourType == PNG_COLOR_TYPE_RGB_ALPHA) {
            channels = 4;
        }
        if (source.complaint.empty() && withinOpenCvSizeLimits(width, height)) {
            image.create(int(height), int(width), CV_MAKETYPE(depth == 16 ? CV_16U : CV_8U, channels));
            const bool colour = channels > 1;
            if (depth == 16 && cv::Mat(1, 1, CV_16U, cv::Scalar(1)).data[0] == 1) png_set_swap(decoder);
            if (channels < 4)
                png_set_strip_alpha(decoder);
            else
                png_set_tRNS_to_alpha(decoder);
            if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(decoder);
            if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(decoder);
            if ((colourType & PNG_COLOR_MASK_COLOR) && colour) {
                if (order == ChannelOrder::Bgr) png_set_bgr(decoder);
            } else if (colour) {
                png_set_gray_to_rgb(decoder);
            } else {
                png_set_rgb_to_gray(decoder, 1, 0.299, 0.587);
            }
            png_set_interlace_handling(decoder);
            png_read_update_info(decoder, info);
            rows.resize(height);
            for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.ptr<png_byte>(int(y));
            png_read_image(decoder, rows.data());
            png_read_end(decoder, endInfo);
            result = PngDecoding::Decoded;
        }
    }
    png_destroy_read_struct(&decoder, &info, &endInfo);
    if (!source.complaint.empty()) return PngDecoding::Complained;
    if (result == PngDecoding::Decoded) decoded = image;
    return result;
}

/// A PNG file is decoded once, by libpng with its complaints kept, after the cheap look at
/// its chunks; only when libpng complains are its image data gone through to say what is
/// wrong with them.
std::string readCheckedPng(const std::string& path, std::vector<unsigned char>* decodable, cv::Mat* decoded,
                           ChannelOrder order) {
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    std::string reason = pngDamage(path, &kept, !decoded);
    if (!reason.empty() || kept.empty()) return reason;
    if (decoded) {
        const PngDecoding decoding = decodePng(path, kept, *decoded, order);
        if (decoding == PngDecoding::Decoded) return {};
        // A complaint, or an image too large to decode here: the full look names the damage
        // (which OpenCV's libpng would print); where it finds none, OpenCV reads the file.
        if (!(reason = pngDamage(path, nullptr, true)).empty()) return reason;
    }
    if (decodable) *decodable = bytesAt(path, kept);
    return {};
}

}  // namespace

std::string readChecked(const std::string& path, cv::Mat* pixels, std::vector<unsigned char>* forOpenCv,
                        ChannelOrder order) {
    if (forOpenCv) forOpenCv->clear();
    if (pixels) pixels->release();
    return readCheckedPng(path, forOpenCv, pixels, order);
}

std::vector<cv::Mat> read(const std::string& path, const std::string& extension) {
    // libpng prints its complaint about a damaged file to stderr before OpenCV gives up on it.
    std::vector<unsigned char> forOpenCv;
    cv::Mat pixels;
    std::string reason;
    try {
        reason = readChecked(path, &pixels, &forOpenCv, ChannelOrder::Rgb);
    } catch (const cv::Exception& e) {  // the pixels of a large image could not be allocated
        reason = libraryFailure(e);
    }
    if (!reason.empty()) throw ImagePages::unreadable(path, reason);
    if (pixels.empty())
        return ImagePages::readByOpenCv(path, extension, "PNG", forOpenCv.empty() ? nullptr : &forOpenCv);
    reportReader(path, "PNG", ReadBy::Ours);
    return {pixels};
}

}  // namespace Tervalon::PngFile
