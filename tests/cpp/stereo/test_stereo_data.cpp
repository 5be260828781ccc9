/*
 * Tests the stereo data types and the algorithm that builds them. StereoImage needs both halves.
 * StereoSharedImageSet indexes pairs by position and hands back the same SharedImage objects it
 * was given. Copying a set shares pixels, while cloneData duplicates them, and both keep the name
 * and components. CreateStereoSharedImageSetAlgorithm pairs two equal-length image sets without
 * copying pixels and carries a calibration component into its output. The calibration component
 * must survive a round trip through Properties exactly, and it signals only when a value really
 * changes.
 */
#include "platform/core/Properties.h"
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/CreateStereoSharedImageSetAlgorithm.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoImage.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace Tervalon;

namespace {

// Builds an 8-bit single-channel image, 6 x 4 by default, with every pixel set to `value`, so
// tests can tell images apart by reading one pixel.
std::shared_ptr<SharedImage> imageFilledWith(int value, int width = 6, int height = 4) {
    return std::make_shared<SharedImage>(MemImage::fromMat(cv::Mat(height, width, CV_8UC1, cv::Scalar(value))));
}

// Gives the two halves different fills: pairFilledWith(5, 6) has 5 in every left pixel and 6 in
// every right one.
std::shared_ptr<StereoImage> pairFilledWith(int left, int right) {
    return std::make_shared<StereoImage>(imageFilledWith(left), imageFilledWith(right));
}

}  // namespace

// A null pointer for either half throws invalid_argument at construction.
TEST(StereoImage, RefusesAMissingHalf) {
    EXPECT_THROW(StereoImage(nullptr, imageFilledWith(1)), std::invalid_argument);
    EXPECT_THROW(StereoImage(imageFilledWith(1), nullptr), std::invalid_argument);
}

TEST(StereoSharedImageSet, IndexesOnlyExistingPairsAndSharesTheirHalves) {
    StereoSharedImageSet set;
    EXPECT_EQ(set.kind(), Data::STEREOIMAGESET);
    // A negative index is not taken as a selection or counted from the end.
    EXPECT_EQ(set.get(-1), nullptr);  // no "selected pair" fallback
    EXPECT_EQ(set.get(0), nullptr);

    auto first = pairFilledWith(1, 2);
    set.add(first);
    // The vector overload appends in order, so indices 1 and 2 hold the (3, 4) and (5, 6) pairs.
    set.add(std::vector<std::shared_ptr<StereoImage>>{pairFilledWith(3, 4), pairFilledWith(5, 6)});
    ASSERT_EQ(set.size(), 3);
    // Pointer equality: the set returns the very SharedImage objects that were added.
    EXPECT_EQ(set.get(0)->left(), first->left());
    EXPECT_EQ(set.get(0)->right(), first->right());
    EXPECT_EQ(set.get(2)->right()->mem()->mat().at<uint8_t>(0, 0), 6);
    // With three pairs, -3 would be index 0 if counted from the end; it still gives nullptr, so
    // only 0 to size-1 are valid.
    for (int index : {-1, -3, 3, 100}) EXPECT_EQ(set.get(index), nullptr) << index;
}

TEST(StereoSharedImageSet, RefusesMissingPairsWithoutAddingAny) {
    StereoSharedImageSet set;
    EXPECT_THROW(set.add(std::shared_ptr<StereoImage>()), std::invalid_argument);
    // The batch holds one valid pair before the null, and the size checks below show that pair was
    // not added either: the whole vector is rejected.
    EXPECT_THROW(set.add(std::vector<std::shared_ptr<StereoImage>>{pairFilledWith(1, 2), nullptr}), std::invalid_argument);
    EXPECT_EQ(set.size(), 0);
    EXPECT_EQ(set.leftImageSet()->size(), 0);
}

