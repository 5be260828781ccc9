#include "platform/io/JpegFile.h"
#include "platform/io/TiffFile.h"
#include "support/ScratchFolder.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

using namespace Tervalon;
namespace fs = std::filesystem;

namespace {

/// How a test JPEG file is written: its size, its components (1 grey, 3 colour, 4 CMYK), the
/// sampling of its first component against the others, and the encoder's options.
struct JpegCase {
    const char* name;
    int width, height, components;
    int lumaH, lumaV;
    int quality;
    bool progressive;
    int restartRows;
    bool arithmetic = false;
};

/// Smooth gradients under fine noise, so that the DCT and upsampling variants differ.
cv::Mat textured(int width, int height, int channels) {
    cv::Mat image(height, width, CV_8UC(channels));
    cv::RNG random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                image.ptr<unsigned char>(y)[x * channels + c] =
                    cv::saturate_cast<unsigned char>((x * (3 + c) + y * (5 - c)) % 256 + random.uniform(-20, 20));
    return image;
}

void writeJpeg(const std::string& path, const JpegCase& c) {
    const cv::Mat image = textured(c.width, c.height, c.components);
    jpeg_compress_struct encoder{};
    jpeg_error_mgr errors{};
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_stdio_dest(&encoder, file);
    encoder.image_width = JDIMENSION(c.width);
    encoder.image_height = JDIMENSION(c.height);
    encoder.input_components = c.components;
    encoder.in_color_space = c.components == 1 ? JCS_GRAYSCALE : c.components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, c.quality, TRUE);
    if (c.components == 3) {
        encoder.comp_info[0].h_samp_factor = c.lumaH;
        encoder.comp_info[0].v_samp_factor = c.lumaV;
    }
    if (c.progressive) jpeg_simple_progression(&encoder);
    encoder.restart_in_rows = c.restartRows;
    encoder.arith_code = c.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&encoder, TRUE);
    while (encoder.next_scanline < encoder.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(image.ptr<unsigned char>(int(encoder.next_scanline)));
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    std::fclose(file);
}

class ImageReadersTest : public ::testing::Test {
protected:
    TestSupport::ScratchFolder scratch{"tervalon-imagereaders-"};
    const fs::path& dir = scratch.dir();
};

// A JPEG file is decoded once, while its damage is looked for; the pixels must be the ones
// OpenCV's reader would have made of it, or the images a user loads would change.
TEST_F(ImageReadersTest, JpegPixelsDecodedWhileCheckingAreOpenCvs) {
    const JpegCase cases[] = {
        {"grey", 64, 40, 1, 1, 1, 75, false, 0},
        {"colour-420", 64, 40, 3, 2, 2, 75, false, 0},
        {"colour-422", 64, 40, 3, 2, 1, 75, false, 0},
        {"colour-444", 64, 40, 3, 1, 1, 75, false, 0},
        {"progressive", 64, 40, 3, 2, 2, 75, true, 0},
        {"progressive-grey", 33, 21, 1, 1, 1, 75, true, 0},
        {"restart-markers", 64, 40, 3, 2, 2, 75, false, 1},
        {"quality-5", 64, 40, 3, 2, 2, 5, false, 0},
        {"quality-50", 64, 40, 3, 2, 1, 50, false, 0},
        {"quality-100", 64, 40, 3, 1, 1, 100, false, 0},
        {"one-pixel", 1, 1, 3, 2, 2, 75, false, 0},
        {"one-grey-pixel", 1, 1, 1, 1, 1, 75, false, 0},
        {"odd-size", 17, 9, 3, 2, 2, 75, false, 0},
        {"odd-size-422-progressive", 17, 9, 3, 2, 1, 90, true, 1},
    };
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / fmt::format("{}.jpg", c.name)).string();
        writeJpeg(path, c);
        cv::Mat decoded;
        EXPECT_EQ(JpegFile::readChecked(path, &decoded), "");
        const cv::Mat expected = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(expected.empty());
        ASSERT_FALSE(decoded.empty());
        ASSERT_EQ(decoded.type(), expected.type());
        ASSERT_EQ(decoded.size(), expected.size());
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0);
    }
}

