#pragma once

// Private to the stereo algorithms: what they read from and write to stereo image sets.

#include "platform/vision/stereo/StereoGeometry.h"

#include <Eigen/Core>

#include <memory>

namespace Tervalon {
class Data;
class SharedImageSet;
class StereoSharedImageSet;
}

namespace Tervalon::StereoInputs {

/// The stereo image set `data` is, when it holds at least one pair; else null.
StereoSharedImageSet* usableStereoSet(Data* data);

/// Its two image sets and, when it carries a StereoCalibrationDataComponent, that
/// registration (left to right).
StereoGeometry::PairInputs pairOf(const StereoSharedImageSet& stereo);

/// The halves of an algorithm's input: the stereo set's when it has one, else the two sets.
StereoGeometry::PairInputs pairOf(const StereoSharedImageSet* stereo, const SharedImageSet* left,
                                  const SharedImageSet* right);

/// A new stereo image set of the two sets with a StereoCalibrationDataComponent holding
/// `rightFromLeft`; name and world placement come from `source`.
std::unique_ptr<Data> makeStereoSet(std::unique_ptr<SharedImageSet> left, std::unique_ptr<SharedImageSet> right,
                                    const Eigen::Matrix4d& rightFromLeft, const StereoSharedImageSet& source);

/// Records `rightFromLeft` in the set's StereoCalibrationDataComponent (added when missing).
void setRegistration(StereoSharedImageSet& stereo, const Eigen::Matrix4d& rightFromLeft);

}  // namespace Tervalon::StereoInputs
