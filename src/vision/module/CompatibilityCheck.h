#pragma once

#include <pybind11/pybind11.h>

#include "platform/data/Algorithm.h"
#include "platform/data/DataList.h"

#include <string>

// Kept out of AlgorithmRunner.h, which C++ tests build without an interpreter: this check
// raises a Python exception.
namespace Tervalon::VisionPython {

/// Raises ValueError "Algorithm does not support input data" with `reason` attached as a
/// note (PEP 678) when there is one, so that it shows in the traceback and e.__notes__.
[[noreturn]] inline void raiseUnsupportedInput(const std::string& reason) {
    pybind11::object error = pybind11::reinterpret_borrow<pybind11::object>(PyExc_ValueError)(
        "Algorithm does not support input data");
    if (!reason.empty()) {
        PyObject* note = PyUnicode_DecodeUTF8(reason.data(), Py_ssize_t(reason.size()), "surrogateescape");
        if (!note) throw pybind11::error_already_set();
        error.attr("add_note")(pybind11::reinterpret_steal<pybind11::str>(note));
    }
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw pybind11::error_already_set();
}

/// Raises ValueError "Algorithm does not support input data" unless the algorithm class
/// accepts the inputs (its static createCompatible, asked without building an instance);
/// the reason it gave for refusing goes with the error as a note.
template <class AlgorithmT>
void requireCompatible(const DataList& inputs) {
    Algorithm::clearRefusal();
    if (!AlgorithmT::createCompatible(inputs, nullptr)) raiseUnsupportedInput(Algorithm::lastRefusal());
}

}  // namespace Tervalon::VisionPython
