#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/data/Algorithm.h"
#include "platform/vision/stereo/StereoReconstruction.h"

#include <memory>
#include <string>

namespace Tervalon {

class SharedImageSet;
class StereoSharedImageSet;

/// Disparity, depth and coloured point clouds of calibrated stereo pairs.
///
/// The inputs are a left and a right image set (8-bit, 1, 3 or 4 channels, pairs at equal
/// indices) or a stereo image set, and optionally a mask image set (one channel; one mask
/// for all pairs or one per pair). The cameras come from the CameraCalibrationDataComponent
/// of each image set and, for a stereo set, the StereoCalibrationDataComponent; the pairs
/// are rectified as StereoRectificationAlgorithm does (`alpha`, `zeroDisparityDepth`), unless
/// they are rectified already, in which case the pixels are used as they are.
///
/// The method is chosen by name (`reconstructionMethod`, one of the name() texts of the
/// StereoReconstruction classes) and configured from the sub-block
/// "Stereo Reconstruction Parameters" of the configuration. An unknown name fails the run;
/// so do the learned methods, which have no model weights here.
///
/// For every pair the method's disparity (pixels; NaN where none was found, or where the
/// rectified mask is 0, or differs from `selectedLabel` when that is not negative) gives
/// the depth through the reprojection matrix Q, in the units of the calibration's
/// translation, along the rectified left camera's axis (NaN where invalid), and a point
/// cloud of the valid pixels in the original left camera's frame, coloured by the
/// rectified left image. Pairs are processed in parallel.
///
/// Outputs, in order: the image sets "Disparity" and "Depth" (32-bit float, one image per
/// pair); with `exportRectifiedImages` "Left rectified", "Right rectified" and, with a mask,
/// "Mask rectified"; then one point cloud per pair. The inputs are borrowed, never changed.
class StereoReconstructionAlgorithm : public Algorithm {
public:
    static constexpr const char* kMethodBlock = "Stereo Reconstruction Parameters";

    StereoReconstructionAlgorithm(SharedImageSet* left, SharedImageSet* right, SharedImageSet* mask = nullptr);
    explicit StereoReconstructionAlgorithm(StereoSharedImageSet* stereo, SharedImageSet* mask = nullptr);
    ~StereoReconstructionAlgorithm() override;

    /// (left, right[, mask]) image sets of 8-bit images and equal length, or (stereo set[, mask]);
    /// the mask may be absent.
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    ObservableParameter<bool> exportRectifiedImages{false};
    ObservableParameter<int> selectedLabel{-1};
    ObservableParameter<double> alpha{1.0};
    ObservableParameter<double> zeroDisparityDepth{0.0};
    ObservableParameter<std::string> reconstructionMethod{std::string("Stereo Block Matching")};

    /// The method a run would use (null when `reconstructionMethod` names none).
    const StereoReconstruction* method() const { return m_method.get(); }

    /// Keys "exportRectifiedImages", "selectedLabel", "alpha", "zeroDisparityDepth",
    /// "reconstructionMethod" and the method's sub-block. Configuring with another method
    /// name creates that method, then configures it from the sub-block.
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

protected:
    int run() override;
    std::string logCategory() const override;

private:
    SharedImageSet* m_left = nullptr;
    SharedImageSet* m_right = nullptr;
    StereoSharedImageSet* m_stereo = nullptr;
    SharedImageSet* m_mask = nullptr;
    std::unique_ptr<StereoReconstruction> m_method;
};

}  // namespace Tervalon
