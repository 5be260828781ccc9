#pragma once

// Registration steps of the base package's extension, called once, in this order, by the
// module entry (module.cpp). Later steps name classes of earlier ones in their signatures.

#include <pybind11/pybind11.h>

#include <string>

namespace Tervalon::BaseBindings {

namespace py = pybind11;

/// Users reach every class of this extension as tervalon.X (the package re-exports them), so
/// the classes carry that module: signatures, reprs, TypeError texts and pickles then name
/// them where users write them, not in this private extension. Applied as soon as a class
/// exists, before any signature names it; classes nested in it inherit the module.
inline void publishInPackage(py::handle type) { type.attr("__module__") = "tervalon"; }

/// A data object's name from Python: lone surrogates, as names read from file names that are
/// not UTF-8 come back, turn into those bytes again.
inline std::string nameFromPython(const py::str& name) {
    PyObject* encoded = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape");
    if (!encoded) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
}

/// AlgorithmExecutionError, IOError, IncompatibleError with process-wide translators.
void bindErrors(py::module_& m);
/// Configurable, Algorithm.
void bindConfigurable(py::module_& m);
/// DataComponentBase, DataComponentList.
void bindComponents(py::module_& m);
/// Data with its Kind and Modality enumerations, and InterpolationMode.
void bindData(py::module_& m);
/// SharedImage, SharedImageSet.
void bindImages(py::module_& m);
/// PointCloud, Mesh, TrackingSequence.
void bindGeometry(py::module_& m);
/// File input and output (for tervalon.io) and the log level.
void bindFunctions(py::module_& m);

}  // namespace Tervalon::BaseBindings
