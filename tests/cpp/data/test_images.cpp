/*
 * Checks MemImage, which stacks all slices of an image in one OpenCV matrix, and SharedImageSet,
 * which holds images with a selection, a modality and a world pose. Descriptors here give pixel
 * type, width and height, then optionally slices and channels. create allocates a zero-filled
 * matrix with height × slices rows, fromMat wraps an existing matrix, and slice returns a view of
 * height rows.
 */
#include "platform/data/SharedImageSet.h"

#include <Eigen/LU>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

using namespace Tervalon;

TEST(MemImage, CreateAllocatesTheDescribedImage) {
    struct Case {
        int pixelType;
        int cvDepth;
        int channels;
        int slices;
    };
    // Each GL pixel type is paired with the OpenCV depth it must produce; channels and slices
    // vary.
    const Case cases[] = {
        {GL_UNSIGNED_BYTE, CV_8U, 3, 1}, {GL_BYTE, CV_8S, 1, 1},   {GL_UNSIGNED_SHORT, CV_16U, 1, 1},
        {GL_SHORT, CV_16S, 2, 1},        {GL_INT, CV_32S, 4, 1},   {GL_FLOAT, CV_32F, 1, 5},
        {GL_DOUBLE, CV_64F, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelType);
        auto image = MemImage::create(ImageDescriptor(c.pixelType, 128, 72, c.slices, c.channels));
        EXPECT_EQ(image->pixelType(), c.pixelType);
        EXPECT_EQ(image->width(), 128);
        EXPECT_EQ(image->height(), 72);
        EXPECT_EQ(image->slices(), c.slices);
        EXPECT_EQ(image->channels(), c.channels);
        // CV_MAKETYPE combines depth and channels; for example CV_8U with 3 channels is CV_8UC3.
        EXPECT_EQ(image->mat().type(), CV_MAKETYPE(c.cvDepth, c.channels));
        // Slices are stacked vertically, so 5 float slices give 5 × 72 = 360 rows.
        EXPECT_EQ(image->mat().rows, 72 * c.slices);
        // reshape(1) views the channels as columns because countNonZero takes single-channel
        // input; a result of zero means create cleared the pixels.
        EXPECT_EQ(cv::countNonZero(image->mat().reshape(1)), 0);
        // The last slice has index slices − 1 and is one image high.
        EXPECT_EQ(image->slice(c.slices - 1).rows, 72);
    }
}

TEST(MemImage, RefusesWhatItCannotHold) {
    // The last descriptor asks for 2^20 × 2^12 = 2^32 rows. Five channels and zero slices are
    // refused as well.
    const ImageDescriptor bad[] = {
        ImageDescriptor(GL_UNSIGNED_INT, 4, 4),      // OpenCV has no unsigned 32-bit type
        ImageDescriptor(0x1234, 4, 4),               // not a pixel type
        ImageDescriptor(GL_UNSIGNED_BYTE, 0, 4),     // empty
        ImageDescriptor(GL_UNSIGNED_BYTE, 4, -1),    // negative
        ImageDescriptor(GL_UNSIGNED_BYTE, 4, 4, 1, 5),
        ImageDescriptor(GL_UNSIGNED_BYTE, 4, 4, 0, 1),
        ImageDescriptor(GL_UNSIGNED_BYTE, 4, 1 << 20, 1 << 12, 1),  // rows overflow int
    };
    for (const ImageDescriptor& d : bad) {
        // Each bad descriptor reports a reason, and create refuses it by throwing
        // invalid_argument.
        EXPECT_FALSE(d.validationError().empty());
        EXPECT_THROW(MemImage::create(d), std::invalid_argument);
    }
    // Its byte count wraps around to 0: not created here, in case the check regresses.
    EXPECT_FALSE(ImageDescriptor(GL_DOUBLE, 1 << 30, 1 << 30, 1, 4).validationError().empty());
    EXPECT_THROW(MemImage::fromMat(cv::Mat()), std::invalid_argument);
    // 5 rows cannot split into 2 slices of equal height.
    EXPECT_THROW(MemImage::fromMat(cv::Mat(5, 4, CV_8UC1), 2), std::invalid_argument);
}

