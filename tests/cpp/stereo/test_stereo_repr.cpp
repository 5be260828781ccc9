/*
 * Tests the text forms that StereoRepr produces for pixel types, images, image-set listings,
 * stereo pairs and stereo sets. The expected strings set the rules. A height, channel count or
 * slice count of 1 is left out. Unit spacing is left out unless the image is metric. Spacing reads
 * "mm" when metric and "pix" otherwise, and it shrinks to one number when all three components are
 * equal. Long listings show only their first two and last entries.
 */
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"
#include "vision/stereo/StereoRepr.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

using namespace Tervalon;
using namespace Tervalon::VisionPython;

namespace {

// Builds a zeroed image of the given type and size; the defaults, unit spacing and not metric, are
// the case in which descriptions omit spacing.
std::unique_ptr<MemImage> image(int type, int width, int height, Eigen::Vector3d spacing = Eigen::Vector3d::Ones(),
                                bool metric = false) {
    auto mem = MemImage::fromMat(cv::Mat::zeros(height, width, type));
    mem->setSpacing(spacing);
    mem->setMetric(metric);
    return mem;
}

// Fills a set with `count` one-row images of widths 1 to count, so each listing entry can be told
// apart by its width, then returns the listing text.
std::string listing(int count) {
    SharedImageSet images;
    for (int i = 0; i < count; ++i) images.add(image(CV_8UC1, i + 1, 1));
    std::ostringstream out;
    writeImageSetListing(out, images);
    return out.str();
}

}  // namespace

TEST(StereoRepr, PixelTypeNames) {
    // Codes 5120 to 5126, 5130 and 5131 have names; 5127 to 5129 and 0 fall back to "Unknown".
    const std::pair<int, const char*> cases[] = {{5120, "BYTE"},  {5121, "UBYTE"},  {5122, "SHORT"},
                                                 {5123, "USHORT"}, {5124, "INT"},    {5125, "UINT"},
                                                 {5126, "FLOAT"}, {5127, "Unknown"}, {5128, "Unknown"},
                                                 {5129, "Unknown"}, {5130, "DOUBLE"}, {5131, "HFLOAT"},
                                                 {0, "Unknown"}};
    for (const auto& [code, name] : cases) EXPECT_EQ(pixelTypeName(code), name) << code;
}

TEST(StereoRepr, ImageDescriptions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Unit spacing that is metric still prints ("1 mm"). Equal components shrink to one value
    // printed to six significant digits (0.333333). A NaN component prints as "nan" and stops the
    // shrinking.
    const struct {
        std::unique_ptr<MemImage> image;
        const char* text;
    } cases[] = {
        {image(CV_8UC3, 640, 480), "UBYTE width: 640 height: 480 channels: 3"},
        {image(CV_8UC3, 640, 480, {0.5, 0.5, 1}, true), "UBYTE width: 640 height: 480 channels: 3 spacing: 0.5x0.5x1 mm"},
        {image(CV_32FC1, 128, 1), "FLOAT width: 128"},
        {image(CV_32FC1, 128, 1, {1, 1, 1}, true), "FLOAT width: 128 spacing: 1 mm"},
        {image(CV_16UC1, 4, 2, {2, 2, 2}), "USHORT width: 4 height: 2 spacing: 2 pix"},
        {image(CV_16SC2, 4, 2, {0.5, 0.25, 1}), "SHORT width: 4 height: 2 channels: 2 spacing: 0.5x0.25x1 pix"},
        {image(CV_64FC1, 4, 2, {1.0 / 3, 1.0 / 3, 1.0 / 3}), "DOUBLE width: 4 height: 2 spacing: 0.333333 pix"},
        {image(CV_8SC1, 4, 2, {nan, 1, 1}), "BYTE width: 4 height: 2 spacing: nanx1x1 pix"},
    };
    for (const auto& c : cases) EXPECT_EQ(imageDescription(*c.image), c.text);

    // The second argument splits the 6 matrix rows into 3 slices, giving height 2.
    auto volume = MemImage::fromMat(cv::Mat::zeros(6, 4, CV_32SC1), 3);
    EXPECT_EQ(imageDescription(*volume), "INT width: 4 height: 2 slices: 3");
    // A SharedImage with no image shows empty constructor parentheses.
    EXPECT_EQ(sharedImageRepr(SharedImage()), "tervalon.SharedImage()");
}

TEST(StereoRepr, ListingsElideLongSets) {
    const std::string a = "tervalon.SharedImage(UBYTE width: ";
    // No images give an empty string, and a single image is written inline. Two to four images
    // each get an indented line. Five or more keep images 1 and 2, a "..." line and the last
    // image, so 6 lists 1, 2, ... and 6.
    EXPECT_EQ(listing(0), "");
    EXPECT_EQ(listing(1), a + "1)");
    EXPECT_EQ(listing(2), "\n    " + a + "1),\n    " + a + "2)\n");
    EXPECT_EQ(listing(4), "\n    " + a + "1),\n    " + a + "2),\n    " + a + "3),\n    " + a + "4)\n");
    EXPECT_EQ(listing(5), "\n    " + a + "1),\n    " + a + "2),\n    ...\n    " + a + "5)\n");
    EXPECT_EQ(listing(6), "\n    " + a + "1),\n    " + a + "2),\n    ...\n    " + a + "6)\n");
}

TEST(StereoRepr, PairsAndSets) {
    const auto left = std::make_shared<SharedImage>(image(CV_8UC1, 640, 480));
    // The right half is an empty SharedImage: a pair may hold an image with no memory, and it
    // prints as tervalon.SharedImage().
    const auto right = std::make_shared<SharedImage>();
    const StereoImage pair(left, right);
    EXPECT_EQ(stereoImageRepr(pair),
              "tervalon.StereoImage(\n"
              "    left:  tervalon.SharedImage(UBYTE width: 640 height: 480)\n"
              "    right: tervalon.SharedImage()\n"
              ")");

    StereoSharedImageSet set;
    // An empty set still prints its size and both brackets.
    EXPECT_EQ(stereoSharedImageSetRepr(set), "tervalon.StereoSharedImageSet(size: 0, left:[], right:[])");
    // The set stores a copy of `pair` that holds the same halves, so each side lists one entry.
    set.add(std::make_shared<StereoImage>(pair));
    EXPECT_EQ(stereoSharedImageSetRepr(set),
              "tervalon.StereoSharedImageSet(size: 1, left:[tervalon.SharedImage(UBYTE width: 640 height: 480)], "
              "right:[tervalon.SharedImage()])");
}
