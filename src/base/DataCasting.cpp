#include "base/DataCasting.h"

#include "platform/data/Data.h"

namespace Tervalon::BaseBindings {

py::object dataToPython(std::unique_ptr<Data> data) {
    if (!data) return py::none();
    py::object result = py::cast(data.get(), py::return_value_policy::take_ownership);
    data.release();  // owned by the Python object now
    return result;
}

}  // namespace Tervalon::BaseBindings