TEST(StereoSharedImageSet, CopySharesPixelsWhileCloneCopiesThem) {
    StereoSharedImageSet set;
    set.add(pairFilledWith(1, 2));
    set.setName("rig");
    StereoCalibrationDataComponent calibration;
    // Sets the x translation to -60 as a marker that differs from the identity default, so it can
    // be found again after copy and clone.
    calibration.leftToRightRegistration.valueRef()(0, 3) = -60.0;
    set.components().addComponent(calibration.clone());

    const StereoSharedImageSet copy(set);
    // The copy gets its own left image-set container but shares the SharedImage objects inside it.
    EXPECT_NE(copy.leftImageSet(), set.leftImageSet());
    EXPECT_EQ(copy.get(0)->left(), set.get(0)->left());
    EXPECT_EQ(copy.name(), "rig");
    ASSERT_NE(copy.components().findComponent<StereoCalibrationDataComponent>(), nullptr);

    const std::unique_ptr<Data> clone = set.cloneData();
    const auto& cloned = dynamic_cast<const StereoSharedImageSet&>(*clone);
    // A distinct MemImage with the same pixel value shows that cloneData copies the pixels.
    EXPECT_NE(cloned.get(0)->left()->mem(), set.get(0)->left()->mem());
    EXPECT_EQ(cloned.get(0)->left()->mem()->mat().at<uint8_t>(0, 0), 1);
    EXPECT_EQ(cloned.components().findComponent<StereoCalibrationDataComponent>()->leftToRightRegistration.value()(0, 3),
              -60.0);
}

TEST(StereoSharedImageSet, RefusesHalvesOfDifferentLength) {
    // Halves of length 1 and 0 cannot be paired.
    auto left = std::make_shared<SharedImageSet>(imageFilledWith(1));
    EXPECT_THROW(StereoSharedImageSet(left, std::make_shared<SharedImageSet>()), std::invalid_argument);
}

TEST(CreateStereoSharedImageSetAlgorithm, PairsTwoSetsWithoutCopyingPixels) {
    SharedImageSet left(imageFilledWith(10));
    SharedImageSet right(imageFilledWith(20));
    SharedImageSet shorter;
    StereoCalibrationDataComponent calibration;
    calibration.leftToRightRegistration.valueRef()(0, 3) = 0.12;
    // The calibration sits only on the right input; the checks at the end expect it on the output.
    right.components().addComponent(calibration.clone());

    // Passing nullptr for the algorithm pointer only asks whether the inputs fit.
    EXPECT_TRUE(CreateStereoSharedImageSetAlgorithm::createCompatible(DataList{&left, &right}, nullptr));
    // Rejected: one input, a null second input, lengths 1 and 0, and two empty sets even though
    // their lengths match.
    for (const DataList& bad : {DataList{&left}, DataList{&left, nullptr}, DataList{&left, &shorter},
                                DataList{&shorter, &shorter}})
        EXPECT_FALSE(CreateStereoSharedImageSetAlgorithm::createCompatible(bad, nullptr));

    CreateStereoSharedImageSetAlgorithm algorithm(&left, &right);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList outputs = algorithm.takeOutput();
    std::unique_ptr<StereoSharedImageSet> stereo = outputs.extractFirst<StereoSharedImageSet>();
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->size(), 1);
    // The output halves are the inputs' own SharedImage pointers, so no pixels were copied.
    EXPECT_EQ(stereo->get(0)->left(), left.getShared(0));
    EXPECT_EQ(stereo->get(0)->right(), right.getShared(0));
    const auto* carried = stereo->components().findComponent<StereoCalibrationDataComponent>();
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->leftToRightRegistration.value()(0, 3), 0.12);
}

TEST(StereoCalibrationDataComponent, ConfigurationRoundTripsEveryBit) {
    StereoCalibrationDataComponent calibration;
    EXPECT_TRUE(calibration.leftToRightRegistration.value().isIdentity());
    Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
    // A 0.1 rad rotation about a tilted axis and a translation of -0.1/3 give entries with no
    // short decimal form, so the exact comparisons below fail if the text round trip loses any
    // bits.
    registration.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 1, 0).normalized()).toRotationMatrix();
    registration(0, 3) = -0.1 / 3.0;
    calibration.leftToRightRegistration = registration;

    Properties properties;
    // configuration writes the component into `properties`; configure reads it back into a fresh
    // component.
    calibration.configuration(&properties);
    StereoCalibrationDataComponent restored;
    restored.configure(&properties);
    EXPECT_TRUE(restored == calibration);
    EXPECT_TRUE(restored.equals(calibration));

    StereoCalibrationDataComponent assigned;
    int emitted = 0;
    assigned.leftToRightRegistration.signalValueChanged.connect([&] { ++emitted; });
    assigned.assign(calibration);
    // The second assign passes equal values, so no further signal fires and `emitted` stays 1.
    assigned.assign(calibration);
    EXPECT_EQ(emitted, 1);
    EXPECT_TRUE(assigned.equals(calibration));
}
