// Binds platform/vision/calibration/CameraCalibrationDataComponent.h and CameraCalibrationSettings.h.
#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/calibration/CameraCalibrationSettings.h"
#include "vision/classes/ClassesBindings.h"
#include "vision/module/ComponentListAccess.h"
#include "vision/module/GivenDistortion.h"
#include "vision/module/ShapedArgument.h"
#include "vision/module/WholeNumbers.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

using PyBridgeTools::dedent;

namespace {

// Tag types given as template arguments to WholeNumbers, ShapedArgument and distortionSlots.
// `text` is the Python name of the value, and `holds` describes what it must contain.
struct ImageSize {
    static constexpr const char* text = "image_size";
};
struct Intrinsics {
    static constexpr const char* text = "intrinsic_matrix";
    static constexpr const char* holds = "the intrinsic matrix [fx 0 cx; 0 fy cy; 0 0 1]";
};
// Carries a second description and a hint because the meaning of the coefficient slots depends on
// the lens model, as decided where distortionSlots is called below.
struct Distortion {
    static constexpr const char* text = "distortion";
    static constexpr const char* holds = "the five coefficients k1, k2, p1, p2, k3";
    static constexpr const char* fisheyeHolds = "the fisheye camera's four coefficients k1, k2, k3, k4";
    static constexpr const char* fisheyeHint =
        "a fisheye camera's four k1, k2, k3, k4 are taken once its lensModel is 1";
};
struct Registration {
    static constexpr const char* text = "registration";
    static constexpr const char* holds = "the 4 x 4 transform from the camera to the world";
};
struct IntrinsicDeviations {
    static constexpr const char* text = "stdK";
    static constexpr const char* holds = "the four standard deviations of fx, fy, cx, cy";
};
struct DistortionDeviations {
    static constexpr const char* text = "stdDistortion";
    static constexpr const char* holds = "the five standard deviations of k1, k2, p1, p2, k3";
};

/// The component's value of the parameter for `value`, as its setter assigns it.
template <class T, class Argument>
T assignedValue(const CameraCalibrationDataComponent&, const Argument& value) {
    // Works when Argument is T itself or converts to it, as the checked wrappers are used here;
    // for the default Argument = T it passes the value through unchanged.
    return static_cast<const T&>(value);
}

/// A distortion's slots follow the component's lens model.
template <>
CameraCalibrationDataComponent::Vector5d assignedValue(const CameraCalibrationDataComponent& component,
                                                       const GivenDistortion& given) {
    // The lens model is read at the moment of assignment. Setting distortion before lensModel
    // therefore lays out the coefficients for the old model, so Python code should set lens_model
    // first.
    return distortionSlots<Distortion>(given, component.lensModel.value() == CameraCalibrationSettings::FISHEYE);
}

/// A read-write property over one observable parameter: reads give a copy (a matrix as a
/// C-ordered array), writes go through the parameter's assignment rule (the change signal
/// fires only for a real change). A write takes an `Argument` (a checked conversion of T,
/// such as WholeNumbers or ShapedArgument).
template <class T, class Argument = T>
void defParameter(py::class_<CameraCalibrationDataComponent, DataComponentBase,
                             std::unique_ptr<CameraCalibrationDataComponent>>& cls,
                  const char* name, ObservableParameter<T> CameraCalibrationDataComponent::*parameter,
                  const std::string& doc) {
    // Both lambdas capture the pointer-to-member, so one template serves every parameter. The
    // write goes through the parameter's own assignment.
    cls.def_property(
        name,
        py::cpp_function(
            [parameter](const CameraCalibrationDataComponent& c) {
                // if constexpr is needed because the two branches return different types; a plain
                // if would leave the lambda's return type undeducible.
                if constexpr (std::is_arithmetic_v<T>)
                    return (c.*parameter).value();
                else
                    return BaseBindings::rowMajor((c.*parameter).value());
            },
            py::return_value_policy::reference_internal),
        py::cpp_function([parameter](CameraCalibrationDataComponent& c,
                                            const Argument& value) { c.*parameter = assignedValue<T>(c, value); },
                         py::return_value_policy::reference_internal),
        doc.c_str());
}

}  // namespace