TEST(MemImage, SlicesAreViewsIntoOneBuffer) {
    cv::Mat stack(6, 4, CV_16UC1);
    for (int r = 0; r < stack.rows; ++r) stack.row(r).setTo(r);
    // 6 rows in 3 slices gives height 2, so slice k covers rows 2k and 2k+1.
    auto volume = MemImage::fromMat(stack, 3);
    EXPECT_EQ(volume->height(), 2);
    // Slice 2 starts at stack row 4, whose value is 4.
    EXPECT_EQ(volume->slice(2).at<uint16_t>(0, 0), 4);
    // Slice 1 is rows 2 and 3, so stack(2,3) becomes 99.
    volume->slice(1).setTo(99);
    EXPECT_EQ(stack.at<uint16_t>(2, 3), 99) << "fromMat shares the pixels";
    // Only slices 0 to 2 exist.
    EXPECT_THROW(volume->slice(3), std::out_of_range);
}

TEST(SharedImageSet, DummyInputOfTheRegistration) {
    // The module builds exactly this set at import time to read algorithm defaults.
    auto image = std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(5121, 128, 72, 1, 3)));
    SharedImageSet images(image);
    EXPECT_EQ(images.kind(), Data::IMAGESET);
    ASSERT_EQ(images.size(), 1);
    // The set holds the very image it was given.
    EXPECT_EQ(images.get(0)->mem(), image.get());
    EXPECT_EQ(images.get()->descriptor(), ImageDescriptor(GL_UNSIGNED_BYTE, 128, 72, 1, 3));
}

TEST(SharedImageSet, GetSelectsByIndexAndSelection) {
    SharedImageSet images;
    // An empty set has no image to return, and its selection is −1.
    EXPECT_EQ(images.get(), nullptr);
    EXPECT_EQ(images.selected(), -1);
    for (int i = 0; i < 3; ++i) images.add(MemImage::create(ImageDescriptor(GL_UNSIGNED_BYTE, 8 + i, 4)));
    // With nothing selected, get() gives image 0.
    EXPECT_EQ(images.get(), images.get(0));
    EXPECT_TRUE(images.setSelected(2));
    // −1 reads the selected image: index 2, width 8 + 2 = 10.
    EXPECT_EQ(images.get(-1)->width(), 10);
    // Index 3 is out of range, so setSelected refuses it, get returns null, and −2 is not a valid
    // index either.
    EXPECT_FALSE(images.setSelected(3));
    EXPECT_EQ(images.get(3), nullptr);
    EXPECT_EQ(images.get(-2), nullptr);
    EXPECT_TRUE(images.remove(2));
    EXPECT_EQ(images.selected(), 1) << "the selection follows a removed last image";
    EXPECT_FALSE(images.remove(5));
}

TEST(SharedImageSet, CopyIsDeep) {
    // Three slices make the set a VOLUMESET rather than an IMAGESET.
    auto volume = MemImage::create(ImageDescriptor(GL_FLOAT, 4, 4, 3, 1));
    volume->mat().setTo(1.0f);
    SharedImageSet original(std::move(volume));
    original.setName("scan");
    original.setModality(Data::CT);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(0, 3) = 5;
    original.setMatrixToWorld(pose);
    EXPECT_EQ(original.kind(), Data::VOLUMESET);

    SharedImageSet copy(original);
    // Writing the copy's pixels leaves the original at 1, so the copy owns its own buffer.
    copy.get(0)->mem()->mat().setTo(2.0f);
    EXPECT_EQ(original.get(0)->mem()->mat().at<float>(0, 0), 1.0f);
    EXPECT_EQ(copy.name(), "scan");
    EXPECT_EQ(copy.modality(), Data::CT);
    EXPECT_EQ(copy.matrixToWorld(), pose);
    // matrixFromWorld is the inverse of the pose, with x translation −5.
    EXPECT_TRUE(copy.matrixFromWorld().isApprox(pose.inverse()));
    EXPECT_EQ(copy.kind(), Data::VOLUMESET);
}
