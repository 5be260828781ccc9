#include "platform/io/JpegFile.h"

#include "platform/data/LibraryFailure.h"
#include "platform/io/FileBytes.h"
#include "platform/io/ImageLimits.h"
#include "platform/io/ReadBy.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Tervalon::JpegFile {

namespace {

using ImageLimits::Announced;
using ImageLimits::kCutOrDamaged;
using ImageLimits::withinOpenCvSizeLimits;
using ImagePages::ChannelOrder;

struct JpegComplaint {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char first[JMSG_LENGTH_MAX] = "";
};

void keepFirstComplaint(j_common_ptr decoder) {
    auto* complaint = reinterpret_cast<JpegComplaint*>(decoder->err);
    if (complaint->first[0] == '\0') complaint->manager.format_message(decoder, complaint->first);
}

void stopDecoding(j_common_ptr decoder) {
    keepFirstComplaint(decoder);
    std::longjmp(reinterpret_cast<JpegComplaint*>(decoder->err)->jump, 1);
}

void keepWarning(j_common_ptr decoder, int level) {
    // Levels from 0 on are traces. Some cameras write stray bytes between the segments before
    // the first scan while their pixels are whole: libjpeg skips them, and the decode is
    // judged by the rest. Bytes left over after a scan's coded data are another matter: a
    // damaged scan ends early there, and an arithmetic-coded one says so in no other way. A
    // JFIF revision or an Adobe colour transform libjpeg does not know are header fields it
    // reads past (taking the colours for YCbCr, as OpenCV's reader does): the pixels are whole.
    const int code = decoder->err->msg_code;
    const bool beforeTheFirstScan =
        decoder->is_decompressor && reinterpret_cast<j_decompress_ptr>(decoder)->input_scan_number == 0;
    // Decoding stops at once: libjpeg would go on to the end of the image on made-up data,
    // and a progressive file of a few bytes announcing a huge image fills its whole buffer.
    if (level < 0 && !(code == JWRN_EXTRANEOUS_DATA && beforeTheFirstScan) && code != JWRN_JFIF_MAJOR &&
        code != JWRN_ADOBE_XFORM)
        stopDecoding(decoder);
}

/// Whether OpenCV's own JPEG reader would read the file as a plain grey or colour image the
/// way it is decoded here: CMYK files, and motion-JPEG frames that leave out their Huffman
/// tables, it reads its own way; images past its size limits it refuses.
bool decodedAsOpenCvWould(const jpeg_decompress_struct& decoder) {
    if (decoder.num_components != 1 && decoder.num_components != 3) return false;
    if (!decoder.ac_huff_tbl_ptrs[0] && !decoder.ac_huff_tbl_ptrs[1] && !decoder.dc_huff_tbl_ptrs[0] &&
        !decoder.dc_huff_tbl_ptrs[1])
        return false;
    return withinOpenCvSizeLimits(decoder.image_width, decoder.image_height);
}

/// libjpeg decodes damaged entropy-coded data as well as it can, prints "Corrupt JPEG data"
/// to stderr and reports success, so OpenCV returns the damaged pixels. The file is decoded
/// here once with the complaints kept, and any complaint refuses it. When `decoded` is given
/// and OpenCV would read the file the same way, the pixels are kept there, as OpenCV's reader
/// makes them (default DCT and upsampling, BGR), so that the file is not decoded twice.
std::string decodeChecked(const std::vector<unsigned char>& data, cv::Mat* decoded, ChannelOrder order) {
    jpeg_decompress_struct decoder{};
    JpegComplaint complaint;
    decoder.err = jpeg_std_error(&complaint.manager);
    complaint.manager.error_exit = stopDecoding;
    complaint.manager.emit_message = keepWarning;
    // Made before the jump target: a jump back skips no destructor.
    std::vector<unsigned char> row;
    cv::Mat image;
    jpeg_create_decompress(&decoder);
    if (setjmp(complaint.jump) == 0) {
        jpeg_mem_src(&decoder, data.data(), static_cast<unsigned long>(data.size()));
        jpeg_read_header(&decoder, TRUE);
        const bool keep = decoded && decodedAsOpenCvWould(decoder);
        if (keep) {
            const bool grey = decoder.num_components == 1;
            decoder.out_color_space = grey ? JCS_GRAYSCALE : order == ChannelOrder::Rgb ? JCS_EXT_RGB : JCS_EXT_BGR;
            decoder.out_color_components = grey ? 1 : 3;
        } else {
            // Only looked at: the fastest decode finds the same damage.
            decoder.dct_method = JDCT_IFAST;
            decoder.do_fancy_upsampling = FALSE;
        }
        jpeg_start_decompress(&decoder);
        if (keep) {
            image.create(int(decoder.output_height), int(decoder.output_width),
                         CV_8UC(int(decoder.output_components)));
        } else {
            row.resize(size_t(decoder.output_width) * size_t(decoder.output_components));
        }
        while (decoder.output_scanline < decoder.output_height && complaint.first[0] == '\0') {
            JSAMPROW rows[1] = {keep ? image.ptr<unsigned char>(int(decoder.output_scanline)) : row.data()};
            if (jpeg_read_scanlines(&decoder, rows, 1) != 1) break;
        }
        if (complaint.first[0] == '\0' && decoder.output_scanline == decoder.output_height) {
            jpeg_finish_decompress(&decoder);
            if (keep && complaint.first[0] == '\0') *decoded = image;
        }
    }
    jpeg_destroy_decompress(&decoder);
    if (complaint.first[0] == '\0') return {};
    if (decoded) decoded->release();
    return fmt::format("its compressed image data are damaged (the JPEG decoder found: {})", complaint.first);
}

/// Why the frame header (SOF) of a JPEG file announces more pixels than its `fileBytes` can
/// hold: with Huffman coding every 8 x 8 block of at least one component takes a bit at least,
/// and the component with the fewest blocks may be subsampled 4 x 4. Arithmetic coding takes
/// less only for an image of almost one flat colour, and its decoder reads a scan cut short as
/// zeros without a word, so it is held to the same bound: a few hundred bytes announcing
/// 30000 x 30000 pixels filled 2.5 GB.
std::string jpegAnnouncesTooMuch(unsigned char code, const unsigned char* frame, size_t length, uint64_t fileBytes) {
    const bool arithmetic = code >= 0xC9;
    if (length < 8) return {};
    const uint64_t height = uint64_t(frame[1]) << 8 | frame[2], width = uint64_t(frame[3]) << 8 | frame[4];
    const size_t components = frame[5];
    if (width == 0 || height == 0 || components == 0 || length < 6 + 3 * components) return {};
    uint64_t mostH = 1, mostV = 1;
    for (size_t c = 0; c < components; ++c) {
        mostH = std::max<uint64_t>(mostH, frame[7 + 3 * c] >> 4);
        mostV = std::max<uint64_t>(mostV, frame[7 + 3 * c] & 15);
    }
    uint64_t fewestBlocks = UINT64_MAX;
    for (size_t c = 0; c < components; ++c) {
        const uint64_t h = std::max(frame[7 + 3 * c] >> 4, 1), v = std::max(frame[7 + 3 * c] & 15, 1);
        const uint64_t columns = (width * h + mostH - 1) / mostH, rows = (height * v + mostV - 1) / mostV;
        fewestBlocks = std::min(fewestBlocks, ((columns + 7) / 8) * ((rows + 7) / 8));
    }
    Announced announced;
    announced.add(width, height, width * height * components);
    return announced.tooMuch((fewestBlocks + 7) / 8, fileBytes, "JPEG",
                             arithmetic ? "less than a bit for each block of 8 x 8 pixels, which arithmetic coding "
                                          "reaches only for an image of almost one flat colour: refused as made to "
                                          "exhaust memory"
                                        : nullptr);
}

std::string readCheckedJpeg(const std::string& path, cv::Mat* decoded, ChannelOrder order) {
    FileBytes file(path);
    // Its signature first: a file of any size named .jpg is read whole only when it is JPEG.
    unsigned char signature[2];
    if (!file.read(0, signature, 2) || signature[0] != 0xFF || signature[1] != 0xD8) return {};
    std::vector<unsigned char> data(size_t(file.size()));
    if (!file.read(0, data.data(), data.size())) return {};
    const unsigned char* b = data.data();
    const size_t n = data.size();
    const std::string cut = fmt::format("it ends before its end-of-image marker ({})", kCutOrDamaged);
    size_t pos = 2;
    for (;;) {
        // A marker: 0xFF, any number of fill bytes 0xFF, and its code. Stray bytes between
        // segments are the decoder's to judge.
        while (pos < n && b[pos] != 0xFF) ++pos;
        while (pos < n && b[pos] == 0xFF) ++pos;
        if (pos >= n) return cut;
        const unsigned char code = b[pos++];
        if (code == 0xD9) return decodeChecked(data, decoded, order);
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;  // no segment
        if (n - pos < 2) return cut;
        const size_t length = size_t(b[pos]) << 8 | b[pos + 1];
        // A length no segment has: the decoder names the damage (OpenCV's printed it).
        if (length < 2) return decodeChecked(data, decoded, order);
        if (n - pos < length) return cut;
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC)
            if (std::string tooMuch = jpegAnnouncesTooMuch(code, b + pos + 2, length - 2, n); !tooMuch.empty())
                return tooMuch;
        pos += length;
        if (code != 0xDA) continue;
        // The scan's coded data holds 0xFF only as 0xFF 0x00 (a stuffed byte) or before a
        // restart marker; anything else is the next marker.
        for (;;) {
            const void* found = std::memchr(b + pos, 0xFF, n - pos);
            if (!found) return cut;
            pos = size_t(static_cast<const unsigned char*>(found) - b);
            if (n - pos < 2) return cut;
            const unsigned char next = b[pos + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                pos += 2;
                continue;
            }
            if (next == 0xFF) {
                ++pos;
                continue;
            }
            break;
        }
    }
}

}  // namespace

std::string readChecked(const std::string& path, cv::Mat* pixels, ChannelOrder order) {
    if (pixels) pixels->release();
    return readCheckedJpeg(path, pixels, order);
}

std::vector<cv::Mat> read(const std::string& path, const std::string& extension) {
    // libjpeg fills the rows a damaged file lost with grey and only prints a warning.
    cv::Mat pixels;
    std::string reason;
    try {
        reason = readChecked(path, &pixels, ChannelOrder::Rgb);
    } catch (const cv::Exception& e) {  // the pixels of a large image could not be allocated
        reason = libraryFailure(e);
    }
    if (!reason.empty()) throw ImagePages::unreadable(path, reason);
    if (pixels.empty()) return ImagePages::readByOpenCv(path, extension, "JPEG");
    reportReader(path, "JPEG", ReadBy::Ours);
    return {pixels};
}

}  // namespace Tervalon::JpegFile
