#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace Tervalon {
class PointCloud;
class SharedImageSet;
class TrackingSequence;
}  // namespace Tervalon

// What the registration of the module-level functions shares with the files that register
// one function group each.
namespace Tervalon::VisionPython {

/// Small inputs on which library algorithms are default-constructed at registration, so
/// that their defaults can be read from them. They live for the whole registration step and
/// are destroyed in reverse order of construction.
struct DummyInputs {
    DummyInputs();
    ~DummyInputs();
    DummyInputs(const DummyInputs&) = delete;
    DummyInputs& operator=(const DummyInputs&) = delete;

    /// Two points, with normals and colours, not dense, unnamed.
    std::unique_ptr<PointCloud> pointCloud;
    /// One 128 x 72 image of three unsigned-byte channels.
    std::unique_ptr<SharedImageSet> imageSet;
    /// Empty and unnamed.
    std::unique_ptr<TrackingSequence> trackingSequence;
};

/// Registers the overloads of one Python name on the module; the registration of the
/// module-level functions calls these steps in its fixed order.
using FunctionRegistrationStep = void (*)(pybind11::module_& module, const DummyInputs& dummies);

// In the order of the module's attributes.
void bindBallPivotingSurfaceReconstruction(pybind11::module_& module, const DummyInputs& dummies);
void bindCropPointClouds(pybind11::module_& module, const DummyInputs& dummies);
void bindCropMeshes(pybind11::module_& module, const DummyInputs& dummies);
void bindEstimateImageSharpness(pybind11::module_& module, const DummyInputs& dummies);
void bindExtractThresholdingFiducials(pybind11::module_& module, const DummyInputs& dummies);
void bindCompareTrackingSequences(pybind11::module_& module, const DummyInputs& dummies);
void bindTriangulatePointCloud(pybind11::module_& module, const DummyInputs& dummies);
void bindPoissonReconstruction(pybind11::module_& module, const DummyInputs& dummies);
void bindHandEyeCalibration(pybind11::module_& module, const DummyInputs& dummies);
void bindPointCloudCalibration(pybind11::module_& module, const DummyInputs& dummies);
void bindTextureMapping(pybind11::module_& module, const DummyInputs& dummies);
void bindCalibrateCamera(pybind11::module_& module, const DummyInputs& dummies);
void bindDetectMarkers(pybind11::module_& module, const DummyInputs& dummies);
void bindUndistortImages(pybind11::module_& module, const DummyInputs& dummies);
void bindGenerateMarkers(pybind11::module_& module, const DummyInputs& dummies);
void bindEstimateOpticalFlow(pybind11::module_& module, const DummyInputs& dummies);
void bindAlign(pybind11::module_& module, const DummyInputs& dummies);
void bindOptimizePoses(pybind11::module_& module, const DummyInputs& dummies);
void bindDetectMeshCollision(pybind11::module_& module, const DummyInputs& dummies);

}  // namespace Tervalon::VisionPython