// A stretch of a scan written twice: the decoder takes the copy for the interval it reads,
// then finds that interval's own bytes left over before the next restart marker. libjpeg only
// warns about bytes it skips before a marker, and an arithmetic decoder finds no bad code in
// the copy either: the interval's pixels come from elsewhere in the image.
TEST_F(ImageReadersTest, JpegScanWithBytesLeftOverBeforeAMarkerIsDamaged) {
    const JpegCase cases[] = {
        {"huffman", 64, 80, 3, 2, 2, 75, false, 1},
        {"arithmetic", 64, 80, 3, 2, 2, 75, false, 1, true},
        {"arithmetic-grey", 64, 48, 1, 1, 1, 75, false, 1, true},
    };
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = (dir / fmt::format("{}.jpg", c.name)).string();
        writeJpeg(whole, c);
        std::vector<unsigned char> data;
        {
            std::FILE* in = std::fopen(whole.c_str(), "rb");
            ASSERT_NE(in, nullptr);
            for (int b; (b = std::fgetc(in)) != EOF;) data.push_back((unsigned char)b);
            std::fclose(in);
        }
        std::vector<size_t> restarts;  // where each restart marker starts
        for (size_t i = 0; i + 1 < data.size(); ++i)
            if (data[i] == 0xFF && data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7) restarts.push_back(i);
        ASSERT_GE(restarts.size(), 3u);
        // The interval after the first marker, written again at the start of the one after the second.
        const std::vector<unsigned char> copy(data.begin() + long(restarts[0] + 2), data.begin() + long(restarts[1]));
        data.insert(data.begin() + long(restarts[1] + 2), copy.begin(), copy.end());
        const std::string damaged = (dir / fmt::format("{}-damaged.jpg", c.name)).string();
        std::FILE* out = std::fopen(damaged.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(data.data(), 1, data.size(), out);
        std::fclose(out);
        EXPECT_EQ(JpegFile::readChecked(whole), "");
        cv::Mat decoded;
        EXPECT_NE(JpegFile::readChecked(damaged, &decoded).find("extraneous bytes before marker"),
                  std::string::npos);
        EXPECT_TRUE(decoded.empty());
    }
}

TEST_F(ImageReadersTest, CmykJpegIsLeftToOpenCvsOwnConversion) {
    const std::string path = (dir / "cmyk.jpg").string();
    writeJpeg(path, {"cmyk", 17, 9, 4, 1, 1, 75, false, 0});
    cv::Mat decoded;
    EXPECT_EQ(JpegFile::readChecked(path, &decoded), "");
    EXPECT_TRUE(decoded.empty());
}

/// Room for `bytes` more than the process takes now, while it lives: a file whose reader
/// allocates what it announces then fails to, instead of exhausting the machine.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(uint64_t bytes) {
        ::getrlimit(RLIMIT_AS, &m_before);
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        rlimit limit = m_before;
        limit.rlim_cur = std::min<rlim_t>(m_before.rlim_max, pages * uint64_t(::sysconf(_SC_PAGESIZE)) + bytes);
        ::setrlimit(RLIMIT_AS, &limit);
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &m_before); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

private:
    rlimit m_before{};
};

