// Binds platform/vision/markers/MarkerConfiguration.h: the marker descriptions and detector parameters.
#include "base/RowMajor.h"
#include "vision/marker_configuration/MarkerConfigurationBindings.h"

#include "platform/bindings/Dedent.h"
#include "platform/vision/markers/MarkerConfiguration.h"
#include "vision/marker_configuration/MatrixPair.h"

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace Tervalon::VisionPython {

namespace {

using MC = MarkerConfiguration;

/// A grid size or cell size: a read-only copy out, any two-element vector in.
template <class Info, class Vector>
void defMatrixPair(py::class_<Info>& cls, const char* name, Vector Info::*member) {
    // Both lambdas capture the member pointer by value, so one helper serves every record and
    // field. Because the getter hands back a copy, a change takes effect only by assigning the
    // whole property, such as info.grid_size = (5, 7).
    cls.def_property(
        name, [member](const Info& info) { return ReadOnlyCopy<Vector>{info.*member}; },
        [member](Info& info, const AnyOrientation<Vector>& value) { info.*member = value.value; });
}

/// The dictionary code of a record, exchanged with Python as ArucoDictionary.
template <class Info>
void defDictionaryPair(py::class_<Info>& cls, int Info::*member) {
    // The stored int is cast to the enumeration without a range check, and the setter casts it
    // back; DICT_5X5_100 is code 5 both ways. The Python name is always "dictionary".
    cls.def_property(
        "dictionary", [member](const Info& info) { return PyArucoDictionary(info.*member); },
        [member](Info& info, PyArucoDictionary value) { info.*member = static_cast<int>(value); });
}

}  // namespace

void bindMarkerConfiguration(py::module_& module) {
    // All classes and enumerations below live in this submodule, not in module itself.
    py::module_ sub = module.def_submodule("marker_configuration");
    sub.attr("__doc__") = PyBridgeTools::dedent(
        "Specifies parameters for different types of single markers or marker boards.", true);

    // Every type exists before the first member is defined, so that all signatures name
    // the Python types.
    py::class_<MC::DetectorParameters> detectorParameters(sub, "DetectorParameters");
    py::class_<MC::ArucoMarkerInfo> arucoMarkerInfo(sub, "ArucoMarkerInfo");
    py::class_<MC::ArucoBoardInfo> arucoBoardInfo(sub, "ArucoBoardInfo");
    py::class_<MC::CharucoBoardInfo> charucoBoardInfo(sub, "CharucoBoardInfo");
    py::class_<MC::ChessboardInfo> chessboardInfo(sub, "ChessboardInfo");
    py::class_<MC::CircleBoardInfo> circleBoardInfo(sub, "CircleBoardInfo");
    py::class_<MC::AprilTagInfo> aprilTagInfo(sub, "AprilTagInfo");
    py::class_<MC::AprilTagBoardInfo> aprilTagBoardInfo(sub, "AprilTagBoardInfo");
    py::class_<MC::STagInfo> stagInfo(sub, "STagInfo");
    // HD is nested in the STagInfo class, and CornerRefineMethod in DetectorParameters;
    // ArucoDictionary and AprilTagFamily sit at submodule level.
    py::enum_<MC::STagInfo::HD> stagHD(stagInfo, "HD");
    py::class_<MC::CircleBoardDetectorParameters> circleBoardDetectorParameters(sub, "CircleBoardDetectorParameters");
    py::enum_<MC::DetectorParameters::CornerRefineMethod> cornerRefineMethod(detectorParameters, "CornerRefineMethod");
    py::enum_<PyArucoDictionary> arucoDictionary(sub, "ArucoDictionary");
    py::enum_<MC::AprilTagFamily> aprilTagFamily(sub, "AprilTagFamily");

    using DP = MC::DetectorParameters;
    // Each attribute reads and writes the C++ field directly; no range or consistency check
    // happens here.
    detectorParameters.def(py::init<>())
        .def_readwrite("adaptive_thresh_win_size_min", &DP::adaptive_thresh_win_size_min)
        .def_readwrite("adaptive_thresh_win_size_max", &DP::adaptive_thresh_win_size_max)
        .def_readwrite("adaptive_thresh_win_size_step", &DP::adaptive_thresh_win_size_step)
        .def_readwrite("adaptive_thresh_constant", &DP::adaptive_thresh_constant)
        .def_readwrite("min_marker_perimeter_rate", &DP::min_marker_perimeter_rate)
        .def_readwrite("max_marker_perimeter_rate", &DP::max_marker_perimeter_rate)
        .def_readwrite("polygonal_approx_accuracy_rate", &DP::polygonal_approx_accuracy_rate)
        .def_readwrite("min_corner_distance_rate", &DP::min_corner_distance_rate)
        .def_readwrite("min_distance_to_border", &DP::min_distance_to_border)
        .def_readwrite("min_marker_distance_rate", &DP::min_marker_distance_rate)
        .def_readwrite("corner_refinement_method", &DP::corner_refinement_method)
        .def_readwrite("corner_refinement_win_size", &DP::corner_refinement_win_size)
        .def_readwrite("corner_refinement_max_iterations", &DP::corner_refinement_max_iterations)
        .def_readwrite("corner_refinement_min_accuracy", &DP::corner_refinement_min_accuracy)
        .def_readwrite("marker_border_bits", &DP::marker_border_bits)
        .def_readwrite("perspective_remove_pixel_per_cell", &DP::perspective_remove_pixel_per_cell)
        .def_readwrite("perspective_remove_ignored_margin_per_cell", &DP::perspective_remove_ignored_margin_per_cell)
        .def_readwrite("max_erroneous_bits_in_border_rate", &DP::max_erroneous_bits_in_border_rate)
        .def_readwrite("min_otsu_std_dev", &DP::min_otsu_std_dev)
        .def_readwrite("error_correction_rate", &DP::error_correction_rate);

    // The chain is broken because defDictionaryPair is a free function that takes the class object
    // and cannot be chained. "detectorParams" keeps the camel case it has here.
    arucoMarkerInfo.def(py::init<>())
        .def_readwrite("id", &MC::ArucoMarkerInfo::id);
    defDictionaryPair(arucoMarkerInfo, &MC::ArucoMarkerInfo::dictionary);
    arucoMarkerInfo.def_readwrite("size", &MC::ArucoMarkerInfo::size)
        .def_readwrite("transform", &MC::ArucoMarkerInfo::transform)
        .def_readwrite("detectorParams", &MC::ArucoMarkerInfo::detectorParams);

    using AB = MC::ArucoBoardInfo;
    arucoBoardInfo.def(py::init<>());
    // Only grid_size goes through defMatrixPair; cell_size is a plain field, whereas
    // ChessboardInfo below passes both through it.
    defMatrixPair(arucoBoardInfo, "grid_size", &AB::grid_size);
    arucoBoardInfo.def_readwrite("cell_size", &AB::cell_size)
        .def_readwrite("marker_separation", &AB::marker_separation);
    defDictionaryPair(arucoBoardInfo, &AB::dictionary);
    arucoBoardInfo.def_readwrite("starting_marker", &AB::starting_marker)
        .def_readwrite("detector_params", &AB::detector_params)
        .def("requested_markers", &AB::requestedMarkers);

    using CB = MC::CharucoBoardInfo;
    charucoBoardInfo.def(py::init<>());
    defMatrixPair(charucoBoardInfo, "grid_size", &CB::grid_size);
    charucoBoardInfo.def_readwrite("cell_size", &CB::cell_size)
        .def_readwrite("marker_size", &CB::marker_size);
    defDictionaryPair(charucoBoardInfo, &CB::dictionary);
    charucoBoardInfo.def_readwrite("starting_marker", &CB::starting_marker)
        .def_readwrite("min_adjacent_markers", &CB::min_adjacent_markers)
        .def_readwrite("detector_params", &CB::detector_params)
        .def("requested_markers", &CB::requestedMarkers);

    using Chess = MC::ChessboardInfo;
    // A chessboard carries no dictionary or detector parameters, only sizes and the corner window.
    chessboardInfo.def(py::init<>());
    defMatrixPair(chessboardInfo, "grid_size", &Chess::grid_size);
    defMatrixPair(chessboardInfo, "cell_size", &Chess::cell_size);
    chessboardInfo.def_readwrite("corner_refinement_win_size", &Chess::corner_refinement_win_size);

    using Circle = MC::CircleBoardInfo;
    circleBoardInfo.def(py::init<>());
    defMatrixPair(circleBoardInfo, "grid_size", &Circle::grid_size);
    circleBoardInfo.def_readwrite("circle_spacing", &Circle::circle_spacing)
        .def_readwrite("diameter", &Circle::symmetric_grid)
        .def_readwrite("detector_params", &Circle::detector_params);

    // The getter passes a copy of the matrix through BaseBindings::rowMajor instead of exposing
    // the field. The setter takes whatever pybind11's Eigen caster turns into a 4x4 double matrix.
    aprilTagInfo.def(py::init<>())
        .def_property(
            "transformation", [](const MC::AprilTagInfo& tag) { return BaseBindings::rowMajor(tag.transformation); },
            [](MC::AprilTagInfo& tag, const Eigen::Matrix4d& value) { tag.transformation = value; })
        .def_readwrite("id", &MC::AprilTagInfo::id)
        .def_readwrite("family", &MC::AprilTagInfo::family)
        .def_readwrite("marker_size", &MC::AprilTagInfo::marker_size);

    using ATB = MC::AprilTagBoardInfo;
    // family takes the AprilTagFamily enumeration registered earlier on the submodule.
    aprilTagBoardInfo.def(py::init<>());
    defMatrixPair(aprilTagBoardInfo, "grid_size", &ATB::grid_size);
    aprilTagBoardInfo.def_readwrite("marker_size", &ATB::marker_size)
        .def_readwrite("marker_separation", &ATB::marker_separation)
        .def_readwrite("family", &ATB::family);

    // library_hd takes the HD enumeration nested in this class.
    stagInfo.def(py::init<>())
        .def_property(
            "transformation", [](const MC::STagInfo& tag) { return BaseBindings::rowMajor(tag.transformation); },
            [](MC::STagInfo& tag, const Eigen::Matrix4d& value) { tag.transformation = value; })
        .def_readwrite("id", &MC::STagInfo::id)
        .def_readwrite("diameter", &MC::STagInfo::diameter)
        .def_readwrite("library_hd", &MC::STagInfo::library_hd);

    using BP = MC::CircleBoardDetectorParameters;
    // Defaults come from the C++ default constructor; "filterByArea" keeps its camel case.
    circleBoardDetectorParameters.def(py::init<>())
        .def_readwrite("threshold_step", &BP::threshold_step)
        .def_readwrite("min_threshold", &BP::min_threshold)
        .def_readwrite("max_threshold", &BP::max_threshold)
        .def_readwrite("min_repeatability", &BP::min_repeatability)
        .def_readwrite("min_dist_between_blobs", &BP::min_dist_between_blobs)
        .def_readwrite("filter_by_color", &BP::filter_by_color)
        .def_readwrite("blob_color", &BP::blob_color)
        .def_readwrite("filterByArea", &BP::filterByArea)
        .def_readwrite("min_area", &BP::min_area)
        .def_readwrite("max_area", &BP::max_area)
        .def_readwrite("filter_by_circularity", &BP::filter_by_circularity)
        .def_readwrite("min_circularity", &BP::min_circularity)
        .def_readwrite("max_circularity", &BP::max_circularity)
        .def_readwrite("filter_by_inertia", &BP::filter_by_inertia)
        .def_readwrite("min_inertia_ratio", &BP::min_inertia_ratio)
        .def_readwrite("max_inertia_ratio", &BP::max_inertia_ratio)
        .def_readwrite("filter_by_convexity", &BP::filter_by_convexity)
        .def_readwrite("min_convexity", &BP::min_convexity)
        .def_readwrite("max_convexity", &BP::max_convexity);

    // Enumeration members; alphabetical for CornerRefineMethod, by value for the others.
    cornerRefineMethod.value("APRIL_TAG", DP::APRIL_TAG)
        .value("CONTOUR", DP::CONTOUR)
        .value("NONE", DP::NONE)
        .value("SUBPIXEL", DP::SUBPIXEL);

    using D = PyArucoDictionary;
    // Each name maps to the enumerator of the same name, so the codes run 0 for DICT_4X4_50 to 16
    // for DICT_ARUCO_ORIGINAL.
    arucoDictionary.value("DICT_4X4_50", D::DICT_4X4_50)
        .value("DICT_4X4_100", D::DICT_4X4_100)
        .value("DICT_4X4_250", D::DICT_4X4_250)
        .value("DICT_4X4_1000", D::DICT_4X4_1000)
        .value("DICT_5X5_50", D::DICT_5X5_50)
        .value("DICT_5X5_100", D::DICT_5X5_100)
        .value("DICT_5X5_250", D::DICT_5X5_250)
        .value("DICT_5X5_1000", D::DICT_5X5_1000)
        .value("DICT_6X6_50", D::DICT_6X6_50)
        .value("DICT_6X6_100", D::DICT_6X6_100)
        .value("DICT_6X6_250", D::DICT_6X6_250)
        .value("DICT_6X6_1000", D::DICT_6X6_1000)
        .value("DICT_7X7_50", D::DICT_7X7_50)
        .value("DICT_7X7_100", D::DICT_7X7_100)
        .value("DICT_7X7_250", D::DICT_7X7_250)
        .value("DICT_7X7_1000", D::DICT_7X7_1000)
        .value("DICT_ARUCO_ORIGINAL", D::DICT_ARUCO_ORIGINAL);

    using F = MC::AprilTagFamily;
    // Only the names are given here; the numbers behind them come from MarkerConfiguration.
    aprilTagFamily.value("Tag16h5", F::Tag16h5)
        .value("Tag25h9", F::Tag25h9)
        .value("Tag36h10", F::Tag36h10)
        .value("Tag36h11", F::Tag36h11)
        .value("TagCircle21h7", F::TagCircle21h7)
        .value("TagCircle49h12", F::TagCircle49h12)
        .value("TagCustom48h12", F::TagCustom48h12)
        .value("TagStandard41h12", F::TagStandard41h12)
        .value("TagStandard52h13", F::TagStandard52h13);

    using HD = MC::STagInfo::HD;
    // These names are what Python shows for an STagInfo's library_hd.
    stagHD.value("HD11", HD::HD11)
        .value("HD13", HD::HD13)
        .value("HD15", HD::HD15)
        .value("HD17", HD::HD17)
        .value("HD19", HD::HD19)
        .value("HD21", HD::HD21)
        .value("HD23", HD::HD23);

    // This comes last because save_marker and load_marker signatures name these classes, which
    // must already be registered.
    bindMarkerFiles(sub);
}

}  // namespace Tervalon::VisionPython
