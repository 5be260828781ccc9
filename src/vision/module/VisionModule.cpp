// Binds nothing itself: the tervalon.vision entry, version test first.
// The module entry. Written out instead of PYBIND11_MODULE because the version test,
// the module definition and the conversion of start-up errors follow rules of their own.
#include "vision/module/PythonVersion.h"
#include "vision/module/VisionBindings.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace Tervalon::VisionPython;

extern "C" PYBIND11_EXPORT PyObject* PyInit_vision() {
    const std::string compiledFor = compiledPythonVersion();
    const char* runningVersion = Py_GetVersion();
    if (!isCompatiblePythonVersion(compiledFor, runningVersion)) {
        PyErr_SetString(PyExc_ImportError,
                        pythonVersionMismatchMessage(compiledFor, runningVersion).c_str());
        return nullptr;
    }

    // Shared with the base package, whose classes and translators are found through it.
    py::detail::get_internals();

    static PyModuleDef moduleDef{};
    auto module = py::module_::create_extension_module("vision", nullptr, &moduleDef);
    try {
        VisionBindings bindings(module);
        bindings.bind();
        return module.release().ptr();
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
