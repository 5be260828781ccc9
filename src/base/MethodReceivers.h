#pragma once

// Shared by both extensions: run once at the end of a module's registration.

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <unordered_set>

namespace Tervalon::BaseBindings {

namespace ReceiverDetail {

namespace py = pybind11;

/// pybind11 checks the receiver of a method against None only when the method names its
/// arguments; a method or property bound without names takes None as a null object, and
/// `Mesh.compute_vertex_normals(None)` or `PointCloud.width.fget(None)` then dereferences
/// it. Giving such overloads the receiver record that named methods get refuses None with
/// the usual TypeError. The record only adds the check: the dispatcher reads the records of
/// further unnamed arguments as absent, as before.
inline void refuseNoneReceiver(py::handle callable) {
    if (!callable) return;
    if (PyInstanceMethod_Check(callable.ptr())) callable = PyInstanceMethod_GET_FUNCTION(callable.ptr());
    py::handle function = py::detail::get_function(callable);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    py::handle self = PyCFunction_GET_SELF(function.ptr());
    if (!self || !py::isinstance<py::capsule>(self)) return;
    auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) return;
    for (auto* record = capsule.get_pointer<py::detail::function_record>(); record; record = record->next)
        if (record->is_method && record->args.empty() && record->nargs > 0)
            // pybind11 frees the names of the records it holds when the module goes away.
            record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
}

inline void visitClass(py::handle type, std::unordered_set<PyObject*>& seen) {
    if (!seen.insert(type.ptr()).second) return;
    py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
    for (auto item : members) {
        py::handle value = item.second;
        if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            refuseNoneReceiver(py::getattr(value, "fget", py::none()));
            refuseNoneReceiver(py::getattr(value, "fset", py::none()));
        } else if (PyType_Check(value.ptr())) {
            visitClass(value, seen);
        } else {
            refuseNoneReceiver(value);
        }
    }
}

inline void visitModule(py::handle module, const std::string& root, std::unordered_set<PyObject*>& seen) {
    if (!seen.insert(module.ptr()).second) return;
    py::dict members = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    for (auto item : members) {
        py::handle value = item.second;
        if (PyType_Check(value.ptr())) {
            visitClass(value, seen);
        } else if (PyModule_Check(value.ptr())) {
            const std::string name = py::str(value.attr("__name__"));
            if (name.rfind(root + ".", 0) == 0) visitModule(value, root, seen);
        }
    }
}

}  // namespace ReceiverDetail

/// Makes every method and property of the classes in `module` and its submodules refuse None
/// as the object it is called on (see refuseNoneReceiver).
inline void refuseNoneReceivers(pybind11::module_& module) {
    std::unordered_set<PyObject*> seen;
    ReceiverDetail::visitModule(module, pybind11::str(module.attr("__name__")), seen);
}

}  // namespace Tervalon::BaseBindings
