/*
 * Reads a TIFF page's directory straight from the file's bytes and, when the page is plain enough,
 * decodes its strips without libtiff. readPlainTiffPage walks the directory entries and refuses
 * any tag or layout outside the plain set. For a plain page it fills the walked page with its
 * size, strip layout, thread count and cv::Mat type, and leaves the strip offsets, lengths,
 * compression, predictor and sample width in the PlainTiff. decodePlainTiffPage must follow it on
 * the same PlainTiff: it copies or LZW-decodes each strip into the page's image, undoes horizontal
 * differencing and reorders colour channels. A false from either leaves the page to libtiff.
 */
#include "platform/io/TiffPlainPages.h"

#include "platform/core/Parallel.h"
#include "platform/io/ImageLimits.h"

#include <algorithm>
#include <cstring>

namespace Tervalon::TiffPages {

namespace {

using ImageLimits::withinOpenCvSizeLimits;
using ImagePages::ChannelOrder;

/// The largest page of LZW-coded strips read here.
constexpr uint64_t kPlainLzwPageBytes = 8192;

// Tells whether the host stores the low byte first, by looking at the first byte of a 16-bit 1.
// Samples wider than a byte are copied as they lie in the file, so they are accepted only when the
// file and the host agree.
bool hostIsLittleEndian() {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

// A false return means the page is not plain, not that it is damaged. `page` is written only after
// every check has passed, but the PlainTiff's compression and predictor are overwritten even on
// false.
bool readPlainTiffPage(PlainTiff& file, uint64_t directory, TiffWalkedPage& page) {
    const uint64_t size = file.bytes.size();
    // A directory holds a 2-byte entry count and a 4-byte offset of the next directory, so at
    // least 6 bytes must lie past `directory`. Testing size - directory keeps the sum from
    // overflowing.
    if (directory > size || size - directory < 6) return false;
    const uint64_t entries = file.word(directory, 2);
    // Dividing the room left by 12 instead of multiplying the entry count keeps the test from
    // overflowing; for example, 130 bytes past the 6 hold at most 10 entries.
    if (entries == 0 || (size - directory - 6) / 12 < entries) return false;
    // rows stays UINT32_MAX without a strip-height tag, which makes the whole image one strip
    // through the min with height later. photometric stays UINT16_MAX when absent, which neither
    // grey nor colour accepts.
    uint64_t width = 0, height = 0, rows = UINT32_MAX, samples = 1, photometric = UINT16_MAX, planar = 1;
    uint64_t extraCount = 0, extra = 0;
    // Reset for each page: a PlainTiff keeps the fields of the page read last, and a page without
    // these tags must not inherit them.
    file.compression = COMPRESSION_NONE;
    file.predictor = PREDICTOR_NONE;
    // Where an array-valued entry lies. It is read only after all entries are seen, because its
    // count must match the sample or strip count.
    struct Array {
        uint16_t type = 0;
        uint64_t count = 0, field = 0;
    } bitsEntry, formatEntry, startsEntry, lengthsEntry;
    bool predictorTag = false, formatTag = false;
    uint64_t lastTag = 0;
    for (uint64_t e = 0; e < entries; ++e) {
        const uint64_t at = directory + 2 + e * 12, field = at + 8;
        const uint64_t tag = file.word(at, 2), count = file.word(at + 4, 4);
        const uint16_t type = uint16_t(file.word(at + 2, 2));
        // Tags must come in ascending order with no repeat; an unsorted or repeated tag sends the
        // page to libtiff.
        if (e > 0 && tag <= lastTag) return false;
        lastTag = tag;
        uint64_t value = 0;
        // One SHORT (type 3) or LONG (type 4) lies in the entry's own 4-byte field. Any other type
        // or count leaves value at 0, and every tag that needs a single value then refuses the
        // page.
        const bool single = count == 1 && (type == 3 || type == 4);
        if (single) value = file.word(field, type == 3 ? 2 : 4);
        switch (tag) {
            case 254: if (type != 4 || count != 1) return false; break;  // NewSubfileType
            case 256: if (!single) return false; width = value; break;
            case 257: if (!single) return false; height = value; break;
            case 258: if (type != 3) return false; bitsEntry = {type, count, field}; break;
            case 259: if (!single || type != 3) return false; file.compression = uint16_t(value); break;
            case 262: if (!single || type != 3) return false; photometric = value; break;
            case 273: startsEntry = {type, count, field}; break;
            case 277: if (!single || type != 3) return false; samples = value; break;
            case 278: if (!single) return false; rows = value; break;
            case 279: lengthsEntry = {type, count, field}; break;
            case 284: if (!single || type != 3) return false; planar = value; break;
            case 297: if (type != 3 || count != 2) return false; break;  // PageNumber
            case 317: if (!single || type != 3) return false; file.predictor = uint16_t(value); predictorTag = true; break;
            case 338: if (!single || type != 3) return false; extraCount = 1; extra = value; break;
            case 339: if (type != 3) return false; formatEntry = {type, count, field}; formatTag = true; break;
            default: return false;
        }
    }
    // One size and number format for every sample.
    std::vector<uint64_t>& scratch = file.starts;
    // values also fails on an entry that never appeared: a default Array has type 0, so a page
    // without bits per sample is not plain.
    if (!file.values(bitsEntry.type, bitsEntry.count, bitsEntry.field, scratch) || scratch.size() != samples ||
        std::any_of(scratch.begin(), scratch.end(), [&](uint64_t b) { return b != scratch[0]; }))
        return false;
    const uint64_t bits = scratch[0];
    uint64_t format = SAMPLEFORMAT_UINT;
    if (formatTag) {
        if (!file.values(formatEntry.type, formatEntry.count, formatEntry.field, scratch) ||
            scratch.size() != samples ||
            std::any_of(scratch.begin(), scratch.end(), [&](uint64_t f) { return f != scratch[0]; }))
            return false;
        format = scratch[0];
    }
    // known admits only 8 or 16-bit unsigned integers and 32-bit floats; with no format tag,
    // samples count as unsigned.
    const bool grey = samples == 1 && photometric == PHOTOMETRIC_MINISBLACK;
    const bool colour = (samples == 3 || samples == 4) && photometric == PHOTOMETRIC_RGB;
    const bool known = (bits == 8 || bits == 16) ? format == SAMPLEFORMAT_UINT : bits == 32 && format == SAMPLEFORMAT_IEEEFP;
    // An extra sample is allowed only as the fourth of four samples, of a kind no greater than 2.
    // Wider-than-byte samples need a little-endian file on a little-endian host, since the strips
    // are later copied or decoded byte for byte.
    if (width == 0 || height == 0 || !withinOpenCvSizeLimits(width, height) || rows == 0 || !known ||
        !(grey || colour) || planar != PLANARCONFIG_CONTIG || (extraCount > 0 && (samples != 4 || extra > 2)) ||
        (bits > 8 && !(file.little && hostIsLittleEndian())))
        return false;
    const bool lzw = file.compression == COMPRESSION_LZW;
    // Only uncompressed or LZW strips are read here, and an uncompressed page carrying a predictor
    // tag is refused.
    if (!lzw && (file.compression != COMPRESSION_NONE || predictorTag)) return false;
    // Differencing is undone only for 8 and 16-bit samples, so a 32-bit float page with a
    // predictor goes to libtiff.
    if (file.predictor != PREDICTOR_NONE && !(file.predictor == PREDICTOR_HORIZONTAL && bits <= 16)) return false;
    file.bits = uint16_t(bits);
    // For example, a 40 x 30 grey 8-bit page with 8 rows per strip gives rowBytes = 40, stripBytes
    // = 320 and strips = (30 + 7) / 8 = 4, the last of them 6 rows.
    const uint64_t rowBytes = width * samples * (bits / 8), stripRows = std::min(rows, height);
    const uint64_t strips = (height + stripRows - 1) / stripRows, stripBytes = stripRows * rowBytes;
    // An uncompressed strip may hold at most 8192 bytes and any strip less than 2^28.
    if (stripBytes >= uint64_t(1) << 28 || (!lzw && stripBytes > 8192)) return false;
    // There must be exactly one offset and one length for each strip.
    if (!file.values(startsEntry.type, startsEntry.count, startsEntry.field, file.starts) ||
        !file.values(lengthsEntry.type, lengthsEntry.count, lengthsEntry.field, file.lengths) ||
        file.starts.size() != strips || file.lengths.size() != strips)
        return false;
    for (uint64_t s = 0; s < strips; ++s) {
        const uint64_t start = file.starts[s], length = file.lengths[s];
        // The bytes this strip's rows take, fewer for the last strip: in the example above, strip
        // 3 wants min(8, 30 - 24) * 40 = 240.
        const uint64_t wanted = std::min(stripRows, height - s * stripRows) * rowBytes;
        // Every strip must lie inside the file. An uncompressed strip must also hold at least its
        // pixels, while an LZW strip is judged only when it is decoded.
        if (length == 0 || start > size || length > size - start || (!lzw && length < wanted)) return false;
        // libtiff complains of a strip that declares over ten times its pixels, and reads less.
        if (length > (uint64_t(1) << 20) && (length - 4096) / 10 > stripBytes) return false;
    }
    // Our LZW decoder pays off only where libtiff's directory setup outweighs decoding: on
    // a large page of long strings libtiff decodes three times faster.
    if (lzw && rowBytes * height > kPlainLzwPageBytes) return false;
    page.width = uint32_t(width);
    page.height = uint32_t(height);
    page.decodedBytes = rowBytes * height;
    page.neededBytes = leastTiffDataBytes(file.compression, rowBytes, height);
    page.ours = true;
    page.tiled = false;
    page.pieceSize = tmsize_t(stripBytes);
    page.pieces = uint32_t(strips);
    // A page of less than kTiffBytesWorthAThread decodes as one block; a larger one asks
    // Parallel::workersFor for workers for up to 64 of its strips.
    page.blocks = stripBytes * strips < kTiffBytesWorthAThread
                      ? 1
                      : Parallel::workersFor(int(std::min<uint64_t>(strips, 64)));
    const int depth = bits == 8 ? CV_8U : bits == 16 ? CV_16U : CV_32F;
    page.layout.samples = int(samples);
    page.layout.size = cv::Size(int(width), int(height));
    page.layout.type = CV_MAKETYPE(depth, int(samples));
    // Premultiplied only where OpenCV's reader premultiplies: 8-bit pages of four samples whose
    // one extra sample is unassociated alpha.
    page.layout.premultiply = depth == CV_8U && samples == 4 && extraCount == 1 && extra == EXTRASAMPLE_UNASSALPHA;
    page.layout.pieceWidth = uint32_t(width);
    page.layout.pieceHeight = uint32_t(stripRows);
    return true;
}

namespace {

/// Decodes LZW-coded `data` into `out`, filled, as libtiff's decoder does; false at anything
/// a writer's coder does not make (old-style codes, a code past the table, the data or the
/// image ending before `out` is full), which libtiff is left to judge.
bool decodeLzw(PlainTiff& table, const unsigned char* data, uint64_t size, unsigned char* out, uint64_t wanted) {
    // A zero first byte followed by a byte with its low bit set marks old-style codes, which are
    // left to libtiff.
    if (size >= 2 && data[0] == 0 && (data[1] & 1)) return false;
    const uint64_t totalBits = size * 8;
    uint64_t at = 0, done = 0;
    int width = 9, next = 258, old = -1;
    // Reads the next `width`-bit code, most significant bit first, from a 24-bit window over the
    // three bytes at the current byte, with zeros past the data's end. It fails when fewer than
    // `width` bits remain. For example, with at = 13 and width 9, the window starts at byte 1 and
    // is shifted right by 24 - 5 - 9 = 10.
    const auto read = [&](int& code) {
        if (totalBits - at < uint64_t(width)) return false;
        uint32_t window = 0;
        const uint64_t byte = at >> 3;
        for (uint64_t k = 0; k < 3; ++k) window = window << 8 | (byte + k < size ? data[byte + k] : 0);
        code = int((window >> (24 - int(at & 7) - width)) & ((1u << width) - 1));
        at += uint64_t(width);
        return true;
    };
    // Writes the string of `code`, as much of it as `out` holds.
    const auto write = [&](int code) {
        const uint64_t length = table.length[size_t(code)];
        // When the whole string fits, it is written back to front, following prefixes from its
        // last byte. Otherwise only the bytes before `wanted` are kept, so the surplus of the last
        // strip is dropped.
        if (done + length <= wanted) {
            for (unsigned char* at = out + done + length; at != out + done; code = table.prefix[size_t(code)])
                *--at = table.suffix[size_t(code)];
        } else {
            for (uint64_t k = length; k-- > 0; code = table.prefix[size_t(code)])
                if (done + k < wanted) out[done + k] = table.suffix[size_t(code)];
        }
        done = std::min(done + length, wanted);
    };
    // Each of the first 256 codes stands for its own byte. 256 clears the table, 257 ends the
    // data, and new strings start at 258.
    for (int c = 0; c < 256; ++c) {
        table.suffix[size_t(c)] = table.first[size_t(c)] = uint8_t(c);
        table.length[size_t(c)] = 1;
    }
    while (done < wanted) {
        int code = 0;
        if (!read(code)) return false;
        // A clear resets the width and the next free code. Any repeated clears are skipped, and
        // the code after them must be a plain byte, which is written as is and becomes the prefix
        // of the next string.
        if (code == 256) {
            width = 9;
            next = 258;
            while (code == 256)
                if (!read(code)) return false;
            if (code > 255) return false;
            out[done++] = uint8_t(code);
            old = code;
            continue;
        }
        // The strip is refused at an end code, at a code before the first clear, at a code past
        // the next free one, or when the table is full. A code equal to next names the string
        // being made right now.
        if (code == 257 || old < 0 || code > next || next >= 4096) return false;
        table.prefix[size_t(next)] = uint16_t(old);
        table.first[size_t(next)] = table.first[size_t(old)];
        table.length[size_t(next)] = uint16_t(table.length[size_t(old)] + 1);
        // The new string is old's string followed by the first byte of code's string, or of old's
        // own string when code is the one being made.
        table.suffix[size_t(next)] = table.first[size_t(code == next ? old : code)];
        // The width grows one code early, as libtiff's coder does: once next reaches 511 = 2^9 -
        // 1, codes are read with 10 bits.
        if (++next >= (1 << width) - 1 && width < 12) ++width;
        write(code);
        old = code;
    }
    return true;
}

/// Undoes horizontal differencing in `rows` rows of `samples` samples of type T each.
template <typename T>
void undoDifferencing(cv::Mat rows, int samples) {
    // Each sample adds the same channel of the pixel before it, already restored, from left to
    // right in place; sums wrap in T, as the differences did.
    for (int y = 0; y < rows.rows; ++y) {
        T* p = rows.ptr<T>(y);
        const int count = rows.cols * samples;
        for (int i = samples; i < count; ++i) p[i] = T(p[i] + p[i - samples]);
    }
}

}  // namespace

// readPlainTiffPage must have just read this page into `file`, because the strip offsets,
// compression and predictor come from there. Strip s fills the rows from s * pieceHeight on.
bool decodePlainTiffPage(PlainTiff& file, TiffWalkedPage& page, ChannelOrder order) {
    TiffPage& layout = page.layout;
    layout.image.create(layout.size, layout.type);
    layout.swap = order == ChannelOrder::Bgr;
    cv::Mat& image = layout.image;
    for (uint32_t s = 0; s < page.pieces; ++s) {
        const int top = int(uint64_t(s) * layout.pieceHeight);
        const int rows = std::min(int(layout.pieceHeight), image.rows - top);
        // create makes a continuous Mat, so step[0] is the row's bytes, the same as the rowBytes
        // the read computed.
        const uint64_t wanted = uint64_t(rows) * image.step[0];
        const unsigned char* data = file.bytes.data() + file.starts[s];
        // An uncompressed strip was checked to hold at least `wanted` bytes inside the file, so
        // the copy reads no further.
        if (file.compression == COMPRESSION_NONE)
            std::memcpy(image.ptr(top), data, size_t(wanted));
        else if (!decodeLzw(file, data, file.lengths[s], image.ptr(top), wanted))
            return false;
        cv::Mat region = image.rowRange(top, top + rows);
        if (file.predictor == PREDICTOR_HORIZONTAL) {
            if (file.bits == 8)
                undoDifferencing<uint8_t>(region, layout.samples);
            else
                undoDifferencing<uint16_t>(region, layout.samples);
        }
        // Grey pages have no red and blue to swap and no alpha to premultiply.
        if (layout.samples >= 3) toOpenCvOrder(layout, region);
    }
    return true;
}

}  // namespace Tervalon::TiffPages
