#pragma once

#include <pybind11/pybind11.h>

#include "vision/module/RegistrationSteps.h"

// Registration pieces of the vision classes; bindVisionClasses and bindResultClasses (declared
// with the other registration steps) call them in their fixed order.
namespace Tervalon::VisionPython {

/// `CameraCalibrationDataComponent` and the `camera_calibration` access of `DataComponentList`.
void bindCameraCalibrationDataComponent(pybind11::module_& m);
/// `CameraCalibrationSettings`, with keyword defaults read from a default-constructed object.
void bindCameraCalibrationSettings(pybind11::module_& m);
/// `PoseGraphOptimization.Constraint`.
void bindPoseGraphConstraint(pybind11::handle poseGraphClass);
/// `PoseGraphOptimization.LeastSquaresSolution`, its `RobustKernel` and the members of
/// `PoseGraphOptimization`.
void bindPoseGraph(pybind11::handle poseGraphClass);
/// `TrackingSequenceStatisticsFloat` and `TrackingSequenceStatisticsArray2`.
void bindTrackingStatisticsClasses(pybind11::module_& m);
/// `CameraCalibrationResult` and `MarkerDetectionResult`.
void bindCalibrationResults(pybind11::module_& m);

}  // namespace Tervalon::VisionPython
