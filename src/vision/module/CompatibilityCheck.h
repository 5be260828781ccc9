#pragma once

#include <pybind11/pybind11.h>

#include "platform/data/Algorithm.h"
#include "platform/data/DataList.h"

#include <string>
#include <vector>

// Kept out of AlgorithmRunner.h, which C++ tests build without an interpreter: these checks
// raise Python exceptions.
namespace Tervalon::VisionPython {

/// Raises ValueError(message) with `notes` attached (PEP 678), so that they show in the
/// traceback and e.__notes__ while the message stays as callers know it. Text from C++ may
/// hold bytes that are not UTF-8 (a path): they become lone surrogates.
[[noreturn]] inline void raiseValueErrorWithNotes(const std::string& message, const std::vector<std::string>& notes) {
    const auto text = [](const std::string& t) {
        PyObject* decoded = PyUnicode_DecodeUTF8(t.data(), Py_ssize_t(t.size()), "surrogateescape");
        if (!decoded) throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::str>(decoded);
    };
    pybind11::object error = pybind11::reinterpret_borrow<pybind11::object>(PyExc_ValueError)(text(message));
    for (const std::string& note : notes) error.attr("add_note")(text(note));
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw pybind11::error_already_set();
}

/// Raises ValueError "Algorithm does not support input data" with `reason` attached as a
/// note when there is one.
[[noreturn]] inline void raiseUnsupportedInput(const std::string& reason) {
    raiseValueErrorWithNotes("Algorithm does not support input data",
                             reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{reason});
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
