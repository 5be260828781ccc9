#pragma once

#include "platform/data/Algorithm.h"

namespace Tervalon {

class SharedImageSet;

/// Pairs a left and a right image set into one StereoSharedImageSet.
///
/// The output holds two new image sets that share the inputs' images (no pixel is copied)
/// and carry each input's name, components (camera calibrations included), placement and
/// modality. A StereoCalibrationDataComponent found on either input (the left one first) is
/// copied onto the stereo set. A failed run produces no output.
///
/// Both image sets are borrowed: they must outlive the algorithm's last run.
class CreateStereoSharedImageSetAlgorithm : public Algorithm {
public:
    CreateStereoSharedImageSetAlgorithm(SharedImageSet* left, SharedImageSet* right);
    ~CreateStereoSharedImageSetAlgorithm() override;

    /// True for exactly two non-empty image sets of equal length.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

protected:
    int run() override;
    std::string logCategory() const override { return "CreateStereoSharedImageSetAlgorithm"; }

private:
    SharedImageSet* m_left;
    SharedImageSet* m_right;
};

}  // namespace Tervalon
