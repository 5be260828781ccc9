/*
 * Tests the two algorithms that split one camera frame into a left and a right view.
 * InterlacedToStereoAlgorithm takes alternate rows, and SideBySideToStereoAlgorithm takes the two
 * column halves. indexImage stores each pixel's own row and column in it, so any misplaced pixel
 * shows in a plain comparison. runPair asks for two plain image sets, while the last test keeps
 * the default and gets one stereo set. Inputs of odd height or width are refused, and a forced run
 * logs and records a reason naming the image and its size.
 */
#include "platform/core/Log.h"
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/testing/Testing.h"
#include "platform/vision/stereo/InterlacedToStereoAlgorithm.h"
#include "platform/vision/stereo/SideBySideToStereoAlgorithm.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

using namespace Tervalon;

namespace {

// Every pixel holds its row (in the first channel) and column (in the second), so any
// wrong row or column in a split shows.
SharedImageSet indexImage(int width, int height, int depth = CV_16U) {
    // Two channels hold row and column; at depth CV_8U the indices must stay below 256, which the
    // sizes used here do.
    cv::Mat pixels(height, width, CV_MAKETYPE(depth, 2));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // A 1 x 1 ROI shares data with `pixels`, so setTo writes the row into channel 0 and
            // the column into channel 1 of that pixel.
            cv::Mat pixel = pixels(cv::Rect(c, r, 1, 1));
            pixel.setTo(cv::Scalar(r, c));
        }
    return SharedImageSet(MemImage::fromMat(pixels));
}

cv::Vec2d pixelAt(const SharedImageSet& images, int row, int column) {
    cv::Mat asDouble;
    // Converting to double lets every tested depth (8U, 16U, 32F, 32S) be compared as cv::Vec2d.
    images.get(0)->mem()->mat().convertTo(asDouble, CV_64FC2);
    return asDouble.at<cv::Vec2d>(row, column);
}

template <class SplitAlgorithm>
std::pair<std::unique_ptr<SharedImageSet>, std::unique_ptr<SharedImageSet>> runPair(SplitAlgorithm& algorithm) {
    // Set before compute so the algorithm emits two separate image sets; callers take the first as
    // left and the second as right.
    algorithm.createStereoImageSet = false;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    auto images = outputs.extractAllImages();
    EXPECT_EQ(images.size(), 2u);
    return {std::move(images.at(0)), std::move(images.at(1))};
}

}  // namespace

TEST(InterlacedToStereoAlgorithm, TakesAlternateLinesForEachView) {
    for (bool firstLineIsLeft : {false, true}) {
        SharedImageSet input = indexImage(5, 6);
        InterlacedToStereoAlgorithm algorithm(&input);
        algorithm.firstLineIsLeft = firstLineIsLeft;
        auto [left, right] = runPair(algorithm);
        ASSERT_EQ(left->get(0)->height(), 3);
        ASSERT_EQ(left->get(0)->width(), 5);
        // When the first line is not left, left gets rows 1, 3, 5 and right gets rows 0, 2, 4; for
        // k = 1 that is row 3 on the left and row 2 on the right.
        const int leftOffset = firstLineIsLeft ? 0 : 1;
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 5; ++c) {
                EXPECT_EQ(pixelAt(*left, k, c), cv::Vec2d(2 * k + leftOffset, c));
                EXPECT_EQ(pixelAt(*right, k, c), cv::Vec2d(2 * k + 1 - leftOffset, c));
            }
        // Keeping every second row doubles the vertical spacing to 2.
        EXPECT_EQ(left->get(0)->mem()->spacing(), Eigen::Vector3d(1, 2, 1));
    }
}

TEST(InterlacedToStereoAlgorithm, ResamplingKeepsEachViewsOwnLinesAndInterpolatesTheOthers) {
    for (int depth : {CV_8U, CV_16U, CV_32F, CV_32S}) {
        SharedImageSet input = indexImage(4, 8, depth);
        InterlacedToStereoAlgorithm algorithm(&input);
        algorithm.firstLineIsLeft = true;
        algorithm.resampleToOriginalSize = true;
        auto [left, right] = runPair(algorithm);
        // Resampling restores the full height of 8, resets the spacing to one and keeps the input
        // depth.
        ASSERT_EQ(left->get(0)->height(), 8);
        EXPECT_EQ(left->get(0)->mem()->mat().depth(), depth);
        EXPECT_EQ(left->get(0)->mem()->spacing(), Eigen::Vector3d::Ones());
        // Left holds the even lines, right the odd ones; a missing line lies halfway between
        // its neighbours, so every row shows its own index again, up to the border.
        for (int r = 0; r < 8; ++r) {
            // Left keeps rows 0, 2, 4, 6, and row 1, for example, becomes (0 + 2) / 2 = 1; row 7
            // has no even row below it, so it takes row 6's value. Right mirrors this, with row 0
            // taking row 1's value.
            EXPECT_NEAR(pixelAt(*left, r, 2)[0], r == 7 ? 6 : r, 1e-3) << depth << " row " << r;
            EXPECT_NEAR(pixelAt(*right, r, 2)[0], r == 0 ? 1 : r, 1e-3) << depth << " row " << r;
            EXPECT_EQ(pixelAt(*left, r, 2)[1], 2);
        }
    }
}

