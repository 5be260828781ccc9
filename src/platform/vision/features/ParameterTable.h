#pragma once

#include "platform/core/ObservableParameter.h"
#include "platform/core/Properties.h"

#include <string>
#include <type_traits>

namespace Tervalon {

/// Reads the parameter `key` into `parameter` when present (by the assignment rule);
/// absent or unreadable keys leave it unchanged.
template <class T>
void readParameter(const Properties* properties, const std::string& key, ObservableParameter<T>& parameter) {
    T value{};
    if (properties && properties->param(key, value)) parameter = value;
}

/// Writes the parameter under `key`; enumerations are marked as such.
template <class T>
void writeParameter(Properties* properties, const std::string& key, const ObservableParameter<T>& parameter) {
    properties->setParam(key, parameter.value());
    if constexpr (std::is_enum_v<T>) properties->setParamType(key, Properties::Enum);
}

// A component lists its parameters once, as (key, parameter) pairs handed to a visitor;
// configure() visits them with a reader and configuration() with a writer, so the two
// cannot drift apart.
struct ParameterReader {
    const Properties* properties;
    template <class T>
    void operator()(const char* key, ObservableParameter<T>& parameter) const {
        readParameter(properties, key, parameter);
    }
};

struct ParameterWriter {
    Properties* properties;
    template <class T>
    void operator()(const char* key, const ObservableParameter<T>& parameter) const {
        writeParameter(properties, key, parameter);
    }
};

}  // namespace Tervalon