// A few hundred bytes whose frame header announces 30000 x 30000 pixels: libjpeg filled a
// progressive file's coefficients for all of them (2.6 GB) before its data ran out, and the
// pixels were made next; an arithmetic decoder reads a scan cut short as zeros without a word,
// and decoded them all. Each block of the least sampled component takes a bit at least (with
// arithmetic coding, unless the image is almost one flat colour).
TEST_F(ImageReadersTest, JpegAnnouncingFarMoreThanItsDataHoldsIsRefusedBeforeDecoding) {
    const JpegCase cases[] = {
        {"progressive", 64, 40, 3, 2, 2, 75, true, 0},
        {"progressive-grey", 33, 21, 1, 1, 1, 75, true, 0},
        {"baseline-422", 64, 40, 3, 2, 1, 75, false, 0},
        {"cmyk", 17, 9, 4, 1, 1, 75, false, 0},  // left to OpenCV's reader
        {"arithmetic", 64, 40, 3, 2, 2, 75, false, 0, true},
        {"arithmetic-progressive-grey", 33, 21, 1, 1, 1, 75, true, 0, true},
    };
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / fmt::format("{}.jpg", c.name)).string();
        writeJpeg(path, c);
        std::vector<char> data(fs::file_size(path));
        std::ifstream(path, std::ios::binary).read(data.data(), std::streamsize(data.size()));
        for (size_t i = 0; i + 8 < data.size(); ++i) {
            const auto code = static_cast<unsigned char>(data[i + 1]);
            if (static_cast<unsigned char>(data[i]) == 0xFF && (code == 0xC0 || code == 0xC2 || code == 0xC9 ||
                                                                code == 0xCA)) {
                for (size_t k : {i + 5, i + 7}) {
                    data[k] = char(30000 >> 8);
                    data[k + 1] = char(30000 & 0xFF);
                }
                break;
            }
        }
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        cv::Mat decoded;
        std::string reason;
        {
            AddressSpaceLimit limit(uint64_t(512) << 20);
            reason = JpegFile::readChecked(path, &decoded);
        }
        EXPECT_TRUE(decoded.empty());
        EXPECT_EQ(reason.rfind("it announces an image of 30000 x 30000 pixels", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.arithmetic ? "of data, less than a bit for each block of 8 x 8 pixels"
                                           : "of data, too little for them even at the highest compression JPEG allows"),
                  std::string::npos)
            << reason;
    }
}

/// One page of a test TIFF file: its size and samples, and how libtiff stores them.
struct TiffPageCase {
    int width, height;
    int bits;         // 8, 16 or 32
    int samples;      // 1 grey, 3 RGB, 4 RGBA (or, with `photometric`, what it says)
    int format = SAMPLEFORMAT_UINT;
    int compression = COMPRESSION_NONE;
    int predictor = PREDICTOR_NONE;
    int tile = 0;             // tile side; 0 for strips
    int rowsPerStrip = 0;     // 0 for libtiff's default
    int extra = -1;           // the kind of the fourth sample; -1 for no ExtraSamples tag
    int photometric = -1;     // -1: grey for one sample, RGB for more
    int planar = PLANARCONFIG_CONTIG;
    int orientation = ORIENTATION_TOPLEFT;
};

/// Noise that covers each type's whole range (float noise around zero).
cv::Mat tiffNoise(const TiffPageCase& page, uint64_t seed) {
    const int depth = page.bits == 8    ? (page.format == SAMPLEFORMAT_INT ? CV_8S : CV_8U)
                      : page.bits == 16 ? (page.format == SAMPLEFORMAT_INT ? CV_16S : CV_16U)
                                        : CV_32F;
    cv::Mat image(page.height, page.width, CV_MAKETYPE(depth, page.samples));
    cv::RNG random(seed);
    if (depth == CV_32F)
        random.fill(image, cv::RNG::NORMAL, 0.0, 100.0);
    else
        random.fill(image, cv::RNG::UNIFORM, -70000.0, 70000.0);
    return image;
}

