#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace Tervalon {
class Data;
}

namespace Tervalon::BaseBindings {

namespace py = pybind11;

/// Hands a data object over to Python as its most derived registered class; Python owns it
/// from then on (through that class's shared holder). Starting from sole ownership lets
/// the binding layer build the holder at the most derived object's own address, which
/// stays right for classes of other extensions with several bases.
py::object dataToPython(std::unique_ptr<Data> data);

}  // namespace Tervalon::BaseBindings
