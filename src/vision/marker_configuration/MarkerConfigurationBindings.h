#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace Tervalon::VisionPython {

/// The predefined ArUco dictionaries as Python sees them. The marker records keep the
/// dictionary as a plain code; the code is exactly this enumeration's value.
enum class PyArucoDictionary : int32_t {
    DICT_4X4_50 = 0,
    DICT_4X4_100,
    DICT_4X4_250,
    DICT_4X4_1000,
    DICT_5X5_50,
    DICT_5X5_100,
    DICT_5X5_250,
    DICT_5X5_1000,
    DICT_6X6_50,
    DICT_6X6_100,
    DICT_6X6_250,
    DICT_6X6_1000,
    DICT_7X7_50,
    DICT_7X7_100,
    DICT_7X7_250,
    DICT_7X7_1000,
    DICT_ARUCO_ORIGINAL
};

/// Creates the submodule `marker_configuration` of `module` with the marker and board
/// descriptions, their enumerations, `save_marker` and `load_marker`.
void bindMarkerConfiguration(pybind11::module_& module);

/// The eight `save_marker` overloads and `load_marker` (called by bindMarkerConfiguration
/// once every class exists).
void bindMarkerFiles(pybind11::module_& submodule);

}  // namespace Tervalon::VisionPython
