#include "platform/vision/stereo/SemiGlobalMatcher.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace Tervalon {
namespace {

/// A textured pair: smoothed noise seen through two slanted planes and a box in front of
/// them, so that disparities vary, jump and leave occluded pixels.
std::pair<cv::Mat, cv::Mat> texturedPair(const cv::Size& size, int channels) {
    cv::RNG rng(7);
    cv::Mat texture(size.height, size.width + 80, CV_8UC(channels));
    rng.fill(texture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 1.2);
    cv::Mat left(size, texture.type()), right(size, texture.type());
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const bool box = x > size.width / 3 && x < size.width / 2 && y > size.height / 4 && y < size.height / 2;
            const int shift = box ? 29 : 8 + (x + 2 * y) / 40;
            const int source = std::min(x + shift, texture.cols - 1);
            for (int c = 0; c < channels; ++c) {
                left.ptr<uint8_t>(y)[x * channels + c] = texture.ptr<uint8_t>(y)[(x + 40) * channels + c];
                right.ptr<uint8_t>(y)[x * channels + c] = texture.ptr<uint8_t>(y)[(source + 40 - 2 * shift) * channels + c];
            }
        }
    return {left, right};
}

cv::Mat openCvDisparity(const SemiGlobalMatcher::Settings& s, const cv::Mat& left, const cv::Mat& right) {
    cv::Mat disparity;
    cv::StereoSGBM::create(s.minDisparity, s.numDisparities, s.blockSize, s.p1, s.p2, s.disp12MaxDiff, s.preFilterCap,
                           s.uniquenessRatio, 0, 0, cv::StereoSGBM::MODE_SGBM)
        ->compute(left, right, disparity);
    return disparity;
}

struct Case {
    std::string name;
    SemiGlobalMatcher::Settings settings;
};

class SemiGlobalMatcherTest : public ::testing::TestWithParam<Case> {};

TEST_P(SemiGlobalMatcherTest, GivesOpenCvsDisparityBitForBit) {
    const SemiGlobalMatcher::Settings& settings = GetParam().settings;
    for (int channels : {1, 3}) {
        const auto [left, right] = texturedPair(cv::Size(173, 61), channels);
        const cv::Mat expected = openCvDisparity(settings, left, right);
        for (bool vectors : {false, true})
            for (int threads : {1, 3}) {
                const SemiGlobalMatcher matcher(settings, vectors);
                ASSERT_TRUE(matcher.handles(left.size(), left.type()));
                const cv::Mat ours = matcher.compute(left, right, threads);
                ASSERT_EQ(ours.type(), CV_16S);
                EXPECT_EQ(cv::countNonZero(ours != expected), 0)
                    << "channels " << channels << ", vectors " << vectors << ", threads " << threads;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SemiGlobalMatcherTest,
    ::testing::Values(Case{"usual", {0, 64, 5, 200, 800, 1, 63, 10}},
                      Case{"negative_range_small_penalties", {-8, 32, 3, 8, 32, 0, 15, 0}},
                      // Zero and negative settings take OpenCV's own defaults.
                      Case{"defaults_for_unset", {5, 48, 1, 0, 0, -1, 0, -1}},
                      Case{"large_block", {0, 16, 7, 24, 96, 2, 63, 15}},
                      Case{"shifted_range_large_cap_strict_uniqueness", {-20, 48, 3, 10, 120, 5, 100, 50}},
                      // A range as wide as all but a few columns: rows of a handful of pixels.
                      Case{"range_nearly_the_width", {0, 160, 3, 8, 32, 1, 63, 10}},
                      // No column has a partner: every disparity is invalid.
                      Case{"range_wider_than_the_image", {0, 192, 3, 8, 32, 1, 63, 10}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SemiGlobalMatcher, PixelsWhoseTotalsAllSaturateHaveNoDisparity) {
    // Black against white through a large block: every disparity costs as much as the block
    // can, the five paths' totals saturate everywhere, and no disparity is the lowest. The
    // matcher looked up the right image's cost one column past its row's end there.
    const cv::Mat left(20, 40, CV_8UC1, cv::Scalar(0)), right(20, 40, CV_8UC1, cv::Scalar(255));
    for (int minDisparity : {0, -4}) {
        const SemiGlobalMatcher::Settings settings{minDisparity, 16, 17, 1, 2, 1, 15, 0};
        const cv::Mat expected = openCvDisparity(settings, left, right);
        ASSERT_EQ(cv::countNonZero(expected != (minDisparity - 1) * 16), 0);
        for (bool vectors : {false, true}) {
            const SemiGlobalMatcher matcher(settings, vectors);
            ASSERT_TRUE(matcher.handles(left.size(), left.type()));
            EXPECT_EQ(cv::countNonZero(matcher.compute(left, right, 2) != expected), 0) << "vectors " << vectors;
        }
    }
}

TEST(SemiGlobalMatcher, LeavesToOpenCvWhatIts16BitCostsCannotHold) {
    SemiGlobalMatcher::Settings usual{0, 64, 5, 200, 800, 1, 63, 10};
    EXPECT_TRUE(SemiGlobalMatcher(usual).handles(cv::Size(640, 480), CV_8UC3));
    EXPECT_FALSE(SemiGlobalMatcher(usual).handles(cv::Size(640, 480), CV_16UC1));
    EXPECT_FALSE(SemiGlobalMatcher(usual).handles(cv::Size(640, 480), CV_8UC4));

    SemiGlobalMatcher::Settings penalty = usual;
    penalty.p2 = 20000;  // the penalty added to the largest cost overflows
    EXPECT_FALSE(SemiGlobalMatcher(penalty).handles(cv::Size(640, 480), CV_8UC1));

    SemiGlobalMatcher::Settings block = usual;
    block.blockSize = 11;  // 121 colour pixels of the largest cost
    EXPECT_TRUE(SemiGlobalMatcher(block).handles(cv::Size(640, 480), CV_8UC1));
    EXPECT_FALSE(SemiGlobalMatcher(block).handles(cv::Size(640, 480), CV_8UC3));

    // Rows narrower than half a block, where OpenCV reads past them.
    SemiGlobalMatcher::Settings wide = usual;
    wide.blockSize = 13;
    wide.p1 = wide.p2 = 1;
    EXPECT_FALSE(SemiGlobalMatcher(wide).handles(cv::Size(70, 20), CV_8UC1));
}

}  // namespace
}  // namespace Tervalon
