#pragma once

#include <pybind11/pybind11.h>

// The registration steps of the stereo submodule, in the order in which bindStereo calls
// them. Each takes the submodule `tervalon.vision.stereo`.
namespace Tervalon::VisionPython {

// StereoCalibrationBindings.cpp: the StereoCalibrationDataComponent class and the
// stereo_calibration access on DataComponentList.
void bindStereoCalibration(pybind11::module_& stereo);
// StereoImageBindings.cpp: StereoImage and StereoSharedImageSet, both class objects first,
// then their members.
void bindStereoImages(pybind11::module_& stereo);

// StereoAlgorithmBindings.cpp: the reconstruction result record.
void bindStereoReconstructionResult(pybind11::module_& stereo);
// StereoAlgorithmBindings.cpp: StereoReconstructionParameters and its four method classes.
void bindStereoReconstructionParameters(pybind11::module_& stereo);

// StereoConversionBindings.cpp: save, convert_interlaced_to_stereo (two overloads),
// convert_side_by_side_to_stereo.
void bindStereoConversions(pybind11::module_& stereo);

// StereoAlgorithmBindings.cpp: register_camera (sixteen overloads) and
// compute_camera_registration_transform.
void bindCameraRegistration(pybind11::module_& stereo);
// StereoAlgorithmBindings.cpp: rectify (two overloads).
void bindStereoRectification(pybind11::module_& stereo);
// StereoAlgorithmBindings.cpp: stereo_reconstruction (two overloads with their default
// parameter objects).
void bindStereoReconstruction(pybind11::module_& stereo);

}  // namespace Tervalon::VisionPython