// pybind11 needs DataComponentBase to be bound before this runs, since it is named as the base
// class.
void bindCameraCalibrationDataComponent(py::module_& m) {
    using Component = CameraCalibrationDataComponent;
    py::class_<Component, DataComponentBase, std::unique_ptr<Component>> cls(m, "CameraCalibrationDataComponent");
    cls.attr("__doc__") = dedent("A data component storing the intrinsic calibration of a pinhole camera.", true);

    const std::string imageSizeDoc = dedent("Image size [Width, Height].", true);
    const std::string intrinsicDoc = dedent("Camera intrinsic calibration matrix.", true);
    const std::string distortionDoc =
        dedent("Distortion coefficients for the distortion model in OpenCV "
               "``<https://docs.opencv.org/4.x/dc/dbb/tutorial_py_calibration.html>``  [k1, k2, p1, p2, k3].",
               true);
    const std::string registrationDoc =
        dedent("Transformation matrix from the camera to the world coordinate system.", true);
    const std::string mreDoc = dedent("mean reprojection errors.", true);
    const std::string stdKDoc =
        dedent("Standard deviations estimated for intrinsic parameters fx, fy, cx and cy.", true);
    const std::string stdDistortionDoc =
        dedent("standard deviations estimated for camera distortion k1, k2, p1, p2, k3.", true);

    // The factory returns a unique_ptr to match the holder type declared for the class.
    cls.def(py::init([] { return std::make_unique<Component>(); }));
    // Writes to image_size pass through WholeNumbers<2, ImageSize>, so Python values are checked
    // before they reach the parameter.
    defParameter<Eigen::Vector2i, WholeNumbers<2, ImageSize>>(cls, "image_size", &Component::imageSize, imageSizeDoc);
    defParameter<Eigen::Matrix3d, ShapedArgument<Eigen::Matrix3d, Intrinsics>>(cls, "intrinsic_matrix", &Component::K,
                                                                                 intrinsicDoc);
    // Uses GivenDistortion together with the assignedValue specialization, so the stored five
    // slots follow the lens model.
    defParameter<Component::Vector5d, GivenDistortion>(cls, "distortion", &Component::distortion, distortionDoc);
    defParameter<Eigen::Matrix4d, ShapedArgument<Eigen::Matrix4d, Registration>>(
        cls, "registration", &Component::registration, registrationDoc);
    // Here T is deduced from the member and Argument defaults to T, so writes use pybind11's plain
    // conversion with no extra check.
    defParameter(cls, "mre", &Component::mre, mreDoc);
    defParameter<Eigen::Vector4d, ShapedArgument<Eigen::Vector4d, IntrinsicDeviations>>(cls, "stdK", &Component::stdK,
                                                                                         stdKDoc);
    defParameter<Component::Vector5d, ShapedArgument<Component::Vector5d, DistortionDeviations>>(
        cls, "stdDistortion", &Component::stdDistortion, stdDistortionDoc);

    bindComponentListAccess<Component>("camera_calibration");
}

