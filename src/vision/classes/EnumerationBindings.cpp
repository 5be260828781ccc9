// Binds enumerations of platform/vision/{calibration/CameraCalibrationSettings,handeye/HandEyeCalibrationAlgorithm,alignment/MeshAlignmentAlgorithm,posegraph/PoseGraphOptimizationAlgorithm,reconstruction/Poisson*,ml/MLHelpers}.h.
#include <pybind11/pybind11.h>

#include "platform/bindings/Dedent.h"
#include "platform/core/String.h"
#include "platform/vision/alignment/MeshAlignmentAlgorithm.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"
#include "platform/vision/handeye/HandEyeCalibrationAlgorithm.h"
#include "platform/vision/ml/MLHelpers.h"
#include "platform/vision/posegraph/PoseGraphOptimizationAlgorithm.h"
#include "platform/vision/reconstruction/PoissonReconstruction.h"
#include "platform/vision/reconstruction/PoissonSurfaceReconstructionAlgorithm.h"
#include "vision/classes/ClassesBindings.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

void bindEnumerations(py::module_& m) {
    using PyBridgeTools::dedent;

    // Each nested C++ enumeration is registered at module level under a name prefixed with its
    // owning algorithm; for example, HandEyeCalibrationAlgorithm::CalibrationMethod becomes
    // HandEyeCalibrationMethod, and StreamInfo becomes HandEyeCalibrationStreamInfo.
    py::enum_<HandEyeCalibrationAlgorithm::CalibrationMethod>(m, "HandEyeCalibrationMethod")
        .value("TSAI_LENZ", HandEyeCalibrationAlgorithm::TSAI_LENZ)
        .value("GLOBAL_MLSL", HandEyeCalibrationAlgorithm::GLOBAL_MLSL);

    // The four stream enumerators are reached through the class scope without naming the
    // enumeration, as in the method enum above.
    py::enum_<HandEyeCalibrationAlgorithm::StreamInfo>(m, "HandEyeCalibrationStreamInfo")
        .value("CALIB_TO_CAM", HandEyeCalibrationAlgorithm::CALIB_TO_CAM)
        .value("CAM_TO_CALIB", HandEyeCalibrationAlgorithm::CAM_TO_CALIB)
        .value("HAND_TO_BASE", HandEyeCalibrationAlgorithm::HAND_TO_BASE)
        .value("BASE_TO_HAND", HandEyeCalibrationAlgorithm::BASE_TO_HAND);

    // These enumerators are written with the enumeration name as well as the class scope, unlike
    // the two enums above.
    py::enum_<HandEyeCalibrationAlgorithm::CalibrationType>(m, "HandEyeCalibrationType")
        .value("EYE_IN_HAND", HandEyeCalibrationAlgorithm::CalibrationType::EYE_IN_HAND)
        .value("EYE_ON_BASE", HandEyeCalibrationAlgorithm::CalibrationType::EYE_ON_BASE);

    // Each value of this enum carries its own docstring, passed through dedent with true before
    // being given to pybind11; the other enums here without per-value text get none.
    py::enum_<PoissonReconstruction::DensityThresholdMode>(m, "PoissonReconstructionDensityThresholdMode")
        .value("NONE", PoissonReconstruction::NONE,
               dedent("No thresholding is applied on the vertices, all contribute to the final mesh.", true).c_str())
        .value("QUANTILE_DENSITY", PoissonReconstruction::QUANTILE_DENSITY,
               dedent("Applies alpha trimming on the vertices that are below a certain quantile in the density "
                      "histogram. The quantile value is controlled by ``PoissonParams.densityThreshold``.",
                      true)
                   .c_str())
        .value("MEDIAN_DENSITY", PoissonReconstruction::MEDIAN_DENSITY,
               dedent("Applies binary thresholding on the vertices that have a lower density than a certain "
                      "percentage of the median value of the density histogram. The percentage value is "
                      "controlled by ``PoissonParams.medianDensityPercentageThreshold``.",
                      true)
                   .c_str())
        .value("ABSOLUTE_DENSITY", PoissonReconstruction::ABSOLUTE_DENSITY,
               dedent("Uses absolute density threshold. The value is controlled by "
                      "`PoissonParams.absoluteDensityThreshold`.",
                      true)
                   .c_str());

    // The three color sources also get per-value docstrings, built the same way as the density
    // threshold modes.
    py::enum_<PoissonSurfaceReconstructionAlgorithm::ColorSource>(m, "PoissonReconstructionColorSource")
        .value("COLOR", PoissonSurfaceReconstructionAlgorithm::COLOR,
               dedent("Take the color information from point-cloud.", true).c_str())
        .value("NO_COLOR", PoissonSurfaceReconstructionAlgorithm::NO_COLOR,
               dedent("Do not use any color information.", true).c_str())
        .value("DENSITY", PoissonSurfaceReconstructionAlgorithm::DENSITY,
               dedent("Colormap the density information.", true).c_str());

    // Lens models are registered without docstrings, so the Python values show only their names.
    py::enum_<CameraCalibrationSettings::LensModel>(m, "CameraCalibrationLensModel")
        .value("STANDARD", CameraCalibrationSettings::STANDARD)
        .value("FISHEYE", CameraCalibrationSettings::FISHEYE);

    using Vision::MLHelpers::MLModelType;
    // Kept as a named object instead of a chained expression, because its values are added one at
    // a time in the loop below.
    py::enum_<MLModelType> modelType(
        m, "MLModelType",
        dedent("The type of the runtime Machine Learning model, used in the vision module.", true).c_str());
    // Registers exactly the enumerators with integer values 0 through 4; an MLModelType value
    // outside that range is not exposed to Python.
    for (int value = 0; value <= 4; ++value) {
        const auto type = static_cast<MLModelType>(value);
        std::string name = Vision::MLHelpers::modelTypeToString(type);
        // Turns the library's display string into a Python identifier, e.g. a name "ab-cd" becomes
        // "AB_CD": dashes are replaced first, then the whole string is upper-cased.
        name = String::toUpper(String::replaceAll(name, "-", "_"));
        modelType.value(name.c_str(), type);
    }

    using Icp = MeshAlignmentAlgorithm::ICPAlgorithm;
    // All seven ICP and registration modes are listed explicitly under the alias Icp, in the order
    // they appear in the Python enum.
    py::enum_<Icp>(m, "AlignmentIcpAlgorithm")
        .value("PROJECTIVE_POINT_TO_PLANE_ICP", Icp::PROJECTIVE_POINT_TO_PLANE_ICP)
        .value("POINT_TO_POINT_ICP", Icp::POINT_TO_POINT_ICP)
        .value("POINT_TO_PLANE_ICP", Icp::POINT_TO_PLANE_ICP)
        .value("GENERALIZED_ICP", Icp::GENERALIZED_ICP)
        .value("RANSAC_GLOBAL_REGISTRATION", Icp::RANSAC_GLOBAL_REGISTRATION)
        .value("FAST_GLOBAL_REGISTRATION", Icp::FAST_GLOBAL_REGISTRATION)
        .value("MANUAL_CORRESPONDENCES", Icp::MANUAL_CORRESPONDENCES);

    // The two pose graph modes are registered without docstrings.
    py::enum_<PoseGraphOptimizationAlgorithm::Mode>(m, "PoseGraphOptimizationMode")
        .value("MOTION_AVERAGING", PoseGraphOptimizationAlgorithm::MOTION_AVERAGING)
        .value("LEAST_SQUARES", PoseGraphOptimizationAlgorithm::LEAST_SQUARES);
}

}  // namespace Tervalon::VisionPython
