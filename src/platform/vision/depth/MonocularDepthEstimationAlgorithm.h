#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/core/Properties.h"
#include "platform/data/Algorithm.h"

#include <string>

namespace Tervalon {

class SharedImageSet;

/// One depth map per image of an image set, and optionally one point cloud per image.
///
/// The estimator is built by MonocularDepthEstimationFactory from `p_methodName` and
/// configured from the sub-block "Depth Estimation Parameters" of the configuration; the
/// images are estimated in parallel threads. The run yields one depth map for every image
/// or fails: the first image without a depth map ends it with an Error status (the
/// estimator logs why) and no output, so depth maps are never paired with the wrong images.
///
/// Outputs, in order: the image set of depth maps (float32, one channel, modality DEPTH,
/// named "Depth", each with its image's placement, carrying a copy of the input's camera
/// calibration when it has one); then, with `p_exportPointClouds` and a
/// CameraCalibrationDataComponent on the input, one dense point cloud per image, in image
/// order, back-projected through the calibration (backProjectDepth) and coloured from the
/// image. Without a calibration there are no point clouds: the depth is relative, and no
/// camera says where its rays go. A calibration that does not fit the images fails the run
/// when point clouds are asked for.
///
/// The image set is borrowed: it must outlive the algorithm's last run.
class MonocularDepthEstimationAlgorithm : public Algorithm {
public:
    explicit MonocularDepthEstimationAlgorithm(SharedImageSet* images);
    ~MonocularDepthEstimationAlgorithm() override;

    /// True for one non-empty image set of 2-D RGB or RGBA images (uint8, uint16 or float32).
    static bool createCompatible(const DataList& data, Algorithm** algorithm);

    /// Also produce point clouds (when the images carry a camera calibration).
    ObservableParameter<bool> p_exportPointClouds{true};
    /// Name of the estimation method (MonocularDepthEstimationFactory::names()).
    ObservableParameter<std::string> p_methodName{"Depth Anything V2 Small"};

    /// "exportPointClouds", "method" and the estimator's settings in the sub-block
    /// "Depth Estimation Parameters" (kept as given, read by the estimator at run time).
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;

    static constexpr const char* kEstimatorBlock = "Depth Estimation Parameters";

protected:
    int run() override;

private:
    SharedImageSet* m_images = nullptr;
    Properties m_estimatorParameters;
};

}  // namespace Tervalon
