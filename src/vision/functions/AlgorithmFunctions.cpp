// Binds nothing itself: runs the module-level function registrations in order over shared dummy inputs.
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/RegistrationSteps.h"

#include "platform/data/ImageDescriptor.h"
#include "platform/data/MemImage.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/data/TrackingSequence.h"

#include <Eigen/Core>

#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {

// Builds small inputs that registration steps use to construct algorithms and read default values,
// as bindAlign does. They are a point cloud from three two-element vector lists, an image set
// around one image, and a tracking sequence with an empty name.
DummyInputs::DummyInputs() {
    pointCloud = std::make_unique<PointCloud>(
        std::vector<Eigen::Vector3d>{{1, 0, 0}, {-1, 0, 0}}, std::vector<Eigen::Vector3d>{{1, 0, 0}, {0, 1, 0}},
        std::vector<Eigen::Vector3d>{{1, 0, 0}, {-1, 0, 0}}, 0, 0, "");
    const ImageDescriptor descriptor(GL_UNSIGNED_BYTE, 128, 72, 1, 3);
    std::shared_ptr<MemImage> image = MemImage::create(descriptor);
    imageSet = std::make_unique<SharedImageSet>(image);
    trackingSequence = std::make_unique<TrackingSequence>("");
}

// Releases the three inputs in the reverse of their creation order.
DummyInputs::~DummyInputs() {
    trackingSequence.reset();
    imageSet.reset();
    pointCloud.reset();
}

void bindAlgorithmFunctions(py::module_& module) {
    // Each step receives the module and the same DummyInputs. Steps run in this array order, which
    // is also the order the functions are added to the module.
    const FunctionRegistrationStep steps[] = {
        bindBallPivotingSurfaceReconstruction,
        bindCropPointClouds,
        bindCropMeshes,
        bindEstimateImageSharpness,
        bindExtractThresholdingFiducials,
        bindCompareTrackingSequences,
        bindTriangulatePointCloud,
        bindPoissonReconstruction,
        bindHandEyeCalibration,
        bindPointCloudCalibration,
        bindTextureMapping,
        bindCalibrateCamera,
        bindDetectMarkers,
        bindUndistortImages,
        bindGenerateMarkers,
        bindEstimateOpticalFlow,
        bindAlign,
        bindOptimizePoses,
        bindDetectMeshCollision,
    };
    // Built once before the first step and kept until the last step has returned.
    const DummyInputs dummies;
    for (FunctionRegistrationStep step : steps) step(module, dummies);
}

}  // namespace Tervalon::VisionPython
