#include "platform/io/ImageFiles.h"

#include "platform/core/Parallel.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <zlib.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervalon::ImageFiles {

namespace {

const char* kCutOrDamaged = "the file is cut short or damaged";

/// OpenCV's own limits on an image's size: its readers refuse anything larger, so pixels are
/// decoded here only within them.
bool withinOpenCvSizeLimits(uint64_t width, uint64_t height) {
    const uint64_t longestSide = uint64_t(1) << 20, mostPixels = uint64_t(1) << 30;
    return width <= longestSide && height <= longestSide && width * height <= mostPixels;
}

/// Random access to a file's bytes that never reads past its end. Each read is one call to
/// the system for just the bytes asked for: the walks through a file's chunks and directories
/// read a few bytes here and there, and a stream refilled its whole buffer for each.
class Bytes {
public:
    explicit Bytes(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (m_fd >= 0 && ::fstat(m_fd, &status) == 0 && status.st_size > 0) m_size = uint64_t(status.st_size);
    }
    /// The bytes of a file read before.
    explicit Bytes(const std::vector<unsigned char>& contents)
        : m_fd(-1), m_size(contents.size()), m_contents(contents.data()) {}
    ~Bytes() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    uint64_t size() const { return m_size; }
    bool within(uint64_t offset, uint64_t length) const { return offset <= m_size && length <= m_size - offset; }
    bool read(uint64_t offset, void* out, uint64_t length) {
        if (!within(offset, length)) return false;
        if (m_contents) {
            std::memcpy(out, m_contents + offset, size_t(length));
            return true;
        }
        auto* bytes = static_cast<char*>(out);
        while (length > 0) {
            const ssize_t n = ::pread(m_fd, bytes, size_t(length), off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // the file was cut short meanwhile, or cannot be read
            bytes += n;
            offset += uint64_t(n);
            length -= uint64_t(n);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size = 0;
    const unsigned char* m_contents = nullptr;
};

/// Sizes in a message, as a reader takes them in.
std::string bytesText(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return fmt::format(value < 10 ? "{:.1f} {}" : "{:.0f} {}", value, kUnits[unit]);
}

/// What the sizes a file announces would make its reader allocate, set against the data it
/// holds: images announced far beyond what their data can fill (a small file claiming pages
/// of 30000 x 30000 pixels) would exhaust memory before any pixel is found missing.
struct Announced {
    uint64_t pages = 0, largestWidth = 0, largestHeight = 0, decodedBytes = 0;
    bool sameSizes = true;

    void add(uint64_t width, uint64_t height, uint64_t bytes) {
        if (pages > 0 && (width != largestWidth || height != largestHeight)) sameSizes = false;
        if (width * height >= largestWidth * largestHeight) {
            largestWidth = width;
            largestHeight = height;
        }
        ++pages;
        decodedBytes += bytes;
    }

    /// The reason to refuse a file of `fileBytes` that needs at least `neededBytes` of data.
    /// `why` follows the sizes, when the bound is not the format's own.
    std::string tooMuch(uint64_t neededBytes, uint64_t fileBytes, const char* format, const char* why = nullptr) const {
        if (neededBytes <= fileBytes) return {};
        const std::string what = pages == 1 ? std::string("an image of")
                                            : fmt::format("{} pages of{}", pages, sameSizes ? "" : " up to");
        return fmt::format("it announces {} {} x {} pixels ({} decoded) but holds only {} of data, {}", what,
                           largestWidth, largestHeight, bytesText(decodedBytes), bytesText(fileBytes),
                           why ? std::string(why)
                               : fmt::format("too little for them even at the highest compression {} allows", format));
    }
};

// --- JPEG ---------------------------------------------------------------------------------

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
std::string jpegDecodingDamage(const std::vector<unsigned char>& data, cv::Mat* decoded, ChannelOrder order) {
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

std::string jpegDamage(const std::string& path, cv::Mat* decoded, ChannelOrder order) {
    Bytes file(path);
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
        if (code == 0xD9) return jpegDecodingDamage(data, decoded, order);
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;  // no segment
        if (n - pos < 2) return cut;
        const size_t length = size_t(b[pos]) << 8 | b[pos + 1];
        // A length no segment has: the decoder names the damage (OpenCV's printed it).
        if (length < 2) return jpegDecodingDamage(data, decoded, order);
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

// --- TIFF ---------------------------------------------------------------------------------

class TiffReader {
public:
    TiffReader(Bytes& file, bool little) : m_file(file), m_little(little) {}

    bool unsignedAt(uint64_t offset, int bytes, uint64_t& value) {
        unsigned char raw[8];
        if (!m_file.read(offset, raw, uint64_t(bytes))) return false;
        value = unsignedIn(raw, bytes);
        return true;
    }

    uint64_t unsignedIn(const unsigned char* raw, int bytes) const {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (m_little ? i : bytes - 1 - i);
            value |= uint64_t(raw[i]) << shift;
        }
        return value;
    }

private:
    Bytes& m_file;
    bool m_little;
};

/// Where one array-valued entry of a directory keeps its values.
struct Entry {
    uint16_t type = 0;
    uint64_t count = 0;
    uint64_t field = 0;  // offset of the entry's value field
    bool present = false;
};

int typeSize(uint16_t type) {
    switch (type) {
        case 3: return 2;   // SHORT
        case 4: return 4;   // LONG
        case 13: return 4;  // IFD
        case 16: return 8;  // LONG8
        default: return 0;
    }
}

/// Where the values of an entry of `size` bytes each start, or false when they lie outside
/// the file.
bool entryStart(TiffReader& reader, Bytes& file, const Entry& entry, bool big, int size, uint64_t& start) {
    const uint64_t inlineBytes = big ? 8 : 4;
    start = entry.field;
    if (entry.count > file.size() / uint64_t(size) + 1) return false;
    if (entry.count * uint64_t(size) > inlineBytes && !reader.unsignedAt(entry.field, big ? 8 : 4, start)) return false;
    return file.within(start, entry.count * uint64_t(size));
}

/// The values of an entry, or false when they lie outside the file (or have a type that
/// holds no offsets or sizes, in which case `values` stays empty). `raw` is room to read
/// them in, kept from one entry to the next.
bool entryValues(TiffReader& reader, Bytes& file, const Entry& entry, bool big, std::vector<uint64_t>& values,
                 std::vector<unsigned char>& raw) {
    values.clear();
    const int size = typeSize(entry.type);
    if (size == 0) return true;
    uint64_t start = 0;
    if (!entryStart(reader, file, entry, big, size, start)) return false;
    // One read for the whole array: a file of one-row strips has thousands of them.
    raw.resize(size_t(entry.count) * size_t(size));
    if (!file.read(start, raw.data(), raw.size())) return false;
    values.resize(size_t(entry.count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = reader.unsignedIn(raw.data() + i * size_t(size), size);
    return true;
}

/// The first value of an entry, or `fallback` when the entry is absent, or its values are
/// unreadable or lie outside the file.
uint64_t firstValue(TiffReader& reader, Bytes& file, const Entry& entry, bool big, uint64_t fallback) {
    const int size = typeSize(entry.type);
    uint64_t start = 0, value = 0;
    if (!entry.present || entry.count == 0 || size == 0 || !entryStart(reader, file, entry, big, size, start) ||
        !reader.unsignedAt(start, size, value))
        return fallback;
    return value;
}

/// What the pixels of a page stored uncompressed in a single strip take, 0 when that cannot
/// be told. libtiff distrusts the declared size of such a strip when it reaches past the end
/// of the file (or falls short of the pixels) and reads the pixels' size instead, so a writer
/// that declared too much still leaves a whole image. It does so for nothing else: any other
/// strip or tile declared past the end fails in libtiff, and OpenCV then returns the pages
/// before it as the whole file.
struct SingleStrip {
    uint64_t compression = 1, width = 0, height = 0, bitsPerSample = 1, samples = 1;

    uint64_t pixelBytes() const {
        if (compression != 1 || width == 0 || height == 0 || bitsPerSample == 0 || samples == 0) return 0;
        const uint64_t limit = uint64_t(1) << 32;
        if (width >= limit || height >= limit || bitsPerSample > 64 || samples >= 1 << 16) return 0;
        const uint64_t rowBytes = (width * bitsPerSample * samples + 7) / 8;
        return rowBytes > UINT64_MAX / height ? 0 : rowBytes * height;
    }
};

/// Keeps the first complaint of libtiff about one file; handled here, it reaches neither
/// OpenCV's process-wide handler nor stderr.
int keepTiffComplaint(TIFF*, void* first, const char*, const char* format, va_list arguments) {
    auto* text = static_cast<std::string*>(first);
    if (text && text->empty()) {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, format, arguments);
        *text = buffer;
    }
    return 1;
}

/// A file's bytes read once into memory, which libtiff's handles on it share: libtiff
/// otherwise maps the file, and unmapping it stalls every thread of the process (0.25 ms a
/// handle with OpenCV's pool running), or reads every strip with two calls to the system.
struct TiffInMemory {
    const std::vector<unsigned char>& bytes;
    uint64_t at = 0;

    static tmsize_t read(thandle_t handle, void* out, tmsize_t size) {
        auto* file = static_cast<TiffInMemory*>(handle);
        if (size <= 0 || file->at >= file->bytes.size()) return 0;
        const uint64_t n = std::min<uint64_t>(uint64_t(size), file->bytes.size() - file->at);
        std::memcpy(out, file->bytes.data() + file->at, size_t(n));
        file->at += n;
        return tmsize_t(n);
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        auto* file = static_cast<TiffInMemory*>(handle);
        const uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
        file->at = base + offset;
        return file->at;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) { return static_cast<TiffInMemory*>(handle)->bytes.size(); }
    static int map(thandle_t handle, void** base, toff_t* size) {
        auto* file = static_cast<TiffInMemory*>(handle);
        *base = const_cast<unsigned char*>(file->bytes.data());
        *size = file->bytes.size();
        return 1;
    }
    static void unmap(thandle_t, void*, toff_t) {}
};

/// A TIFF file opened by libtiff with handlers of its own, so that its complaints reach
/// neither OpenCV's process-wide handler nor stderr: the first error is kept. Read from
/// `contents` when given (the whole file), from the file otherwise. With `headerOnly` the
/// handle reads no directory until it is sent to one.
class TiffFile {
public:
    explicit TiffFile(const std::string& path, const std::vector<unsigned char>* contents = nullptr,
                      bool headerOnly = false) {
        const char* mode = headerOnly ? "rh" : "r";
        if (contents) m_memory.emplace(TiffInMemory{*contents});
        if (TIFFOpenOptions* options = TIFFOpenOptionsAlloc()) {
            TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffComplaint, &m_error);
            TIFFOpenOptionsSetWarningHandlerExtR(options, keepTiffComplaint, &m_warning);
            m_tiff = m_memory ? TIFFClientOpenExt(path.c_str(), mode, thandle_t(&*m_memory), TiffInMemory::read,
                                                  TiffInMemory::write, TiffInMemory::seek, TiffInMemory::close,
                                                  TiffInMemory::size, TiffInMemory::map, TiffInMemory::unmap, options)
                              : TIFFOpenExt(path.c_str(), mode, options);
            TIFFOpenOptionsFree(options);
        }
    }
    ~TiffFile() {
        if (m_tiff) TIFFClose(m_tiff);
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    TIFF* get() const { return m_tiff; }
    const std::string& error() const { return m_error; }
    /// libtiff complains of a tag value it does not know (a ResolutionUnit of 0, say) and
    /// ignores the tag: a directory it then reads is whole, and the complaint is forgotten.
    void forgetError() { m_error.clear(); }
    bool readDirectory() {
        if (!TIFFReadDirectory(m_tiff)) return false;
        forgetError();
        return true;
    }
    bool setDirectory(tdir_t directory) {
        if (!TIFFSetDirectory(m_tiff, directory)) return false;
        forgetError();
        return true;
    }
    /// Reads the directory at `offset` of the file's chain of them. libtiff walks the chain
    /// to number it, and may complain of what lies past it there: a directory it then reads
    /// is whole.
    bool jumpTo(uint64_t offset) {
        if (!TIFFSetSubDirectory(m_tiff, offset)) return false;
        forgetError();
        return true;
    }

private:
    std::optional<TiffInMemory> m_memory;
    TIFF* m_tiff = nullptr;
    std::string m_error, m_warning;
};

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

void toOpenCvOrder(const TiffPage& page, const cv::Mat& region) {
    if (page.samples < 3 || (!page.swap && !page.premultiply)) return;
    switch (page.image.depth()) {
        case CV_8U: toOpenCvOrder<uint8_t>(region, page.samples, page.swap, page.premultiply); break;
        case CV_16U: toOpenCvOrder<uint16_t>(region, page.samples, page.swap, false); break;
        default: toOpenCvOrder<uint32_t>(region, page.samples, page.swap, false); break;
    }
}

/// The fewest bytes of data that decode to a page of `rows` rows of `rowBytes` each with the
/// given compression, by the most its coding can expand. Deflate turns 2 bits into at most
/// 258 bytes; a code of LZW takes 9 bits at least and stands for 4096 bytes at most; PackBits
/// repeats a byte at most 128 times for 2 bytes; a fax row takes a bit at least; a JPEG block
/// of 64 pixels a bit at least, with up to 16 of them from a subsampled block and up to 8
/// bytes of samples a pixel. Other codings are held to the JPEG bound, more than real files
/// reach.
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
    std::string damage;      // libtiff's first complaint about its pieces
};

/// Pages [begin, end) walked through by one handle on the file; `end` is SIZE_MAX for a walk
/// that goes on as far as libtiff reads.
struct TiffRun {
    size_t begin = 0, end = SIZE_MAX;
    std::deque<TiffWalkedPage> pages;  // never moved: a page's pixels are referred to
    bool started = true;      // libtiff read its first directory
    bool endedEarly = false;  // libtiff read no directory after `pages`
    bool nextUnreadable = false;  // the directory after `pages` is one libtiff cannot read
    std::string error;        // libtiff's complaint that ended it early
};

/// What the runs of one walk share.
struct TiffWalk {
    const std::string& path;
    const std::vector<unsigned char>* inMemory;
    const std::vector<uint64_t>& offsets;
    uint64_t fileBytes;
    bool wantPixels;
    ChannelOrder order;
    const std::vector<unsigned char>* plainBytes;  // the file, when its plain pages are read here
    bool little;
    std::atomic<bool> allOurs{true};       // no page seen so far has a layout left to OpenCV
    std::atomic<uint64_t> claimed{0};      // the data the pages decoded in the walk need
};

/// Pages whose pieces would decode to more than this are left to OpenCV's own limits.
constexpr tmsize_t kLargestTiffPiece = tmsize_t(1) << 28;
/// Less than this on a page is decoded in one go: a thread and a handle cost more.
constexpr uint64_t kTiffBytesWorthAThread = uint64_t(1) << 20;

/// What a page's directory announces, how OpenCV's reader would take it and how its pieces
/// are to be decoded, from the page libtiff's handle is on.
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

/// Decodes pieces [first, end) of the page libtiff's handle is on: into the pixels of `into`
/// when given, otherwise only to find their damage. Returns libtiff's first complaint about
/// them, or which one does not decode; `whole` turns false when a piece holds fewer bytes
/// than its part of the page needs.
std::string decodeTiffPieces(TiffFile& file, const TiffWalkedPage& page, uint32_t first, uint32_t end,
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

/// `bytes` more of the file's data claimed for a page decoded before every page is judged:
/// false when the pages claimed so far would then need more data than the file holds, so
/// that no more is allocated for them than once they are all judged.
bool claimTiffData(std::atomic<uint64_t>& claimed, uint64_t bytes, uint64_t fileBytes) {
    uint64_t before = claimed.load();
    do {
        if (bytes > fileBytes || before > fileBytes - bytes) return false;
    } while (!claimed.compare_exchange_weak(before, before + bytes));
    return true;
}

/// The directories and strips of the pages most writers make, read here as libtiff reads
/// them: libtiff's setup of each directory (it sorts its table of every tag it knows, twice
/// for an LZW page) costs many times the decoding of a small page. Plain: one sample format
/// (8 or 16-bit unsigned, 32-bit float, the wider ones in a little-endian file), grey or
/// RGB(A), contiguous, upright, in strips not compressed (of 8 KB at most, which libtiff does
/// not cut up) or LZW-coded (with horizontal differencing of 8 or 16-bit samples), with no
/// tag but the ones such a page needs. Anything else about a page, and any strip that does
/// not decode as a writer's coder makes it, is left to libtiff.
/// The largest page of LZW-coded strips read here.
constexpr uint64_t kPlainLzwPageBytes = 8192;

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

bool hostIsLittleEndian() {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

/// Reads the page whose directory is at `directory` into `page` as the walk would judge it,
/// false when it is not plain.
bool readPlainTiffPage(PlainTiff& file, uint64_t directory, TiffWalkedPage& page) {
    const uint64_t size = file.bytes.size();
    if (directory > size || size - directory < 6) return false;
    const uint64_t entries = file.word(directory, 2);
    if (entries == 0 || (size - directory - 6) / 12 < entries) return false;
    uint64_t width = 0, height = 0, rows = UINT32_MAX, samples = 1, photometric = UINT16_MAX, planar = 1;
    uint64_t extraCount = 0, extra = 0;
    file.compression = COMPRESSION_NONE;
    file.predictor = PREDICTOR_NONE;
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
        if (e > 0 && tag <= lastTag) return false;
        lastTag = tag;
        uint64_t value = 0;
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
    const bool grey = samples == 1 && photometric == PHOTOMETRIC_MINISBLACK;
    const bool colour = (samples == 3 || samples == 4) && photometric == PHOTOMETRIC_RGB;
    const bool known = (bits == 8 || bits == 16) ? format == SAMPLEFORMAT_UINT : bits == 32 && format == SAMPLEFORMAT_IEEEFP;
    if (width == 0 || height == 0 || !withinOpenCvSizeLimits(width, height) || rows == 0 || !known ||
        !(grey || colour) || planar != PLANARCONFIG_CONTIG || (extraCount > 0 && (samples != 4 || extra > 2)) ||
        (bits > 8 && !(file.little && hostIsLittleEndian())))
        return false;
    const bool lzw = file.compression == COMPRESSION_LZW;
    if (!lzw && (file.compression != COMPRESSION_NONE || predictorTag)) return false;
    if (file.predictor != PREDICTOR_NONE && !(file.predictor == PREDICTOR_HORIZONTAL && bits <= 16)) return false;
    file.bits = uint16_t(bits);
    const uint64_t rowBytes = width * samples * (bits / 8), stripRows = std::min(rows, height);
    const uint64_t strips = (height + stripRows - 1) / stripRows, stripBytes = stripRows * rowBytes;
    if (stripBytes >= uint64_t(1) << 28 || (!lzw && stripBytes > 8192)) return false;
    if (!file.values(startsEntry.type, startsEntry.count, startsEntry.field, file.starts) ||
        !file.values(lengthsEntry.type, lengthsEntry.count, lengthsEntry.field, file.lengths) ||
        file.starts.size() != strips || file.lengths.size() != strips)
        return false;
    for (uint64_t s = 0; s < strips; ++s) {
        const uint64_t start = file.starts[s], length = file.lengths[s];
        const uint64_t wanted = std::min(stripRows, height - s * stripRows) * rowBytes;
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
    page.blocks = stripBytes * strips < kTiffBytesWorthAThread
                      ? 1
                      : Parallel::workersFor(int(std::min<uint64_t>(strips, 64)));
    const int depth = bits == 8 ? CV_8U : bits == 16 ? CV_16U : CV_32F;
    page.layout.samples = int(samples);
    page.layout.size = cv::Size(int(width), int(height));
    page.layout.type = CV_MAKETYPE(depth, int(samples));
    page.layout.premultiply = depth == CV_8U && samples == 4 && extraCount == 1 && extra == EXTRASAMPLE_UNASSALPHA;
    page.layout.pieceWidth = uint32_t(width);
    page.layout.pieceHeight = uint32_t(stripRows);
    return true;
}

/// Decodes LZW-coded `data` into `out`, filled, as libtiff's decoder does; false at anything
/// a writer's coder does not make (old-style codes, a code past the table, the data or the
/// image ending before `out` is full), which libtiff is left to judge.
bool decodeLzw(PlainTiff& table, const unsigned char* data, uint64_t size, unsigned char* out, uint64_t wanted) {
    if (size >= 2 && data[0] == 0 && (data[1] & 1)) return false;
    const uint64_t totalBits = size * 8;
    uint64_t at = 0, done = 0;
    int width = 9, next = 258, old = -1;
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
        if (done + length <= wanted) {
            for (unsigned char* at = out + done + length; at != out + done; code = table.prefix[size_t(code)])
                *--at = table.suffix[size_t(code)];
        } else {
            for (uint64_t k = length; k-- > 0; code = table.prefix[size_t(code)])
                if (done + k < wanted) out[done + k] = table.suffix[size_t(code)];
        }
        done = std::min(done + length, wanted);
    };
    for (int c = 0; c < 256; ++c) {
        table.suffix[size_t(c)] = table.first[size_t(c)] = uint8_t(c);
        table.length[size_t(c)] = 1;
    }
    while (done < wanted) {
        int code = 0;
        if (!read(code)) return false;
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
        if (code == 257 || old < 0 || code > next || next >= 4096) return false;
        table.prefix[size_t(next)] = uint16_t(old);
        table.first[size_t(next)] = table.first[size_t(old)];
        table.length[size_t(next)] = uint16_t(table.length[size_t(old)] + 1);
        table.suffix[size_t(next)] = table.first[size_t(code == next ? old : code)];
        if (++next >= (1 << width) - 1 && width < 12) ++width;
        write(code);
        old = code;
    }
    return true;
}

/// Undoes horizontal differencing in `rows` rows of `samples` samples of type T each.
template <typename T>
void undoDifferencing(cv::Mat rows, int samples) {
    for (int y = 0; y < rows.rows; ++y) {
        T* p = rows.ptr<T>(y);
        const int count = rows.cols * samples;
        for (int i = samples; i < count; ++i) p[i] = T(p[i] + p[i - samples]);
    }
}

/// Decodes the strips of the plain page `file` read last into `page`'s pixels; false when
/// one does not decode plainly.
bool decodePlainTiffPage(PlainTiff& file, TiffWalkedPage& page, ChannelOrder order) {
    TiffPage& layout = page.layout;
    layout.image.create(layout.size, layout.type);
    layout.swap = order == ChannelOrder::Bgr;
    cv::Mat& image = layout.image;
    for (uint32_t s = 0; s < page.pieces; ++s) {
        const int top = int(uint64_t(s) * layout.pieceHeight);
        const int rows = std::min(int(layout.pieceHeight), image.rows - top);
        const uint64_t wanted = uint64_t(rows) * image.step[0];
        const unsigned char* data = file.bytes.data() + file.starts[s];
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
        if (layout.samples >= 3) toOpenCvOrder(layout, region);
    }
    return true;
}

/// Walks `run`'s pages: each page's directory is read once, judged, and its pieces decoded
/// right away when one thread takes them all. Plain pages are read here while the pages
/// before them were; from the first other one on, libtiff reads them with `file`, whose
/// handle is on the run's first page when given, or with one that jumps to that page. Once
/// a page's pieces are found damaged, the pages after it are only judged.
void walkTiffRun(TiffWalk& walk, std::unique_ptr<TiffFile> file, TiffRun& run) {
    std::vector<unsigned char> scratch;
    bool decoding = true;
    std::optional<PlainTiff> plain;
    if (walk.plainBytes) plain.emplace(*walk.plainBytes, walk.little);
    for (size_t index = run.begin;; ++index) {
        if (plain) {
            if (decoding && walk.allOurs && index < walk.offsets.size()) {
                TiffWalkedPage& page = run.pages.emplace_back();
                if (readPlainTiffPage(*plain, walk.offsets[index], page)) {
                    bool read = true;
                    if (page.blocks == 1 && claimTiffData(walk.claimed, page.neededBytes, walk.fileBytes)) {
                        read = decodePlainTiffPage(*plain, page, walk.order);
                        page.checked = page.intoImage = read;
                    }
                    if (read) {
                        if (index + 1 == run.end || index + 1 == walk.offsets.size()) return;
                        continue;
                    }
                }
                run.pages.pop_back();
            }
            // libtiff from here on.
            plain.reset();
            if (!file || index != run.begin) {
                file = std::make_unique<TiffFile>(walk.path, walk.inMemory, true);
                if (!file->get() || !file->jumpTo(walk.offsets[index])) {
                    run.started = false;
                    return;
                }
            }
        }
        TiffWalkedPage& page = run.pages.emplace_back();
        checkTiffPage(file->get(), walk.wantPixels, page);
        if (!page.refused.empty()) {
            run.endedEarly = true;
            return;
        }
        if (!page.ours || page.pieceSize == 0) walk.allOurs = false;
        // A complaint about the directory itself ends the walk after this page.
        const std::string complaint = file->error();
        file->forgetError();
        if (decoding && page.pieceSize > 0 && page.blocks == 1 &&
            claimTiffData(walk.claimed, page.neededBytes, walk.fileBytes)) {
            page.intoImage = page.ours && walk.allOurs;
            if (page.intoImage) {
                page.layout.image.create(page.layout.size, page.layout.type);
                page.layout.swap = walk.order == ChannelOrder::Bgr;
            }
            page.damage = decodeTiffPieces(*file, page, 0, page.pieces, page.intoImage ? &page.layout : nullptr,
                                           scratch, page.whole);
            page.checked = true;
            decoding = page.damage.empty();
        }
        if (!complaint.empty()) {
            run.error = complaint;
            run.endedEarly = true;
            return;
        }
        if (index + 1 == run.end) return;
        if (!file->readDirectory()) {
            run.error = file->error();
            run.endedEarly = true;
            run.nextUnreadable = true;
            return;
        }
    }
}

/// Compressed strips and tiles that do not decode: libtiff complains, and OpenCV then either
/// returns the page with whatever the decoder left in it or prints its own failure to stderr.
/// Every strip or tile of every page is decoded here once, its complaints kept, and OpenCV's
/// reader tells libtiff's complaints only to a process-wide handler. Each page's directory is
/// read once, by one walk through them that judges the page and decodes it: when `offsets`
/// holds the directories' offsets, runs of pages are walked by threads side by side, each
/// with a handle of its own that jumps to its first page (a handle set to page n walks the n
/// directories before it). The pieces of a large page are spread over threads. When every
/// page has a layout known here and `decoded` is given, the pieces are decoded into the
/// pages OpenCV would make, which `decoded` then receives, so that the file is not decoded
/// again. What is found is told as one walk through the file in its order would tell it.
std::string tiffDecodingDamage(const std::string& path, const std::vector<unsigned char>& contents, uint64_t fileBytes,
                               const std::vector<uint64_t>& offsets, std::vector<cv::Mat>* decoded,
                               ChannelOrder order, size_t* pageCount) {
    // Fewer pages than this on a thread cost less than the handle's jump to them.
    constexpr size_t kPagesWorthAThread = 64;
    // libtiff numbers the directories it reads in a walk; a jump leaves that count behind,
    // so files of more pages than any real one are walked by one handle.
    constexpr size_t kMostPagesWalkedApart = 65535;
    const std::vector<unsigned char>* inMemory = contents.empty() ? nullptr : &contents;
    // Plain pages are read here from a classic TIFF file read whole, whose directories are known.
    const bool classic = contents.size() >= 4 && (contents[0] == 'I' ? contents[2] : contents[3]) == 42;
    const bool plain = decoded && classic && !offsets.empty();
    TiffWalk walk{path, inMemory, offsets, fileBytes, decoded != nullptr, order, plain ? &contents : nullptr,
                  classic && contents[0] == 'I'};
    std::vector<TiffRun> runs;
    {
        auto first = std::make_unique<TiffFile>(path, inMemory);
        if (!first->get())
            return first->error().empty() ? std::string()
                                          : fmt::format("it cannot be read as TIFF ({})", first->error());
        first->forgetError();
        const size_t count = offsets.size() <= kMostPagesWalkedApart
                                 ? size_t(std::max(1, Parallel::workersFor(int(offsets.size() / kPagesWorthAThread))))
                                 : 1;
        runs.resize(count);
        for (size_t r = 0; r < count; ++r) {
            runs[r].begin = offsets.size() * r / count;
            runs[r].end = r + 1 < count ? offsets.size() * (r + 1) / count : SIZE_MAX;
        }
        Parallel::forEach(int(count), [&](int r) {
            TiffRun& run = runs[size_t(r)];
            if (r == 0 || walk.plainBytes) return walkTiffRun(walk, r == 0 ? std::move(first) : nullptr, run);
            auto file = std::make_unique<TiffFile>(path, inMemory, true);
            run.started = file->get() && file->jumpTo(offsets[run.begin]);
            if (run.started) walkTiffRun(walk, std::move(file), run);
        });
        // A directory the walk reached that a jump could not read: the file is walked again
        // by one handle, which tells what libtiff says of it there.
        if (std::any_of(runs.begin(), runs.end(), [](const TiffRun& run) { return !run.started; })) {
            runs.assign(1, TiffRun{});
            walk.allOurs = true;
            walk.claimed = 0;
            walk.plainBytes = nullptr;
            auto again = std::make_unique<TiffFile>(path, inMemory);
            if (!again->get())
                return again->error().empty() ? std::string()
                                              : fmt::format("it cannot be read as TIFF ({})", again->error());
            again->forgetError();
            walkTiffRun(walk, std::move(again), runs[0]);
        }
    }
    // The pages one walk through the file would have reached, in its order.
    std::vector<TiffWalkedPage*> pages;
    std::string pagesError;
    size_t pagesErrorPage = 0;  // the page libtiff's complaint that ended the walk is about
    for (TiffRun& run : runs) {
        for (TiffWalkedPage& page : run.pages) pages.push_back(&page);
        if (run.endedEarly) {
            pagesError = run.error;
            pagesErrorPage = pages.size() + (run.nextUnreadable ? 1 : 0);
            break;
        }
    }
    for (size_t p = 0; p < pages.size(); ++p)
        if (!pages[p]->refused.empty()) return fmt::format("page {} {}", p + 1, pages[p]->refused);
    Announced announced;
    uint64_t neededBytes = 0;
    for (const TiffWalkedPage* page : pages) {
        announced.add(page->width, page->height, page->decodedBytes);
        neededBytes += page->neededBytes;
    }
    if (pageCount) *pageCount = pages.size();
    if (std::string tooMuch = announced.tooMuch(neededBytes, fileBytes, "TIFF"); !tooMuch.empty()) return tooMuch;
    const bool ours = decoded && pagesError.empty() && std::all_of(pages.begin(), pages.end(), [](const auto* page) {
                          return page->ours && page->pieceSize > 0;
                      });
    // What the walk left: large pages, spread over threads, and pages it did not decode, up to
    // the first damage it found, which no later page can come before.
    size_t damaged = pages.size();
    for (size_t p = 0; p < pages.size() && damaged == pages.size(); ++p)
        if (!pages[p]->damage.empty()) damaged = p;
    struct Pieces {
        size_t page;
        uint32_t first, end;
        std::string error;
        bool whole = true;
    };
    std::vector<Pieces> work;
    for (size_t p = 0; p < damaged; ++p) {
        TiffWalkedPage& page = *pages[p];
        if (page.pieceSize == 0 || (page.checked && (!ours || page.intoImage))) continue;
        page.intoImage = ours;
        if (ours) {
            page.layout.image.create(page.layout.size, page.layout.type);
            page.layout.swap = order == ChannelOrder::Bgr;
        }
        const int blocks = page.blocks;
        for (int b = 0; b < blocks; ++b)
            work.push_back({p, uint32_t(uint64_t(page.pieces) * b / blocks),
                            uint32_t(uint64_t(page.pieces) * (b + 1) / blocks), {}});
    }
    Parallel::forEach(int(work.size()), [&](int k) {
        Pieces& pieces = work[size_t(k)];
        TiffWalkedPage& page = *pages[pieces.page];
        TiffFile file(path, inMemory, pieces.page < offsets.size());
        if (!file.get() || !(pieces.page < offsets.size() ? file.jumpTo(offsets[pieces.page])
                                                          : file.setDirectory(tdir_t(pieces.page)))) {
            pieces.error = file.error().empty() ? "the page cannot be read again" : file.error();
            return;
        }
        std::vector<unsigned char> scratch;
        pieces.error = decodeTiffPieces(file, page, pieces.first, pieces.end, ours ? &page.layout : nullptr, scratch,
                                        pieces.whole);
    });
    for (const Pieces& pieces : work) {
        TiffWalkedPage& page = *pages[pieces.page];
        if (page.damage.empty()) page.damage = pieces.error;
        page.whole = page.whole && pieces.whole;
    }
    // The first damage in the file's order, as one pass through it would have found it.
    for (size_t p = 0; p < pages.size(); ++p)
        if (!pages[p]->damage.empty())
            return fmt::format("the image data of page {} are damaged (the TIFF decoder found: {})", p + 1,
                               pages[p]->damage);
    if (!pagesError.empty())
        return fmt::format("the image data of page {} are damaged (the TIFF decoder found: {})", pagesErrorPage,
                           pagesError);
    // A piece that holds less than its part of the page leaves OpenCV to make what it will of it.
    if (ours && std::all_of(pages.begin(), pages.end(), [](const auto* page) { return page->whole; })) {
        decoded->clear();
        decoded->reserve(pages.size());
        for (const TiffWalkedPage* page : pages) decoded->push_back(page->layout.image);
    }
    return {};
}

/// Classic or BigTIFF, either byte order.
bool hasTiffSignature(Bytes& file) {
    unsigned char header[4];
    if (!file.read(0, header, 4)) return false;
    const bool little = header[0] == 'I' && header[1] == 'I' && (header[2] == 42 || header[2] == 43) && header[3] == 0;
    const bool big = header[0] == 'M' && header[1] == 'M' && header[2] == 0 && (header[3] == 42 || header[3] == 43);
    return little || big;
}

/// Why the directories of a TIFF file, or the strips and tiles they name, do not lie within
/// it. `directories` receives their offsets in the order of their chain, or none when the
/// chain closes a loop.
std::string tiffCutShort(Bytes& file, std::vector<uint64_t>& directories) {
    directories.clear();
    unsigned char header[4];
    if (!file.read(0, header, 4)) return {};
    const bool little = header[0] == 'I' && header[1] == 'I';
    if (!little && !(header[0] == 'M' && header[1] == 'M')) return {};
    TiffReader reader(file, little);
    uint64_t magic = 0, first = 0;
    if (!reader.unsignedAt(2, 2, magic) || (magic != 42 && magic != 43)) return {};
    const bool big = magic == 43;
    if (!reader.unsignedAt(big ? 8 : 4, big ? 8 : 4, first)) return {};
    const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, offsetBytes = big ? 8 : 4;

    // Directories are looked up among the ones seen only once one lies before the last:
    // writers put each after the one before.
    std::set<uint64_t> seen;
    std::vector<unsigned char> table, raw;
    std::vector<uint64_t> starts, lengths;
    int page = 0;
    for (uint64_t directory = first; directory != 0;) {
        ++page;
        if (seen.empty() && !directories.empty() && directory <= directories.back())
            seen.insert(directories.begin(), directories.end());
        // A directory seen before closes a loop, which the reader refuses itself.
        if (!seen.empty() && !seen.insert(directory).second) {
            directories.clear();
            return {};
        }
        directories.push_back(directory);
        uint64_t entries = 0;
        if (!reader.unsignedAt(directory, countBytes, entries) ||
            entries > (file.size() - directory) / uint64_t(entryBytes) ||
            !file.within(directory, uint64_t(countBytes) + entries * uint64_t(entryBytes) + uint64_t(offsetBytes)))
            return fmt::format("page {} lies beyond its end ({})", page, kCutOrDamaged);
        Entry offsets[2], counts[2];  // strips, tiles
        Entry compression, width, height, bitsPerSample, samples;
        // The entries in one read: the directory lies within the file, as checked above.
        table.resize(size_t(entries) * size_t(entryBytes));
        if (!file.read(directory + uint64_t(countBytes), table.data(), table.size()))
            return fmt::format("page {} lies beyond its end ({})", page, kCutOrDamaged);
        for (uint64_t e = 0; e < entries; ++e) {
            const uint64_t at = directory + uint64_t(countBytes) + e * uint64_t(entryBytes);
            const unsigned char* raw = table.data() + size_t(e) * size_t(entryBytes);
            const uint64_t tag = reader.unsignedIn(raw, 2), type = reader.unsignedIn(raw + 2, 2),
                           count = reader.unsignedIn(raw + 4, big ? 8 : 4);
            Entry entry{uint16_t(type), count, at + (big ? 12 : 8), true};
            if (tag == 273) offsets[0] = entry;
            if (tag == 279) counts[0] = entry;
            if (tag == 324) offsets[1] = entry;
            if (tag == 325) counts[1] = entry;
            if (tag == 259) compression = entry;
            if (tag == 256) width = entry;
            if (tag == 257) height = entry;
            if (tag == 258) bitsPerSample = entry;
            if (tag == 277) samples = entry;
        }
        const SingleStrip single{firstValue(reader, file, compression, big, 1),
                                 firstValue(reader, file, width, big, 0),
                                 firstValue(reader, file, height, big, 0),
                                 firstValue(reader, file, bitsPerSample, big, 1),
                                 firstValue(reader, file, samples, big, 1)};
        for (int kind = 0; kind < 2; ++kind) {
            if (!offsets[kind].present || !counts[kind].present) continue;
            const char* what = kind == 0 ? "strip" : "tile";
            if (!entryValues(reader, file, offsets[kind], big, starts, raw) ||
                !entryValues(reader, file, counts[kind], big, lengths, raw))
                return fmt::format("the {} table of page {} lies beyond its end ({})", what, page, kCutOrDamaged);
            for (size_t i = 0; i < std::min(starts.size(), lengths.size()); ++i) {
                const uint64_t needed = kind == 0 && starts.size() == 1 && starts[0] != 0 ? single.pixelBytes() : 0;
                if (!file.within(starts[i], needed > 0 ? needed : lengths[i]))
                    return fmt::format("a {} of page {} lies beyond its end ({})", what, page, kCutOrDamaged);
            }
        }
        if (!reader.unsignedAt(directory + uint64_t(countBytes) + entries * uint64_t(entryBytes), offsetBytes, directory))
            return fmt::format("page {} lies beyond its end ({})", page, kCutOrDamaged);
    }
    return {};
}

// --- PNG ----------------------------------------------------------------------------------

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
    Bytes file(path);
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
    Bytes file(path);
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
std::string pngDamageOrPixels(const std::string& path, std::vector<unsigned char>* decodable, cv::Mat* decoded,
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

// --- BMP ----------------------------------------------------------------------------------

uint32_t littleEndian32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

/// Whether the run-length coded pixels of a BMP file, from `offset`, reach their end-of-bitmap
/// code, or the last of its `rows`, within the file: OpenCV's reader prints its complaint when
/// the file ends first. Each code is two bytes: a run of a count of pixels; or 0 and an escape:
/// 0 ends a row, 1 the bitmap, 2 jumps by the next two bytes, more copies that many pixels,
/// whose bytes are padded to an even number.
bool runLengthsEnd(Bytes& file, uint64_t offset, uint64_t rows, bool fourBits) {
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
std::string bmpDamage(const std::string& path) {
    Bytes file(path);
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

}  // namespace

std::string damage(const std::string& path, const std::string& extension, std::vector<unsigned char>* decodable,
                   cv::Mat* decoded, std::vector<cv::Mat>* decodedPages, ChannelOrder order, size_t* pageCount) {
    if (decodable) decodable->clear();
    if (decoded) decoded->release();
    if (decodedPages) decodedPages->clear();
    if (pageCount) *pageCount = 0;
    if (extension == "jpg" || extension == "jpeg") return jpegDamage(path, decoded, order);
    if (extension == "tif" || extension == "tiff") {
        // Read once, unless large: the walk through its directories and every libtiff handle
        // on it take it from memory.
        constexpr uint64_t kLargestReadWhole = uint64_t(64) << 20;
        std::vector<unsigned char> contents;
        uint64_t fileBytes = 0;
        {
            Bytes file(path);
            // OpenCV reads a file by what it holds: a PNG or JPEG file named .tif is its reader's.
            if (!hasTiffSignature(file)) return {};
            fileBytes = file.size();
            if (fileBytes <= kLargestReadWhole) {
                contents.resize(size_t(fileBytes));
                if (!file.read(0, contents.data(), fileBytes)) contents.clear();
            }
        }
        Bytes file = contents.empty() ? Bytes(path) : Bytes(contents);
        std::vector<uint64_t> offsets;
        const std::string cut = tiffCutShort(file, offsets);
        return cut.empty() ? tiffDecodingDamage(path, contents, fileBytes, offsets, decodedPages, order, pageCount)
                           : cut;
    }
    if (extension == "png") return pngDamageOrPixels(path, decodable, decoded, order);
    if (extension == "bmp") return bmpDamage(path);
    return {};
}

}  // namespace Tervalon::ImageFiles
