#pragma once

#include <pybind11/pybind11.h>

#include "platform/data/DataList.h"

// Kept out of AlgorithmRunner.h, which C++ tests build without an interpreter: this check
// raises a Python exception.
namespace Tervalon::VisionPython {

/// Raises ValueError "Algorithm does not support input data" unless the algorithm class
/// accepts the inputs (its static createCompatible, asked without building an instance).
template <class AlgorithmT>
void requireCompatible(const DataList& inputs) {
    if (!AlgorithmT::createCompatible(inputs, nullptr))
        throw pybind11::value_error("Algorithm does not support input data");
}

}  // namespace Tervalon::VisionPython
