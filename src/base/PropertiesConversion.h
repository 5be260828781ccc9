#pragma once

// Properties trees as nested Python dicts. Header-only: the test extension uses it too.
//
// A parameter becomes a value of its declared type (bool, int, float, str; vectors and
// matrices a list of floats, row-major); a sub-block becomes a dict, several sub-blocks of
// one name a list of dicts.

#include "platform/core/Properties.h"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace Tervalon::BaseBindings {

namespace py = pybind11;

inline py::object paramToPython(const Properties& properties, const std::string& key) {
    switch (properties.paramType(key)) {
    case Properties::Bool: {
        bool value;
        if (properties.param(key, value)) return py::bool_(value);
        break;
    }
    case Properties::Int:
    case Properties::Enum: {
        int64_t value;
        if (properties.param(key, value)) return py::int_(value);
        break;
    }
    case Properties::Double: {
        double value;
        if (properties.param(key, value)) return py::float_(value);
        break;
    }
    case Properties::Vector:
    case Properties::Matrix: {
        std::vector<double> values;
        if (properties.param(key, values)) return py::cast(values);
        break;
    }
    default:
        break;
    }
    std::string text;
    properties.param(key, text);
    return py::str(text);
}

inline py::dict propertiesToDict(const Properties& properties) {
    py::dict result;
    for (const std::string& key : properties.paramKeys()) result[py::str(key)] = paramToPython(properties, key);
    for (const Properties* block : properties.subPropertiesList()) {
        py::str name(block->name());
        py::dict converted = propertiesToDict(*block);
        if (!result.contains(name)) {
            result[name] = converted;
        } else if (py::isinstance<py::list>(result[name])) {
            result[name].cast<py::list>().append(converted);
        } else {
            py::list several;
            several.append(result[name]);
            several.append(converted);
            result[name] = several;
        }
    }
    return result;
}

/// Writes the entries of a dict into `properties` (keys present are overwritten).
/// TypeError naming the key for a value that has no parameter type.
inline void dictToProperties(py::handle values, Properties& properties, const std::string& path) {
    if (!py::isinstance<py::dict>(values))
        throw py::type_error(path + " must be a dict, not " +
                             py::str(py::type::of(values).attr("__name__")).cast<std::string>());
    for (auto item : values.cast<py::dict>()) {
        if (!py::isinstance<py::str>(item.first))
            throw py::type_error(path + ": keys must be str, not " +
                                 py::str(py::type::of(item.first).attr("__name__")).cast<std::string>());
        const std::string key = item.first.cast<std::string>();
        const std::string where = path + "[\"" + key + "\"]";
        py::handle value = item.second;
        if (py::isinstance<py::bool_>(value)) {
            properties.setParam(key, value.cast<bool>());
        } else if (py::isinstance<py::int_>(value)) {
            properties.setParam(key, value.cast<int64_t>());
        } else if (py::isinstance<py::float_>(value)) {
            properties.setParam(key, value.cast<double>());
        } else if (py::isinstance<py::str>(value)) {
            properties.setParam(key, value.cast<std::string>());
        } else if (py::isinstance<py::dict>(value)) {
            dictToProperties(value, *properties.subProperties(key, true), where);
        } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            std::vector<double> numbers;
            for (py::handle element : value) {
                if (py::isinstance<py::bool_>(element) ||
                    !(py::isinstance<py::int_>(element) || py::isinstance<py::float_>(element)))
                    throw py::type_error(where + " must be a list of numbers");
                numbers.push_back(element.cast<double>());
            }
            properties.setParam(key, numbers);
        } else {
            throw py::type_error(where + " has no parameter type: " +
                                 py::str(py::type::of(value).attr("__name__")).cast<std::string>());
        }
    }
}

}  // namespace Tervalon::BaseBindings