/// Writes the pages with libtiff, the samples of each as they lie in `images`.
void writeTiff(const std::string& path, const char* mode, const std::vector<TiffPageCase>& pages,
               const std::vector<cv::Mat>& images) {
    TIFF* tiff = TIFFOpen(path.c_str(), mode);
    ASSERT_NE(tiff, nullptr);
    for (size_t p = 0; p < pages.size(); ++p) {
        const TiffPageCase& page = pages[p];
        const cv::Mat& image = images[p];
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(page.width));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(page.height));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(page.bits));
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(page.samples));
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, uint16_t(page.format));
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(page.photometric >= 0 ? page.photometric
                                                         : page.samples == 1 ? PHOTOMETRIC_MINISBLACK
                                                                             : PHOTOMETRIC_RGB));
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(page.planar));
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(page.orientation));
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(page.compression));
        if (page.predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, uint16_t(page.predictor));
        if (page.extra >= 0) {
            const uint16_t kind = uint16_t(page.extra);
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), &kind);
        }
        const size_t pixel = image.elemSize();
        if (page.tile > 0) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, uint32_t(page.tile));
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, uint32_t(page.tile));
            std::vector<unsigned char> tile(size_t(TIFFTileSize(tiff)));
            for (int y = 0; y < page.height; y += page.tile)
                for (int x = 0; x < page.width; x += page.tile) {
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int r = 0; r < page.tile && y + r < page.height; ++r)
                        std::memcpy(tile.data() + size_t(r) * page.tile * pixel, image.ptr(y + r, x),
                                    size_t(std::min(page.tile, page.width - x)) * pixel);
                    ASSERT_GE(TIFFWriteTile(tiff, tile.data(), uint32_t(x), uint32_t(y), 0, 0), 0);
                }
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                         page.rowsPerStrip > 0 ? uint32_t(page.rowsPerStrip) : TIFFDefaultStripSize(tiff, 0));
            if (page.planar == PLANARCONFIG_SEPARATE) {
                std::vector<cv::Mat> planes;
                cv::split(image, planes);
                for (int s = 0; s < page.samples; ++s)
                    for (int y = 0; y < page.height; ++y)
                        ASSERT_GE(TIFFWriteScanline(tiff, planes[size_t(s)].ptr(y), uint32_t(y), uint16_t(s)), 0);
            } else {
                for (int y = 0; y < page.height; ++y)
                    ASSERT_GE(TIFFWriteScanline(tiff, const_cast<unsigned char*>(image.ptr(y)), uint32_t(y), 0), 0);
            }
        }
        ASSERT_TRUE(TIFFWriteDirectory(tiff));
    }
    TIFFClose(tiff);
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), size_t(a.cols) * a.elemSize()) != 0) return false;
    return true;
}

struct TiffCase {
    const char* name;
    std::vector<TiffPageCase> pages;
    bool decodedHere;          // false: left to OpenCV's reader
    const char* mode = "w";    // libtiff's: "wb" big-endian, "w8" BigTIFF
};