TEST(SideBySideToStereoAlgorithm, SplitsColumnsAndSwapsOnRequest) {
    for (bool swap : {false, true}) {
        SharedImageSet input = indexImage(8, 3);
        SideBySideToStereoAlgorithm algorithm(&input);
        algorithm.swapLeftAndRight = swap;
        auto [left, right] = runPair(algorithm);
        ASSERT_EQ(left->get(0)->width(), 4);
        ASSERT_EQ(left->get(0)->height(), 3);
        // With swap on, left takes columns 4 to 7 and right takes 0 to 3: for c = 1, left holds
        // column 5 and right holds column 1.
        const int leftStart = swap ? 4 : 0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(pixelAt(*left, r, c), cv::Vec2d(r, leftStart + c));
                EXPECT_EQ(pixelAt(*right, r, c), cv::Vec2d(r, 4 - leftStart + c));
            }
    }
}

TEST(StereoSplitAlgorithms, RefuseOddSizesNamingTheImage) {
    // 4 x 5 has an odd height and 5 x 4 an odd width; each algorithm checks only the axis it
    // splits.
    SharedImageSet oddHeight = indexImage(4, 5);
    SharedImageSet oddWidth = indexImage(5, 4);
    EXPECT_FALSE(InterlacedToStereoAlgorithm::createCompatible(DataList{&oddHeight}, nullptr));
    EXPECT_TRUE(InterlacedToStereoAlgorithm::createCompatible(DataList{&oddWidth}, nullptr));
    EXPECT_FALSE(SideBySideToStereoAlgorithm::createCompatible(DataList{&oddWidth}, nullptr));
    EXPECT_TRUE(SideBySideToStereoAlgorithm::createCompatible(DataList{&oddHeight}, nullptr));

    SharedImageSet empty;
    // The algorithm rejects an empty list, a null entry, an empty set and two inputs alike.
    for (const DataList& bad : {DataList{}, DataList{nullptr}, DataList{&empty}, DataList{&oddWidth, &oddWidth}})
        EXPECT_FALSE(SideBySideToStereoAlgorithm::createCompatible(bad, nullptr));

    // A run on them anyway fails and logs which image has which size.
    InterlacedToStereoAlgorithm interlaced(&oddHeight);
    SideBySideToStereoAlgorithm sideBySide(&oddWidth);
    // Captures log messages in memory and silences the default sink for the two runs; both
    // settings are undone right after, so later tests log normally.
    Testing::reset();
    Testing::setActive(true);
    Testing::captureLog(true);
    Log::setDefaultSinkEnabled(false);
    interlaced.compute();
    sideBySide.compute();
    const auto log = Testing::capturedLog();
    Testing::reset();
    Log::setDefaultSinkEnabled(true);
    for (Algorithm* run : {static_cast<Algorithm*>(&interlaced), static_cast<Algorithm*>(&sideBySide)}) {
        EXPECT_EQ(run->status(), Algorithm::InvalidInput);
        EXPECT_TRUE(run->takeOutput().empty());
    }
    const std::string interlacedReason =
        "image 0 is 4 x 5 pixels (width x height); interlaced images need an even height";
    const std::string sideBySideReason =
        "image 0 is 5 x 4 pixels (width x height); side-by-side images need an even width";
    ASSERT_EQ(log.size(), 2u);
    // The log line puts the algorithm's name before the reason, while failureReasons holds the
    // bare reason.
    EXPECT_EQ(log[0], std::make_pair(int(Log::Error), "Interlaced to stereo failed: " + interlacedReason));
    EXPECT_EQ(log[1], std::make_pair(int(Log::Error), "Side by side to stereo failed: " + sideBySideReason));
    EXPECT_EQ(interlaced.failureReasons(), std::vector<std::string>{interlacedReason});
    EXPECT_EQ(sideBySide.failureReasons(), std::vector<std::string>{sideBySideReason});
}

TEST(StereoSplitAlgorithms, StereoOutputPairsTheViews) {
    SharedImageSet input = indexImage(8, 4);
    // A second frame makes the stereo set hold two pairs.
    input.add(indexImage(8, 4).getShared(0));
    input.setName("recording");
    SideBySideToStereoAlgorithm algorithm(&input);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    // With createStereoImageSet at its default, the single output is a StereoSharedImageSet that
    // keeps the input's name.
    ASSERT_EQ(outputs.size(), 1);
    auto stereo = outputs.extractFirst<StereoSharedImageSet>();
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->size(), 2);
    EXPECT_EQ(stereo->name(), "recording");
    // Right-view column 1 came from input column 4 + 1 = 5, and row 2 is unchanged.
    EXPECT_EQ(pixelAt(*stereo->rightImageSet(), 2, 1), cv::Vec2d(2, 5));
}
