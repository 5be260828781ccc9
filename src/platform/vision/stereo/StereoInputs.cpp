/*
 * Connects stereo image sets with the stereo geometry code: usableStereoSet screens an algorithm's
 * input, pairOf turns a stereo set or two loose sets into PairInputs for checkPair, and
 * makeStereoSet with setRegistration wrap results back into a stereo set carrying its
 * left-to-right registration.
 */
#include "platform/vision/stereo/StereoInputs.h"

#include "platform/data/Algorithm.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

namespace Tervalon::StereoInputs {

StereoSharedImageSet* usableStereoSet(Data* data) {
    // A null input also fails this cast, so it is refused as not being a stereo set.
    auto* stereo = dynamic_cast<StereoSharedImageSet*>(data);
    if (!stereo) {
        Algorithm::refuse("the input is not a stereo image set");
        return nullptr;
    }
    if (stereo->empty()) {
        Algorithm::refuse("the stereo image set is empty");
        return nullptr;
    }
    return stereo;
}

StereoGeometry::PairInputs pairOf(const StereoSharedImageSet& stereo) {
    StereoGeometry::PairInputs inputs;
    // Borrowed pointers, valid only while the stereo set holds its halves; size stays unset until
    // checkPair fills it.
    inputs.left = stereo.leftImageSet().get();
    inputs.right = stereo.rightImageSet().get();
    if (const auto* calibration = stereo.components().findComponent<StereoCalibrationDataComponent>())
        inputs.rightFromLeft = calibration->leftToRightRegistration.value();
    return inputs;
}

StereoGeometry::PairInputs pairOf(const StereoSharedImageSet* stereo, const SharedImageSet* left,
                                  const SharedImageSet* right) {
    // A stereo set wins and the loose sets are ignored; without one, no registration is given.
    if (stereo) return pairOf(*stereo);
    StereoGeometry::PairInputs inputs;
    inputs.left = left;
    inputs.right = right;
    return inputs;
}

std::unique_ptr<Data> makeStereoSet(std::unique_ptr<SharedImageSet> left, std::unique_ptr<SharedImageSet> right,
                                    const Eigen::Matrix4d& rightFromLeft, const StereoSharedImageSet& source) {
    auto stereo = std::make_unique<StereoSharedImageSet>(std::shared_ptr<SharedImageSet>(std::move(left)),
                                                         std::shared_ptr<SharedImageSet>(std::move(right)));
    stereo->setName(source.name());
    stereo->setMatrixToWorld(source.matrixToWorld());
    setRegistration(*stereo, rightFromLeft);
    return stereo;
}

void setRegistration(StereoSharedImageSet& stereo, const Eigen::Matrix4d& rightFromLeft) {
    // Each call builds a fresh component holding only this registration.
    auto calibration = std::make_unique<StereoCalibrationDataComponent>();
    calibration->leftToRightRegistration = rightFromLeft;
    stereo.components().addComponent(std::move(calibration));
}

}  // namespace Tervalon::StereoInputs