// A TIFF file's strips and tiles are decoded once, while its damage is looked for; the pages
// must be the ones OpenCV's reader makes of it (channel order, type, alpha), or the images a
// user loads would change. Layouts it treats its own way are left to it.
TEST_F(ImageReadersTest, TiffPagesDecodedWhileCheckingAreOpenCvs) {
    const int kNone = COMPRESSION_NONE, kLzw = COMPRESSION_LZW, kDeflate = COMPRESSION_ADOBE_DEFLATE,
              kOldDeflate = COMPRESSION_DEFLATE, kPackBits = COMPRESSION_PACKBITS;
    const int kUint = SAMPLEFORMAT_UINT, kFloat = SAMPLEFORMAT_IEEEFP;
    const int kPlain = PREDICTOR_NONE, kHorizontal = PREDICTOR_HORIZONTAL, kFloating = PREDICTOR_FLOATINGPOINT;
    const TiffCase cases[] = {
        {"grey8", {{33, 17, 8, 1}}, true},
        {"rgb8-lzw", {{33, 17, 8, 3, kUint, kLzw}}, true},
        {"rgba8-deflate-associated", {{33, 17, 8, 4, kUint, kDeflate, kPlain, 0, 0, EXTRASAMPLE_ASSOCALPHA}}, true},
        {"rgba8-no-extra-samples-tag", {{33, 17, 8, 4, kUint, kPackBits}}, true},
        {"rgba8-unspecified-fourth-sample", {{33, 17, 8, 4, kUint, kNone, kPlain, 0, 0, EXTRASAMPLE_UNSPECIFIED}}, true},
        {"rgba8-unassociated-alpha", {{33, 17, 8, 4, kUint, kLzw, kPlain, 0, 0, EXTRASAMPLE_UNASSALPHA}}, true},
        {"grey16-packbits", {{33, 17, 16, 1, kUint, kPackBits}}, true},
        {"rgb16-lzw-predictor", {{33, 17, 16, 3, kUint, kLzw, kHorizontal}}, true},
        {"rgba16-deflate-predictor", {{33, 17, 16, 4, kUint, kDeflate, kHorizontal, 0, 0, EXTRASAMPLE_UNASSALPHA}}, true},
        {"grey-float", {{33, 17, 32, 1, kFloat}}, true},
        {"rgb-float-lzw-float-predictor", {{33, 17, 32, 3, kFloat, kLzw, kFloating}}, true},
        {"rgba-float-old-deflate", {{33, 17, 32, 4, kFloat, kOldDeflate, kPlain, 0, 0, EXTRASAMPLE_ASSOCALPHA}}, true},
        {"grey8-lzw-predictor-one-row-strips", {{33, 17, 8, 1, kUint, kLzw, kHorizontal, 0, 1}}, true},
        {"rgb8-strips-of-5-rows", {{33, 17, 8, 3, kUint, kNone, kPlain, 0, 5}}, true},
        {"rgb8-tiles-partial", {{37, 21, 8, 3, kUint, kLzw, kHorizontal, 16}}, true},
        {"rgba8-unassociated-tiles", {{37, 21, 8, 4, kUint, kDeflate, kPlain, 16, 0, EXTRASAMPLE_UNASSALPHA}}, true},
        {"grey16-tiles", {{17, 40, 16, 1, kUint, kPackBits, kPlain, 16}}, true},
        {"rgb-float-tiles", {{50, 3, 32, 3, kFloat, kDeflate, kFloating, 32}}, true},
        {"one-pixel", {{1, 1, 8, 3}}, true},
        {"big-endian", {{33, 17, 16, 3, kUint, kLzw, kHorizontal}, {9, 5, 32, 1, kFloat, kDeflate, kFloating}}, true,
         "wb"},
        {"bigtiff", {{33, 17, 8, 4, kUint, kDeflate, kPlain, 16}, {9, 5, 16, 1}}, true, "w8"},
        // Large enough that the pieces are decoded on several threads.
        {"large-rgb8-one-row-strips", {{701, 601, 8, 3, kUint, kLzw, kHorizontal, 0, 1}}, true},
        {"large-rgba16-tiles", {{333, 301, 16, 4, kUint, kDeflate, kPlain, 32}}, true},
        {"pages-of-mixed-types",
         {{33, 17, 8, 1}, {20, 9, 16, 3, kUint, kLzw}, {5, 41, 32, 4, kFloat, kDeflate, kPlain, 16}, {7, 7, 8, 4}},
         true},
        // OpenCV reads these its own way (inverting grey, turning rows around, dropping or
        // converting samples): they stay its to read.
        {"min-is-white", {{33, 17, 8, 1, kUint, kNone, kPlain, 0, 0, -1, PHOTOMETRIC_MINISWHITE}}, false},
        {"planar-separate", {{33, 17, 8, 3, kUint, kNone, kPlain, 0, 0, -1, -1, PLANARCONFIG_SEPARATE}}, false},
        {"signed-16", {{33, 17, 16, 1, SAMPLEFORMAT_INT}}, false},
        {"bottom-up", {{33, 17, 8, 3, kUint, kNone, kPlain, 0, 0, -1, -1, PLANARCONFIG_CONTIG, ORIENTATION_BOTLEFT}},
         false},
        {"one-page-of-three-left", {{33, 17, 8, 1}, {33, 17, 16, 1, SAMPLEFORMAT_INT}, {33, 17, 8, 3}}, false},
    };
    for (const TiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / fmt::format("{}.tif", c.name)).string();
        std::vector<cv::Mat> written;
        for (size_t p = 0; p < c.pages.size(); ++p) written.push_back(tiffNoise(c.pages[p], p + 1));
        writeTiff(path, c.mode, c.pages, written);
        std::vector<cv::Mat> decoded;
        EXPECT_EQ(TiffFile::readChecked(path, &decoded), "");
        std::vector<cv::Mat> expected;
        ASSERT_TRUE(cv::imreadmulti(path, expected, cv::IMREAD_UNCHANGED));
        if (!c.decodedHere) {
            EXPECT_TRUE(decoded.empty());
            continue;
        }
        EXPECT_EQ(decoded.size(), expected.size());
        for (size_t p = 0; p < std::min(decoded.size(), expected.size()); ++p) {
            SCOPED_TRACE(fmt::format("page {}", p + 1));
            EXPECT_TRUE(sameBytes(decoded[p], expected[p]))
                << "type " << decoded[p].type() << " against " << expected[p].type() << ", size "
                << decoded[p].size() << " against " << expected[p].size();
        }
    }
}

}  // namespace
