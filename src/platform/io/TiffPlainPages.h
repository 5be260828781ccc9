#pragma once

#include "platform/io/ImagePages.h"
#include "platform/io/TiffPages.h"

#include <cstdint>
#include <vector>

namespace Tervalon {

namespace TiffPages {

/// Our own reader of plain TIFF pages: the directories and strips of the pages most writers
/// make, read here as libtiff reads them: libtiff's setup of each directory (it sorts its
/// table of every tag it knows, twice for an LZW page) costs many times the decoding of a
/// small page. Plain: one sample format
/// (8 or 16-bit unsigned, 32-bit float, the wider ones in a little-endian file), grey or
/// RGB(A), contiguous, upright, in strips not compressed (of 8 KB at most, which libtiff does
/// not cut up) or LZW-coded (with horizontal differencing of 8 or 16-bit samples), with no
/// tag but the ones such a page needs. Anything else about a page, and any strip that does
/// not decode as a writer's coder makes it, is left to libtiff.
///
/// A PlainTiff is a classic TIFF file read whole, and the page of it read last.
struct PlainTiff {
    PlainTiff(const std::vector<unsigned char>& file, bool littleEndian) : bytes(file), little(littleEndian) {}

    const std::vector<unsigned char>& bytes;
    bool little;
    // The page last read, its strips decoded right after.
    uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE, bits = 8;
    std::vector<uint64_t> starts, lengths;
    // LZW's table of strings: each the string of `prefix` and the byte `suffix`.
    std::vector<uint16_t> prefix = std::vector<uint16_t>(4096), length = std::vector<uint16_t>(4096);
    std::vector<uint8_t> suffix = std::vector<uint8_t>(4096), first = std::vector<uint8_t>(4096);

    uint64_t word(uint64_t at, int size) const {
        uint64_t value = 0;
        for (int i = 0; i < size; ++i) value |= uint64_t(bytes[size_t(at) + size_t(i)]) << (8 * (little ? i : size - 1 - i));
        return value;
    }
    /// The `count` values of `type` (SHORT or LONG) of the entry whose value field is at
    /// `field`, or false when they lie outside the file.
    bool values(uint16_t type, uint64_t count, uint64_t field, std::vector<uint64_t>& out) const {
        const int size = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (size == 0 || count == 0 || count > bytes.size()) return false;
        uint64_t start = field;
        if (count * uint64_t(size) > 4) start = word(field, 4);
        if (start > bytes.size() || count * uint64_t(size) > bytes.size() - start) return false;
        out.resize(size_t(count));
        for (size_t i = 0; i < out.size(); ++i) out[i] = word(start + i * uint64_t(size), size);
        return true;
    }
};

/// Reads the page whose directory is at `directory` into `page` as the walk would judge it,
/// false when it is not plain.
bool readPlainTiffPage(PlainTiff& file, uint64_t directory, TiffWalkedPage& page);

/// Decodes the strips of the plain page `file` read last into `page`'s pixels; false when
/// one does not decode plainly.
bool decodePlainTiffPage(PlainTiff& file, TiffWalkedPage& page, ImagePages::ChannelOrder order);

}  // namespace TiffPages
}  // namespace Tervalon