void bindCameraCalibrationSettings(py::module_& m) {
    using Settings = CameraCalibrationSettings;
    py::class_<Settings, Configurable, std::unique_ptr<Settings>> cls(m, "CameraCalibrationSettings");

    // One list feeds both the constructor docstring and the property docstrings, so both say the
    // same thing. The index of each text must match placeholder {n} below and the property that
    // uses texts[n].
    const std::array<std::string, 12> texts = {
        "The lens model to use for calibration.",
        "Specifies whether the principal point should remain unchanged during the calibration (stays in the image "
        "center if no initial intrinsics provided).",
        "The ratio fx/fy stays the same as in the initial intrinsics.",
        "Radial distortion coefficients [k1, k2, k3] are set to zero and stay zero if this is enabled.",
        "Specifies which radial distortion coefficients [k1, k2, k3] should remain unchanged during calibration.",
        "If True, tangential distortion coefficients [p1, p2] are set to zero and remain unchanged.",
        "If True, recalibration is performed using images with a mean reprojection error below the threshold "
        "specified by reprojection_error_threshold.",
        "Enforces that both cameras have the same focal length in x and y directions during stereo calibration.",
        "If True, a subset of images will be automatically selected, instead of using all images.",
        "Maximum reprojection error for inliers used in recalibration when ``recalibrate_with_inliers`` is enabled.",
        "The minimum number of detected points required per image for calibration.",
        "Maximum number of images to select when automatic selection (``use_auto_selection``) is enabled.",
    };
    // fmt::runtime is needed because the format string is built at run time by dedent. Dedenting
    // happens before formatting, so the inserted texts are not dedented.
    const std::string initDoc = fmt::format(fmt::runtime(dedent(R"(
		Specifies parameters for camera calibration.

		Parameters:
			lens_model: {0}
			fix_principal_point: {1}
			fix_aspect_ratio: {2}
			zero_radial_distortion: {3}
			fix_radial_distortion: {4}
			zero_tangential_distortion: {5}
			recalibrate_with_inliers: {6}
			stereo_same_focal_length: {7}
			use_auto_selection: {8}
			reprojection_error_threshold: {9}
			min_detections: {10}
			max_selection: {11})",
                                                                 true)),
                                            texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6],
                                            texts[7], texts[8], texts[9], texts[10], texts[11]);

    // Only supplies default argument values. pybind11 converts each py::arg default when it is
    // built, so this object need only live until the def call returns.
    auto defaults = std::make_unique<Settings>();
    // Writes the fields directly, not through the set... methods that the properties below use.
    cls.def(py::init([](Settings::LensModel lensModel, bool fixPrincipalPoint, bool fixAspectRatio,
                        bool zeroRadialDistortion, std::array<bool, 3> fixRadialDistortion,
                        bool zeroTangentialDistortion, bool recalibrateWithInliers, bool stereoSameFocalLength,
                        bool useAutoSelection, double reprojectionErrorThreshold, int minDetections,
                        int maxSelection) {
                Settings s;
                s.m_lensModel = lensModel;
                s.m_fixPrincipalPoint = fixPrincipalPoint;
                s.m_fixAspectRatio = fixAspectRatio;
                s.m_zeroRadialDistortion = zeroRadialDistortion;
                s.m_fixRadialDistortion = fixRadialDistortion;
                s.m_zeroTangentialDistortion = zeroTangentialDistortion;
                s.m_recalibrateWithInliers = recalibrateWithInliers;
                s.m_stereoSameFocalLength = stereoSameFocalLength;
                s.m_useAutoSelection = useAutoSelection;
                s.m_reprojectionErrorThreshold = reprojectionErrorThreshold;
                s.m_minDetections = minDetections;
                s.m_maxSelection = maxSelection;
                return std::make_unique<Settings>(std::move(s));
            }),
            py::kw_only(), py::arg("lens_model") = Settings::STANDARD,
            py::arg("fix_principal_point") = defaults->fixPrincipalPoint(),
            py::arg("fix_aspect_ratio") = defaults->fixAspectRatio(),
            py::arg("zero_radial_distortion") = defaults->zeroRadialDistortion(),
            py::arg("fix_radial_distortion") = std::array<bool, 3>{false, false, false},
            py::arg("zero_tangential_distortion") = defaults->zeroTangentialDistortion(),
            py::arg("recalibrate_with_inliers") = defaults->recalibrateWithInliers(),
            py::arg("stereo_same_focal_length") = defaults->stereoSameFocalLength(),
            py::arg("use_auto_selection") = defaults->useAutoSelection(),
            py::arg("reprojection_error_threshold") = defaults->reprojectionErrorThreshold(),
            py::arg("min_detections") = defaults->minDetections(),
            py::arg("max_selection") = defaults->maxSelection(), initDoc.c_str());

    // Used for both getter and setter of every property below.
    constexpr auto policy = py::return_value_policy::reference_internal;
    // Captures cls by reference and dedents each text when the property is defined.
    auto property = [&](const char* name, auto getter, auto setter, const std::string& text) {
        cls.def_property(name, py::cpp_function(getter, policy), py::cpp_function(setter, policy),
                         dedent(text, true).c_str());
    };
    // lens_model and fix_radial_distortion read and write the m_ fields directly; the other
    // properties go through accessors.
    property(
        "lens_model", [](const Settings& s) { return s.m_lensModel; },
        [](Settings& s, Settings::LensModel value) { s.m_lensModel = value; }, texts[0]);
    property(
        "fix_principal_point", [](const Settings& s) { return s.fixPrincipalPoint(); },
        [](Settings& s, bool value) { s.setFixPrincipalPoint(value); }, texts[1]);
    property(
        "fix_aspect_ratio", [](const Settings& s) { return s.fixAspectRatio(); },
        [](Settings& s, bool value) { s.setFixAspectRatio(value); }, texts[2]);
    property(
        "zero_radial_distortion", [](const Settings& s) { return s.zeroRadialDistortion(); },
        [](Settings& s, bool value) { s.setZeroRadialDistortion(value); }, texts[3]);
    property(
        "fix_radial_distortion",
        [](const Settings& s) {
            // Reads back as a Python tuple of three bools. The setter takes std::array<bool, 3>
            // through pybind11/stl, which accepts only a sequence of exactly three.
            return std::make_tuple(s.m_fixRadialDistortion[0], s.m_fixRadialDistortion[1], s.m_fixRadialDistortion[2]);
        },
        [](Settings& s, const std::array<bool, 3>& value) { s.m_fixRadialDistortion = value; }, texts[4]);
    property(
        "zero_tangential_distortion", [](const Settings& s) { return s.zeroTangentialDistortion(); },
        [](Settings& s, bool value) { s.setZeroTangentialDistortion(value); }, texts[5]);
    property(
        "recalibrate_with_inliers", [](const Settings& s) { return s.recalibrateWithInliers(); },
        [](Settings& s, bool value) { s.setRecalibrateWithInliers(value); }, texts[6]);
    property(
        "stereo_same_focal_length", [](const Settings& s) { return s.stereoSameFocalLength(); },
        [](Settings& s, bool value) { s.setStereoSameFocalLength(value); }, texts[7]);
    property(
        "use_auto_selection", [](const Settings& s) { return s.useAutoSelection(); },
        [](Settings& s, bool value) { s.setUseAutoSelection(value); }, texts[8]);
    property(
        "reprojection_error_threshold", [](const Settings& s) { return s.reprojectionErrorThreshold(); },
        [](Settings& s, double value) { s.setReprojectionErrorThreshold(value); }, texts[9]);
    property(
        "min_detections", [](const Settings& s) { return s.minDetections(); },
        [](Settings& s, int value) { s.setMinDetections(value); }, texts[10]);
    property(
        "max_selection", [](const Settings& s) { return s.maxSelection(); },
        [](Settings& s, int value) { s.setMaxSelection(value); }, texts[11]);
}

}  // namespace Tervalon::VisionPython
