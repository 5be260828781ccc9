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

/// Deepest nesting of sub-blocks a dict may have. Real settings are a few levels deep; the
/// limit turns a dict that contains itself into an error instead of a stack overflow.
constexpr int kMaxPropertiesDepth = 64;

/// Writes the entries of a dict into `properties` (keys present are overwritten).
/// TypeError naming the key for a value that has no parameter type; ValueError for a dict
/// nested deeper than kMaxPropertiesDepth (or containing itself), an integer beyond int64 and
/// a str that cannot be encoded as UTF-8.
inline void dictToProperties(py::handle values, Properties& properties, const std::string& path, int depth = 0) {
    if (depth >= kMaxPropertiesDepth)
        throw py::value_error(path.substr(0, path.find('[')) + " is nested more than " + std::to_string(kMaxPropertiesDepth) +
                              " levels deep (does the dict contain itself?)");
    if (!py::isinstance<py::dict>(values))
        throw py::type_error(path + " must be a dict, not " +
                             py::str(py::type::of(values).attr("__name__")).cast<std::string>());
    // A str with lone surrogates has no UTF-8 form.
    auto text = [](py::handle value, const std::string& where) {
        try {
            return value.cast<std::string>();
        } catch (const py::cast_error&) {
            throw py::value_error(where + " is not valid text (it cannot be encoded as UTF-8)");
        }
    };
    for (auto item : values.cast<py::dict>()) {
        if (!py::isinstance<py::str>(item.first))
            throw py::type_error(path + ": keys must be str, not " +
                                 py::str(py::type::of(item.first).attr("__name__")).cast<std::string>());
        const std::string key = text(item.first, path + ": a key");
        const std::string where = path + "[\"" + key + "\"]";
        py::handle value = item.second;
        if (py::isinstance<py::bool_>(value)) {
            properties.setParam(key, value.cast<bool>());
        } else if (py::isinstance<py::int_>(value)) {
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow != 0) throw py::value_error(where + " is too large for a 64-bit integer");
            if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
            properties.setParam(key, int64_t(number));
        } else if (py::isinstance<py::float_>(value)) {
            properties.setParam(key, value.cast<double>());
        } else if (py::isinstance<py::str>(value)) {
            properties.setParam(key, text(value, where));
        } else if (py::isinstance<py::dict>(value)) {
            dictToProperties(value, *properties.subProperties(key, true), where, depth + 1);
        } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            std::vector<double> numbers;
            for (py::handle element : value) {
                if (py::isinstance<py::bool_>(element) ||
                    !(py::isinstance<py::int_>(element) || py::isinstance<py::float_>(element)))
                    throw py::type_error(where + " must be a list of numbers");
                const double number = PyFloat_AsDouble(element.ptr());  // OverflowError beyond double
                if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                numbers.push_back(number);
            }
            properties.setParam(key, numbers);
        } else {
            throw py::type_error(where + " has no parameter type: " +
                                 py::str(py::type::of(value).attr("__name__")).cast<std::string>());
        }
    }
}

}  // namespace Tervalon::BaseBindings
