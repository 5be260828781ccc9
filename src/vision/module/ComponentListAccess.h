#pragma once

#include "platform/data/DataComponent.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace Tervalon::VisionPython {

/// Adds to the base package's DataComponentList class a read-only property
/// `propertyName` that finds the component of exactly type T (None when absent), and an
/// `add` overload for T, chained after the overloads `add` already has. Both return the
/// component held by the list with the reference-internal policy: the returned object
/// keeps the list (and so its data object) alive, so it can never dangle.
template <class T>
void bindComponentListAccess(const std::string& propertyName) {
    namespace py = pybind11;
    py::module_ base = py::module_::import("tervalon");
    auto listClass = py::reinterpret_borrow<py::class_<DataComponentList>>(base.attr("DataComponentList"));
    if (!py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(listClass.ptr())))
        throw std::runtime_error("tervalon.DataComponentList is not a registered class");

    listClass.def_property_readonly(
        propertyName.c_str(), [](DataComponentList& list) { return list.findComponent<T>(); },
        py::return_value_policy::reference_internal);

    listClass.attr("add") = py::cpp_function(
        [](DataComponentList& list, const T& component) -> DataComponentBase* {
            std::unique_ptr<DataComponentBase> copy = component.clone();
            if (!copy) throw std::runtime_error("DataComponent could not be cloned.");
            return list.addComponent(std::move(copy));
        },
        py::name("add"), py::is_method(listClass), py::sibling(py::getattr(listClass, "add", py::none())),
        "Adds a copy of the component to the component list and returns a reference to the copy.",
        py::return_value_policy::reference_internal);
}

}  // namespace Tervalon::VisionPython
