/*
 * Checks that ImageFiles::damage, when it finds no damage in a JPEG and hands back its decoded
 * pixels, gives exactly what OpenCV's imread makes of the same file, and that it hands back
 * nothing for CMYK. writeJpeg encodes a noisy gradient with libjpeg into a folder the fixture
 * creates before each test and removes after it. Each case then compares the type, the size and
 * every sample against OpenCV's result.
 */
#include "platform/io/ImageFiles.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include <jpeglib.h>

using namespace Tervalon;
namespace fs = std::filesystem;

namespace {

/// How a test JPEG file is written: its size, its components (1 grey, 3 colour, 4 CMYK), the
/// sampling of its first component against the others, and the encoder's options.
struct JpegCase {
    const char* name;
    int width, height, components;
    // Applied only to three-component images; grey and CMYK keep libjpeg's default sampling.
    int lumaH, lumaV;
    int quality;
    bool progressive;
    // Passed to libjpeg's restart_in_rows, where 0 writes no restart markers.
    int restartRows;
};

/// Smooth gradients under fine noise, so that the DCT and upsampling variants differ.
cv::Mat textured(int width, int height, int channels) {
    cv::Mat image(height, width, CV_8UC(channels));
    // A fixed seed, so every run writes the same files and a failure repeats.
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
    // Any count other than 1 or 3 is written as CMYK.
    encoder.in_color_space = c.components == 1 ? JCS_GRAYSCALE : c.components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, c.quality, TRUE);
    // Set after jpeg_set_defaults, which would otherwise overwrite the sampling factors.
    if (c.components == 3) {
        encoder.comp_info[0].h_samp_factor = c.lumaH;
        encoder.comp_info[0].v_samp_factor = c.lumaV;
    }
    if (c.progressive) jpeg_simple_progression(&encoder);
    encoder.restart_in_rows = c.restartRows;
    jpeg_start_compress(&encoder, TRUE);
    while (encoder.next_scanline < encoder.image_height) {
        // libjpeg's row type is non-const, but the encoder only reads the row.
        JSAMPROW row = const_cast<unsigned char*>(image.ptr<unsigned char>(int(encoder.next_scanline)));
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    std::fclose(file);
}

class ImageFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        // A random suffix keeps runs that happen at the same time out of each other's folders.
        dir = fs::temp_directory_path() / ("tervalon-imagefiles-" + std::to_string(seed()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// A JPEG file is decoded once, while its damage is looked for; the pixels must be the ones
// OpenCV's reader would have made of it, or the images a user loads would change.
TEST_F(ImageFilesTest, JpegPixelsDecodedWhileCheckingAreOpenCvs) {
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
        // An empty string means no damage was reported.
        EXPECT_EQ(ImageFiles::damage(path, "jpg", nullptr, &decoded), "");
        const cv::Mat expected = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(expected.empty());
        ASSERT_FALSE(decoded.empty());
        ASSERT_EQ(decoded.type(), expected.type());
        ASSERT_EQ(decoded.size(), expected.size());
        // A zero infinity norm means no sample differs at all.
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0);
    }
}

TEST_F(ImageFilesTest, CmykJpegIsLeftToOpenCvsOwnConversion) {
    const std::string path = (dir / "cmyk.jpg").string();
    writeJpeg(path, {"cmyk", 17, 9, 4, 1, 1, 75, false, 0});
    cv::Mat decoded;
    EXPECT_EQ(ImageFiles::damage(path, "jpg", nullptr, &decoded), "");
    // An empty image leaves the conversion of CMYK to OpenCV's own reader.
    EXPECT_TRUE(decoded.empty());
}

}  // namespace
